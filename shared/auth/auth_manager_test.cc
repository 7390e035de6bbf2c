/*
 * Drives AuthManager through start-up, sign-in, refresh and removal, and checks that the token
 * store file, the credential keys and the token list given to the delegate stay in step. A typical
 * fixture test preloads the file, queues HTTP replies, starts the manager and runs the mock-time
 * runner until idle. Code exchanges and refreshes take their replies from one queue, so replies
 * must be added in the order the requests will start. Holding the system provider's answers stops
 * a store write halfway, which exposes the states in between. One separate test uses the manager's
 * own thread and real time.
 */
#include "shared/auth/auth_manager.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/thread.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "shared/auth/testing/fake_auth_provider.h"
#include "shared/auth/testing/fake_storage.h"
#include "shared/auth/testing/token_endpoint_server.h"
#include "shared/auth/token_store.pb.h"
#include "shared/utils/log_helpers.h"
#include "shared/utils/power/power_manager.h"

namespace vocari {

// Reaches the store edits that no public call isolates.
class AuthManagerTestPeer {
 public:
  // Edits the store in memory only; the file changes when a write is queued afterwards.
  static std::string InsertOrUpdateUser(AuthManager* m, const std::string& user,
                                        const std::string& refresh, const std::string& key) {
    return m->InsertOrUpdateUser(user, refresh, key);
  }
  // Unlike the insert above, this queues its own write.
  static void UpdateRefreshToken(AuthManager* m, const std::string& user,
                                 const std::string& refresh) {
    m->UpdateRefreshToken(user, refresh);
  }
  static std::string RemoveStoredUser(AuthManager* m, const std::string& user) {
    return m->RemoveStoredUser(user);
  }
  static void QueueTokenStoreWrite(AuthManager* m, base::OnceCallback<void(bool)> done) {
    m->QueueTokenStoreWrite(std::move(done));
  }
};

namespace {

using test::AnswerQueue;
using test::FakeAuthProvider;
using test::FakeFileProvider;
using test::FakeSystemProvider;
using vocari_client::auth::TokenStore;
using vocari_client::auth::UserInfo;
using vocari_client::net::ConnectionStatus;
using vocari_client::net::test::ScriptedHttpConnectionFactory;
using vocari_client::net::test::ScriptedHttpResponse;

// Written out instead of taken from AuthManager::kTokenStorePath, so a change of that path fails
// the tests that preload the file.
constexpr char kPath[] = "vocari/auth_data";
const char* const kSecrets[] = {"MARKER-ACCESS", "MARKER-REFRESH", "MARKER-CODE", "MARKER-JWT"};

using Entry = std::tuple<std::string, std::string, std::string>;  // user, refresh, key.

std::string StoreBytes(const std::vector<Entry>& entries) {
  TokenStore store;
  for (const Entry& e : entries) {
    UserInfo* user = store.add_users();
    user->set_user_id(std::get<0>(e));
    user->set_refresh_token(std::get<1>(e));
    user->set_credential_key_id(std::get<2>(e));
  }
  return store.SerializeAsString();
}

// Keeps the stored order, so comparing the result also checks where an entry sits. Bad bytes fail
// the test but the entries that did decode are still returned; empty bytes give an empty list.
std::vector<Entry> Entries(const std::string& bytes) {
  TokenStore store;
  EXPECT_TRUE(store.ParseFromString(bytes));
  std::vector<Entry> entries;
  for (const UserInfo& u : store.users()) {
    entries.emplace_back(u.user_id(), u.refresh_token(), u.credential_key_id());
  }
  return entries;
}

// An empty refresh argument leaves the field out of the JSON, which is how the endpoint says that
// the refresh token has not been rotated. The values go in unescaped, so they must hold no quotes
// or backslashes.
ScriptedHttpResponse Token(const std::string& access, int expires_in,
                           const std::string& refresh = "", const std::string& challenge = "ch") {
  std::string body = "{\"token_type\":\"Bearer\",\"access_token\":\"" + access +
                     "\",\"expires_in\":" + std::to_string(expires_in) + ",\"challenge\":\"" +
                     challenge + "\"";
  if (!refresh.empty()) body += ",\"refresh_token\":\"" + refresh + "\"";
  return ScriptedHttpResponse::Complete(200, body + "}");
}

ScriptedHttpResponse Error(const std::string& error) {
  return ScriptedHttpResponse::Complete(400, "{\"error\":\"" + error + "\"}");
}

class FakeDelegate : public AuthDelegate {
 public:
  ConnectionStatus GetConnectionStatus() override { return ConnectionStatus::CONNECTED; }
  void UpdateTokens(const std::vector<AuthToken>& tokens) override { updates.push_back(tokens); }
  void OnStoredUsersLoaded() override { ++loaded; }

  std::vector<std::vector<AuthToken>> updates;
  int loaded = 0;
};

// Kind 1 runs on the test's mock-time runner.
class MockRunnerFactory : public vocari_client::PowerTaskRunnerFactory {
 public:
  explicit MockRunnerFactory(base::scoped_refptr<base::SequencedTaskRunner> runner)
      : PowerTaskRunnerFactory(nullptr), runner_(std::move(runner)) {}
  base::scoped_refptr<base::SequencedTaskRunner> CreateTaskRunner(
      base::scoped_refptr<base::SequencedTaskRunner> task_runner, int kind,
      const std::string& name, base::TimeDelta companion_duration) override {
    calls.emplace_back(kind, name, companion_duration);
    return kind == 1 ? runner_ : task_runner;
  }

  std::vector<std::tuple<int, std::string, base::TimeDelta>> calls;

 private:
  base::scoped_refptr<base::SequencedTaskRunner> runner_;
};

// Tells an unanswered call (nullopt) from an answered one. The callback keeps a raw pointer to
// this object, so it must stay alive and in place until the callback has run or been dropped.
struct AddResult {
  std::optional<AddUserResult> result;
  AuthManager::AddUserCallback Callback() {
    return base::BindOnce([](AddResult* r, AddUserResult result) { r->result = result; }, this);
  }
};

class AuthManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The manager goes first, so that whatever it logs while being destroyed is in the capture
    // before the search for secrets.
    manager_.reset();
    env_.RunUntilIdle();
    for (const char* secret : kSecrets) EXPECT_FALSE(log_.Contains(secret)) << secret;
  }

  // Running until idle does not move mock time: it lets loading and the immediate refreshes finish
  // and leaves delayed ones waiting. Replies for those first refreshes must therefore be queued
  // before this call.
  AuthManager* Start() {
    manager_ = std::make_unique<AuthManager>(&provider_, &factory_, &files_, &system_, &delegate_,
                                             &runners_, env_.GetMockTickClock());
    env_.RunUntilIdle();
    return manager_.get();
  }
  // Imitates a new process on the same device: the file, the provider's keys and the recorded
  // calls stay, while the manager and its delayed tasks go. Tests that restart must subtract
  // earlier counts from the provider's records.
  void Restart() {
    manager_.reset();
    env_.mock_time_task_runner()->ClearPendingTasks();
    delegate_ = FakeDelegate();
    Start();
  }
  // Adds |user| with a code the endpoint answers with |reply|.
  AddUserResult Add(const std::string& user, ScriptedHttpResponse reply) {
    // The reply is appended to the shared queue, so it reaches this exchange only if earlier
    // replies are used up. A missing answer fails the expectation and yields an error value
    // instead of reading an empty optional.
    factory_.AddResponse(reply);
    AddResult r;
    manager_->AddUser(user, "4/MARKER-CODE", r.Callback());
    env_.RunUntilIdle();
    EXPECT_TRUE(r.result.has_value());
    return r.result.value_or(AddUserResult::UNRECOGNIZED_ERROR);
  }
  // Gives an empty list both when the delegate was not called and when its last list was empty;
  // tests that need the difference look at updates.size().
  std::vector<AuthToken> LastList() {
    return delegate_.updates.empty() ? std::vector<AuthToken>{} : delegate_.updates.back();
  }
  std::vector<std::string> AssertionKeys() {
    std::vector<std::string> keys;
    for (const auto& call : provider_.assertion_calls()) keys.push_back(call.data);
    return keys;
  }

  // Declared first because runners_ takes its task runner from it; manager_ comes last and is thus
  // destroyed before the fakes it points to.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  base::test::ScopedLogCapture log_;
  FakeDelegate delegate_;
  ScriptedHttpConnectionFactory factory_;
  FakeAuthProvider provider_{"client-1"};
  FakeFileProvider files_;
  FakeSystemProvider system_;
  MockRunnerFactory runners_{env_.mock_time_task_runner()};
  std::unique_ptr<AuthManager> manager_;
};

TEST_F(AuthManagerTest, StartWithoutUsersReportsAnEmptyListOnce) {
  Start();
  EXPECT_EQ(runners_.calls, (std::vector<std::tuple<int, std::string, base::TimeDelta>>{
                                {1, "AuthManager", base::Milliseconds(100)}}));
  ASSERT_EQ(delegate_.updates.size(), 1u);
  EXPECT_TRUE(delegate_.updates[0].empty());
  EXPECT_EQ(delegate_.loaded, 0);
  // Kind 2 is the hook call on reading the file and kind 1 the one on writing it; with no file the
  // read hook still runs, on empty data.
  EXPECT_EQ(system_.calls(), (std::vector<std::pair<int, std::string>>{{2, ""}}));
  env_.FastForwardBy(base::Hours(1));
  EXPECT_EQ(delegate_.updates.size(), 1u);
  EXPECT_EQ(factory_.created_count(), 0);
}

TEST_F(AuthManagerTest, StoredUsersRefreshAtOnceAndJoinTheListAsTokensArrive) {
  files_.Put(kPath, StoreBytes({{"A", "1//MARKER-REFRESH-A", "key-A"},
                                {"B", "1//MARKER-REFRESH-B", "key-B"}}));
  // Both refreshes start at time 0 in stored order, so A takes this 449 and B the next reply. A
  // retries with the third reply once mock time moves, so B enters the list before A.
  factory_.AddResponse(ScriptedHttpResponse::Complete(449, "{\"challenge\":\"ch-A\"}"));
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-B", 3600));
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-A", 3600));
  Start();
  EXPECT_EQ(delegate_.loaded, 1);
  EXPECT_EQ(AssertionKeys(), (std::vector<std::string>{"key-A", "key-B"}));
  EXPECT_EQ(LastList(), (std::vector<AuthToken>{{"B", "ya29.MARKER-ACCESS-B"}}));
  env_.FastForwardBy(base::Seconds(10));
  EXPECT_EQ(LastList(), (std::vector<AuthToken>{{"B", "ya29.MARKER-ACCESS-B"},
                                                {"A", "ya29.MARKER-ACCESS-A"}}));
  const auto requests = factory_.requests();
  ASSERT_EQ(requests.size(), 3u);
  FormFields form;
  ASSERT_TRUE(test::TokenEndpointServer::DecodeForm(requests[2].upload_content, &form));
  EXPECT_EQ(form.at("refresh_token"), "1//MARKER-REFRESH-A");
}

TEST_F(AuthManagerTest, AddUserAnswersAfterTheWriteAndStartsTheRefresher) {
  Start();
  system_.answers().set_hold(true);  // Holds the store write.
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-1", 3600, "1//MARKER-REFRESH-1"));
  AddResult r;
  manager_->AddUser("u", "4/MARKER-CODE", r.Callback());
  env_.RunUntilIdle();
  EXPECT_FALSE(r.result.has_value());
  system_.answers().Release();
  env_.RunUntilIdle();
  EXPECT_EQ(r.result, AddUserResult::SUCCESS);
  EXPECT_EQ(Entries(files_.Content(kPath)),
            (std::vector<Entry>{{"u", "1//MARKER-REFRESH-1", "key-1"}}));
  EXPECT_EQ(LastList(), (std::vector<AuthToken>{{"u", "ya29.MARKER-ACCESS-1"}}));
  // The first refresh: half of 3600 s, less the jitter.
  env_.FastForwardBy(base::Seconds(1619));
  // Half of 3600 s is 1800 s. Nothing may be signed by 1619 s, and 1619 + 181 = 1800 s is the
  // latest moment, so the jitter may take off at most about a tenth. The check also shows that the
  // code exchange itself asked for no assertion.
  EXPECT_TRUE(provider_.assertion_calls().empty());
  env_.FastForwardBy(base::Seconds(181));
  EXPECT_EQ(AssertionKeys(), std::vector<std::string>{"key-1"});
  EXPECT_TRUE(provider_.removed_keys().empty());
}

// The key is made before the endpoint judges the code, so a refused code leaves a key that no
// entry uses and that has to be removed.
TEST_F(AuthManagerTest, RejectedCodeWritesNothingAndRemovesTheNewKey) {
  Start();
  EXPECT_EQ(Add("u", Error("invalid_grant")), AddUserResult::BAD_AUTH_CODE);
  EXPECT_EQ(files_.write_count(), 0);
  EXPECT_EQ(provider_.removed_keys(), std::vector<std::string>{"key-1"});
  EXPECT_EQ(delegate_.updates.size(), 1u);  // Only the start-up list.
}

TEST_F(AuthManagerTest, AddingAStoredUserUpdatesItInPlace) {
  files_.Put(kPath, StoreBytes({{"A", "1//MARKER-REFRESH-A", "key-A"},
                                {"B", "1//MARKER-REFRESH-B", "key-B"}}));
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-A", 3600));
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-B", 3600));
  Start();
  ASSERT_EQ(LastList().size(), 2u);
  EXPECT_EQ(Add("A", Token("ya29.MARKER-ACCESS-A2", 3600, "1//MARKER-REFRESH-A2")),
            AddUserResult::SUCCESS);
  // A keeps the first place while its token and key change; appending the new entry instead would
  // swap the order and fail here.
  EXPECT_EQ(Entries(files_.Content(kPath)),
            (std::vector<Entry>{{"A", "1//MARKER-REFRESH-A2", "key-1"},
                                {"B", "1//MARKER-REFRESH-B", "key-B"}}));
  EXPECT_EQ(provider_.removed_keys(), std::vector<std::string>{"key-A"});
  EXPECT_TRUE(log_.Contains("Removing old credential key since a new one was generated."));
  EXPECT_EQ(LastList(), (std::vector<AuthToken>{{"A", "ya29.MARKER-ACCESS-A2"},
                                                {"B", "ya29.MARKER-ACCESS-B"}}));
  // The new refresher signs with the new key; the old key signs nothing more.
  const size_t before = AssertionKeys().size();
  env_.FastForwardBy(base::Seconds(1800));
  std::vector<std::string> later = AssertionKeys();
  // Keeps only the calls made during the 1800 s, half the lifetime of 3600 s, in which the new
  // refresher has to sign once.
  later.erase(later.begin(), later.begin() + before);
  EXPECT_EQ(std::count(later.begin(), later.end(), "key-1"), 1);
  EXPECT_EQ(std::count(later.begin(), later.end(), "key-A"), 0);
}

TEST_F(AuthManagerTest, SecondAddUserAbandonsTheFirstExchange) {
  Start();
  factory_.AddResponse(ScriptedHttpResponse::NoAnswer());
  factory_.AddResponse(Token("ya29.MARKER-ACCESS", 3600, "1//MARKER-REFRESH"));
  AddResult first, second;
  manager_->AddUser("u", "4/MARKER-CODE-1", first.Callback());
  env_.RunUntilIdle();
  manager_->AddUser("u", "4/MARKER-CODE-2", second.Callback());
  env_.FastForwardBy(base::Seconds(30));
  // The first caller is never told anything: its callback is dropped, so a caller that adds twice
  // must not wait for it.
  EXPECT_FALSE(first.result.has_value());
  EXPECT_EQ(second.result, AddUserResult::SUCCESS);
  // The abandoned exchange's key goes; the second one's stays in use.
  EXPECT_EQ(provider_.removed_keys(), std::vector<std::string>{"key-1"});
  EXPECT_EQ(Entries(files_.Content(kPath)),
            (std::vector<Entry>{{"u", "1//MARKER-REFRESH", "key-2"}}));
}

TEST_F(AuthManagerTest, RotationIsStoredAndInvalidGrantSignsTheUserOut) {
  files_.Put(kPath, StoreBytes({{"A", "1//MARKER-REFRESH-A", "key-A"},
                                {"B", "1//MARKER-REFRESH-B", "key-B"}}));
  // A lifetime of 2 s makes A's next refresh due within 1 s, while B's 3600 s keep it quiet, so
  // the third reply is sure to go to A.
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-A", 2, "1//MARKER-REFRESH-A2"));
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-B", 3600));
  factory_.AddResponse(Error("invalid_grant"));
  Start();
  EXPECT_EQ(Entries(files_.Content(kPath)),
            (std::vector<Entry>{{"A", "1//MARKER-REFRESH-A2", "key-A"},
                                {"B", "1//MARKER-REFRESH-B", "key-B"}}));
  env_.FastForwardBy(base::Seconds(1));  // A's next refresh meets "invalid_grant".
  EXPECT_EQ(Entries(files_.Content(kPath)),
            (std::vector<Entry>{{"B", "1//MARKER-REFRESH-B", "key-B"}}));
  EXPECT_EQ(provider_.removed_keys(), std::vector<std::string>{"key-A"});
  EXPECT_EQ(LastList(), (std::vector<AuthToken>{{"B", "ya29.MARKER-ACCESS-B"}}));
  // A's refresher is gone.
  env_.FastForwardBy(base::Seconds(1000));
  // Two first refreshes plus A's refused one make three. The clock stands at 1001 s, short of B's
  // next refresh at about 1620 s or later, so a fourth request could only come from A.
  EXPECT_EQ(factory_.started_count(), 3);
}

TEST_F(AuthManagerTest, RemoveUser) {
  const struct {
    const char* name;
    std::string removed;
    std::vector<Entry> left;
    std::string removed_key;
    std::optional<std::vector<AuthToken>> notified;  // nullopt: the delegate is not called.
  } cases[] = {
      {"stored user", "A", {{"B", "1//MARKER-REFRESH-B", "key-B"}}, "key-A",
       std::vector<AuthToken>{{"B", "ya29.MARKER-ACCESS-B"}}},
      {"unknown user",
       "X",
       {{"A", "1//MARKER-REFRESH-A", "key-A"}, {"B", "1//MARKER-REFRESH-B", "key-B"}},
       "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files_.Put(kPath, StoreBytes({{"A", "1//MARKER-REFRESH-A", "key-A"},
                                  {"B", "1//MARKER-REFRESH-B", "key-B"}}));
    factory_.AddResponse(Token("ya29.MARKER-ACCESS-A", 3600));
    factory_.AddResponse(Token("ya29.MARKER-ACCESS-B", 3600));
    Restart();
    const size_t updates = delegate_.updates.size();
    const size_t removed = provider_.removed_keys().size();
    const int writes = files_.write_count();
    bool called = false;
    manager_->RemoveUserWithCallback(c.removed,
                                     base::BindOnce([](bool* called) { *called = true; }, &called));
    env_.RunUntilIdle();
    EXPECT_TRUE(called);
    // Removing an unknown user still writes the file once; other tests use this to force a write
    // without changing an entry.
    EXPECT_EQ(files_.write_count(), writes + 1);
    EXPECT_EQ(Entries(files_.Content(kPath)), c.left);
    // The provider is called in both cases; for an unknown user it is handed an empty key id.
    ASSERT_EQ(provider_.removed_keys().size(), removed + 1);
    EXPECT_EQ(provider_.removed_keys().back(), c.removed_key);
    if (c.notified) {
      ASSERT_EQ(delegate_.updates.size(), updates + 1);
      EXPECT_EQ(delegate_.updates.back(), *c.notified);
    } else {
      EXPECT_EQ(delegate_.updates.size(), updates);
    }
  }
}

TEST_F(AuthManagerTest, RemovingTheLastUserLeavesNoFileAndAnEmptyList) {
  files_.Put(kPath, StoreBytes({{"A", "1//MARKER-REFRESH-A", "key-A"}}));
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-A", 3600));
  Start();
  manager_->RemoveUser("A");
  env_.RunUntilIdle();
  // With no user left the file is deleted rather than written as an empty store, and the delegate
  // still hears about it through an empty list.
  EXPECT_FALSE(files_.Exists(kPath));
  EXPECT_TRUE(LastList().empty());
  EXPECT_EQ(provider_.removed_keys(), std::vector<std::string>{"key-A"});
}

TEST_F(AuthManagerTest, CallsFromOtherThreadsArePosted) {
  Start();
  factory_.AddResponse(Token("ya29.MARKER-ACCESS", 3600, "1//MARKER-REFRESH"));
  AddResult r;
  base::Thread other("OtherCaller");
  ASSERT_TRUE(other.Start());
  base::WaitableEvent done;
  other.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](AuthManager* m, AddResult* r, base::WaitableEvent* done) {
                       m->AddUser("u", "4/MARKER-CODE", r->Callback());
                       m->RemoveUser("nobody");
                       done->Signal();
                     },
                     manager_.get(), &r, &done));
  done.Wait();
  other.Stop();
  // Both calls returned on the other thread, yet no work has started: it waits on the manager's
  // runner, which moves only when the test runs it.
  EXPECT_EQ(factory_.created_count(), 0);
  EXPECT_TRUE(provider_.attestation_calls().empty());
  env_.RunUntilIdle();
  EXPECT_EQ(r.result, AddUserResult::SUCCESS);
  EXPECT_EQ(Entries(files_.Content(kPath)),
            (std::vector<Entry>{{"u", "1//MARKER-REFRESH", "key-1"}}));
}

TEST_F(AuthManagerTest, PlatformAnswersFromAnotherThread) {
  system_.answers().set_mode(AnswerQueue::Mode::kOtherThread);
  provider_.set_answer_mode(FakeAuthProvider::AnswerMode::kOtherThread);
  files_.Put(kPath, StoreBytes({{"A", "1//MARKER-REFRESH-A", "key-A"}}));
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-A", 3600));
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-U", 3600, "1//MARKER-REFRESH-U"));
  manager_ = std::make_unique<AuthManager>(&provider_, &factory_, &files_, &system_, &delegate_,
                                           &runners_, env_.GetMockTickClock());
  AddResult r;
  // One platform answer can lead to the next platform call, so a single pass is not enough. Each
  // round runs the posted tasks and then flushes the answers from the other thread; the last run
  // handles what the tenth flush posted.
  auto settle = [&] {
    for (int i = 0; i < 10; ++i) {
      env_.RunUntilIdle();
      system_.answers().Flush();
      provider_.Flush();
    }
    env_.RunUntilIdle();
  };
  settle();
  manager_->AddUser("u", "4/MARKER-CODE", r.Callback());
  settle();
  EXPECT_EQ(r.result, AddUserResult::SUCCESS);
  EXPECT_EQ(LastList(), (std::vector<AuthToken>{{"A", "ya29.MARKER-ACCESS-A"},
                                                {"u", "ya29.MARKER-ACCESS-U"}}));
  EXPECT_EQ(Entries(files_.Content(kPath)),
            (std::vector<Entry>{{"A", "1//MARKER-REFRESH-A", "key-A"},
                                {"u", "1//MARKER-REFRESH-U", "key-1"}}));
}

TEST_F(AuthManagerTest, DestructionDropsQueuedWritesAndPendingExchanges) {
  Start();
  system_.answers().set_hold(true);
  AddResult added;
  factory_.AddResponse(Token("ya29.MARKER-ACCESS", 3600, "1//MARKER-REFRESH"));
  manager_->AddUser("u", "4/MARKER-CODE", added.Callback());  // Its write is held.
  factory_.AddResponse(ScriptedHttpResponse::NoAnswer());
  AddResult pending;
  manager_->AddUser("v", "4/MARKER-CODE", pending.Callback());
  bool removed = false;
  manager_->RemoveUserWithCallback("u", base::BindOnce([](bool* b) { *b = true; }, &removed));
  env_.RunUntilIdle();
  // The manager dies with a write held, an exchange open and a removal waiting. The release that
  // follows delivers an answer meant for a manager that no longer exists, which must change
  // nothing.
  manager_.reset();
  system_.answers().Release();
  env_.FastForwardBy(base::Hours(1));
  EXPECT_FALSE(added.result.has_value());
  EXPECT_FALSE(pending.result.has_value());
  EXPECT_FALSE(removed);
  EXPECT_EQ(files_.write_count(), 0);
  // Neither new key is named by any file: both go.
  EXPECT_EQ(provider_.live_keys(), std::set<std::string>{});
  EXPECT_EQ(provider_.removed_keys().size(), 2u);
}

TEST_F(AuthManagerTest, UserIdsAreLoggedOnlyWithThePersonalDataSwitch) {
  for (bool pii : {false, true}) {
    SCOPED_TRACE(pii);
    SetPiiLoggingEnabled(pii);
    files_.Put(kPath, StoreBytes({{"user-7@example", "1//MARKER-REFRESH", "key-A"}}));
    log_.Clear();
    Restart();
    EXPECT_EQ(log_.Contains("user-7@example"), pii);
    EXPECT_EQ(log_.Contains("Starting token refresher for user_id: [Redacted PII]"), !pii);
  }
  SetPiiLoggingEnabled(false);
}

// Without a task-runner factory the manager runs on its own thread; the test
// waits for it in real time, within bounds.
TEST(AuthManagerThreadTest, RunsOnItsOwnThreadWithoutAFactory) {
  class ThreadDelegate : public AuthDelegate {
   public:
    ConnectionStatus GetConnectionStatus() override { return ConnectionStatus::CONNECTED; }
    // The manager's thread calls this while the test thread may read lists, hence the lock. The
    // event resets itself after a successful wait, so each wait needs a list reported since the
    // last one.
    void UpdateTokens(const std::vector<AuthToken>& tokens) override {
      std::lock_guard<std::mutex> hold(lock);
      lists.push_back(tokens);
      changed.Signal();
    }
    void OnStoredUsersLoaded() override {}
    std::mutex lock;
    std::vector<std::vector<AuthToken>> lists;
    base::WaitableEvent changed{base::WaitableEvent::ResetPolicy::AUTOMATIC};
  };
  base::test::TaskEnvironment env;
  ThreadDelegate delegate;
  ScriptedHttpConnectionFactory factory;
  factory.AddResponse(Token("ya29.MARKER-ACCESS", 3600, "1//MARKER-REFRESH"));
  // Requests after the first stay open, so the second exchange below cannot finish before the
  // manager goes.
  factory.set_default_response(ScriptedHttpResponse::NoAnswer());
  FakeAuthProvider provider("client-1");
  FakeFileProvider files;
  FakeSystemProvider system;
  auto manager = std::make_unique<AuthManager>(&provider, &factory, &files, &system, &delegate,
                                               nullptr);
  ASSERT_TRUE(delegate.changed.TimedWait(base::Seconds(10)));  // The empty start-up list.
  base::WaitableEvent added;
  std::optional<AddUserResult> result;
  manager->AddUser("u", "4/MARKER-CODE",
                   base::BindOnce(
                       [](std::optional<AddUserResult>* r, base::WaitableEvent* e,
                          AddUserResult value) {
                         *r = value;
                         e->Signal();
                       },
                       &result, &added));
  ASSERT_TRUE(added.TimedWait(base::Seconds(10)));
  EXPECT_EQ(result, AddUserResult::SUCCESS);
  ASSERT_TRUE(delegate.changed.TimedWait(base::Seconds(10)));
  // A second exchange is left in flight when the manager goes.
  manager->AddUser("v", "4/MARKER-CODE", base::DoNothing());
  manager.reset();
  EXPECT_EQ(Entries(files.Content(kPath)),
            (std::vector<Entry>{{"u", "1//MARKER-REFRESH", "key-1"}}));
  std::lock_guard<std::mutex> hold(delegate.lock);
  EXPECT_EQ(delegate.lists.back(), (std::vector<AuthToken>{{"u", "ya29.MARKER-ACCESS"}}));
  // The abandoned exchange's key went with the manager, if the platform made it.
  EXPECT_EQ(provider.live_keys(), std::set<std::string>{"key-1"});
}

// ---- The token store.

TEST_F(AuthManagerTest, StoreBytesAreExactAndReadBackInOrder) {
  Start();
  AuthManager* m = manager_.get();
  AuthManagerTestPeer::InsertOrUpdateUser(m, "u", "", "key-1");
  AuthManagerTestPeer::QueueTokenStoreWrite(m, base::DoNothing());
  env_.RunUntilIdle();
  // Empty values are written as tag and zero length.
  EXPECT_EQ(files_.Content(kPath), std::string("\x0A\x0C\x0A\x01u\x12\x00\x1A\x05key-1", 14));
  AuthManagerTestPeer::InsertOrUpdateUser(m, "w", "1//MARKER-REFRESH-W", "");
  AuthManagerTestPeer::QueueTokenStoreWrite(m, base::DoNothing());
  env_.RunUntilIdle();
  EXPECT_EQ(Entries(files_.Content(kPath)),
            (std::vector<Entry>{{"u", "", "key-1"}, {"w", "1//MARKER-REFRESH-W", ""}}));
  factory_.set_default_response(ScriptedHttpResponse::NoAnswer());
  Restart();
  EXPECT_EQ(delegate_.loaded, 1);
  // An entry with an empty key id is not skipped: its refresher starts too and passes the empty id
  // on as it is.
  EXPECT_EQ(AssertionKeys(), (std::vector<std::string>{"key-1", ""}));
}

TEST_F(AuthManagerTest, HookTransformsBothWays) {
  system_.set_mark(true);
  // The fake hook marks stored bytes with a leading T: and takes the mark off on reading, so the
  // key is found only if loading goes through the hook.
  files_.Put(kPath, "T:" + StoreBytes({{"A", "1//MARKER-REFRESH-A", "key-A"}}));
  factory_.set_default_response(ScriptedHttpResponse::NoAnswer());
  Start();
  EXPECT_EQ(AssertionKeys(), std::vector<std::string>{"key-A"});
  manager_->RemoveUser("nobody");
  env_.RunUntilIdle();
  EXPECT_EQ(files_.Content(kPath), "T:" + StoreBytes({{"A", "1//MARKER-REFRESH-A", "key-A"}}));
  EXPECT_EQ(system_.calls().back().first, 1);
}

TEST_F(AuthManagerTest, UnknownFieldsOfEntriesSurviveRewrites) {
  // Entry A carries field 9 (varint 7); the store itself carries field 10.
  const std::string entry =
      std::string("\x0A\x01" "A" "\x12\x02" "r0" "\x1A\x02" "kA" "\x48\x07", 13);
  const std::string stored = std::string("\x0A\x0D", 2) + entry + std::string("\x50\x01", 2);
  files_.Put(kPath, stored);
  factory_.set_default_response(ScriptedHttpResponse::NoAnswer());
  Start();
  AuthManager* m = manager_.get();
  // No separate write is queued: this call does that itself. Only r0 may change to r1; both
  // unknown fields have to come through the parse and the write.
  AuthManagerTestPeer::UpdateRefreshToken(m, "A", "r1");
  env_.RunUntilIdle();
  const std::string updated_entry =
      std::string("\x0A\x01" "A" "\x12\x02" "r1" "\x1A\x02" "kA" "\x48\x07", 13);
  EXPECT_EQ(files_.Content(kPath),
            std::string("\x0A\x0D", 2) + updated_entry + std::string("\x50\x01", 2));
  // A removal rebuilds the store: the entry keeps its field, the store loses its own.
  EXPECT_EQ(AuthManagerTestPeer::RemoveStoredUser(m, "nobody"), "");
  AuthManagerTestPeer::QueueTokenStoreWrite(m, base::DoNothing());
  env_.RunUntilIdle();
  EXPECT_EQ(files_.Content(kPath), std::string("\x0A\x0D", 2) + updated_entry);
}

TEST_F(AuthManagerTest, RefreshTokenOfAnUnknownUserWritesNothing) {
  Start();
  AuthManagerTestPeer::UpdateRefreshToken(manager_.get(), "nobody", "1//MARKER-REFRESH");
  env_.RunUntilIdle();
  EXPECT_EQ(files_.write_count(), 0);
  EXPECT_EQ(system_.calls().size(), 1u);  // The start-up read only.
}

TEST_F(AuthManagerTest, UnreadableStoreKeepsWhatDecoded) {
  // Each entry is 2 bytes of prefix plus 3 + 4 + 7 = 14, so two make 32. Cut to 29 bytes, the
  // second prefix still promises 14 while 11 remain; A, which was complete, has to survive.
  const std::string two = StoreBytes({{"A", "rA", "key-A"}, {"B", "rB", "key-B"}});
  // Holds the bytes of a one-entry store. The last case appends tag 0A and the length FF FF FF 7F,
  // four groups of 7 one-bits or 268435455, with no data behind it.
  const std::string one_entry_size = StoreBytes({{"A", "rA", "key-A"}});
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> keys;
    bool error;
  } cases[] = {
      {"missing file", "", {}, false},
      {"truncated in the second entry", two.substr(0, two.size() - 3), {"key-A"}, true},
      {"garbage", "\xFF\xFF\xFF\xFF", {}, true},
      {"length beyond the data", one_entry_size + std::string("\x0A\xFF\xFF\xFF\x7F", 5),
       {"key-A"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty bytes stand for a missing file, which is not an error; the file is deleted so the
    // manager meets no file at all.
    if (c.bytes.empty()) {
      files_.DeleteAllData();
    } else {
      files_.Put(kPath, c.bytes);
    }
    factory_.set_default_response(ScriptedHttpResponse::NoAnswer());
    log_.Clear();
    const size_t before = provider_.assertion_calls().size();
    Restart();
    EXPECT_EQ(log_.Contains("Failed to load tokens from storage. Invalid stored data"), c.error);
    std::vector<std::string> keys = AssertionKeys();
    keys.erase(keys.begin(), keys.begin() + before);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(delegate_.loaded, c.keys.empty() ? 0 : 1);
  }
}

TEST_F(AuthManagerTest, QueuedWritesRunOneAtATimeInOrder) {
  // The order must hold whether the platform answers inside the call, where the queue could
  // re-enter itself, or from another thread.
  for (auto mode : {AnswerQueue::Mode::kInsideCall, AnswerQueue::Mode::kOtherThread}) {
    SCOPED_TRACE(static_cast<int>(mode));
    system_.answers().set_mode(mode);
    files_.DeleteAllData();
    Restart();
    system_.answers().Flush();
    env_.RunUntilIdle();
    AuthManager* m = manager_.get();
    system_.answers().set_hold(true);
    const size_t calls = system_.calls().size();
    std::vector<bool> done;
    auto record = base::BindRepeating([](std::vector<bool>* d, bool ok) { d->push_back(ok); },
                                      &done);
    AuthManagerTestPeer::InsertOrUpdateUser(m, "A", "r1", "k1");
    AuthManagerTestPeer::QueueTokenStoreWrite(m, record);
    AuthManagerTestPeer::InsertOrUpdateUser(m, "A", "r2", "k2");
    AuthManagerTestPeer::QueueTokenStoreWrite(m, record);
    env_.RunUntilIdle();
    // Only the first snapshot is with the platform.
    ASSERT_EQ(system_.calls().size(), calls + 1);
    // The write carries the store as it was when queued: r1, although memory already holds r2.
    EXPECT_EQ(Entries(system_.calls().back().second), (std::vector<Entry>{{"A", "r1", "k1"}}));
    system_.answers().set_hold(true);
    system_.answers().Release();  // Releases the first; holds what comes next.
    // Put on again before the runner turns, because the second write reaches the platform during
    // RunUntilIdle and has to be held there.
    system_.answers().set_hold(true);
    system_.answers().Flush();
    env_.RunUntilIdle();
    EXPECT_EQ(done, std::vector<bool>{true});
    EXPECT_EQ(Entries(files_.Content(kPath)), (std::vector<Entry>{{"A", "r1", "k1"}}));
    // The second hook call appears only now that the first write is finished, so two writes are
    // not with the platform at once.
    ASSERT_EQ(system_.calls().size(), calls + 2);
    system_.answers().Release();
    system_.answers().Flush();
    env_.RunUntilIdle();
    EXPECT_EQ(done, (std::vector<bool>{true, true}));
    EXPECT_EQ(Entries(files_.Content(kPath)), (std::vector<Entry>{{"A", "r2", "k2"}}));
  }
  system_.answers().set_mode(AnswerQueue::Mode::kInsideCall);
}

// ---- Failed writes.

TEST_F(AuthManagerTest, FailedUpdateKeepsTheOldKeyUntilAWriteSucceeds) {
  files_.Put(kPath, StoreBytes({{"A", "1//MARKER-REFRESH-A", "key-A"}}));
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-A", 3600));
  Start();
  files_.set_fail_writes(true);
  // The caller still gets SUCCESS: the user is signed in for this run although the file could not
  // be written.
  EXPECT_EQ(Add("A", Token("ya29.MARKER-ACCESS-A2", 3600, "1//MARKER-REFRESH-A2")),
            AddUserResult::SUCCESS);
  EXPECT_TRUE(log_.Contains("Failed to write tokens to storage"));
  // key-A must stay, because a restart would load the old file and sign with it.
  EXPECT_TRUE(provider_.removed_keys().empty());
  EXPECT_EQ(provider_.live_keys(), std::set<std::string>{"key-1"});  // Made by the exchange.
  EXPECT_EQ(LastList(), (std::vector<AuthToken>{{"A", "ya29.MARKER-ACCESS-A2"}}));
  // The file still names key-A; the next successful write no longer does.
  files_.set_fail_writes(false);
  manager_->RemoveUser("nobody");
  env_.RunUntilIdle();
  EXPECT_EQ(Entries(files_.Content(kPath)),
            (std::vector<Entry>{{"A", "1//MARKER-REFRESH-A2", "key-1"}}));
  // Both go after the same write: first key-A, held back since the failed one, then the empty id
  // of the unknown user.
  EXPECT_EQ(provider_.removed_keys(), (std::vector<std::string>{"key-A", ""}));
}

TEST_F(AuthManagerTest, RestartAfterAFailedUpdateSignsWithTheStoredKey) {
  files_.Put(kPath, StoreBytes({{"A", "1//MARKER-REFRESH-A", "key-A"}}));
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-A", 3600));
  Start();
  files_.set_fail_writes(true);
  EXPECT_EQ(Add("A", Token("ya29.MARKER-ACCESS-A2", 3600, "1//MARKER-REFRESH-A2")),
            AddUserResult::SUCCESS);
  files_.set_fail_writes(false);
  factory_.set_default_response(Token("ya29.MARKER-ACCESS-A3", 3600));
  const size_t before = provider_.assertion_calls().size();
  // The file was not rewritten, so the new manager sees the state from before the update: the old
  // refresh token and key-A.
  Restart();
  ASSERT_EQ(provider_.assertion_calls().size(), before + 1);
  EXPECT_EQ(provider_.assertion_calls().back().data, "key-A");
  // key-A was never removed; the exchange's key was named by no file, so the old
  // manager removed it when it ended.
  EXPECT_EQ(provider_.removed_keys(), std::vector<std::string>{"key-1"});
  EXPECT_EQ(LastList(), (std::vector<AuthToken>{{"A", "ya29.MARKER-ACCESS-A3"}}));
}

TEST_F(AuthManagerTest, FailedRemovalKeepsTheKeyUntilAWriteSucceeds) {
  files_.Put(kPath, StoreBytes({{"A", "1//MARKER-REFRESH-A", "key-A"},
                                {"B", "1//MARKER-REFRESH-B", "key-B"}}));
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-A", 3600));
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-B", 3600));
  Start();
  files_.set_fail_writes(true);
  bool called = false;
  manager_->RemoveUserWithCallback("A", base::BindOnce([](bool* b) { *b = true; }, &called));
  env_.RunUntilIdle();
  // A failed write does not hold back the callback or the shorter token list; for this run A is
  // signed out at once.
  EXPECT_TRUE(called);
  EXPECT_TRUE(provider_.removed_keys().empty());
  EXPECT_EQ(LastList(), (std::vector<AuthToken>{{"B", "ya29.MARKER-ACCESS-B"}}));
  files_.set_fail_writes(false);
  manager_->RemoveUser("nobody");
  env_.RunUntilIdle();
  // The later write no longer names A, and only then is key-A given up; had it gone earlier, a
  // restart would have loaded A with a key that cannot sign.
  EXPECT_EQ(provider_.removed_keys(), (std::vector<std::string>{"key-A", ""}));
  EXPECT_EQ(Entries(files_.Content(kPath)),
            (std::vector<Entry>{{"B", "1//MARKER-REFRESH-B", "key-B"}}));
}

}  // namespace
}  // namespace vocari
