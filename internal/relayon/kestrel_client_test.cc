/*
 * Runs KestrelClient with the real ConnectionHandlerImpl over scripted sockets, in virtual time.
 * The fixture builds a client, plays the server by feeding bytes into the latest
 * ScriptedConnection, and reads back what the client wrote as frames. Pushes, errors and logins
 * are collected in members that the tests compare. Nothing happens until the mock runner is run or
 * moved forward, so the helpers end with RunUntilIdle where the client has to react, and exact
 * deadlines can be checked to the millisecond.
 */
#include "internal/relayon/kestrel_client.h"

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "internal/relayon/connection_handler_impl.h"
#include "internal/relayon/kestrel.pb.h"
#include "internal/relayon/relayon_client_config.h"
#include "internal/relayon/testing/kestrel_golden_frames.h"
#include "internal/relayon/testing/scripted_push_socket.h"

namespace vocari_client {
namespace relayon {
namespace {

using test::GoldenDataMessage;
using test::GoldenLoginResponse;
using test::KestrelFrame;
using test::KestrelTestFrame;
using test::ScriptedConnection;
using test::ScriptedSocketFactory;

// Both are non-zero because Start CHECKs for that; the login request carries them as the decimal
// strings "4242" and "987654321".
constexpr uint64_t kLoginId = 4242;
constexpr uint64_t kLoginToken = 987654321;

// Returns only the serialized message; Send adds the tag and framing. With a null |fill| the
// response holds just an id, which the client takes as a successful login that names no heartbeat
// interval.
std::string LoginResponseBody(const std::function<void(kestrel_proto::LoginResponse*)>& fill) {
  kestrel_proto::LoginResponse response;
  response.set_id("login");
  // Calling an empty std::function would throw, and the tests pass nullptr for the plain response.
  if (fill)
    fill(&response);
  return response.SerializeAsString();
}

class KestrelClientTest : public ::testing::Test {
 public:
  KestrelClientTest() { MakeClient(); }
  ~KestrelClientTest() override {
    // The client goes first, while the runner and the socket factory it uses still exist; then the
    // tasks it left in the runner are dropped.
    client_.reset();
    runner_->ClearPendingTasks();
  }

  // The login timeout is an hour unless a test says otherwise: longer than any of
  // the back-off waits these tests step through, so the timeout a failed connection
  // leaves behind (stopped, it does nothing) is never the next task due.
  void MakeClient(uint64_t login_id = kLoginId, uint64_t login_token = kLoginToken,
                  base::TimeDelta login_timeout = base::Hours(1)) {
    // The heartbeat interval comes from configured_heartbeat_ms_ as it is now, so a test that
    // wants another one sets it before calling this. The back-off entry gets the runner's clock,
    // so its delays follow virtual time like the timers do.
    const RelayonClientConfig config(ServerEnvironment::PRODUCTION, "store", "request-id");
    client_ = std::make_unique<KestrelClient>(
        login_id, login_token, "checkin", "kestrel.test", config.kestrel_port,
        config.kestrel_version, config.login_request_id, configured_heartbeat_ms_,
        config.backoff_policy, std::make_unique<ConnectionHandlerImpl>(&factory_),
        runner_->GetMockTickClock(), login_timeout);
    client_->Initialize(
        base::BindRepeating([](KestrelClientTest* t, const PushMessage& m) {
          t->pushed_.push_back(m);
        }, base::Unretained(this)),
        base::BindRepeating(&KestrelClientTest::OnError, base::Unretained(this)));
  }

  void OnError(std::unique_ptr<RelayonError> error) {
    // By the time of the report the connection is stopped and the reconnect waits.
    EXPECT_EQ(client_->state(), KestrelClient::INITIALIZED);
    // At least one, not exactly one, because timers that were stopped can leave their tasks in the
    // runner.
    EXPECT_GE(runner_->GetPendingTaskCount(), 1u);
    EXPECT_FALSE(factory_.last()->alive());
    errors_.push_back(std::move(error));
  }

  // Once the immediate tasks ran, the next one due is the reconnect, within the
  // longest back-off.
  void ExpectOneReconnectPending() {
    // Runs what is due now without moving the clock, so that a delay above zero can only belong to
    // a task scheduled for later.
    runner_->RunUntilIdle();
    EXPECT_GE(runner_->GetPendingTaskCount(), 1u);
    EXPECT_GT(runner_->NextPendingTaskDelay(), base::TimeDelta());
    EXPECT_LE(runner_->NextPendingTaskDelay(), base::Minutes(5));
  }

  // Starts and has the server send its version byte.
  ScriptedConnection* Start() {
    client_->Start(base::BindRepeating([](int* n) { ++*n; }, &connected_));
    return ServerAnswersConnect();
  }
  // Works on the newest connection, so the client must already have asked the factory for one,
  // through Start or a reconnect that has come due. The byte is fed once per connection, ahead of
  // the first frame.
  ScriptedConnection* ServerAnswersConnect() {
    runner_->RunUntilIdle();
    ScriptedConnection* connection = factory_.last();
    connection->Feed("\x2a");
    runner_->RunUntilIdle();
    return connection;
  }
  void Send(ScriptedConnection* connection, uint8_t tag, const std::string& body) {
    connection->Feed(KestrelFrame(tag, body));
    runner_->RunUntilIdle();
  }
  // The connection's login and the frames the client sent after it, stream
  // acknowledgements left out.
  static kestrel_proto::LoginRequest SentLogin(const ScriptedConnection& connection) {
    kestrel_proto::LoginRequest login;
    // The login is the first frame of the first write, after one leading byte that belongs to no
    // frame. at() throws when nothing was written, so a missing login fails the test instead of
    // reading out of range.
    const std::vector<KestrelTestFrame> frames =
        test::SplitKestrelFrames(connection.writes().at(0).substr(1));
    EXPECT_EQ(frames.at(0).tag, kLoginRequestTag);
    EXPECT_TRUE(login.ParseFromString(frames.at(0).body));
    return login;
  }
  // From a login just made: the first ping goes out after |interval|, and, left
  // unanswered, the next interval ends the connection.
  void ExpectUnansweredHeartbeat(const ScriptedConnection& connection, base::TimeDelta interval) {
    // Stopping one millisecond short and then stepping over the edge pins the exact moment: for 60
    // s there is no ping at 59.999 s, one at 60 s, and the error at 120 s. errors_ must be empty
    // on entry, and it is emptied again so that the helper can be used in a loop.
    runner_->FastForwardBy(interval - base::Milliseconds(1));
    EXPECT_EQ(CountTag(connection, kHeartbeatPingTag), 0);
    runner_->FastForwardBy(base::Milliseconds(1));
    EXPECT_EQ(CountTag(connection, kHeartbeatPingTag), 1);
    runner_->FastForwardBy(interval);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0]->code, "KESTREL_HEARTBEAT_ACK_MISSED");
    errors_.clear();
  }
  static std::vector<uint8_t> SentTags(const ScriptedConnection& connection) {
    std::string bytes;
    // Starts at the second write, because the first one holds the login. The writes are joined
    // before splitting, so a frame need not match a single write.
    for (size_t i = 1; i < connection.writes().size(); ++i)
      bytes += connection.writes()[i];
    std::vector<uint8_t> tags;
    for (const KestrelTestFrame& frame : test::SplitKestrelFrames(bytes)) {
      if (frame.tag != kIqStanzaTag)
        tags.push_back(frame.tag);
    }
    return tags;
  }
  static int CountTag(const ScriptedConnection& connection, uint8_t tag) {
    int count = 0;
    for (uint8_t t : SentTags(connection))
      count += t == tag;
    return count;
  }

  // The order of these members matters. context_ makes runner_ the thread's current task runner,
  // which the client's timers and RetryWithBackoff pick up, so both must exist before client_ is
  // created. The factory also precedes the client, whose handler holds a pointer to it.
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  ScriptedSocketFactory factory_;
  std::unique_ptr<KestrelClient> client_;
  // The interval MakeClient configures.
  int32_t configured_heartbeat_ms_ = kDefaultHeartbeatIntervalMs;
  std::vector<PushMessage> pushed_;
  std::vector<std::unique_ptr<RelayonError>> errors_;
  int connected_ = 0;
};

TEST_F(KestrelClientTest, LoginSuccessStartsTheHeartbeatFromTheResponseOrTheConfiguration) {
  struct Case {
    const char* name;
    std::function<void(kestrel_proto::LoginResponse*)> fill;
    int first_ping_seconds;
    int interval_after;
  } cases[] = {
      {"heartbeat_config 30 s",
       [](kestrel_proto::LoginResponse* r) { r->mutable_heartbeat_config()->set_interval_ms(30000); },
       30, 30000},
      {"no heartbeat_config", nullptr, 60, 60000},
      {"error with code 0",
       [](kestrel_proto::LoginResponse* r) { r->mutable_error()->set_code(0); }, 60, 60000},
      // A configuration without a usable interval keeps the configured one: a
      // connection without heartbeat would never notice a silent drop.
      {"interval 0",
       [](kestrel_proto::LoginResponse* r) { r->mutable_heartbeat_config()->set_interval_ms(0); },
       60, 60000},
      {"config without interval_ms",
       [](kestrel_proto::LoginResponse* r) { r->mutable_heartbeat_config()->set_ip("1.2.3.4"); },
       60, 60000},
  };
  // A new client for each case, because an interval named by the server stays with the client:
  // after the 30000 case, a reused client would announce 30000 and keep it where 60000 is
  // expected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeClient();
    connected_ = 0;
    ScriptedConnection* connection = Start();
    // Feeding the version byte does not log the client in; it takes the login response to reach
    // CONNECTED.
    EXPECT_EQ(client_->state(), KestrelClient::CONNECTING);
    const kestrel_proto::LoginRequest login = SentLogin(*connection);
    EXPECT_EQ(login.user(), "4242");
    EXPECT_EQ(login.auth_token(), "987654321");
    EXPECT_EQ(login.id(), "request-id");
    EXPECT_EQ(login.string_19(), "checkin");
    // The request goes out before the response is known, so it carries the configured interval
    // even in the case where the server then names 30000.
    EXPECT_EQ(login.heartbeat_stat().interval_ms(), 60000);
    Send(connection, kLoginResponseTag, LoginResponseBody(c.fill));
    EXPECT_EQ(client_->state(), KestrelClient::CONNECTED);
    EXPECT_EQ(connected_, 1);
    EXPECT_EQ(client_->heartbeat_interval_ms(), c.interval_after);
    ExpectUnansweredHeartbeat(*connection, base::Seconds(c.first_ping_seconds));
    // The missed ack has left a reconnect scheduled; it must not run into the next case.
    client_->Stop();
  }
}

TEST_F(KestrelClientTest, AConfiguredIntervalThatIsNotPositiveGivesWayToTheDefault) {
  const struct Case {
    int32_t configured;
    int32_t used;
  } cases[] = {
      {0, kDefaultHeartbeatIntervalMs},
      {-1, kDefaultHeartbeatIntervalMs},
      {std::numeric_limits<int32_t>::min(), kDefaultHeartbeatIntervalMs},
      {45000, 45000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    // Created before the client, because the constructor is what logs the warning.
    base::test::ScopedLogCapture log;
    configured_heartbeat_ms_ = c.configured;
    MakeClient();
    const std::vector<std::string> expected_warnings =
        c.configured > 0 ? std::vector<std::string>()
                         : std::vector<std::string>{"Push heartbeat interval " +
                                                    std::to_string(c.configured) +
                                                    " ms is not positive; using the default "
                                                    "60000 ms"};
    // Compared as a whole list, so an extra warning fails too. This has to come before the
    // heartbeat runs out below, which logs a warning of its own through KestrelClientError.
    EXPECT_EQ(log.MessagesAt(base::LOG_WARNING), expected_warnings);
    ScriptedConnection* connection = Start();
    EXPECT_EQ(SentLogin(*connection).heartbeat_stat().interval_ms(), c.used);
    // The login response names no interval: the heartbeat runs at the one in use.
    Send(connection, kLoginResponseTag, LoginResponseBody(nullptr));
    EXPECT_EQ(client_->heartbeat_interval_ms(), c.used);
    ExpectUnansweredHeartbeat(*connection, base::Milliseconds(c.used));
    client_->Stop();
  }
}

TEST_F(KestrelClientTest, ASilentServerAfterTheLoginIsDroppedAndReconnectedWithBackOff) {
  // The login went out; the server never answers. The wait ends at the login
  // timeout, and the reconnect after the back-off logs in.
  MakeClient(kLoginId, kLoginToken, KestrelClient::kDefaultLoginTimeout);
  ScriptedConnection* connection = Start();
  ASSERT_FALSE(connection->writes().empty());
  // RunUntilIdle does not advance the clock, so the login was written at 0 s and the timeout is
  // due at exactly 30 s. One millisecond earlier the client must still be waiting.
  runner_->FastForwardBy(KestrelClient::kDefaultLoginTimeout - base::Milliseconds(1));
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(client_->state(), KestrelClient::CONNECTING);
  runner_->FastForwardBy(base::Milliseconds(1));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0]->domain, "KestrelClientDomain");
  EXPECT_EQ(errors_[0]->code, "KESTREL_LOGIN_TIMEOUT");
  EXPECT_FALSE(connection->alive());
  ExpectOneReconnectPending();
  // The timed-out connection leaves nothing else due earlier, so the next pending delay is the
  // back-off itself.
  const base::TimeDelta back_off = runner_->NextPendingTaskDelay();
  runner_->FastForwardBy(back_off);
  ScriptedConnection* second = ServerAnswersConnect();
  ASSERT_NE(second, connection);
  Send(second, kLoginResponseTag, LoginResponseBody(nullptr));
  EXPECT_EQ(client_->state(), KestrelClient::CONNECTED);
  EXPECT_EQ(connected_, 1);
  // Logged in, the login timeout is gone: only the heartbeat runs.
  runner_->FastForwardBy(KestrelClient::kDefaultLoginTimeout);
  // The 30 s just passed would have been enough for a second login timeout, but are short of the
  // first ping at 60 s, so the count stays at the one earlier error.
  EXPECT_EQ(errors_.size(), 1u);
  client_->Stop();
}

TEST_F(KestrelClientTest, HeartbeatPingsEveryIntervalAndAMissingAckReconnects) {
  ScriptedConnection* connection = Start();
  Send(connection, kLoginResponseTag, LoginResponseBody(nullptr));
  // Other traffic does not restart the timer.
  runner_->FastForwardBy(base::Seconds(30));
  // Arrives halfway through the interval. Had it restarted the timer, the ping would come at 90 s
  // and the count below would still be 0 at 60 s.
  Send(connection, kDataMessageStanzaTag, GoldenDataMessage("m", "s", "app", {}, ""));
  runner_->FastForwardBy(base::Seconds(30));
  EXPECT_EQ(CountTag(*connection, kHeartbeatPingTag), 1);
  // An ack clears the mark: the next interval pings again instead of failing.
  Send(connection, kHeartbeatAckTag, "");
  // The clock is now at 120 s. The second ping goes out here and stays unanswered, which puts the
  // failure at 180 s.
  runner_->FastForwardBy(base::Seconds(60));
  EXPECT_EQ(CountTag(*connection, kHeartbeatPingTag), 2);
  EXPECT_TRUE(errors_.empty());
  // No ack this time: one interval later the connection fails.
  runner_->FastForwardBy(base::Seconds(60) - base::Milliseconds(1));
  EXPECT_TRUE(errors_.empty());
  runner_->FastForwardBy(base::Milliseconds(1));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0]->code, "KESTREL_HEARTBEAT_ACK_MISSED");
  EXPECT_EQ(errors_[0]->domain, "KestrelClientDomain");
  EXPECT_EQ(errors_[0]->message, "Heartbeat ack missed");
  const base::TimeDelta delay = runner_->NextPendingTaskDelay();
  // The first back-off lies between half of 15 s and the full 15 s, so the test checks a range
  // rather than one value.
  EXPECT_GE(delay, base::Milliseconds(7500));
  EXPECT_LE(delay, base::Seconds(15));
  runner_->FastForwardBy(delay);
  EXPECT_EQ(factory_.connections().size(), 2u);
  // The reconnect has only been started; without a login response the client stays in CONNECTING.
  EXPECT_EQ(client_->state(), KestrelClient::CONNECTING);
}

// The plain timeline without other traffic or acks: the first unanswered ping is enough to end the
// connection, one interval after it was sent.
TEST_F(KestrelClientTest, FirstPingAt60sAndMissedAckAt120sAfterLogin) {
  ScriptedConnection* connection = Start();
  Send(connection, kLoginResponseTag, LoginResponseBody(nullptr));
  runner_->FastForwardBy(base::Seconds(60));
  EXPECT_EQ(CountTag(*connection, kHeartbeatPingTag), 1);
  runner_->FastForwardBy(base::Seconds(60) - base::Milliseconds(1));
  EXPECT_TRUE(errors_.empty());
  runner_->FastForwardBy(base::Milliseconds(1));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0]->code, "KESTREL_HEARTBEAT_ACK_MISSED");
}

TEST_F(KestrelClientTest, MessagesAreHandledByTagInEveryState) {
  base::test::ScopedLogCapture log(false);
  ScriptedConnection* connection = Start();
  // Before the login: a ping is answered, a data message delivered, both with a warning.
  Send(connection, kHeartbeatPingTag, "");
  Send(connection, kDataMessageStanzaTag, GoldenDataMessage("early", "s", "app", {}, ""));
  EXPECT_TRUE(log.Contains("Unexpected heartbeat ping"));
  EXPECT_TRUE(log.Contains("Unexpected data message"));
  ASSERT_EQ(pushed_.size(), 1u);
  EXPECT_EQ(pushed_[0].id, "early");
  EXPECT_EQ(SentTags(*connection), (std::vector<uint8_t>{kHeartbeatAckTag}));

  Send(connection, kLoginResponseTag, LoginResponseBody(nullptr));
  // Drops the two warnings from before the login; otherwise the search for "Unexpected" below
  // would find them.
  log.Clear();
  kestrel_proto::IqStanza iq;
  iq.set_type(kestrel_proto::IQ_TYPE_0);
  iq.set_string_3("x");
  Send(connection, kIqStanzaTag, iq.SerializeAsString());
  Send(connection, kHeartbeatPingTag, "");
  EXPECT_FALSE(log.Contains("Unexpected"));
  EXPECT_EQ(SentTags(*connection), (std::vector<uint8_t>{kHeartbeatAckTag, kHeartbeatAckTag}));
  // Still the early message alone: an IQ stanza is consumed without reaching the message callback.
  EXPECT_EQ(pushed_.size(), 1u);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(client_->state(), KestrelClient::CONNECTED);
}

TEST_F(KestrelClientTest, EveryErrorStopsSchedulesOneReconnectThenReports) {
  struct Case {
    const char* name;
    bool login_first;
    uint8_t tag;
    // The value 255 is only a mark for the loop below and is not sent as a frame.
    std::string body;  // Empty with tag 255: the server ends the stream.
    const char* code;
    const char* message;
  } cases[] = {
      {"login refused", false, kLoginResponseTag,
       LoginResponseBody([](kestrel_proto::LoginResponse* r) {
         // The code must not be 0, since the client treats an error with code 0 as success.
         r->mutable_error()->set_code(401);
         r->mutable_error()->set_message("bad credentials");
       }),
       "KESTREL_LOGIN_ERROR", "bad credentials"},
      {"second login response", true, kLoginResponseTag, LoginResponseBody(nullptr),
       "KESTREL_UNEXPECTED_LOGIN_RESPONSE", "Unexpected Login Response"},
      {"close", true, kCloseTag, "", "KESTREL_CONNECTION_CLOSED", "kestrel connection closed"},
      {"stream ends", true, 255, "", "CONNECTION_CLOSED_ERROR", "Connection closed by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeClient();
    errors_.clear();
    // The factory is shared by all cases, so connections are counted from here.
    const size_t before = factory_.connections().size();
    ScriptedConnection* connection = Start();
    if (c.login_first)
      Send(connection, kLoginResponseTag, LoginResponseBody(nullptr));
    if (c.tag == 255) {
      connection->EndStream();
      runner_->RunUntilIdle();
    } else {
      Send(connection, c.tag, c.body);
    }
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0]->code, c.code);
    EXPECT_EQ(errors_[0]->message, c.message);
    // One reconnect, however long nothing else happens; it logs in again with the
    // same credentials.
    runner_->FastForwardBy(base::Minutes(10));
    // The two are the connection that failed and its one replacement.
    ASSERT_EQ(factory_.connections().size(), before + 2);
    const kestrel_proto::LoginRequest login = SentLogin(*ServerAnswersConnect());
    EXPECT_EQ(login.user(), "4242");
    EXPECT_EQ(login.auth_token(), "987654321");
    EXPECT_EQ(errors_.size(), 1u);
    client_->Stop();
    // Tasks left by this case's stopped timers would otherwise come due during a later one.
    runner_->ClearPendingTasks();
  }
}

TEST_F(KestrelClientTest, ConsecutiveFailuresBackOffUpToFiveMinutesAndLoginResets) {
  // The upper bounds double from 15 s until 240 s; the next step would be 480 s and is held at 300
  // s. The real delay lies between half the bound and the bound, for example 7.5 to 15 s after the
  // first failure and 150 to 300 s after the sixth.
  const int max_seconds[] = {15, 30, 60, 120, 240, 300, 300, 300};
  client_->Start(base::RepeatingClosure());
  for (size_t k = 0; k < sizeof(max_seconds) / sizeof(max_seconds[0]); ++k) {
    SCOPED_TRACE(k + 1);
    // On entry to each round the latest connection is a fresh one, made by Start in the first
    // round and by the reconnect at the end of the previous round afterwards.
    factory_.last()->FailRead(RelayonError::Create(FROM_HERE, "RelayonTlsSocket", "ReadFailed", "x"));
    ServerAnswersConnect();
    // One error per round: the failures are consecutive, with no login between them to reset the
    // back-off.
    ASSERT_EQ(errors_.size(), k + 1);
    ExpectOneReconnectPending();
    const base::TimeDelta delay = runner_->NextPendingTaskDelay();
    EXPECT_LE(delay, base::Seconds(max_seconds[k]));
    EXPECT_GE(delay, base::Seconds(max_seconds[k]) / 2);
    runner_->FastForwardBy(delay);
  }
  // A successful login resets the count: the next failure waits the first delay.
  ScriptedConnection* connection = ServerAnswersConnect();
  Send(connection, kLoginResponseTag, LoginResponseBody(nullptr));
  connection->EndStream();
  runner_->RunUntilIdle();
  // Without the reset this wait would be at least 150 s, so the 15 s bound tells the two apart.
  EXPECT_LE(runner_->NextPendingTaskDelay(), base::Seconds(15));
}

TEST_F(KestrelClientTest, StopCancelsTheReconnectAndDropsLateCallbacks) {
  ScriptedConnection* connection = Start();
  connection->EndStream();
  runner_->RunUntilIdle();
  ASSERT_EQ(errors_.size(), 1u);
  client_->Stop();
  // Far longer than the first back-off of at most 15 s, so a reconnect that was still alive would
  // have opened a second connection by now.
  runner_->FastForwardBy(base::Minutes(10));
  EXPECT_EQ(factory_.connections().size(), 1u);

  // Stopped while connecting: the connect completion never logs in.
  client_->Start(base::RepeatingClosure());
  // Called before the runner gets a turn, so work that Start left in the runner comes due only
  // after the stop.
  client_->Stop();
  runner_->FastForwardBy(base::Minutes(10));
  EXPECT_TRUE(factory_.last()->writes().empty());
  EXPECT_EQ(errors_.size(), 1u);
  EXPECT_EQ(client_->state(), KestrelClient::INITIALIZED);
}

TEST_F(KestrelClientTest, PushMessageCopiesTheStanzaFields) {
  ScriptedConnection* connection = Start();
  Send(connection, kLoginResponseTag, LoginResponseBody(nullptr));
  // The length is given because the data begins with a zero byte; built from the literal alone,
  // the string would be empty. The seven bytes are 00, ff, 01, the letters r, a, w, and 80.
  const std::string raw("\x00\xff\x01raw\x80", 7);
  kestrel_proto::DataMessageStanza full;
  full.set_id("id-1");
  full.set_from("sender-1");
  full.set_to("device-1");
  full.set_category("com.app");
  full.set_token("secret");
  full.set_raw_data(raw);
  // The key "b" appears twice, with "a" in between, so that sorting the entries or merging equal
  // keys would show up in the comparison below.
  for (const auto& kv : {std::make_pair("b", "2"), std::make_pair("a", "1"),
                         std::make_pair("b", "3")}) {
    kestrel_proto::AppData* entry = full.add_app_data();
    entry->set_key(kv.first);
    entry->set_value(kv.second);
  }
  // Leaves id, to, raw_data and app_data unset. The generated getters then return empty values, so
  // the PushMessage fields come out empty and the message is still delivered.
  kestrel_proto::DataMessageStanza minimal;
  minimal.set_from("");
  minimal.set_category("c");
  Send(connection, kDataMessageStanzaTag, full.SerializeAsString());
  Send(connection, kDataMessageStanzaTag, minimal.SerializeAsString());
  ASSERT_EQ(pushed_.size(), 2u);
  EXPECT_EQ(pushed_[0].id, "id-1");
  EXPECT_EQ(pushed_[0].from, "sender-1");
  EXPECT_EQ(pushed_[0].to, "device-1");
  EXPECT_EQ(pushed_[0].category, "com.app");
  EXPECT_EQ(pushed_[0].raw_data, raw);
  const std::vector<std::pair<std::string, std::string>> app_data = {
      {"b", "2"}, {"a", "1"}, {"b", "3"}};
  EXPECT_EQ(pushed_[0].app_data, app_data);
  EXPECT_TRUE(pushed_[1].id.empty());
  EXPECT_TRUE(pushed_[1].to.empty());
  EXPECT_TRUE(pushed_[1].raw_data.empty());
  EXPECT_TRUE(pushed_[1].app_data.empty());
  EXPECT_EQ(pushed_[1].category, "c");
}

TEST_F(KestrelClientTest, UpstreamMessagesGoOutInEveryState) {
  ScriptedConnection* connection = Start();
  kestrel_proto::DataMessageStanza upstream;
  upstream.set_from("f");
  upstream.set_category("c");
  // No login response has been fed, so the client is still CONNECTING; SendMessage does not look
  // at the state, and the frame goes out after the login.
  client_->SendMessage(kDataMessageStanzaTag, &upstream);
  runner_->RunUntilIdle();
  EXPECT_EQ(SentTags(*connection), (std::vector<uint8_t>{kDataMessageStanzaTag}));
}

using KestrelClientDeathTest = KestrelClientTest;

TEST_F(KestrelClientDeathTest, StartWithZeroCredentialsIsFatal) {
  // In this style the child process runs the test again from its beginning instead of going on
  // from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    uint64_t id;
    uint64_t token;
    const char* check;
  } cases[] = {{0, kLoginToken, "talora_id_ != 0U"}, {kLoginId, 0, "security_token_ != 0U"}};
  for (const auto& c : cases) {
    // Building and initializing such a client is allowed. The values are checked in Start, so only
    // that call belongs inside EXPECT_DEATH, which looks for the failed condition in the child's
    // error output.
    MakeClient(c.id, c.token);
    EXPECT_DEATH(client_->Start(base::RepeatingClosure()), c.check);
  }
}

}  // namespace
}  // namespace relayon
}  // namespace vocari_client
