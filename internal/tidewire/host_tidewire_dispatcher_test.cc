// The host push dispatcher with a recording Glint API delegate and a scripted
// connection-status checker.
#include "internal/tidewire/host_tidewire_dispatcher.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/thread_task_runner_handle.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"

namespace vocari_client {
namespace {

// Plays the host: writes each call down as text, in order, and keeps the delegate it was given so
// that a test can deliver tokens and messages through it. accept_unregister is the answer to the
// next unregistrations.
class HostDelegate : public GlintApiDelegate {
 public:
  void RegisterPushListener(const std::string& app_id, const std::string& sender_id,
                            HostPushDelegate* delegate) override {
    calls.push_back("register " + app_id + " " + sender_id);
    push = delegate;
  }
  bool UnregisterPushListener(const std::string& app_id) override {
    calls.push_back("unregister " + app_id);
    return accept_unregister;
  }
  std::vector<std::string> calls;
  HostPushDelegate* push = nullptr;
  bool accept_unregister = true;
};

// Connectivity under the test's control. Assigning status directly changes what
// GetConnectionStatus answers without telling the observer, while Set does both.
class Checker : public net::ConnectionStatusChecker {
 public:
  net::ConnectionStatus GetConnectionStatus() override { return status; }
  void AddObserver(Observer* o) override { observer = o; }
  // There is a single observer slot, and it is cleared whichever observer asks.
  void RemoveObserver(Observer* o) override { observer = nullptr; }
  void CheckNow() override {}
  void Set(net::ConnectionStatus s) {
    const net::ConnectionStatus old = status;
    // Stored before the observer is told, because the dispatcher's Connect reads
    // GetConnectionStatus again; with the old value still in place, a pending id would stay
    // pending.
    status = s;
    if (observer) observer->OnConnectionStatusChanged(old, s);
  }
  net::ConnectionStatus status = net::ConnectionStatus::UNKNOWN;
  Observer* observer = nullptr;
};

// Turns each delivery into one line of text and checks that it arrives on the thread that made the
// listener.
class Listener : public TidewireDispatcher::Listener {
 public:
  void OnMessageReceived(const std::string& app_id, const std::string& from,
                         const TidewireDispatcher::AppData& app_data,
                         const std::string& raw_data) override {
    EXPECT_TRUE(runner->RunsTasksInCurrentSequence());
    // Reads the first data pair, so every message a test delivers to this listener needs at least
    // one.
    events.push_back("message " + app_id + " " + from + " " + app_data.at(0).second +
                     " raw=" + raw_data);
  }
  void OnIidTokenReceived(const std::string& token) override {
    EXPECT_TRUE(runner->RunsTasksInCurrentSequence());
    events.push_back("token " + token);
  }
  std::vector<std::string> events;
  base::scoped_refptr<base::SingleThreadTaskRunner> runner = base::ThreadTaskRunnerHandle::Get();
};

// Member order matters. env_ comes first because the dispatcher and the listener fetch the current
// thread's task runner when they are made. dispatcher_ follows host_ and checker_, so it is
// destroyed before them and its destructor can still call both.
class HostTidewireDispatcherTest : public ::testing::Test {
 public:
  HostTidewireDispatcherTest() {
    runtime_.SetGlintApiDelegate(&host_);
    // Has to be set before the dispatcher is made, since its constructor fetches the checker and
    // adds itself as an observer.
    runtime_.SetConnectionStatusChecker(&checker_);
    dispatcher_ = std::make_unique<HostTidewireDispatcher>(&runtime_);
  }

  base::test::TaskEnvironment env_;
  test::TestLibvocariRuntime runtime_;
  HostDelegate host_;
  Checker checker_;
  std::unique_ptr<HostTidewireDispatcher> dispatcher_;
  Listener listener_;
};

// One scenario told in steps: each step starts from the state the previous one left, so they can't
// be reordered or run alone. host_calls is the whole history, which is how a step that must not
// reach the host is checked: its list equals the one before.
TEST_F(HostTidewireDispatcherTest, Registration) {
  struct Step {
    const char* what;
    std::function<void(HostTidewireDispatcherTest*)> act;
    std::vector<std::string> host_calls;  // All calls so far.
    const char* log;
  } steps[] = {
      {"disconnected: pending",
       [](auto* t) { t->dispatcher_->RegisterListener("a", "1", &t->listener_); }, {},
       "Tried to register relayon listener for app_id: a, but internet isn't connected."},
      {"pending twice: still pending",
       [](auto* t) { t->dispatcher_->RegisterListener("a", "1", &t->listener_); }, {}, nullptr},
      {"CONNECTED registers the pending id",
       [](auto* t) { t->checker_.Set(net::ConnectionStatus::CONNECTED); }, {"register a 1"},
       "Connecting to TIDEWIRE with app_id a"},
      {"active twice: once",
       [](auto* t) { t->dispatcher_->RegisterListener("a", "1", &t->listener_); },
       {"register a 1"}, nullptr},
      {"losing connectivity keeps it active",
       [](auto* t) {
         // CONNECTING is ignored by the dispatcher, and the second CONNECTED finds no pending id,
         // so "a" is not registered with the host again.
         t->checker_.Set(net::ConnectionStatus::CONNECTING);
         t->checker_.Set(net::ConnectionStatus::CONNECTED);
       },
       {"register a 1"}, nullptr},
      {"connected: at once",
       [](auto* t) { t->dispatcher_->RegisterListener("b", "2", &t->listener_); },
       {"register a 1", "register b 2"}, nullptr},
      {"a refused unregistration keeps the id active",
       [](auto* t) {
         t->host_.accept_unregister = false;
         t->dispatcher_->UnregisterListener("b");
         // Restored so that the later unregistrations, including those of the destructor, are
         // accepted.
         t->host_.accept_unregister = true;
       },
       {"register a 1", "register b 2", "unregister b"}, "Failed to unregister listener with app_id b"},
      {"unregistering a pending id still asks the host",
       [](auto* t) {
         // Assigned without a notification, so "c" goes to the pending map. Unregistering it asks
         // the host and clears the pending entry, and the CONNECTED that follows therefore adds no
         // "register c 3".
         t->checker_.status = net::ConnectionStatus::CONNECTING;
         t->dispatcher_->RegisterListener("c", "3", &t->listener_);
         t->dispatcher_->UnregisterListener("c");
         t->checker_.Set(net::ConnectionStatus::CONNECTED);
       },
       {"register a 1", "register b 2", "unregister b", "unregister c"}, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // A new capture for each step, so the expected count of 1 covers that step's log alone.
    base::test::ScopedLogCapture log(false);
    step.act(this);
    EXPECT_EQ(host_.calls, step.host_calls);
    if (step.log) {
      EXPECT_EQ(log.CountContaining(step.log), 1) << step.log;
    }
  }
  // "b" stayed active: it still receives.
  host_.push->OnIidToken("b", "tok-b");
  // The token was delivered on the owner thread, so it has reached the listener without running
  // the task loop.
  EXPECT_EQ(listener_.events, (std::vector<std::string>{"token tok-b"}));
  // Destruction unregisters every active id.
  host_.calls.clear();
  dispatcher_.reset();
  // The order is that of the map's keys. "b" is asked about a second time because the earlier
  // refusal left it active.
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"unregister a", "unregister b"}));
}

TEST_F(HostTidewireDispatcherTest, DeliveriesFromHostThreads) {
  base::test::ScopedLogCapture log(false);
  checker_.status = net::ConnectionStatus::CONNECTED;
  dispatcher_->RegisterListener("a", "1", &listener_);
  HostPushDelegate* push = host_.push;
  // Of these five calls the first two reach the listener. The third has sender "9" where "1" is
  // registered, and the last two name an id that has no entry.
  std::thread host([push] {
    push->OnIidToken("a", "tok");
    push->OnMessage("a", "1", {{"k", "v"}});
    push->OnMessage("a", "9", {{"k", "forged"}});
    push->OnIidToken("z", "tok-z");
    push->OnMessage("z", "1", {{"k", "v"}});
  });
  host.join();
  // The host thread has finished, yet nothing has arrived: its calls are just queued until the
  // owner thread runs its tasks.
  EXPECT_TRUE(listener_.events.empty());
  env_.RunUntilIdle();
  EXPECT_EQ(listener_.events,
            (std::vector<std::string>{"token tok", "message a 1 v raw="}));
  EXPECT_EQ(log.CountContaining("Dropped a TIDEWIRE message for app_id: a"), 1);
  EXPECT_EQ(log.CountContaining("Received unexpected iid_token for app_id: z"), 1);
  EXPECT_EQ(log.CountContaining("Received unexpected tidewire message for app_id: z"), 1);
  // Host calls still queued when the dispatcher goes are dropped.
  std::thread late([push] { push->OnMessage("a", "1", {{"k", "late"}}); });
  // Joined before the reset, so the late message is certainly queued while the dispatcher still
  // exists.
  late.join();
  dispatcher_.reset();
  env_.RunUntilIdle();
  EXPECT_EQ(listener_.events.size(), 2u);
}

// Two host threads deliver the first messages a dispatcher ever gets at the same moment,
// then the dispatcher goes before the owner thread runs them: neither may run on it.
TEST_F(HostTidewireDispatcherTest, FirstDeliveriesOnTwoHostThreadsThenDestruction) {
  // The checker is set to CONNECTED up front, so each round's registration goes straight to the
  // host and refreshes host_.push.
  base::test::ScopedLogCapture log(false);
  checker_.status = net::ConnectionStatus::CONNECTED;
  for (int round = 0; round < 100; ++round) {
    // A new dispatcher each round, because the case concerns the first deliveries of its life; the
    // race depends on timing, so it is repeated 100 times.
    dispatcher_ = std::make_unique<HostTidewireDispatcher>(&runtime_);
    dispatcher_->RegisterListener("a", "1", &listener_);
    HostPushDelegate* push = host_.push;
    // A starting gate: each thread counts itself in and spins until the count is 2, so that both
    // call OnMessage as close together as possible. The lambda holds it by reference, which the
    // joins below keep valid.
    std::atomic<int> ready{0};
    auto deliver = [push, &ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      push->OnMessage("a", "1", {{"k", "v"}});
    };
    std::thread first(deliver);
    std::thread second(deliver);
    first.join();
    second.join();
    // Destroyed with both deliveries still queued, so the run that follows meets two tasks whose
    // weak pointers must already be dead.
    dispatcher_.reset();
    env_.RunUntilIdle();
  }
  EXPECT_TRUE(listener_.events.empty());
}

}  // namespace
}  // namespace vocari_client
