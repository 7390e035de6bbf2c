/*
 * Drives RelayonClientImpl through check-in, login, message delivery, registration, event sending
 * and shutdown without a network or real time. The fixture gives the client a fake HTTP client and
 * a scripted socket factory and keeps raw pointers to both, so a test plays the server: it answers
 * queued requests or feeds frames, then runs the mock runner to let the client react. The usual
 * order is Start, CheckIn, AcceptLogin, and only then Register or NotifyEvent. Storage belongs to
 * the fixture and survives the client, which lets tests inspect what was persisted and build a new
 * client over it.
 */
#include "internal/relayon/relayon_client_impl.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "internal/relayon/checkin.pb.h"
#include "internal/relayon/connection_handler.h"
#include "internal/relayon/http_util.h"
#include "internal/relayon/kestrel.pb.h"
#include "internal/relayon/testing/fake_push_http_client.h"
#include "internal/relayon/testing/kestrel_golden_frames.h"
#include "internal/relayon/testing/scripted_push_socket.h"

namespace vocari_client {
namespace relayon {
namespace {

using test::FakePushHttpClient;
using test::KestrelFrame;
using test::MemoryPushStorage;
using test::ScriptedConnection;
using test::ScriptedSocketFactory;

// Given to the client in its config and used again to open a second RelayonStore, which must read
// the same entry.
constexpr char kStoreKey[] = "vocari/relayon_store";
constexpr uint64_t kLoginId = 1234;
constexpr uint64_t kLoginToken = 9876543210123ULL;

// Lends the test's storage to a client, so that the content outlives it.
class LentStorage : public PushStorage {
 public:
  // The client owns and destroys this wrapper, but |storage| is borrowed and must outlive the
  // client.
  explicit LentStorage(MemoryPushStorage* storage) : storage_(storage) {}
  bool Read(const std::string& key, std::string* value) override {
    return storage_->Read(key, value);
  }
  bool Write(const std::string& key, const std::string& value) override {
    return storage_->Write(key, value);
  }
  bool Delete(const std::string& key) override { return storage_->Delete(key); }

 private:
  MemoryPushStorage* const storage_;
};

class RecordingListener : public RelayonClient::Listener {
 public:
  void OnMessageRecv(const PushMessage& message) override { messages.push_back(message); }
  // A RelayonError holds its inner error in a unique_ptr and cannot be copied, so only the code is
  // kept.
  void OnError(const RelayonError& error) override { errors.push_back(error.code); }
  void Register() override {
    ++register_calls;
    if (on_register)
      on_register();
  }

  std::vector<PushMessage> messages;
  std::vector<std::string> errors;
  int register_calls = 0;
  std::function<void()> on_register;
};

struct RegistrationResult {
  std::string token;
  std::string code;  // Empty on success.
  // Tells a callback that has not run from one that ran with an empty token and code.
  bool ran = false;
};

// A reply with an id or token of 0 still parses, so such a case exercises the check on the values,
// not the parser. The digest string turns up again in the login request of the same run.
std::string CheckinReply(uint64_t login_id, uint64_t login_token) {
  checkin_proto::TaloraCheckinResponse reply;
  reply.set_bool_1(true);
  reply.set_login_id(login_id);
  reply.set_login_token(login_token);
  reply.set_string_11("checkin-digest");
  return reply.SerializeAsString();
}

class RelayonClientImplTest : public ::testing::Test {
 public:
  RelayonClientImplTest() { MakeClient(); }
  ~RelayonClientImplTest() override {
    // The client goes first, while the runner and the storage still exist: its store writes to the
    // storage when destroyed. Whatever is still queued is then dropped unrun.
    client_.reset();
    runner_->ClearPendingTasks();
  }

  void MakeClient() {
    // The old client must be gone before the new one is built, so that the last write of its store
    // comes before the new client uses the same key.
    client_.reset();
    RelayonClientConfig config(ServerEnvironment::PRODUCTION, kStoreKey, "");
    config.checkin_url = "https://push.test/checkin";
    config.registration_url = "https://push.test/iid/register";
    config.kestrel_host = "kestrel.test";
    auto http = std::make_unique<FakePushHttpClient>();
    auto factory = std::make_unique<ScriptedSocketFactory>();
    // Borrowed pointers, taken before ownership moves into the client. They change with every
    // MakeClient, so request and connection counts start again from zero.
    http_ = http.get();
    factory_ = factory.get();
    client_ = std::make_unique<RelayonClientImpl>(config, std::make_unique<LentStorage>(&storage_),
                                                  std::move(http), std::move(factory),
                                                  runner_->GetMockTickClock());
  }

  // Answers the check-in with credentials.
  void CheckIn(uint64_t login_id = kLoginId, uint64_t login_token = kLoginToken) {
    // Checks that the check-in is the one request waiting, or the reply would answer something
    // else. A failing ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(http_->pending_count(), 1u);
    ASSERT_EQ(http_->next_pending().url, "https://push.test/checkin");
    http_->Respond(200, CheckinReply(login_id, login_token));
    runner_->RunUntilIdle();
  }

  // The server side of the newest connection accepts the login.
  ScriptedConnection* AcceptLogin() {
    // Lets a connection attempt that is still queued happen, so that last() is the newest
    // connection.
    runner_->RunUntilIdle();
    ScriptedConnection* connection = factory_->last();
    // ASSERT needs a function returning void, so this records the failure and returns null;
    // callers that use the result check it.
    EXPECT_TRUE(connection && connection->connect_requested());
    if (!connection)
      return nullptr;
    // One extra byte precedes the first frame the server sends. Frames fed later on the same
    // connection go without it.
    connection->Feed("\x2a" + KestrelFrame(kLoginResponseTag,
                                           test::GoldenLoginResponse("login", 600000)));
    runner_->RunUntilIdle();
    return connection;
  }

  kestrel_proto::LoginRequest SentLogin(const ScriptedConnection& connection) {
    kestrel_proto::LoginRequest login;
    // The client's first write also has one byte before the login frame, which substr(1) removes.
    // at() throws if nothing was written instead of reading out of bounds.
    const auto frames = test::SplitKestrelFrames(connection.writes().at(0).substr(1));
    EXPECT_TRUE(login.ParseFromString(frames.at(0).body));
    return login;
  }

  // Goes through a full check-in, so it needs empty storage. It leaves one check-in in sent() and
  // one connection in the factory.
  void ConnectWithStoredCredentials() {
    client_->Start();
    CheckIn();
    AcceptLogin();
    ASSERT_EQ(client_->state(), RelayonClientImpl::State::CONNECTED);
  }

  // |result| must stay alive until the callback has run or been dropped, as only its address is
  // bound.
  RelayonClient::RegistrationCallback Record(RegistrationResult* result) {
    return base::BindOnce(
        [](RegistrationResult* out, const std::string& token, const RelayonError* error) {
          // Catches a callback that runs twice for one Register call.
          EXPECT_FALSE(out->ran);
          out->ran = true;
          out->token = token;
          out->code = error ? error->code : "";
        },
        result);
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // Makes |runner_| the current thread's runner. It has to be declared after |runner_| and be in
  // place before the constructor body builds the client, which posts to the runner of its creating
  // thread.
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  // Declared before |client_| so that it is destroyed after it.
  MemoryPushStorage storage_;
  FakePushHttpClient* http_ = nullptr;
  ScriptedSocketFactory* factory_ = nullptr;
  std::unique_ptr<RelayonClientImpl> client_;
};

// Follows the credentials through three starts: fetched by check-in at first, then reused after
// Stop, then read back by a new client over the same storage.
TEST_F(RelayonClientImplTest, FirstStartChecksInThenLogsInLaterStartsGoStraightToLogin) {
  RecordingListener listener;
  client_->AddListener("app", &listener);
  client_->Start();
  // CONNECTING already covers the check-in, before any socket exists.
  EXPECT_EQ(client_->state(), RelayonClientImpl::State::CONNECTING);
  ASSERT_EQ(http_->sent().size(), 1u);
  std::string body;
  http_util::Headers headers;
  // With an empty store the request carries id 0 and token 0, so the expected body is built from
  // the same values.
  ASSERT_TRUE(http_util::BuildCheckinRequestBody(0, 0, &body, &headers));
  EXPECT_EQ(http_->sent()[0].body, body);
  EXPECT_EQ(http_->sent()[0].content_type, "application/x-protobuf");
  EXPECT_TRUE(http_->sent()[0].headers.empty());
  EXPECT_EQ(factory_->connections().size(), 0u);

  CheckIn();
  ScriptedConnection* connection = AcceptLogin();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->host(), "kestrel.test");
  EXPECT_EQ(connection->port(), 5228);
  const kestrel_proto::LoginRequest login = SentLogin(*connection);
  EXPECT_EQ(login.user(), std::to_string(kLoginId));
  EXPECT_EQ(login.auth_token(), std::to_string(kLoginToken));
  EXPECT_EQ(login.string_19(), "checkin-digest");
  EXPECT_EQ(client_->state(), RelayonClientImpl::State::CONNECTED);
  EXPECT_EQ(listener.register_calls, 1);
  client_->Start();  // Not DISCONNECTED: nothing happens.
  EXPECT_EQ(factory_->connections().size(), 1u);

  // A second start in the same run.
  client_->Stop();
  EXPECT_EQ(client_->state(), RelayonClientImpl::State::DISCONNECTED);
  // No CheckIn call follows: AcceptLogin can only succeed if this start opens a connection
  // directly.
  client_->Start();
  AcceptLogin();
  EXPECT_EQ(factory_->connections().size(), 2u);
  EXPECT_EQ(listener.register_calls, 2);

  // A restart over the same storage.
  client_->RemoveListener("app");
  MakeClient();
  client_->Start();
  ScriptedConnection* after_restart = AcceptLogin();
  ASSERT_TRUE(after_restart);
  // The new fake has seen no request at all, so the credentials came from storage.
  EXPECT_EQ(http_->sent().size(), 0u);
  EXPECT_EQ(SentLogin(*after_restart).auth_token(), std::to_string(kLoginToken));
  // The check-in string is not kept across runs.
  EXPECT_FALSE(SentLogin(*after_restart).has_string_19());
}

// Runs each kind of bad check-in on a fresh client and expects one error per listener, no
// connection and no stored credentials.
TEST_F(RelayonClientImplTest, FailedCheckinsReachEveryListenerAndStoreNothing) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool transport_failure;
    std::string code;
  } cases[] = {
      {"zero login id and token", 200, CheckinReply(0, 0), false, "CHECKIN_ERROR"},
      {"zero login id", 200, CheckinReply(0, 5), false, "CHECKIN_ERROR"},
      {"zero login token", 200, CheckinReply(5, 0), false, "CHECKIN_ERROR"},
      {"garbage", 200, "\xFF\xFF garbage", false, "CHECKIN_ERROR"},
      {"truncated", 200, CheckinReply(1, 2).substr(0, 7), false, "CHECKIN_ERROR"},
      {"empty", 500, "", false, "CHECKIN_ERROR"},
      {"transport failures", 0, "", true, "0"},
  };
  for (const Case& c : cases) {
    storage_.values().clear();
    MakeClient();
    RecordingListener first;
    RecordingListener second;
    client_->AddListener("a", &first);
    client_->AddListener("b", &second);
    client_->Start();
    // Replies with a status are answered once, even the 500, and must fail without another
    // attempt. Transport failures are retried, so they need the loop below.
    if (c.transport_failure) {
      // Fails six attempts in a row. After each, the clock jumps from task to task until the next
      // request is waiting or no task is left, so the test need not know the back-off delays.
      for (int attempt = 0; attempt < 6; ++attempt) {
        http_->FailTransport();
        while (http_->pending_count() == 0 && runner_->HasPendingTask())
          runner_->FastForwardBy(runner_->NextPendingTaskDelay());
      }
    } else {
      http_->Respond(c.status, c.body);
    }
    // Lets all remaining time pass before counting, so a repeated error would show up as a second
    // entry.
    runner_->FastForwardUntilNoTasksRemain();
    ASSERT_EQ(first.errors.size(), 1u) << c.what;
    ASSERT_EQ(second.errors.size(), 1u) << c.what;
    EXPECT_EQ(first.errors[0], c.code) << c.what;
    // A failed check-in does not fall back to DISCONNECTED, so a plain Start would do nothing
    // here.
    EXPECT_EQ(client_->state(), RelayonClientImpl::State::CONNECTING) << c.what;
    EXPECT_TRUE(factory_->connections().empty()) << c.what;
    EXPECT_EQ(first.register_calls, 0);
    // Destroying the client makes its store save once more; the store opened below then sees the
    // final content.
    client_.reset();
    // Only the zero credentials of an empty store were ever written.
    RelayonStore reread(kStoreKey, &storage_);
    EXPECT_EQ(reread.GetTaloraId(), 0u) << c.what;
    EXPECT_EQ(reread.GetSecurityToken(), 0u) << c.what;
  }
}

TEST_F(RelayonClientImplTest, ListenersAreAskedToRegisterAfterLogin) {
  RecordingListener early;
  client_->AddListener("early", &early);
  client_->Start();
  CheckIn();
  // Credentials alone are not enough: listeners are asked only once the login is accepted.
  EXPECT_EQ(early.register_calls, 0);
  AcceptLogin();
  EXPECT_EQ(early.register_calls, 1);
  RecordingListener late;
  client_->AddListener("late", &late);
  // When already connected, AddListener calls Register before it returns; the runner has not run
  // in between.
  EXPECT_EQ(late.register_calls, 1);

  base::test::ScopedLogCapture log(false);
  RecordingListener replacement;
  // Adding under an id already in use replaces the listener and logs it, rather than failing.
  client_->AddListener("late", &replacement);
  EXPECT_TRUE(log.Contains("Overwrite listener for late"));
  EXPECT_FALSE(client_->RemoveListener("never"));
  EXPECT_TRUE(log.Contains("No such listener: never"));
}

TEST_F(RelayonClientImplTest, PushedMessagesReachTheirCategoryOnly) {
  RecordingListener a;
  RecordingListener b;
  client_->AddListener("a", &a);
  client_->AddListener("b", &b);
  client_->Start();
  CheckIn();
  ScriptedConnection* connection = AcceptLogin();
  base::test::ScopedLogCapture log(false);
  // The category selects the listener by its app id. Of these four messages two go to a, one to b,
  // and the one for nobody is dropped.
  const char* const categories[] = {"a", "b", "nobody", "a"};
  for (const char* category : categories) {
    connection->Feed(KestrelFrame(
        kDataMessageStanzaTag,
        test::GoldenDataMessage(std::string("id-") + category, "sender", category,
                                {{"k", "v"}}, "raw")));
  }
  runner_->RunUntilIdle();
  ASSERT_EQ(a.messages.size(), 2u);
  ASSERT_EQ(b.messages.size(), 1u);
  EXPECT_EQ(a.messages[0].app_data.at(0).second, "v");
  EXPECT_EQ(b.messages[0].category, "b");

  // A connection error reaches every listener; the connection comes back by itself.
  connection->EndStream();
  runner_->RunUntilIdle();
  ASSERT_EQ(a.errors.size(), 1u);
  EXPECT_EQ(b.errors.size(), 1u);
  // Gives the client's own reconnect delay time to pass; no Start is called. The new login then
  // asks the listeners to register again, hence 2 below.
  runner_->FastForwardBy(base::Seconds(16));
  AcceptLogin();
  EXPECT_EQ(factory_->connections().size(), 2u);
  EXPECT_EQ(a.register_calls, 2);
}

TEST_F(RelayonClientImplTest, Registration) {
  RecordingListener listener;
  client_->AddListener("app", &listener);
  ConnectWithStoredCredentials();

  // Two calls with the same sender share one request.
  RegistrationResult first, second;
  client_->Register("app", "", "sender-1", Record(&first));
  client_->Register("app", "", "sender-1", Record(&second));
  ASSERT_EQ(http_->pending_count(), 1u);
  const PushHttpClient::Request& request = http_->next_pending();
  EXPECT_EQ(request.url, "https://push.test/iid/register");
  EXPECT_EQ(request.content_type, "application/x-www-form-urlencoded");
  // The device field is the login id from the check-in, and an empty cliv is still sent as a
  // field.
  EXPECT_EQ(request.body, "app=app&sender=sender-1&device=1234&X-scope=RELAYON&cliv=");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].second, "TidLogin 1234:" + std::to_string(kLoginToken));
  http_->Respond(200, "token=tok-1");
  EXPECT_FALSE(first.ran);  // Posted, never inside the reply.
  runner_->RunUntilIdle();
  EXPECT_EQ(first.token, "tok-1");
  EXPECT_EQ(second.token, "tok-1");
  EXPECT_EQ(first.code, "");

  // A stored token with a matching sender answers before Register returns.
  RegistrationResult stored;
  client_->Register("app", "", "sender-1", Record(&stored));
  EXPECT_TRUE(stored.ran);
  EXPECT_EQ(stored.token, "tok-1");
  // The two requests are the check-in and the shared registration; a third would mean the stored
  // token was not used.
  EXPECT_EQ(http_->sent().size(), 2u);

  // Another sender: the stored entry goes and a new request is made; a third sender
  // while that is in flight aborts it.
  RegistrationResult aborted, replaced;
  client_->Register("app", "", "sender-2", Record(&aborted));
  EXPECT_EQ(http_->pending_count(), 1u);
  client_->Register("app", "", "sender-3", Record(&replaced));
  runner_->RunUntilIdle();
  // The abort reaches the callback of sender-2 through the runner, with an empty token.
  EXPECT_EQ(aborted.code, "REGISTRATION_ABORTED");
  EXPECT_EQ(aborted.token, "");
  EXPECT_FALSE(replaced.ran);
  // The fake still holds the aborted request and answers it first. Its reply must neither complete
  // sender-3's registration nor be stored.
  http_->Respond(200, "token=late-for-sender-2");  // The aborted request's reply.
  runner_->RunUntilIdle();
  EXPECT_FALSE(replaced.ran);
  http_->Respond(200, "token=tok-3");
  runner_->RunUntilIdle();
  EXPECT_EQ(replaced.token, "tok-3");
  // The client is still alive, but each change is saved at once, so a second store already sees
  // the token.
  RelayonStore reread(kStoreKey, &storage_);
  EXPECT_EQ(reread.GetToken("app"), "tok-3");
  EXPECT_EQ(reread.GetSenderId("app"), "sender-3");

  // No listener: ERROR line, no request, no callback.
  base::test::ScopedLogCapture log(false);
  RegistrationResult orphan;
  client_->Register("orphan", "", "s", Record(&orphan));
  runner_->RunUntilIdle();
  // The callback is dropped, not run with an error, so a caller learns of this only from the log.
  EXPECT_FALSE(orphan.ran);
  EXPECT_TRUE(log.Contains("orphan has no listener"));
}

TEST_F(RelayonClientImplTest, RegistrationFailures) {
  RecordingListener listener;
  client_->AddListener("app", &listener);
  ConnectWithStoredCredentials();
  struct Case {
    const char* what;
    std::string body;
    std::string code;
  } cases[] = {
      {"empty token", "token=", "REGISTRATION_ERROR"},
      {"error word delivered at once", "Error=INVALID_SENDER", "REGISTRATION_ERROR"},
      {"capital prefix", "TOKEN=abc", ""},  // Retried: answered below.
  };
  for (const Case& c : cases) {
    RegistrationResult result;
    client_->Register("app", "", "sender", Record(&result));
    http_->Respond(200, c.body);
    // Runs only what is due now, so a result here also shows that no back-off delay was waited
    // for.
    runner_->RunUntilIdle();
    if (c.code.empty()) {
      EXPECT_FALSE(result.ran) << c.what;
      // Stopping before the clock moves shows that a scheduled retry dies with the stop and never
      // reaches the callback.
      client_->Stop();
      runner_->FastForwardUntilNoTasksRemain();
      EXPECT_FALSE(result.ran) << c.what;
      continue;
    }
    ASSERT_TRUE(result.ran) << c.what;
    EXPECT_EQ(result.code, c.code) << c.what;
    EXPECT_EQ(result.token, "") << c.what;
  }
  RelayonStore reread(kStoreKey, &storage_);
  EXPECT_EQ(reread.GetToken("app"), "");

  // The empty token was not stored: a later registration still succeeds.
  client_->Start();
  AcceptLogin();
  RegistrationResult result;
  client_->Register("app", "", "sender", Record(&result));
  http_->Respond(200, "token=real");
  runner_->RunUntilIdle();
  EXPECT_EQ(result.token, "real");
  EXPECT_EQ(result.code, "");
}

// Stops the client at three moments: during check-in, during a registration request, and between a
// reply and its posted callbacks.
TEST_F(RelayonClientImplTest, StopDropsCallbacksOfCheckinAndRegistration) {
  RecordingListener listener;
  client_->AddListener("app", &listener);
  client_->Start();
  client_->Stop();
  // The fake keeps the request after Stop and can still answer it; the credentials in this reply
  // are ignored, so the next Start has to check in again.
  http_->Respond(200, CheckinReply(kLoginId, kLoginToken));
  runner_->FastForwardUntilNoTasksRemain();
  EXPECT_TRUE(factory_->connections().empty());
  EXPECT_EQ(client_->state(), RelayonClientImpl::State::DISCONNECTED);

  client_->Start();
  CheckIn();
  AcceptLogin();
  RegistrationResult pending, posted;
  client_->Register("app", "", "s", Record(&pending));
  client_->Stop();
  http_->Respond(200, "token=stale");  // Its reply arrives after the stop.
  runner_->FastForwardUntilNoTasksRemain();
  EXPECT_FALSE(pending.ran);
  // False shows that the stale reply stored nothing.
  EXPECT_FALSE(client_->RemoveRegistration("app"));

  // A reply whose callbacks are already posted: Stop still drops them.
  client_->Start();
  AcceptLogin();
  client_->Register("app", "", "s", Record(&posted));
  http_->Respond(200, "token=t");
  client_->Stop();
  runner_->RunUntilIdle();
  EXPECT_FALSE(posted.ran);
  // Here the reply was handled before Stop, so the token had been stored and only the callbacks
  // were lost. The first removal finds it, the second finds nothing.
  EXPECT_TRUE(client_->RemoveRegistration("app"));
  EXPECT_FALSE(client_->RemoveRegistration("app"));
  EXPECT_EQ(listener.errors.size(), 0u);
}

TEST_F(RelayonClientImplTest, NotifyEventTypes) {
  RecordingListener listener;
  client_->AddListener("app", &listener);
  ConnectWithStoredCredentials();
  ScriptedConnection* connection = factory_->last();
  struct Case {
    bool first;
    bool second;
    const char* type;
  } cases[] = {{false, false, "1"}, {false, true, "3"}, {true, false, "5"}, {true, true, "7"}};
  for (const Case& c : cases) {
    // The count taken before the call proves that back() below is a new write and not an earlier
    // one.
    const size_t writes = connection->writes().size();
    client_->NotifyEvent("app", "sender", "iid-token", "notify-value", c.first, c.second);
    runner_->RunUntilIdle();
    ASSERT_GT(connection->writes().size(), writes);
    const auto frames = test::SplitKestrelFrames(connection->writes().back());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].tag, kDataMessageStanzaTag);
    kestrel_proto::DataMessageStanza message;
    ASSERT_TRUE(message.ParseFromString(frames[0].body));
    EXPECT_EQ(message.category(), "app");
    EXPECT_EQ(message.from(), "sender");
    // The type is one entry in a list of pairs, so a missing entry would otherwise pass unnoticed.
    bool found = false;
    for (const auto& entry : message.app_data()) {
      if (entry.key() == "type") {
        EXPECT_EQ(entry.value(), c.type);
        found = true;
      }
    }
    EXPECT_TRUE(found);
  }
}

// Each death statement runs in a child process, so the client here stays unchanged between them.
// It was never started, so Register fails on the state, while NotifyEvent must fail on the empty
// sender first.
TEST_F(RelayonClientImplTest, ProgrammingErrorsAreFatal) {
  EXPECT_DEATH(client_->AddListener("app", nullptr), "listener != nullptr");
  EXPECT_DEATH(client_->Register("app", "", "s", base::DoNothing()), "state_ == State::CONNECTED");
  EXPECT_DEATH(client_->NotifyEvent("app", "", "t", "n", false, false), "!sender_id.empty()");
}

}  // namespace
}  // namespace relayon
}  // namespace vocari_client
