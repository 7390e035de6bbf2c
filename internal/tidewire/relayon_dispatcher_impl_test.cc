// The push dispatcher: its app connections on the mock clock with a scripted push
// client (registration retries, sender check, delivery), and the dispatcher on real
// threads with a recording client, a scripted connection-status checker and the
// reference network provider over its state file.
#include "internal/tidewire/relayon_dispatcher_impl.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/thread_task_runner_handle.h"
#include "contrib/platform/net/network_provider_impl.h"
#include "contrib/platform/platform_api.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"

namespace vocari_client {
namespace {

using relayon::PushMessage;
using relayon::RelayonClient;
using relayon::RelayonError;

// Records what the dispatcher asks of the client; registrations wait for the test.
class ScriptedClient : public RelayonClient {
 public:
  // One Register call kept for later: the test picks it by index and runs the callback with a
  // token or an error, so it decides when and how the push service answers.
  struct Registration {
    std::string app_id;
    std::string sender_id;
    RegistrationCallback callback;
  };

  void Start() override { Record("start"); }
  void Stop() override { Record("stop"); }
  void AddListener(const std::string& app_id, Listener* listener) override {
    // Record takes lock_ itself and std::mutex is not recursive, so it must finish before the
    // guard below is taken.
    Record("add " + app_id);
    std::lock_guard<std::mutex> hold(lock_);
    listeners[app_id] = listener;
  }
  bool RemoveListener(const std::string& app_id) override {
    Record("remove " + app_id);
    std::lock_guard<std::mutex> hold(lock_);
    listeners.erase(app_id);
    return true;
  }
  // Keeps the callback without running it, so a registration stays pending until a test answers
  // it.
  void Register(const std::string& app_id, const std::string& cliv,
                const std::string& sender_id, RegistrationCallback callback) override {
    EXPECT_TRUE(cliv.empty());
    Record("register " + app_id);
    std::lock_guard<std::mutex> hold(lock_);
    registrations.push_back({app_id, sender_id, std::move(callback)});
  }
  bool RemoveRegistration(const std::string& app_id) override { return true; }
  void NotifyEvent(const std::string&, const std::string&, const std::string&,
                   const std::string&, bool, bool) override {}

  // Returns a copy made under the lock, so the test thread can compare it while the client thread
  // goes on recording.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(call);
  }

  // Guards listeners, registrations and calls_. It is public because tests also reach the
  // containers directly, from the test thread as well as from tasks on the client thread.
  std::mutex lock_;
  std::map<std::string, Listener*> listeners;
  std::vector<Registration> registrations;
  // Taken from whichever thread constructs the client. In the dispatcher tests that is the client
  // thread, and OnClientThread posts its tasks here.
  base::scoped_refptr<base::SingleThreadTaskRunner> runner = base::ThreadTaskRunnerHandle::Get();

 private:
  std::vector<std::string> calls_;
};

// Flattens callbacks into one ordered list of strings, so a test can compare content and order at
// once. Message("app", "111", "one") becomes "message app one raw"; the sender is left out.
class RecordingListener : public TidewireDispatcher::Listener {
 public:
  void OnMessageReceived(const std::string& app_id, const std::string& from,
                         const TidewireDispatcher::AppData& app_data,
                         const std::string& raw_data) override {
    EXPECT_TRUE(runner->RunsTasksInCurrentSequence());
    events.push_back("message " + app_id + " " + (app_data.empty() ? "" : app_data[0].second) +
                     " " + raw_data);
  }
  void OnIidTokenReceived(const std::string& token) override {
    EXPECT_TRUE(runner->RunsTasksInCurrentSequence());
    events.push_back("token " + token);
  }
  std::vector<std::string> events;
  // The thread that builds the listener counts as the owner thread, and both callbacks expect to
  // run on it.
  base::scoped_refptr<base::SingleThreadTaskRunner> runner = base::ThreadTaskRunnerHandle::Get();
};

// Builds the refusal whose domain, code and message the tests later look for, word for word, in
// the captured log.
std::unique_ptr<RelayonError> Error(const std::string& code) {
  auto error = std::make_unique<RelayonError>();
  error->domain = "RelayonDomain";
  error->code = code;
  error->message = "refused";
  return error;
}

// The value v travels as the single app_data entry and tells messages apart in the recorded
// events; raw_data is the same for all of them.
PushMessage Message(const std::string& app_id, const std::string& from, const std::string& v) {
  PushMessage message;
  message.category = app_id;
  message.from = from;
  message.app_data = {{"k", v}};
  message.raw_data = "raw";
  return message;
}

// --- The app connection on the mock clock ------------------------------------------

class AppConnectionTest : public ::testing::Test {
 protected:
  // The connection gets a weak pointer to the proxy, not to the listener, so proxy_ has to be
  // built first and may be destroyed while the connection lives on.
  AppConnectionTest()
      : proxy_(std::make_unique<ListenerProxy>(&listener_, runner_)),
        connection_(std::make_unique<RelayonAppConnection>(
            "app", "111", runner_, &client_, proxy_->GetWeakPtr(), &policy_,
            runner_->GetMockTickClock())) {}

  size_t Registrations() {
    std::lock_guard<std::mutex> hold(client_.lock_);
    return client_.registrations.size();
  }
  // Answers the registration at index, counted from zero in the order of asking. The callback is
  // moved out, so an index can be answered once.
  void Answer(size_t index, const std::string& token, const RelayonError* error) {
    RelayonClient::RegistrationCallback callback;
    {
      std::lock_guard<std::mutex> hold(client_.lock_);
      ASSERT_LT(index, client_.registrations.size());
      callback = std::move(client_.registrations[index].callback);
    }
    // Run after the lock is released: a callback that led straight back to
    // ScriptedClient::Register would otherwise deadlock on lock_.
    std::move(callback).Run(token, error);
    // Delivers what the answer posted without moving the mock clock, so a delayed retry stays
    // pending.
    runner_->RunUntilIdle();
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // Makes runner_ the current thread's task runner. It must precede client_ and listener_, whose
  // initializers ask ThreadTaskRunnerHandle for it.
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  relayon::RelayonClientConfig config_{relayon::ServerEnvironment::PRODUCTION, "s", ""};
  // The connection is given the address of this copy, so it is declared before connection_ and
  // outlives it.
  const relayon::RelayonBackoffEntry::Policy policy_ = config_.backoff_policy;
  ScriptedClient client_;
  RecordingListener listener_;
  std::unique_ptr<ListenerProxy> proxy_;
  std::unique_ptr<RelayonAppConnection> connection_;
};

TEST_F(AppConnectionTest, FailedRegistrationsAreSpacedByTheBackoff) {
  base::test::ScopedLogCapture log(false);
  connection_->Register();
  ASSERT_EQ(Registrations(), 1u);
  const std::unique_ptr<RelayonError> refused = Error("INVALID_SENDER");
  // Bounds in seconds for the wait after the first, second and third refusal. The upper bound
  // doubles each time and the lower is half of it, so the test accepts any delay within that
  // spread.
  const double windows[][2] = {{7.5, 15}, {15, 30}, {30, 60}};
  for (size_t i = 0; i < 3; ++i) {
    Answer(i, "", refused.get());
    const int64_t earliest_ms = static_cast<int64_t>(windows[i][0] * 1000);
    const int64_t latest_ms = static_cast<int64_t>(windows[i][1] * 1000);
    // Stops one millisecond short of the window: after the first refusal the clock moves 7499 ms
    // and there must still be one registration.
    runner_->FastForwardBy(base::Milliseconds(earliest_ms - 1));
    ASSERT_EQ(Registrations(), i + 1) << "attempt " << i;
    // Goes on to the end of the window: 15000 - 7500 + 1 = 7501 ms more, 15000 in all, by which
    // time the second registration must have been made.
    runner_->FastForwardBy(base::Milliseconds(latest_ms - earliest_ms + 1));
    ASSERT_EQ(Registrations(), i + 2) << "attempt " << i;
  }
  EXPECT_EQ(log.CountContaining("Failed to register with the relayon client with app_id: app "
                                "Domain: RelayonDomain Code: INVALID_SENDER Message: refused"),
            3);
  // Index 3 is the request made by the third retry; a null error with a token means success.
  Answer(3, "tok", nullptr);
  EXPECT_EQ(listener_.events, (std::vector<std::string>{"token tok"}));
  EXPECT_TRUE(connection_->registered());
  // A registered connection ignores later requests; no retry is left.
  connection_->Register();
  // Ten minutes is far beyond the longest window above, so a leftover retry would show up as a
  // fifth registration.
  runner_->FastForwardBy(base::Minutes(10));
  EXPECT_EQ(Registrations(), 4u);
}

TEST_F(AppConnectionTest, StoppingCancelsAPendingRetry) {
  connection_->Register();
  const std::unique_ptr<RelayonError> refused = Error("QUOTA_EXCEEDED");
  Answer(0, "", refused.get());
  // The refusal has just scheduled a retry at least 7.5 seconds away; cancelling it must leave the
  // count at one however far the clock moves.
  connection_->CancelPendingRetry();
  runner_->FastForwardBy(base::Minutes(10));
  EXPECT_EQ(Registrations(), 1u);
  // The client's next login asks again at once.
  connection_->Register();
  EXPECT_EQ(Registrations(), 2u);
  // A login while a retry waits replaces the retry.
  Answer(1, "", refused.get());
  connection_->Register();
  runner_->FastForwardBy(base::Minutes(10));
  // The second refusal left a retry waiting and the direct Register made the third request. Had
  // the old retry survived, it would have added a fourth. The third request is never answered, so
  // it schedules nothing itself.
  EXPECT_EQ(Registrations(), 3u);
}

TEST_F(AppConnectionTest, MessagesFromTheRegisteredSenderOnly) {
  base::test::ScopedLogCapture log(false);
  // The connection was built for sender "111". A different sender and an empty one are both
  // dropped, each with its own log line, which gives the count of two below.
  connection_->OnMessageRecv(Message("app", "111", "one"));
  connection_->OnMessageRecv(Message("app", "666", "forged"));
  connection_->OnMessageRecv(Message("app", "", "anonymous"));
  runner_->RunUntilIdle();
  EXPECT_EQ(listener_.events, (std::vector<std::string>{"message app one raw"}));
  EXPECT_EQ(log.CountContaining("Dropped a TIDEWIRE message for app_id: app from a sender other "
                                "than the registered one."),
            2);
  // Deliveries on their way when the proxy goes are dropped.
  connection_->OnMessageRecv(Message("app", "111", "late"));
  // The late message passed the sender check, but its delivery is still a queued task. With the
  // proxy gone the weak pointer is dead, so the task must not touch the listener.
  proxy_.reset();
  runner_->RunUntilIdle();
  EXPECT_EQ(listener_.events.size(), 1u);
  // Errors go to the log and need no proxy, so this works after the reset above.
  connection_->OnError(*Error("X"));
  EXPECT_TRUE(log.Contains("Error for app_id: app Domain: RelayonDomain Code: X Message: refused"));
}

// --- The dispatcher on real threads ------------------------------------------------

class ScriptedChecker : public net::ConnectionStatusChecker {
 public:
  net::ConnectionStatus GetConnectionStatus() override { return status_; }
  // What the checker has decided already, without telling anyone.
  void set_status(net::ConnectionStatus status) { status_ = status; }
  // Remembers the subscribing thread's runner along with the observer, because Notify has to call
  // back on that thread.
  void AddObserver(Observer* observer) override {
    std::lock_guard<std::mutex> hold(lock_);
    observer_ = observer;
    runner_ = base::ThreadTaskRunnerHandle::Get();
  }
  void RemoveObserver(Observer* observer) override {
    std::lock_guard<std::mutex> hold(lock_);
    observer_ = nullptr;
  }
  void CheckNow() override {}
  bool has_observer() {
    std::lock_guard<std::mutex> hold(lock_);
    return observer_ != nullptr;
  }
  // Needs a subscribed observer, since runner_ is set by AddObserver. It leaves status_ alone: a
  // notification and the status the checker reports when asked are scripted separately.
  void Notify(net::ConnectionStatus status) {
    std::lock_guard<std::mutex> hold(lock_);
    Observer* observer = observer_;
    // The task carries a raw observer pointer, so the observer has to live until it has run.
    // Posting from one thread keeps several notifications in order.
    runner_->PostTask(FROM_HERE, base::BindOnce(
                                     [](Observer* o, net::ConnectionStatus s) {
                                       o->OnConnectionStatusChanged(net::ConnectionStatus::UNKNOWN, s);
                                     },
                                     observer, status));
  }

 private:
  std::mutex lock_;
  // Atomic because the test thread sets it while the dispatcher's start task may read it on
  // another thread.
  std::atomic<net::ConnectionStatus> status_{net::ConnectionStatus::UNKNOWN};
  Observer* observer_ = nullptr;
  base::scoped_refptr<base::SingleThreadTaskRunner> runner_;
};

// Offers the network provider alone; the other getters return null.
class NetworkOnlyPlatform : public vocari::PlatformApi {
 public:
  // The path is spliced into the JSON text as it is, so it must not contain characters that JSON
  // would need escaped.
  explicit NetworkOnlyPlatform(const std::string& state_path)
      : network_(R"({"platform_config": {"connection_status_path": ")" + state_path + R"("}})",
                 nullptr) {}
  vocari::AudioInputProvider* GetAudioInputProvider() override { return nullptr; }
  vocari::AudioOutputProvider* GetAudioOutputProvider() override { return nullptr; }
  vocari::AuthProvider* GetAuthProvider() override { return nullptr; }
  vocari::FileProvider* GetFileProvider() override { return nullptr; }
  vocari::NetworkProvider* GetNetworkProvider() override { return &network_; }
  vocari::SystemProvider* GetSystemProvider() override { return nullptr; }

 private:
  vocari::NetworkProviderImpl network_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/vocari_dispatcher_XXXXXX";
    dir_ = mkdtemp(dir);
    state_path_ = dir_ + "/network_state";
    platform_ = std::make_unique<NetworkOnlyPlatform>(state_path_);
    runtime_.SetConnectionStatusChecker(&checker_);
  }
  ~DispatcherTest() override {
    // The dispatcher goes first, while the platform, runtime and checker it was given still exist.
    // The state file goes before the directory, because rmdir refuses a directory that is not
    // empty.
    dispatcher_.reset();
    std::remove(state_path_.c_str());
    rmdir(dir_.c_str());
  }

  // |state| is the platform's state file; the checker's own status is CONNECTED for
  // "CONNECTED" and DISCONNECTED_FROM_INTERNET otherwise unless |checker_status| says.
  void Create(const std::string& state,
              std::optional<net::ConnectionStatus> checker_status = std::nullopt) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // dispatcher is built. The file and the checker's status must both be set first, since the
    // start task may read the status as soon as it runs.
    std::ofstream(state_path_) << state << "\n";
    checker_.set_status(checker_status.value_or(
        state == "CONNECTED" ? net::ConnectionStatus::CONNECTED
                             : net::ConnectionStatus::DISCONNECTED_FROM_INTERNET));
    dispatcher_ = std::make_unique<RelayonDispatcherImpl>(
        platform_.get(), &runtime_, 4, nullptr, UserConfig::InternalSection(),
        UserConfig::PushServerOverrides(),
        base::BindRepeating(
            [](std::atomic<ScriptedClient*>* out, const relayon::RelayonClientConfig& config) {
              EXPECT_EQ(config.store_path, "vocari/relayon_store");
              EXPECT_EQ(config.heartbeat_interval_ms, 60000);
              // The dispatcher takes ownership of the client and client_ keeps a bare pointer,
              // which is good for as long as that dispatcher lives.
              auto client = std::make_unique<ScriptedClient>();
              *out = client.get();
              return std::unique_ptr<RelayonClient>(std::move(client));
            },
            &client_));
    // Once the observer is in place the checker also has a runner, so a test may call Notify as
    // soon as Create returns.
    ASSERT_TRUE(WaitFor([&] { return checker_.has_observer(); }));
    // The start task subscribes before it reads the status: let it finish.
    OnClientThread([](ScriptedClient*) {});
  }

  // Polls for up to 20 seconds and returns whether the condition held. Each pass first runs the
  // owner thread's tasks, since token and message deliveries wait there and would not happen while
  // the test merely slept.
  bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      env_.RunUntilIdle();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
  }

  // Runs |task| on the client thread and waits for it.
  void OnClientThread(std::function<void(ScriptedClient*)> task) {
    // Doubles as a barrier: tasks on a single-thread runner run in posting order, so once this one
    // is done, whatever was posted there earlier without delay has run too. Several tests pass an
    // empty task just for that.
    std::atomic<bool> done{false};
    ScriptedClient* client = client_;
    client->runner->PostTask(FROM_HERE, base::BindOnce(
                                            [](std::function<void(ScriptedClient*)> t,
                                               ScriptedClient* c, std::atomic<bool>* d) {
                                              t(c);
                                              *d = true;
                                            },
                                            task, client, &done));
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  }

  // Declared first, so the test thread has a task runner before the other members are built.
  base::test::TaskEnvironment env_;
  std::string dir_;
  std::string state_path_;
  std::unique_ptr<NetworkOnlyPlatform> platform_;
  test::TestLibvocariRuntime runtime_;
  ScriptedChecker checker_;
  // Written by the factory and read by the test thread, hence atomic. A second Create replaces it.
  std::atomic<ScriptedClient*> client_{nullptr};
  // Declared last, so it is destroyed before the objects it borrows.
  std::unique_ptr<RelayonDispatcherImpl> dispatcher_;
};

TEST_F(DispatcherTest, StartsWhileConnected) {
  base::test::ScopedLogCapture log(false);
  Create("CONNECTED");
  // Started inside the start task, before any checker notification.
  EXPECT_EQ(client_.load()->calls(), (std::vector<std::string>{"start"}));
  checker_.Notify(net::ConnectionStatus::CONNECTED);
  checker_.Notify(net::ConnectionStatus::CONNECTED);
  checker_.Notify(net::ConnectionStatus::CONNECTING);
  checker_.Notify(net::ConnectionStatus::UNKNOWN);
  checker_.Notify(net::ConnectionStatus::CONNECTED);
  // Waits until the five notifications, posted to the same thread, have been handled.
  OnClientThread([](ScriptedClient*) {});
  // The second and third CONNECTED find the client running and change nothing. CONNECTING stops
  // it, UNKNOWN finds it stopped already, and the last CONNECTED starts it again.
  EXPECT_EQ(client_.load()->calls(), (std::vector<std::string>{"start", "stop", "start"}));
  // The attempts are logged even when they change nothing: one start from Create and three from
  // CONNECTED notifications make four, while CONNECTING and UNKNOWN make two stops.
  EXPECT_EQ(log.CountContaining("Trying start relayon client"), 4);
  EXPECT_EQ(log.CountContaining("Trying stop relayon client"), 2);
}

TEST_F(DispatcherTest, TheCheckersStatusDecidesTheStartWhateverThePlatformFileSays) {
  // The checker announced CONNECTED before the dispatcher existed (the state file
  // said nothing, it decided by its poll) and tells nothing more: push starts anyway.
  // And a state file that says CONNECTED starts nothing while the checker does not.
  const struct {
    const char* name;
    std::string file;
    net::ConnectionStatus checker;
    std::vector<std::string> calls;
  } cases[] = {
      {"announced before the dispatcher", "", net::ConnectionStatus::CONNECTED, {"start"}},
      {"the file alone", "CONNECTED", net::ConnectionStatus::DISCONNECTED_FROM_INTERNET, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Create(c.file, c.checker);
    OnClientThread([](ScriptedClient*) {});
    EXPECT_EQ(client_.load()->calls(), c.calls);
    // Must happen before the next Create. Assigning over a live dispatcher would build the new one
    // first, and the old one's RemoveObserver would then clear the new observer, as the checker
    // holds just one.
    dispatcher_.reset();
  }
}

TEST_F(DispatcherTest, DisconnectedAtStartWaitsForTheChecker) {
  Create("DISCONNECTED_FROM_INTERNET");
  OnClientThread([](ScriptedClient*) {});
  // The client exists but has not been asked to start; the notification below is what starts it.
  EXPECT_TRUE(client_.load()->calls().empty());
  checker_.Notify(net::ConnectionStatus::CONNECTED);
  OnClientThread([](ScriptedClient*) {});
  EXPECT_EQ(client_.load()->calls(), (std::vector<std::string>{"start"}));
}

TEST_F(DispatcherTest, ListenersGetTheirOwnTokensAndMessages) {
  base::test::ScopedLogCapture log(false);
  Create("CONNECTED");
  RecordingListener a, b, late;
  dispatcher_->RegisterListener("app.a", "1", &a);
  dispatcher_->RegisterListener("app.b", "2", &b);
  dispatcher_->RegisterListener("app.a", "1", &late);  // No effect.
  OnClientThread([](ScriptedClient* client) {
    EXPECT_EQ(client->listeners.size(), 2u);
    // Runs without lock_, because Register leads to ScriptedClient::Register, which takes it. The
    // map is sorted by app id, which fixes the order of the register calls expected at the end.
    for (auto& listener : client->listeners) listener.second->Register();
    // A separate loop, since the Register calls above append to this vector and could invalidate
    // its iterators.
    for (auto& registration : client->registrations) {
      std::move(registration.callback).Run("tok-" + registration.app_id, nullptr);
    }
  });
  OnClientThread([](ScriptedClient* client) {
    client->listeners["app.a"]->OnMessageRecv(Message("app.a", "1", "for-a"));
    client->listeners["app.b"]->OnMessageRecv(Message("app.b", "2", "for-b"));
    // Sender "1" is valid for app.a but not for app.b, so this shows that the check is made per
    // app and not against all known senders.
    client->listeners["app.b"]->OnMessageRecv(Message("app.b", "1", "forged"));
  });
  ASSERT_TRUE(WaitFor([&] { return a.events.size() == 2 && b.events.size() == 2; }));
  EXPECT_EQ(a.events, (std::vector<std::string>{"token tok-app.a", "message app.a for-a raw"}));
  EXPECT_EQ(b.events, (std::vector<std::string>{"token tok-app.b", "message app.b for-b raw"}));
  EXPECT_TRUE(late.events.empty());
  EXPECT_EQ(log.CountContaining("Dropped a TIDEWIRE message for app_id: app.b"), 1);
  // There is one "add app.a": the repeated registration never reached the client, and the first
  // listener kept its place.
  EXPECT_EQ(client_.load()->calls(),
            (std::vector<std::string>{"start", "add app.a", "add app.b", "register app.a",
                                      "register app.b"}));
}

TEST_F(DispatcherTest, UnregisterThenRegisterMakesAFreshConnection) {
  base::test::ScopedLogCapture log(false);
  Create("CONNECTED");
  RecordingListener first, second;
  // The calls below are made back to back, without waiting for the client thread, so they also
  // check that add, remove and add are applied in the order asked.
  dispatcher_->RegisterListener("app", "1", &first);
  dispatcher_->UnregisterListener("app");
  dispatcher_->RegisterListener("app", "1", &second);
  dispatcher_->UnregisterListener("unknown");
  OnClientThread([](ScriptedClient* client) {
    // The map now holds the connection made by the second registration, so the message must go to
    // the second listener alone.
    client->listeners["app"]->OnMessageRecv(Message("app", "1", "m"));
  });
  ASSERT_TRUE(WaitFor([&] { return second.events.size() == 1; }));
  EXPECT_TRUE(first.events.empty());
  EXPECT_EQ(client_.load()->calls(),
            (std::vector<std::string>{"start", "add app", "remove app", "add app"}));
  // Unregistering an unknown app ends with this log line; the client sees no remove call for it.
  EXPECT_EQ(log.CountContaining("The app_id: unknown has not been registered."), 1);
}

// A message racing an unregistration arrives before it or not at all, and nothing
// arrives once the dispatcher is gone.
TEST_F(DispatcherTest, NothingArrivesAfterUnregistrationOrDestruction) {
  Create("CONNECTED");
  // The outcome depends on how two threads interleave, so the race is run many times. Each round
  // has its own listener, which is gone by the next one.
  for (int round = 0; round < 20; ++round) {
    RecordingListener listener;
    dispatcher_->RegisterListener("app", "1", &listener);
    // Lets the client thread add the connection first, so the task below normally finds it.
    OnClientThread([](ScriptedClient*) {});
    ScriptedClient* client = client_;
    client->runner->PostTask(FROM_HERE, base::BindOnce(
                                            [](ScriptedClient* c) {
                                              std::lock_guard<std::mutex> hold(c->lock_);
                                              auto it = c->listeners.find("app");
                                              // The entry may be missing if the unregistration got
                                              // there first, and then there is nothing to send.
                                              if (it != c->listeners.end()) {
                                                it->second->OnMessageRecv(Message("app", "1", "m"));
                                              }
                                            },
                                            client));
    // The owner thread has run no tasks since the message was posted, so a delivery that already
    // happened on the client thread is still queued here. Unregistering must make that queued
    // delivery void, which is why the list has to be empty in either order.
    dispatcher_->UnregisterListener("app");
    OnClientThread([](ScriptedClient*) {});
    env_.RunUntilIdle();
    EXPECT_TRUE(listener.events.empty());
  }
  RecordingListener listener;
  dispatcher_->RegisterListener("app", "1", &listener);
  OnClientThread([](ScriptedClient*) {});
  ScriptedClient* client = client_;
  client->runner->PostTask(FROM_HERE, base::BindOnce(
                                          [](ScriptedClient* c) {
                                            // A burst of messages makes it likely that some are
                                            // still being handled, or queued for the owner thread,
                                            // when the dispatcher is destroyed.
                                            for (int i = 0; i < 50; ++i) {
                                              c->listeners["app"]->OnMessageRecv(
                                                  Message("app", "1", "m"));
                                            }
                                          },
                                          client));
  dispatcher_.reset();
  // Runs the deliveries left in the queue. They must find their target gone and leave the listener
  // untouched.
  env_.RunUntilIdle();
  EXPECT_TRUE(listener.events.empty());
  // Destruction must also unsubscribe, or the checker would keep a pointer to a dead observer.
  EXPECT_FALSE(checker_.has_observer());
}

}  // namespace
}  // namespace vocari_client
