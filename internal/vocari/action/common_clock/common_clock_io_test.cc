/*
 * Drives CommonClockIo against a fake connection checker, address tracker and time-sync factory,
 * all on one mock-time task runner that stands in for the I/O thread. A test sets the fakes, calls
 * Make, then feeds in tokens, status changes or a source fragment. Results come back through the
 * recorded requests, the requester state shared with the fakes, the captured log and the
 * conversion calls. Work posted by the object takes effect when the runner is run, so tests drain
 * it before checking, and the watchdog moves only when mock time is advanced.
 */
#include "internal/vocari/action/common_clock/common_clock_io.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "internal/vocari/action/common_clock/time_sync_requester.h"
#include "internal/vocari/action/common_clock/time_sync_responder.h"

namespace vocari_client {
namespace {

// Parses a literal known to be good; text that does not parse ends the test process through the
// CHECK.
net::IPAddress Ip(const char* literal) {
  net::IPAddress address;
  CHECK(address.AssignFromIPLiteral(literal));
  return address;
}

class FakeTracker : public net::AddressTracker {
 public:
  void AddObserver(Observer* observer) override { observer_ = observer; }
  // One observer slot is kept and cleared whatever the argument, so the fake suits one observing
  // object at a time.
  void RemoveObserver(Observer* observer) override { observer_ = nullptr; }
  void Init() override {}
  net::AddressList GetAddresses() override { return {}; }
  net::IPAddress GetLocalAddress() override { return address; }
  net::IPAddress GetNetmask() override { return netmask; }

  net::IPAddress address = Ip("192.168.1.20");
  net::IPAddress netmask = Ip("255.255.255.0");
  Observer* observer_ = nullptr;
};

class FakeChecker : public net::ConnectionStatusChecker {
 public:
  net::ConnectionStatus GetConnectionStatus() override { return status; }
  void AddObserver(Observer* observer) override { observer_ = observer; }
  void RemoveObserver(Observer* observer) override { observer_ = nullptr; }
  void CheckNow() override {}
  // Stores the new status before notifying, so an observer that asks for the current status during
  // the callback gets the value it was just told. The call is synchronous, and without an observer
  // only the status changes.
  void Set(net::ConnectionStatus next) {
    const net::ConnectionStatus old = status;
    status = next;
    if (observer_)
      observer_->OnConnectionStatusChanged(old, next);
  }

  net::ConnectionStatus status = net::ConnectionStatus::UNKNOWN;
  Observer* observer_ = nullptr;
};

// Belongs to the fixture rather than to the fake requester, because CommonClockIo owns and
// destroys the requesters. Tests can thus set the estimate and run the response callback without a
// pointer to the requester itself.
struct FakeRequesterState {
  std::vector<net::IPEndpoint> sources;
  TimeSyncRequester::ResponseCallback callback;
  bool has_estimate = false;
  int64_t offset = 0;
  double error = 0;
};

class FakeRequester : public TimeSyncRequester {
 public:
  explicit FakeRequester(FakeRequesterState* state) : state_(state) {}
  bool Start() override { return true; }
  void SetResponseCallback(ResponseCallback callback) override { state_->callback = callback; }
  // Fills both outputs even when it returns false, so a caller has to go by the return value and
  // not by the numbers.
  bool GetEstimate(int64_t* offset, double* error) override {
    *offset = state_->offset;
    *error = state_->error;
    return state_->has_estimate;
  }

 private:
  FakeRequesterState* const state_;
};

class FakeResponder : public TimeSyncResponder {
 public:
  bool Start() override { return true; }
};

// Notes the endpoint of each requester it makes, so the size of sources is the number of
// requesters created so far.
class FakeFactory : public CommonClockIo::Factory {
 public:
  explicit FakeFactory(FakeRequesterState* state) : state_(state) {}
  std::unique_ptr<TimeSyncRequester> CreateRequester(const net::IPEndpoint& source,
                                                     CommonClockIo::Clock) override {
    state_->sources.push_back(source);
    return std::make_unique<FakeRequester>(state_);
  }
  std::unique_ptr<TimeSyncResponder> CreateResponder(const net::IPEndpoint&,
                                                     CommonClockIo::Clock) override {
    return std::make_unique<FakeResponder>();
  }

 private:
  FakeRequesterState* const state_;
};

// These tests depend only on the list being non-empty; an empty list is the other case they use.
const std::vector<vocari::AuthToken> kTokens = {{"user", "token"}};

class CommonClockIoTest : public ::testing::Test {
 protected:
  // Builds the object and lets its posted initialisation finish. Set the checker's status, the
  // netmask and the clock before calling this if the object is to see them at start-up. The clock
  // is bound by pointer to clock_, so it reads whatever value the field holds at the time.
  void Make() {
    io_ = std::make_unique<CommonClockIo>(
        &checker_, &tracker_, base::BindRepeating([](const int64_t* t) { return *t; }, &clock_),
        runner_,
        base::BindRepeating(
            [](std::vector<std::pair<std::string, int>>* out, const net::IPAddress& fragment,
               int reason) { out->emplace_back(fragment.ToString(), reason); },
            &requests_),
        std::make_unique<FakeFactory>(&requester_));
    runner_->RunUntilIdle();
  }
  // The object goes first, while the borrowed checker and tracker and the runner still exist;
  // tasks left in the queue are then dropped without being run.
  ~CommonClockIoTest() override {
    io_.reset();
    runner_->ClearPendingTasks();
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  FakeTracker tracker_;
  FakeChecker checker_;
  FakeRequesterState requester_;
  int64_t clock_ = 123456;
  std::vector<std::pair<std::string, int>> requests_;
  std::unique_ptr<CommonClockIo> io_;
};

// Each case breaks one of the three conditions and keeps the other two, so the log line shows
// which condition held the request back. The connection is up in all of them.
TEST_F(CommonClockIoTest, RequestsNeedTokensAFragmentAndAClock) {
  const struct {
    const char* name;
    bool tokens;
    const char* netmask;
    int64_t clock;
    const char* log;
  } cases[] = {
      {"no tokens", false, "255.255.255.0", 5,
       "Don't request common clock source, since we do not have user auth tokens"},
      {"no fragment", true, "", 5,
       "Don't request common clock source, since our host IP fragment is not known"},
      {"clock reads 0", true, "255.255.255.0", 0,
       "Don't request common clock source, since this device may not support audio timestamps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log(false);
    requests_.clear();
    // Ip would CHECK on text that is not an address, so a case without a netmask gets a
    // default-constructed one.
    tracker_.netmask = *c.netmask ? Ip(c.netmask) : net::IPAddress();
    clock_ = c.clock;
    checker_.status = net::ConnectionStatus::CONNECTED;
    Make();
    if (c.tokens) {
      io_->OnNewAuthTokens(kTokens);
      runner_->RunUntilIdle();
    }
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_TRUE(requests_.empty());
    // Destroyed within the loop so that the next case starts with an object that has no tokens or
    // connection state from this one.
    io_.reset();
  }
}

TEST_F(CommonClockIoTest, TokensWhileConnectedRequestOnceAndAnEmptyListResets) {
  checker_.status = net::ConnectionStatus::CONNECTED;
  Make();
  EXPECT_TRUE(requests_.empty());
  io_->OnNewAuthTokens(kTokens);
  runner_->RunUntilIdle();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0], std::make_pair(std::string("0.0.0.20"), 1));
  io_->OnNewAuthTokens(kTokens);
  runner_->RunUntilIdle();
  EXPECT_EQ(requests_.size(), 1u);
  // The empty list makes the following tokens count as new. Sending the same tokens twice in a
  // row, as above, asks for nothing more.
  io_->OnNewAuthTokens({});
  io_->OnNewAuthTokens(kTokens);
  runner_->RunUntilIdle();
  EXPECT_EQ(requests_.size(), 2u);
}

TEST_F(CommonClockIoTest, WatchdogRequestsAgainAfter30SecondsWithoutResponses) {
  Make();
  io_->OnNewAuthTokens(kTokens);
  checker_.Set(net::ConnectionStatus::CONNECTED);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_FALSE(io_->watchdog_running());
  // Reconnected with the same address: the watchdog runs; any other status stops it.
  checker_.Set(net::ConnectionStatus::DISCONNECTED_FROM_INTERNET);
  // The address is unchanged and a source was already requested, so reconnecting starts the 30 s
  // wait and sends no second request.
  checker_.Set(net::ConnectionStatus::CONNECTED);
  EXPECT_TRUE(io_->watchdog_running());
  EXPECT_EQ(requests_.size(), 1u);
  checker_.Set(net::ConnectionStatus::DISCONNECTED_FROM_WIFI);
  EXPECT_FALSE(io_->watchdog_running());

  // A remote source: the watchdog starts; each response restarts it.
  checker_.Set(net::ConnectionStatus::CONNECTED);
  io_->SetClockSource(Ip("0.0.0.23"));
  runner_->RunUntilIdle();
  ASSERT_EQ(requester_.sources.size(), 1u);
  // The response arrives at 20 s and moves the deadline from 30 s to 50 s. Advancing 29 s reaches
  // 49 s with no new request, and one more second reaches 50 s and fires. Without the restart, the
  // request would already have come at 30 s.
  runner_->FastForwardBy(base::Seconds(20));
  requester_.callback.Run(300);
  base::test::ScopedLogCapture log(false);
  runner_->FastForwardBy(base::Seconds(29));
  EXPECT_EQ(requests_.size(), 1u);
  runner_->FastForwardBy(base::Seconds(1));
  ASSERT_EQ(requests_.size(), 2u);
  // Reason 2 tells the cloud that the watchdog expired.
  EXPECT_EQ(requests_[1].second, 2);
  EXPECT_TRUE(log.Contains("Request for common clock source timed out. Requesting again."));
}

TEST_F(CommonClockIoTest, SetSourceCombinesTheFragmentWithTheLocalNetwork) {
  base::test::ScopedLogCapture log(false);
  checker_.status = net::ConnectionStatus::CONNECTED;
  Make();
  int64_t common = 0, error = 0;
  EXPECT_FALSE(io_->ConvertToCommonTime(1000, &common, &error));

  // Another device: a requester for 192.168.1.23:10001; its estimate converts.
  io_->SetClockSource(Ip("0.0.0.23"));
  runner_->RunUntilIdle();
  ASSERT_EQ(requester_.sources.size(), 1u);
  EXPECT_EQ(requester_.sources[0].ToString(), "192.168.1.23:10001");
  EXPECT_TRUE(log.Contains("Started time sync requester"));
  // A requester exists but has no estimate yet, so conversion still fails.
  EXPECT_FALSE(io_->ConvertToCommonTime(1000, &common, &error));
  requester_.has_estimate = true;
  requester_.offset = -3000;
  requester_.error = 250.7;
  ASSERT_TRUE(io_->ConvertToCommonTime(1000, &common, &error));
  // The offset is subtracted: 1000 - (-3000) = 4000. The error 250.7 loses its fraction and
  // becomes 250.
  EXPECT_EQ(common, 4000);
  EXPECT_EQ(error, 250);

  // This device: identity with error 0.
  io_->SetClockSource(Ip("0.0.0.20"));
  runner_->RunUntilIdle();
  ASSERT_TRUE(io_->ConvertToCommonTime(1000, &common, &error));
  EXPECT_EQ(common, 1000);
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(io_->watchdog_running());

  // An IPv6 fragment on an IPv4 network.
  io_->SetClockSource(Ip("::17"));
  runner_->RunUntilIdle();
  EXPECT_TRUE(log.Contains("IP host fragment is a different size from local IP"));
  // The count stays at one, so the refused fragment created no requester.
  EXPECT_EQ(requester_.sources.size(), 1u);

  // An IPv6 netmask met by the stored IPv4 address: refused the same way.
  tracker_.netmask = Ip("ffff:ffff:ffff:ffff::");
  // The same message was logged by the previous step, so the old text must go before it can prove
  // anything here.
  log.Clear();
  io_->SetClockSource(Ip("::17"));
  runner_->RunUntilIdle();
  EXPECT_TRUE(log.Contains("IP host fragment is a different size from local IP"));
  EXPECT_EQ(requester_.sources.size(), 1u);
}

TEST_F(CommonClockIoTest, AnEmptyFragmentStopsRequestingTheSource) {
  checker_.status = net::ConnectionStatus::CONNECTED;
  Make();
  io_->OnNewAuthTokens(kTokens);
  runner_->RunUntilIdle();
  ASSERT_EQ(requests_.size(), 1u);
  io_->SetClockSource(net::IPAddress());
  runner_->RunUntilIdle();
  // No source requested any more: the next CONNECTED asks again even with the same
  // address instead of starting the watchdog.
  checker_.Set(net::ConnectionStatus::DISCONNECTED_FROM_INTERNET);
  checker_.Set(net::ConnectionStatus::CONNECTED);
  EXPECT_EQ(requests_.size(), 2u);
  EXPECT_FALSE(io_->watchdog_running());
}

TEST_F(CommonClockIoTest, AddressChangesWhileConnectedRequestAgain) {
  checker_.status = net::ConnectionStatus::CONNECTED;
  Make();
  io_->OnNewAuthTokens(kTokens);
  runner_->RunUntilIdle();
  ASSERT_EQ(requests_.size(), 1u);
  tracker_.address = Ip("192.168.1.77");
  // Called directly on what serves as the I/O thread, so the request is recorded at once and the
  // runner need not be run.
  io_->OnAddressChanged();
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[1], std::make_pair(std::string("0.0.0.77"), 1));
  io_->OnAddressChanged();  // Unchanged.
  checker_.Set(net::ConnectionStatus::DISCONNECTED_FROM_WIFI);
  tracker_.address = Ip("192.168.1.78");
  io_->OnAddressChanged();  // Not connected: ignored.
  EXPECT_EQ(requests_.size(), 2u);
}

}  // namespace
}  // namespace vocari_client
