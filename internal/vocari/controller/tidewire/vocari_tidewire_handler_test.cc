// The product push handler with recording fakes of the runtime and the manager
// interfaces: what each pushed message leads to.
#include "internal/vocari/controller/tidewire/vocari_tidewire_handler.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "internal/vocari/config/build_info.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/controller/tidewire/notification_group_connection.h"
#include "internal/vocari/controller/tidewire/testing/handler_test_support.h"
#include "internal/vocari/utils/hotword_utils.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/hold_args.pb.h"
#include "shared/proto/libvocari_filter_device_args.pb.h"
#include "shared/proto/lite_wrappers.pb.h"
#include "shared/proto/notification_args.pb.h"
#include "shared/proto/notification_input.pb.h"
#include "shared/proto/vocari_async_event.pb.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {
namespace {

using vocari::api::client_op::NotificationArgs;
using Voiceless = test::FakeVocariManagerInternal::Voiceless;

// Given to both the handler and the fake manager; targets built from it match, and "other" stands
// for a different device.
constexpr char kDevice[] = "0123456789abcdef0123456789abcdef";
// The handler's own constants are local to its source file, so the keys are spelled out again
// here. A renamed key has to be changed in both places.
constexpr char kFilter[] = "tidewire.notification.filter_device";
constexpr char kNotification[] = "tidewire.notification.set_notification_args";
constexpr char kInput[] = "tidewire.notification.client_input";
constexpr char kEvent[] = "tidewire.notification.vocari_async_event";
constexpr char kVersion[] = "tidewire.notification.version_info";
constexpr char kSpeaker[] = "tidewire.notification.update_speaker_id";
constexpr char kFace[] = "tidewire.notification.update_face_match";
constexpr char kSettings[] = "tidewire.notification.settings_updated";
constexpr char kHijack[] = "tidewire.notification.action_hijack";

// Notes refreshes as text in the order they are called. The argument is put in the brackets as it
// arrives; the handler passes the pushed version there, so version "v7" reads "speaker(v7)".
class RecordingRuntime : public test::TestLibvocariRuntime {
 public:
  void RefreshEnrollmentData(const std::string& user_id) override {
    calls.push_back("speaker(" + user_id + ")");
  }
  void RefreshFaceEnrollmentData() override { calls.push_back("face"); }
  std::vector<std::string> calls;
};

// Builds the value of a filter entry as the service would send it, a serialized message in base64.
// An empty device leaves the id list empty.
std::string Filter(const std::string& device) {
  vocari::api::client_op::LibvocariFilterDeviceArgs args;
  if (!device.empty()) args.add_device_ids()->set_libvocari_id(device);
  return base::Base64Encode(args.SerializeAsString());
}

// Takes the type as a number so that cases can be written briefly: type 2 stops a hold, type 1
// does not. The payload is set for both, which shows that the type and not the payload decides.
// Without a device the args have no targets, and the tests expect that to match this device.
std::string Notification(int type, const std::string& device = "", const std::string& user = "") {
  NotificationArgs args;
  args.set_type(static_cast<NotificationArgs::Type>(type));
  args.set_payload("hold-bytes");
  args.set_field_6("six");
  args.set_field_7("seven");
  if (!user.empty()) args.set_user_id(user);
  if (!device.empty()) args.add_target_device_ids()->set_libvocari_id(device);
  return base::Base64Encode(args.SerializeAsString());
}

// Builds an async event value. The user is left unset when empty, so the handler's case without a
// target user can be produced too.
std::string Event(const std::string& input_name, const std::string& user = "") {
  vocari::api::core_types::VocariAsyncEvent event;
  event.mutable_client_input()->set_input_name(input_name);
  if (!user.empty()) event.set_user_id(user);
  return base::Base64Encode(event.SerializeAsString());
}

// Pushes go straight into a real handler, and the fakes around it record what comes out. The
// handler is built in the constructor body, after the runtime has its manager and connection
// factory, and is the last member, so it is destroyed first and can still unregister from
// dispatcher_.
class VocariTidewireHandlerTest : public ::testing::Test {
 protected:
  VocariTidewireHandlerTest() {
    runtime_.SetVocariManagerInternal(&internal_);
    runtime_.SetVocariManager(&manager_);
    runtime_.SetHttpConnectionFactory(&http_);
    // Every group request gets a successful reply unless a test sets another. The two NUL
    // characters are appended one by one because a string made from a literal would end at the
    // first of them.
    http_.set_default_response(net::test::ScriptedHttpResponse::Complete(
        200, R"({"notification_key":"k"})", std::string("HTTP/1.1 200 OK") + '\0' + '\0'));
    handler_ = std::make_unique<VocariTidewireHandler>(&runtime_, &dispatcher_, kDevice,
                                                       UserConfig::PushServerOverrides());
  }

  // Runs on the handler's own sequence, so nothing is posted and the effects are there when it
  // returns.
  void Push(const TidewireDispatcher::AppData& data) {
    handler_->OnMessageReceived("com.orvane.vocari.tidewire", "749708704966", data, "");
  }

  // "name(description)" per voiceless request, then the other effects in order.
  std::vector<std::string> Effects() {
    // Results are grouped by kind, not by time: voiceless requests, then actions, then refreshes,
    // then stops. Expected lists must follow that grouping, and the order between two kinds says
    // nothing about which happened first.
    std::vector<std::string> effects = internal_.voiceless_names();
    for (const auto& executed : internal_.executed()) {
      vocari::api::client_op::HoldArgs hold;
      // Looks for the hold argument by its key. If it is missing, the brackets stay empty and the
      // comparison fails.
      for (const auto& entry : executed.args.entries()) {
        if (entry.key() == "hold_args") hold.ParseFromString(entry.value().value());
      }
      effects.push_back(executed.action_name + "[" + hold.payload() + "]");
    }
    for (const std::string& call : runtime_.calls) effects.push_back(call);
    // Left out at zero, so a case that stops nothing simply has no such entry.
    if (manager_.stops) effects.push_back("stop x" + std::to_string(manager_.stops.load()));
    return effects;
  }

  base::test::TaskEnvironment env_;
  RecordingRuntime runtime_;
  test::FakeVocariManagerInternal internal_;
  test::FakeVocariManager manager_{kDevice};
  test::RecordingDispatcher dispatcher_;
  net::test::ScriptedHttpConnectionFactory http_;
  std::unique_ptr<VocariTidewireHandler> handler_;
};

TEST_F(VocariTidewireHandlerTest, RegistersForItsLife) {
  // Destroyed here rather than with the fixture, so that the unregister call is recorded before
  // the check.
  handler_.reset();
  EXPECT_EQ(dispatcher_.calls,
            (std::vector<std::string>{"register com.orvane.vocari.tidewire 749708704966",
                                      "unregister com.orvane.vocari.tidewire"}));
}

// One table for the rules of OnMessageReceived: what the filter lets through, which key wins over
// another, and what happens to unreadable values. The cases share a single handler, so each round
// has to clear what the last one recorded.
TEST_F(VocariTidewireHandlerTest, Messages) {
  struct Case {
    const char* what;
    TidewireDispatcher::AppData data;
    // The callback texts come first, then the result of Effects().
    std::vector<std::string> effects;
    const char* log;  // A line the case must log, or null.
  } cases[] = {
      {"a filter for another device stops everything after the callbacks",
       {{"watched", "v"}, {kFilter, Filter("other")}, {kHijack, ""}, {kFace, ""}},
       {"callback(watched=v)"}, "The tidewire message was not targeting this device, ignoring."},
      {"an empty filter lets the message through", {{kFilter, ""}, {kHijack, ""}}, {"stop x1"},
       "LibvocariFilterDeviceArgs not properly encoded."},
      {"a filter that is not base64 lets it through", {{kFilter, "%%%"}, {kHijack, ""}},
       {"stop x1"}, "LibvocariFilterDeviceArgs not properly encoded."},
      {"a filter that does not parse lets it through",
       {{kFilter, base::Base64Encode("\xff\xff")}, {kHijack, ""}}, {"stop x1"},
       "Unable to parse LibvocariFilterDeviceArgs."},
      {"a filter for this device", {{kFilter, Filter(kDevice)}, {kHijack, ""}}, {"stop x1"},
       nullptr},
      {"the settings key first", {{kSettings, "s"}, {kNotification, Notification(1)}, {kInput, "a.B"}},
       {"configuration.QUERY_SETTINGS(query_settings)"}, nullptr},
      {"the settings key last", {{kNotification, Notification(1)}, {kInput, "a.B"}, {kSettings, "s"}},
       {"configuration.QUERY_SETTINGS(query_settings)"}, nullptr},
      {"a client input alone", {{kInput, "notification.TRIGGER"}}, {},
       "Notification not properly encoded."},
      {"notification args that do not parse", {{kNotification, base::Base64Encode("\x08")}}, {},
       "Unable to parse NotificationArgs."},
      {"a notification for another device", {{kNotification, Notification(1, "other")}, {kInput, "a.B"}},
       {}, "Notification was not targeting this device."},
      {"type 2 without an input stops the hold only", {{kNotification, Notification(2)}},
       {"hold.STOP_HOLD[hold-bytes]"}, "Got NotificationArgs: type=2"},
      {"type 2 with an input", {{kNotification, Notification(2, kDevice)}, {kInput, "a.B"}},
       {"a.B(notification)", "hold.STOP_HOLD[hold-bytes]"}, nullptr},
      {"notification beats the async event",
       {{kEvent, Event("x.Y")}, {kNotification, Notification(1)}, {kInput, "a.B"}, {kHijack, ""}},
       {"a.B(notification)"}, nullptr},
      {"the async event", {{kEvent, Event("x.Y")}, {kHijack, ""}}, {"x.Y(client_input_request)"},
       nullptr},
      {"an async event that is not base64", {{kEvent, "@@"}}, {},
       "Unable to decode the vocari_async_event_serialized_proto."},
      {"hijack", {{kHijack, "1"}}, {"stop x1"}, nullptr},
      {"speaker with a version", {{kSpeaker, ""}, {kVersion, "v7"}}, {"speaker(v7)"}, nullptr},
      {"speaker without a version", {{kSpeaker, ""}}, {"speaker()"}, nullptr},
      {"face at once, before the notification", {{kFace, ""}, {kHijack, ""}},
       {"face", "stop x1"}, nullptr},
      {"keys compare whole and exact", {{"tidewire.notification.action_hijack ", ""},
                                         {"TIDEWIRE.notification.action_hijack", ""}}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::test::ScopedLogCapture log(false);
    // The fakes outlive a round. Without these three resets, a stop or request from one case would
    // be counted in the next.
    internal_.Clear();
    runtime_.calls.clear();
    manager_.stops = 0;
    std::vector<std::string> callbacks;
    // Registered for every case, though only a message with the key "watched" runs it. In the
    // first case it fires although the filter rejects the message, which shows that callbacks come
    // before the filter.
    handler_->AddDataKeyCallback(
        "owner", "watched",
        base::BindRepeating(
            [](std::vector<std::string>* out, const std::string& k, const std::string& v) {
              out->push_back("callback(" + k + "=" + v + ")");
            },
            &callbacks));
    // The data goes in as listed, so the pairs of cases that differ only in where the settings key
    // stands check that its place does not matter.
    Push(c.data);
    std::vector<std::string> effects = callbacks;
    for (const std::string& e : Effects()) effects.push_back(e);
    EXPECT_EQ(effects, c.effects);
    if (c.log) {
      // Exactly one line: a second one would mean that the value was examined twice.
      EXPECT_EQ(log.CountContaining(c.log), 1) << c.log;
    }
    // The callback holds a pointer to this round's vector and must go before the vector does. The
    // checks above are EXPECTs, which do not return early, so this line is reached even when a
    // case fails.
    handler_->RemoveDataKeyCallbacks("owner");
  }
  // Removing an owner that was never registered must do nothing.
  handler_->RemoveDataKeyCallbacks("nobody");
}

// The pushed key and the direct call must produce the same request apart from the conversation
// state: the entry's value in the first, empty in the second.
TEST_F(VocariTidewireHandlerTest, SettingsQuery) {
  Push({{kSettings, "state-text"}});
  handler_->QuerySettings();
  const std::vector<Voiceless> sent = internal_.voiceless();
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].conversation_state, "state-text");
  EXPECT_EQ(sent[1].conversation_state, "");
  for (const Voiceless& v : sent) {
    EXPECT_EQ(v.input_name, "configuration.QUERY_SETTINGS");
    EXPECT_EQ(v.description, "query_settings");
    // The exact count together with the three lookups by name shows that no other parameter is
    // sent.
    ASSERT_EQ(v.params.size(), 3u);
    EXPECT_EQ(v.params.at("query_settings.build_number").type_name(),
              "google.protobuf.Int32Value");
    EXPECT_EQ(v.params.at("query_settings.micro_version").type_name(),
              "google.protobuf.Int32Value");
    EXPECT_EQ(v.params.at("query_settings.device_type").type_name(),
              "google.protobuf.StringValue");
    google::protobuf::Int32Value build, micro;
    google::protobuf::StringValue type;
    // The type name was checked above; now the bytes are parsed back, as the receiver would do, to
    // compare the values themselves.
    ASSERT_TRUE(build.ParseFromString(v.params.at("query_settings.build_number").value()));
    ASSERT_TRUE(micro.ParseFromString(v.params.at("query_settings.micro_version").value()));
    ASSERT_TRUE(type.ParseFromString(v.params.at("query_settings.device_type").value()));
    // Derived from the current build number instead of a fixed one, so that the test holds for any
    // build. "999999" must arrive as 0, and other texts as their leading number.
    const int expected_build = std::string(GetBuildNumber()) == "999999"
                                   ? 0
                                   : std::atoi(GetBuildNumber());
    EXPECT_EQ(build.value(), expected_build);
    EXPECT_EQ(micro.value(), vocari::GetMicroVersion());
    EXPECT_EQ(type.value(), "default");
  }
}

// Two rules at once: only the trigger and notification_request inputs carry request parameters,
// and the user named in the args becomes the target user whatever the input is.
TEST_F(VocariTidewireHandlerTest, NotificationRequestParamsAndTargetUser) {
  struct Case {
    std::string input;
    bool with_params;
  } cases[] = {{"notification.TRIGGER", true},
               {"notification.notification_request", true},
               {"notification.OTHER", false}};
  for (const Case& c : cases) {
    internal_.Clear();
    // Type 1 with no target device: the args pass the device check and do not stop a hold, so
    // exactly one voiceless request is left to look at.
    Push({{kNotification, Notification(1, "", "user-11")}, {kInput, c.input}});
    const std::vector<Voiceless> sent = internal_.voiceless();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target_user_id, "user-11");
    // The parameters are keyed by name, so the count is 1 or 0; the third input must go out
    // without the entry.
    EXPECT_EQ(sent[0].params.count("notification_request_params"), c.with_params ? 1u : 0u);
    if (c.with_params) {
      const vocari::api::Protobuf& value = sent[0].params.at("notification_request_params");
      EXPECT_EQ(value.type_name(), "vocari.api.client_input.NotificationRequestParam");
      vocari::api::client_input::NotificationRequestParam param;
      ASSERT_TRUE(param.ParseFromString(value.value()));
      // Fields 6 and 7 of the args, set to "six" and "seven" by Notification, have to come out as
      // fields 1 and 2.
      EXPECT_EQ(param.field_1(), "six");
      EXPECT_EQ(param.field_2(), "seven");
    }
  }
  // The async event reaches the target user by a different route, so it is checked separately,
  // after the notifications are cleared.
  internal_.Clear();
  Push({{kEvent, Event("x.Y", "user-3")}});
  ASSERT_EQ(internal_.voiceless().size(), 1u);
  EXPECT_EQ(internal_.voiceless()[0].target_user_id, "user-3");
  // Parses the raw bytes handed to the manager, to show that the input sits inside the client
  // interaction where the service would read it.
  vocari::api::Interaction interaction;
  ASSERT_TRUE(interaction.ParseFromString(internal_.voiceless()[0].interaction));
  EXPECT_EQ(interaction.client_interaction().client_input().input_name(), "x.Y");
}

TEST_F(VocariTidewireHandlerTest, StopHoldOutcomeIsLogged) {
  base::test::ScopedLogCapture log(false);
  // Any status other than OK takes the error branch, and the message must then appear in the line.
  // On success the handler logs only at verbose level 2.
  internal_.set_action_result({13, "no hold"});
  Push({{kNotification, Notification(2)}});
  EXPECT_EQ(log.CountContaining("OnStopHoldActionResult, error_message=no hold"), 1);
}

TEST_F(VocariTidewireHandlerTest, ValuesAreLoggedOnlyUnderTheSwitch) {
  // The handler logs keys and values with VLOG(4), so a lower level would hide both and the
  // redaction could not be seen.
  base::SetVlogLevel(4);
  for (bool pii : {false, true}) {
    vocari::SetPiiLoggingEnabled(pii);
    // A fresh capture for each round, so that the counts start from zero with the switch off and
    // again with it on.
    base::test::ScopedLogCapture log(false);
    // No branch of the handler knows this key, so the message does nothing but get logged. The key
    // must appear in both rounds, the value only when the switch is on.
    Push({{"some.key", "secret-user-value"}});
    EXPECT_EQ(log.CountContaining("key: some.key"), 1);
    EXPECT_EQ(log.CountContaining("secret-user-value"), pii ? 1 : 0);
  }
  // Both settings are global to the process and go back to their quiet values, or later tests
  // would log values too.
  vocari::SetPiiLoggingEnabled(false);
  base::SetVlogLevel(0);
}

TEST_F(VocariTidewireHandlerTest, CallsFromAnotherThreadArePostedBackOrDropped) {
  std::thread other([&] {
    handler_->OnMessageReceived("com.orvane.vocari.tidewire", "749708704966",
                                {{kHijack, ""}}, "");
    handler_->QuerySettings();
  });
  // Once joined, the thread has posted both calls, and nothing on this sequence has run them yet.
  // The zero stops below therefore show that the work was not done on the other thread.
  other.join();
  EXPECT_EQ(manager_.stops, 0);
  // Runs the posted tasks on the handler's sequence; only now may the stop and the settings query
  // appear.
  env_.RunUntilIdle();
  EXPECT_EQ(manager_.stops, 1);
  EXPECT_EQ(internal_.voiceless_names(),
            (std::vector<std::string>{"configuration.QUERY_SETTINGS(query_settings)"}));
  // Posted calls that find the handler gone are dropped.
  std::thread late([&] { handler_->OnMessageReceived("a", "b", {{kHijack, ""}}, ""); });
  late.join();
  // The order matters: the call was posted while the handler lived, and the handler goes before
  // the task runs. The task's weak pointer is then null, so the number of stops stays at 1.
  handler_.reset();
  env_.RunUntilIdle();
  EXPECT_EQ(manager_.stops, 1);
}

// Device groups: two users before a token send nothing; the token then sends one
// request per user, in order.
TEST_F(VocariTidewireHandlerTest, DeviceGroupRequestsNeedTokenAndUsers) {
  // The users are stored, but no iid token is known. Not even a connection may be created, which
  // is why created_count is checked here rather than the list of requests.
  handler_->UpdateAuthTokens({{"u1", "access-1"}, {"u2", "access-2"}});
  env_.RunUntilIdle();
  EXPECT_EQ(http_.created_count(), 0);
  handler_->OnIidTokenReceived("T");
  env_.RunUntilIdle();
  const auto requests = http_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const char* expected[] = {"Bearer access-1", "Bearer access-2"};
  for (size_t i = 0; i < 2; ++i) {
    // The overrides in this fixture are left unset, so the built-in base URL applies.
    EXPECT_EQ(requests[i].url, std::string(kDefaultDeviceGroupBaseUrl) + "/tidewire/groups");
    EXPECT_EQ(requests[i].method, net::HttpConnection::POST);
    EXPECT_EQ(requests[i].content_type, "application/json");
    // Both users register the same iid token, so the bodies are identical and only the
    // authorization differs.
    EXPECT_EQ(requests[i].upload_content,
              R"({"notification_key_name":"com.orvane.vocari.tidewire","operation":"add",)"
              R"("registration_ids":["T"]})");
    // Flattened to "name: value" lines and compared as a whole list, so an extra, missing or
    // reordered header fails.
    std::vector<std::string> headers;
    for (const auto& h : requests[i].headers) headers.push_back(h.first + ": " + h.second);
    EXPECT_EQ(headers, (std::vector<std::string>{std::string("Authorization: ") + expected[i],
                                                 "Project_id: 749708704966"}));
  }
  // A token change sends again; an empty user list sends nothing.
  handler_->UpdateAuthTokens({});
  env_.RunUntilIdle();
  EXPECT_EQ(http_.requests().size(), 2u);
}

// Calls the request function directly, without a handler, to tie each kind of reply to its log
// line. A status of 200 is not enough: the body must be JSON with notification_key as a string, so
// a missing key, broken JSON and the number 5 all count as failure. Other statuses and network
// errors have lines of their own.
TEST_F(VocariTidewireHandlerTest, DeviceGroupReplies) {
  struct Case {
    net::test::ScriptedHttpResponse reply;
    const char* line;
  } cases[] = {
      {net::test::ScriptedHttpResponse::Complete(200, R"({"notification_key":"nk"})", "h"),
       "Successfully registered iid_token to the notification group."},
      {net::test::ScriptedHttpResponse::Complete(200, "{}", "h"),
       "Failed to register the iid_token to the notification group."},
      {net::test::ScriptedHttpResponse::Complete(200, "not json", "h"),
       "Failed to register the iid_token to the notification group."},
      {net::test::ScriptedHttpResponse::Complete(200, R"({"notification_key":5})", "h"),
       "Failed to register the iid_token to the notification group."},
      {net::test::ScriptedHttpResponse::Complete(500, "busy", "h"),
       "Fail to store notification group: status=500, response=busy"},
      {net::test::ScriptedHttpResponse::NetworkError(7, "refused"),
       "Failed to send notification group: Error code=7, message=refused"},
  };
  for (const Case& c : cases) {
    base::test::ScopedLogCapture log(false);
    // Lives for one round only, so the request has to finish in RunUntilIdle before the factory is
    // destroyed.
    net::test::ScriptedHttpConnectionFactory http;
    http.set_default_response(c.reply);
    SendNotificationGroupRequest(&http, "access", "T", UserConfig::PushServerOverrides());
    env_.RunUntilIdle();
    EXPECT_EQ(log.CountContaining(c.line), 1) << c.line;
    // The access token in this test is the plain word "access", so a log line that merely contains
    // that word would fail here too.
    EXPECT_FALSE(log.Contains("access"));
    EXPECT_TRUE(log.Contains(std::string("Sent registration request to URL : ") +
                             kDefaultDeviceGroupBaseUrl));
  }
  // An override replaces the built-in base URL, also when it is empty.
  for (const char* base : {"https://groups.test", ""}) {
    net::test::ScriptedHttpConnectionFactory http;
    // The successful reply from the table; this part only looks at where the request goes.
    http.set_default_response(cases[0].reply);
    UserConfig::PushServerOverrides overrides;
    // Set marks the override as present even for an empty text. The second round therefore sends
    // to just "/tidewire/groups", while an unset override would give the built-in base.
    overrides.device_group_base_url.Set(base);
    SendNotificationGroupRequest(&http, "access", "T", overrides);
    env_.RunUntilIdle();
    ASSERT_EQ(http.requests().size(), 1u);
    EXPECT_EQ(http.requests()[0].url, std::string(base) + "/tidewire/groups");
  }
}

}  // namespace
}  // namespace vocari_client
