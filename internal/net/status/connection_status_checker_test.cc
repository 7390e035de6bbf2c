/*
 * Drives ConnectionStatusCheckerImpl with scripted HTTP replies, a settable platform state and a
 * fake address tracker, and looks at the status it gives, the changes it reports and the times at
 * which checks start. Replies are scripted before Create, which builds the checker and adds the
 * recording observer; checks then start as the test pumps the mock-time environment. Two inputs
 * meet in the status: the platform's state, which wins when known, and the HTTP poller's connected
 * flag, which decides when the platform says UNKNOWN.
 */
#include "internal/net/status/connection_status_checker_impl.h"

#include <atomic>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/thread.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "internal/net/status/http_connection_poller.h"

namespace vocari_client {
namespace net {
namespace {

using test::ScriptedHttpConnectionFactory;
using test::ScriptedHttpResponse;

class FakeNetworkProvider : public vocari::NetworkProvider {
 public:
  vocari::MdnsResponder* GetMdnsResponder() override { return nullptr; }
  vocari::ConnectivityState GetConnectivityState() override { return state.load(); }
  std::atomic<vocari::ConnectivityState> state{vocari::ConnectivityState::UNKNOWN};
};

class FakeAddressTracker : public AddressTracker {
 public:
  void AddObserver(Observer* observer) override { observers.insert(observer); }
  void RemoveObserver(Observer* observer) override { observers.erase(observer); }
  void Init() override {}
  AddressList GetAddresses() override { return {}; }
  IPAddress GetLocalAddress() override { return IPAddress(); }
  IPAddress GetNetmask() override { return IPAddress(); }
  void FireAddressChanged() {
    // Walks a copy, so an observer may add or remove itself during the call without invalidating
    // the iterator.
    for (Observer* o : std::set<Observer*>(observers)) o->OnAddressChanged();
  }
  std::set<Observer*> observers;
};

struct Change {
  ConnectionStatus old_status;
  ConnectionStatus new_status;
  bool operator==(const Change& o) const {
    return old_status == o.old_status && new_status == o.new_status;
  }
};

class RecordingObserver : public ConnectionStatusChecker::Observer {
 public:
  void OnConnectionStatusChanged(ConnectionStatus old_status,
                                 ConnectionStatus new_status) override {
    changes.push_back({old_status, new_status});
    if (runner) on_own_runner = runner->RunsTasksInCurrentSequence();
    // Signalled last, so a thread woken by the event sees the change and |on_own_runner| already
    // written.
    if (event) event->Signal();
  }
  std::vector<Change> changes;
  base::scoped_refptr<base::SequencedTaskRunner> runner;
  bool on_own_runner = false;
  base::WaitableEvent* event = nullptr;
};

class ConnectionStatusCheckerTest : public ::testing::Test {
 protected:
  // The platform state is stored before the checker is built, so it is the starting status and not
  // a change. The observer joins after construction and records only what follows.
  void Create(vocari::ConnectivityState platform, bool with_factory = true) {
    provider_.state = platform;
    checker_ = std::make_unique<ConnectionStatusCheckerImpl>(
        &tracker_, &provider_, with_factory ? &factory_ : nullptr, "check.example.test",
        env_.GetMainThreadTaskRunner());
    checker_->AddObserver(&observer_);
  }

  // Seconds since Create at which each check started, over |span|.
  std::vector<int> CheckTimes(base::TimeDelta span) {
    // Steps the clock by half a second and stamps the starts seen after each step in whole
    // seconds, rounded down: one at 3.7 s is seen at 4.0 s and recorded as 4. Stamps count from
    // |start_|, so they match Create only if no mock time passed before it.
    std::vector<int> times;
    int seen = 0;
    const base::TimeTicks start = env_.NowTicks();
    const base::TimeTicks end = start + span;
    for (;;) {
      env_.RunUntilIdle();
      while (seen < factory_.started_count()) {
        times.push_back(static_cast<int>((env_.NowTicks() - start_).InSeconds()));
        ++seen;
      }
      if (env_.NowTicks() >= end) break;
      env_.FastForwardBy(base::Milliseconds(500));
    }
    return times;
  }

  void TearDown() override {
    if (checker_) checker_->RemoveObserver(&observer_);
    checker_.reset();
  }

  // Declared first and so destroyed last: |start_| reads its clock, and |checker_|, the last
  // member, goes before the fakes it points to.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  const base::TimeTicks start_ = env_.NowTicks();
  FakeNetworkProvider provider_;
  FakeAddressTracker tracker_;
  ScriptedHttpConnectionFactory factory_;
  RecordingObserver observer_;
  std::unique_ptr<ConnectionStatusCheckerImpl> checker_;
};

TEST_F(ConnectionStatusCheckerTest, CheckUrlIsTheGenerate204PathOfTheSettingHost) {
  factory_.set_default_response(ScriptedHttpResponse::Complete(204));
  Create(vocari::ConnectivityState::CONNECTED);
  env_.RunUntilIdle();
  ASSERT_EQ(factory_.requests().size(), 1u);
  EXPECT_EQ(factory_.requests()[0].url, "https://check.example.test/generate_204");
  EXPECT_EQ(factory_.requests()[0].method, HttpConnection::HEAD);
}

TEST_F(ConnectionStatusCheckerTest, PlatformViewWinsOverFailingChecks) {
  factory_.set_default_response(ScriptedHttpResponse::NetworkError(6, "no host"));
  Create(vocari::ConnectivityState::CONNECTED);
  // Checks fail at 0, 1, 2 s and on, far beyond four in a row. No change is reported, as the
  // platform's state is known and the poller's flag was false from the start.
  env_.FastForwardBy(base::Seconds(30));
  EXPECT_EQ(checker_->GetConnectionStatus(), ConnectionStatus::CONNECTED);
  EXPECT_TRUE(observer_.changes.empty());

  // A platform change is delivered at the next 3 s poll.
  provider_.state = vocari::ConnectivityState::DISCONNECTED_FROM_WIFI;
  base::test::ScopedLogCapture log;
  env_.FastForwardBy(base::Seconds(3));
  EXPECT_EQ(checker_->GetConnectionStatus(), ConnectionStatus::DISCONNECTED_FROM_WIFI);
  EXPECT_EQ(observer_.changes, (std::vector<Change>{{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED_FROM_WIFI}}));
  EXPECT_TRUE(log.Contains(
      "ConnectionStatus changed from: CONNECTED to: DISCONNECTED_FROM_WIFI"));
}

TEST_F(ConnectionStatusCheckerTest, UnknownPlatformFollowsThePoller) {
  factory_.AddResponse(ScriptedHttpResponse::NetworkError(7, "refused"));
  factory_.set_default_response(ScriptedHttpResponse::Complete(204));
  Create(vocari::ConnectivityState::UNKNOWN);
  // No check has run yet; the poller's flag starts false, which an unknown platform turns into
  // DISCONNECTED_FROM_INTERNET.
  EXPECT_EQ(checker_->GetConnectionStatus(), ConnectionStatus::DISCONNECTED_FROM_INTERNET);
  env_.RunUntilIdle();  // The first check fails.
  EXPECT_EQ(checker_->GetConnectionStatus(), ConnectionStatus::DISCONNECTED_FROM_INTERNET);
  base::test::ScopedLogCapture log;
  env_.FastForwardBy(base::Seconds(1));  // The retry succeeds.
  EXPECT_EQ(checker_->GetConnectionStatus(), ConnectionStatus::CONNECTED);
  EXPECT_TRUE(log.Contains("Global connection is: Up"));
  // The old status in the report is UNKNOWN, although GetConnectionStatus gave
  // DISCONNECTED_FROM_INTERNET up to this change.
  EXPECT_EQ(observer_.changes, (std::vector<Change>{{ConnectionStatus::UNKNOWN, ConnectionStatus::CONNECTED}}));
}

TEST_F(ConnectionStatusCheckerTest, DownOnlyAtTheFourthFailureInARow) {
  factory_.AddResponse(ScriptedHttpResponse::Complete(204));
  factory_.set_default_response(ScriptedHttpResponse::Complete(500));
  // The platform knows, so only the poller's own cadence runs checks.
  Create(vocari::ConnectivityState::CONNECTED);
  base::test::ScopedLogCapture log;
  env_.RunUntilIdle();
  EXPECT_EQ(log.CountContaining("Global connection is: Up"), 1);
  // Checks at 60, 61, 62 fail and leave the connection up; the one at 63 does not.
  env_.FastForwardBy(base::Seconds(62) + base::Milliseconds(500));
  // Starts at 0, 60, 61 and 62 s; the extra half second keeps the count clear of a check due
  // exactly at the edge.
  EXPECT_EQ(factory_.started_count(), 4);
  EXPECT_EQ(log.CountContaining("Global connection is: Down"), 0);
  env_.FastForwardBy(base::Seconds(1));
  EXPECT_EQ(factory_.started_count(), 5);
  EXPECT_EQ(log.CountContaining("Global connection is: Down"), 1);
  // Five more failures: the poller sets its flag to false again each time, but only a change of
  // the flag is logged.
  env_.FastForwardBy(base::Seconds(5));
  EXPECT_EQ(log.CountContaining("Global connection is: Down"), 1);
  // The platform's view still wins.
  EXPECT_EQ(checker_->GetConnectionStatus(), ConnectionStatus::CONNECTED);
}

TEST_F(ConnectionStatusCheckerTest, CadenceAfterSuccessAndFailure) {
  factory_.AddResponse(ScriptedHttpResponse::Complete(204));
  factory_.AddResponse(ScriptedHttpResponse::Complete(500));
  factory_.set_default_response(ScriptedHttpResponse::Complete(204));
  Create(vocari::ConnectivityState::CONNECTED);
  // The success at 0 puts the next check at 60; that one fails, so the retry comes at 61; it
  // succeeds, and 61 + 60 gives 121. The one after, at 181, lies beyond the span.
  EXPECT_EQ(CheckTimes(base::Seconds(125)), (std::vector<int>{0, 60, 61, 121}));
}

// The first check ends at 3 s and starts the 1 s timer, hence 4. The second runs from 4 to 10; the
// ticks in between find it in progress and do nothing. From then on each lasts 12 s: 10, 22, 34,
// 46.
TEST_F(ConnectionStatusCheckerTest, TimeOutsGrowTo12Seconds) {
  factory_.set_default_response(ScriptedHttpResponse::NoAnswer());
  base::test::ScopedLogCapture log;
  Create(vocari::ConnectivityState::CONNECTED);
  // Time-outs of 3, 6, 12 and 12 s; the 1 s cadence starts after the first.
  EXPECT_EQ(CheckTimes(base::Seconds(50)), (std::vector<int>{0, 4, 10, 22, 34, 46}));
  // Six checks have started, but the one from 46 s has until 58 s to time out, so at 50 s only
  // five are closed.
  EXPECT_EQ(factory_.closed_count(), 5);
}

TEST_F(ConnectionStatusCheckerTest, StatusesThatCountAsSuccess) {
  const struct Case {
    int status;
    bool connected;
  } cases[] = {{200, true}, {204, true}, {301, true}, {399, true}, {404, false}, {500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each round needs a new checker, whose flag starts false; otherwise an earlier success would
    // keep a single failure from showing.
    TearDown();
    observer_.changes.clear();
    factory_.AddResponse(ScriptedHttpResponse::Complete(c.status));
    Create(vocari::ConnectivityState::UNKNOWN);
    // Moves no time, so the 1 s retry after a failure does not run and cannot take another reply.
    env_.RunUntilIdle();
    EXPECT_EQ(checker_->GetConnectionStatus(), c.connected ? ConnectionStatus::CONNECTED : ConnectionStatus::DISCONNECTED_FROM_INTERNET);
  }
}

TEST_F(ConnectionStatusCheckerTest, WithoutFactoryUnknownStays) {
  Create(vocari::ConnectivityState::UNKNOWN, /*with_factory=*/false);
  env_.FastForwardBy(base::Seconds(30));
  EXPECT_EQ(checker_->GetConnectionStatus(), ConnectionStatus::UNKNOWN);
  EXPECT_TRUE(tracker_.observers.empty());
  EXPECT_EQ(factory_.created_count(), 0);
  checker_->CheckNow();  // Nothing to run.
  env_.RunUntilIdle();
  EXPECT_EQ(factory_.created_count(), 0);
}

TEST_F(ConnectionStatusCheckerTest, AddressChangeAndCheckNowRunAChecks) {
  factory_.set_default_response(ScriptedHttpResponse::Complete(204));
  Create(vocari::ConnectivityState::CONNECTED);
  env_.FastForwardBy(base::Seconds(10));
  EXPECT_EQ(factory_.started_count(), 1);
  ASSERT_EQ(tracker_.observers.size(), 1u);
  tracker_.FireAddressChanged();
  // No task is pumped in between: on the checker's own thread the address change starts the check
  // inside the call.
  EXPECT_EQ(factory_.started_count(), 2);

  // From another thread, CheckNow is handed to the checker's runner.
  base::Thread other("Other");
  ASSERT_TRUE(other.Start());
  base::WaitableEvent posted;
  other.task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                               [](ConnectionStatusChecker* c,
                                                  base::WaitableEvent* done) {
                                                 c->CheckNow();
                                                 done->Signal();
                                               },
                                               checker_.get(), &posted));
  posted.Wait();
  // CheckNow has returned on the other thread, yet the count holds until the main thread runs the
  // posted task.
  EXPECT_EQ(factory_.started_count(), 2);
  env_.RunUntilIdle();
  EXPECT_EQ(factory_.started_count(), 3);
  other.Stop();

  checker_.reset();
  EXPECT_TRUE(tracker_.observers.empty());
}

TEST_F(ConnectionStatusCheckerTest, ObserversAreCalledOnTheirOwnRunners) {
  factory_.set_default_response(ScriptedHttpResponse::Complete(204));
  Create(vocari::ConnectivityState::CONNECTED);
  base::Thread thread("Observer");
  ASSERT_TRUE(thread.Start());
  RecordingObserver remote;
  base::WaitableEvent delivered;
  remote.runner = thread.task_runner();
  remote.event = &delivered;
  base::WaitableEvent added;
  // AddObserver runs on the new thread because the checker calls an observer on the sequence that
  // added it; the wait makes sure it is registered before the state changes.
  thread.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](ConnectionStatusChecker* c, RecordingObserver* o, base::WaitableEvent* e) {
                       c->AddObserver(o);
                       e->Signal();
                     },
                     checker_.get(), &remote, &added));
  added.Wait();
  provider_.state = vocari::ConnectivityState::CONNECTING;
  env_.FastForwardBy(base::Seconds(3));
  // Delivery happens on a real thread that the mock clock does not drive, so the test waits for
  // the event.
  ASSERT_TRUE(delivered.TimedWait(base::Seconds(10)));
  EXPECT_TRUE(remote.on_own_runner);
  checker_->RemoveObserver(&remote);
  // Stopping the thread joins it, so |remote| can be read below without a lock and is not used
  // after it goes out of scope.
  thread.Stop();
  EXPECT_EQ(remote.changes, (std::vector<Change>{{ConnectionStatus::CONNECTED, ConnectionStatus::CONNECTING}}));
  EXPECT_EQ(observer_.changes, (std::vector<Change>{{ConnectionStatus::CONNECTED, ConnectionStatus::CONNECTING}}));
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
