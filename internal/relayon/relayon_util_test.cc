/*
 * Checks the built messages field by field and the verbose log entry by entry. The builder tests
 * first install their own service settings through a scoped object, so the expected domain and
 * address do not depend on the defaults. The log tests combine ScopedRelayonVerboseLog, which
 * switches the entries on, with a ScopedLogCapture that collects them. One test leaves the verbose
 * level alone to show that nothing is written then, and another searches the captured text for
 * secrets.
 */
#include "internal/relayon/relayon_util.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "internal/relayon/kestrel.pb.h"
#include "internal/relayon/relayon_client_config.h"

namespace vocari_client {
namespace relayon {
namespace {

// Turns the message log's verbose level on for the test's duration.
class ScopedRelayonVerboseLog {
 public:
  // Names only the relayon_util module, so this setting does not bring verbose lines of other
  // modules into the captured lists, which are compared as a whole.
  ScopedRelayonVerboseLog() { base::SetVModule("relayon_util=1"); }
  ~ScopedRelayonVerboseLog() { base::SetVModule(""); }
};

TEST(RelayonUtilTest, LoginRequestFields) {
  RelayonServiceSettings settings;
  settings.login_domain = "login.example";
  ScopedRelayonServiceSettings scoped(settings);

  // Covers a one-digit id, an id whose hex letters must come out in lower case, and the largest
  // 64-bit value, which needs all sixteen hex digits and would show any narrowing or signed
  // conversion.
  const struct {
    uint64_t login_id;
    const char* decimal;
    const char* device_id;
  } kCases[] = {
      {1, "1", "talora-1"},
      {0x1234ABCD, "305441741", "talora-1234abcd"},
      {UINT64_MAX, "18446744073709551615", "talora-ffffffffffffffff"},
  };
  for (const auto& c : kCases) {
    kestrel_proto::LoginRequest request;
    BuildLoginRequest(c.login_id, 987654321, "", "", 60000, &request);
    EXPECT_EQ(request.user(), c.decimal);
    EXPECT_EQ(request.resource(), c.decimal);
    EXPECT_EQ(request.device_id(), c.device_id);
    EXPECT_EQ(request.auth_token(), "987654321");
    EXPECT_EQ(request.domain(), "login.example");
    // An empty request id must still be present, unlike the empty check-in string, which must
    // leave its field unset.
    EXPECT_TRUE(request.has_id());
    EXPECT_EQ(request.id(), "");
    EXPECT_FALSE(request.has_string_19());
    ASSERT_EQ(request.setting_size(), 1);
    EXPECT_EQ(request.setting(0).name(), "new_vc");
    EXPECT_EQ(request.setting(0).value(), "1");
    EXPECT_TRUE(request.has_bool_12());
    EXPECT_FALSE(request.bool_12());
    EXPECT_TRUE(request.bool_14());
    EXPECT_TRUE(request.has_login_variant());
    EXPECT_EQ(request.int32_17(), 1);
    EXPECT_TRUE(request.heartbeat_stat().has_ip());
    EXPECT_FALSE(request.heartbeat_stat().timeout());
    EXPECT_EQ(request.heartbeat_stat().interval_ms(), 60000);
    EXPECT_TRUE(request.IsInitialized());

    // Present-and-false and the login variant are on the wire.
    const std::string wire = request.SerializeAsString();
    // A protobuf key is the field number times 8 plus the wire type. Field 12 as a varint gives
    // 96, or 0x60, followed by 0 for false. The length 2 is passed explicitly because the string
    // would otherwise end at the zero byte.
    EXPECT_NE(wire.find(std::string("\x60\x00", 2)), std::string::npos);
    // Field 16 as a varint gives the key 128, which takes two bytes, 0x80 0x01; the value 2
    // follows. There is no zero byte, so a plain literal works.
    EXPECT_NE(wire.find("\x80\x01\x02"), std::string::npos);
  }

  // Takes the other branch, where a non-empty check-in string is set.
  kestrel_proto::LoginRequest with_checkin;
  BuildLoginRequest(7, 8, "checkin-string", "req", 120000, &with_checkin);
  EXPECT_EQ(with_checkin.string_19(), "checkin-string");
  EXPECT_EQ(with_checkin.id(), "req");
  EXPECT_EQ(with_checkin.heartbeat_stat().interval_ms(), 120000);
}

TEST(RelayonUtilTest, EventTrackerMessage) {
  RelayonServiceSettings settings;
  settings.event_tracker_url = "https://events.example/tidewire/tidewire.event_tracker";
  ScopedRelayonServiceSettings scoped(settings);

  kestrel_proto::DataMessageStanza message;
  // The arguments pass type before notify, while the entries expected below start with notify;
  // swapping the two would show up here.
  BuildEventTrackerMessage("sender", "iid-token", "app.category", "type-text", "notify-text",
                           &message);
  EXPECT_EQ(message.to(), "https://events.example/tidewire/tidewire.event_tracker");
  EXPECT_EQ(message.from(), "sender");
  EXPECT_EQ(message.category(), "app.category");
  ASSERT_EQ(message.app_data_size(), 3);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"notify", "notify-text"}, {"type", "type-text"}, {"registration_id", "iid-token"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(message.app_data(i).key(), expected[i].first);
    EXPECT_EQ(message.app_data(i).value(), expected[i].second);
  }
  // The builder leaves these fields unset, and the message must still count as complete without
  // them.
  EXPECT_FALSE(message.has_id());
  EXPECT_FALSE(message.has_last_stream_id_received());
  EXPECT_TRUE(message.IsInitialized());
}

TEST(RelayonUtilTest, TypeNamesFromTags) {
  // Includes the gap at 5 and 6, the first value past the last tag, and the largest value a tag
  // can hold.
  const struct {
    uint8_t tag;
    const char* name;
  } kCases[] = {
      {0, "kestrel_proto.HeartbeatPing"},    {1, "kestrel_proto.HeartbeatAck"},
      {2, "kestrel_proto.LoginRequest"},     {3, "kestrel_proto.LoginResponse"},
      {4, "kestrel_proto.Close"},            {5, "kestrel_proto.Unknown"},
      {6, "kestrel_proto.Unknown"},          {7, "kestrel_proto.IqStanza"},
      {8, "kestrel_proto.DataMessageStanza"}, {9, "kestrel_proto.Unknown"},
      {255, "kestrel_proto.Unknown"},
  };
  for (const auto& c : kCases)
    EXPECT_STREQ(GetTypeNameFromTag(c.tag), c.name) << static_cast<int>(c.tag);
}

// BuildLoginRequest is called as well because it has a verbose entry of its own, separate from the
// message log functions.
TEST(RelayonUtilTest, MessageLogIsSilentWithoutVerboseLevel) {
  base::test::ScopedLogCapture log(false);
  kestrel_proto::HeartbeatPing ping;
  ping.set_stream_id(1);
  LogIncomingMessage(0, ping);
  LogOutgoingMessage(0, ping);
  LogKestrelMessage(0, ping);
  kestrel_proto::LoginRequest request;
  BuildLoginRequest(1, 2, "", "", 60000, &request);
  EXPECT_TRUE(log.messages().empty());
}

TEST(RelayonUtilTest, MessageLogEntriesPerTag) {
  ScopedRelayonVerboseLog verbose;

  // last_stream_id_received stays unset, so the expected list has no entry for it.
  kestrel_proto::HeartbeatPing ping;
  ping.set_stream_id(4);
  ping.set_status(9);

  kestrel_proto::LoginRequest login;
  login.set_id("i");
  login.set_domain("d");
  login.set_user("1");
  login.set_resource("1");
  login.set_device_id("talora-1");
  login.mutable_heartbeat_stat()->set_interval_ms(60000);

  // The jid is left unset yet expected as an empty entry, while the unset stream_id is expected to
  // give none. The error type, also unset, prints as empty text inside the error entry.
  kestrel_proto::LoginResponse response;
  response.set_id("r");
  response.mutable_error()->set_code(5);
  response.mutable_error()->set_message("bad");
  response.mutable_heartbeat_config()->set_interval_ms(30000);

  kestrel_proto::IqStanza stanza;
  stanza.set_type(kestrel_proto::IQ_TYPE_1);

  kestrel_proto::DataMessageStanza data;
  data.set_id("m");
  data.set_from("s");
  data.set_category("c");
  data.set_stream_id(2);

  // Each list is the complete expected log in order, so an additional, missing or moved entry
  // fails the case.
  const struct {
    uint8_t tag;
    const google::protobuf::MessageLite* message;
    std::vector<std::string> entries;
  } kCases[] = {
      {0, &ping, {"TIDEWIRE-IN: ", "kestrel_proto.HeartbeatPing", "stream_id: 4", "status: 9"}},
      {2,
       &login,
       {"TIDEWIRE-IN: ", "kestrel_proto.LoginRequest", "id: i\ndomain: d\nuser: 1\nresource: 1",
        "device_id: talora-1",
        "heartbeat_stat_ip: \nheartbeat_stat_timeout: 0\nheartbeat_stat_interval_ms: 60000"}},
      {3,
       &response,
       {"TIDEWIRE-IN: ", "kestrel_proto.LoginResponse", "id: r", "jid: ",
        "error_code: 5\nerror_message: bad\nerror_type: ",
        "heartbeat_config_upload_stat:0\nheartbeat_config_ip: \n"
        "heartbeat_config_interval_ms: 30000"}},
      {7, &stanza, {"TIDEWIRE-IN: ", "kestrel_proto.IqStanza", "type: 1"}},
      {8,
       &data,
       {"TIDEWIRE-IN: ", "kestrel_proto.DataMessageStanza",
        "id: m\nfrom: s\nto: \ncategory: c\ntoken: (0 bytes)\nfrom_trusted_server: 0\n"
        "persistent_id: \nstream_id: 2\nlast_stream_id_received: 0"}},
      {1, &kestrel_proto::HeartbeatAck::default_instance(),
       {"TIDEWIRE-IN: ", "kestrel_proto.HeartbeatAck"}},
      {4, &kestrel_proto::Close::default_instance(), {"TIDEWIRE-IN: ", "kestrel_proto.Close"}},
  };
  for (const auto& c : kCases) {
    // A new capture for each case keeps earlier entries out of the comparison.
    base::test::ScopedLogCapture log(false);
    LogIncomingMessage(c.tag, *c.message);
    EXPECT_EQ(log.messages(), c.entries) << static_cast<int>(c.tag);
  }

  base::test::ScopedLogCapture log(false);
  // Only the first entry is checked, since the rest comes from the same LogKestrelMessage as
  // above.
  LogOutgoingMessage(7, stanza);
  ASSERT_FALSE(log.messages().empty());
  EXPECT_EQ(log.messages()[0], "TIDEWIRE-OUT: ");
}

TEST(RelayonUtilTest, MessageLogNeverHoldsSecrets) {
  ScopedRelayonVerboseLog verbose;
  // Capturing starts before the request is built, so the hex dump written by BuildLoginRequest is
  // searched too.
  base::test::ScopedLogCapture log(false);

  kestrel_proto::LoginRequest login;
  BuildLoginRequest(42, 1234567890123456789ull, "", "", 60000, &login);
  LogOutgoingMessage(2, login);

  kestrel_proto::DataMessageStanza data;
  data.set_from("s");
  data.set_category("c");
  data.set_token("secret-sender-token");
  data.set_raw_data("raw-payload-bytes");
  kestrel_proto::AppData* app_data = data.add_app_data();
  app_data->set_key("k");
  app_data->set_value("app-data-value");
  LogIncomingMessage(8, data);

  // These two checks show that the entries were really written; without them an empty log would
  // pass the search below. The text with the colon comes from BuildLoginRequest, as the message
  // log writes the bare type name. "secret-sender-token" has 19 characters, which gives the
  // expected length.
  EXPECT_TRUE(log.Contains("LoginRequest: "));
  EXPECT_TRUE(log.Contains("token: (19 bytes)"));
  for (const char* secret : {"1234567890123456789", "secret-sender-token", "raw-payload-bytes",
                             "app-data-value"}) {
    EXPECT_FALSE(log.Contains(secret)) << secret;
  }
}

}  // namespace
}  // namespace relayon
}  // namespace vocari_client
