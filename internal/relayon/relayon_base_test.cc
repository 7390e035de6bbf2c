/*
 * Checks the push library's small building blocks without a network or real waiting: retry
 * spacing, the error chain with its log lines, and the configuration for each environment. The
 * back-off tests share a fixture whose entry reads a mock clock, so time moves only through the
 * task runner. The error tests capture the log, and the configuration test swaps the global
 * service settings while it runs.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/location.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/time/clock.h"
#include "internal/relayon/relayon_backoff_entry.h"
#include "internal/relayon/relayon_client_config.h"
#include "internal/relayon/relayon_error.h"

namespace vocari_client {
namespace relayon {
namespace {

// Reads the time from a mock tick clock, as an owner substituting the clock does.
class MockClockBackoffEntry : public RelayonBackoffEntry {
 public:
  // The base gets no clock, so the mock time can reach the entry only through the GetTimeTicksNow
  // override.
  MockClockBackoffEntry(const Policy* policy, const base::TickClock* clock)
      : RelayonBackoffEntry(policy), clock_(clock) {}

 private:
  base::TimeTicks GetTimeTicksNow() const override { return clock_->NowTicks(); }

  const base::TickClock* const clock_;
};

class RelayonBackoffTest : public testing::Test {
 protected:
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // The entry borrows the policy and the clock, so config_ and runner_ must stay declared before
  // entry_ and are thereby destroyed after it.
  const RelayonClientConfig config_{ServerEnvironment::PRODUCTION, "store", ""};
  MockClockBackoffEntry entry_{&config_.backoff_policy, runner_->GetMockTickClock()};
};

TEST_F(RelayonBackoffTest, DefaultPolicyDelays) {
  EXPECT_EQ(entry_.GetTimeUntilRelease(), base::TimeDelta());
  entry_.InformOfRequest(false);
  // The first failure waits 15000 ms less a random share of up to half (jitter 0.5), so 7500 to
  // 15000 ms.
  EXPECT_GE(entry_.GetTimeUntilRelease(), base::TimeDelta::FromMilliseconds(7500));
  EXPECT_LE(entry_.GetTimeUntilRelease(), base::TimeDelta::FromMilliseconds(15000));
  // Six failures in a row give 15000 * 2^5 = 480000 ms before jitter, so the 300000 ms maximum has
  // to hold the wait down.
  for (int i = 0; i < 5; ++i)
    entry_.InformOfRequest(false);
  EXPECT_LE(entry_.GetTimeUntilRelease(), base::TimeDelta::FromSeconds(300));
  // The release time moves with the substituted clock.
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(300));
  EXPECT_EQ(entry_.GetTimeUntilRelease(), base::TimeDelta());
}

TEST_F(RelayonBackoffTest, SuccessDecaysButNeverShortensAndResetDoes) {
  for (int i = 0; i < 3; ++i)
    entry_.InformOfRequest(false);
  const base::TimeDelta pending = entry_.GetTimeUntilRelease();
  entry_.InformOfRequest(true);
  // A success takes one failure off the count instead of clearing it.
  EXPECT_EQ(entry_.failure_count(), 2);
  EXPECT_EQ(entry_.GetTimeUntilRelease(), pending);
  // Three failures wait 30000 to 60000 ms. Recomputing for the two that remain gives at most 15000
  // * 2 = 30000 ms, so the earlier release time stands whatever the jitter draws.
  EXPECT_EQ(entry_.CalculateReleaseTime(), runner_->GetMockTickClock()->NowTicks() + pending);
  entry_.Reset();
  EXPECT_EQ(entry_.failure_count(), 0);
  EXPECT_EQ(entry_.GetTimeUntilRelease(), base::TimeDelta());
}

TEST(RelayonErrorTest, CreateAndAddToLogOneWarningEach) {
  base::test::ScopedLogCapture log(false);
  // Kept in a variable so that the function name and line in the log can be compared with it
  // below.
  const base::Location here = FROM_HERE;
  std::unique_ptr<RelayonError> error =
      RelayonError::Create(here, "RelayonDomain", "REGISTRATION_ABORTED", "gone");
  // AddTo puts the new error outermost and moves the one already held into its inner_error.
  RelayonError::AddTo(&error, here, "KestrelClientDomain", "LOGIN_FAILED", "no");

  ASSERT_EQ(log.MessagesAt(base::LOG_WARNING).size(), 2u);
  const std::string prefix = std::string(here.function_name()) + "(...): ";
  EXPECT_EQ(log.MessagesAt(base::LOG_WARNING)[0],
            prefix + "Domain=RelayonDomain, Code=REGISTRATION_ABORTED, Message=gone");
  EXPECT_EQ(log.MessagesAt(base::LOG_WARNING)[1],
            prefix + "Domain=KestrelClientDomain, Code=LOGIN_FAILED, Message=no");
  // The log line must carry the location passed in, not the place inside the error code that
  // writes it.
  EXPECT_EQ(log.lines()[0].file, "relayon_base_test.cc");
  EXPECT_EQ(log.lines()[0].line, here.line_number());

  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "LOGIN_FAILED");
  ASSERT_TRUE(error->inner_error);
  EXPECT_EQ(error->inner_error->code, "REGISTRATION_ABORTED");

  log.Clear();
  // With nowhere to store the error, AddTo must still log its one warning.
  RelayonError::AddTo(nullptr, FROM_HERE, "RelayonDomain", "X", "y");
  EXPECT_EQ(log.MessagesAt(base::LOG_WARNING).size(), 1u);
}

TEST(RelayonErrorTest, CloneCopiesTheWholeChainInOrder) {
  base::test::ScopedLogCapture log(false);
  std::unique_ptr<RelayonError> chain;
  RelayonError::AddTo(&chain, FROM_HERE, "d1", "C1", "m1");
  RelayonError::AddTo(&chain, FROM_HERE, "d2", "C2", "m2");
  RelayonError::AddTo(&chain, FROM_HERE, "d3", "C3", "m3");

  std::unique_ptr<RelayonError> copy = chain->Clone();
  const RelayonError* original = chain.get();
  const RelayonError* cloned = copy.get();
  // Walks both chains in step, C3, C2, C1; differing addresses show that each link was copied, not
  // shared.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(original && cloned);
    EXPECT_NE(original, cloned);
    EXPECT_EQ(cloned->domain, original->domain);
    EXPECT_EQ(cloned->code, original->code);
    EXPECT_EQ(cloned->message, original->message);
    EXPECT_EQ(cloned->location.line_number(), original->location.line_number());
    original = original->inner_error.get();
    cloned = cloned->inner_error.get();
  }
  // Both chains must end together, so the copy is neither shorter nor longer than the original.
  EXPECT_FALSE(original);
  EXPECT_FALSE(cloned);
  EXPECT_EQ(copy->code, "C3");
}

TEST(RelayonClientConfigTest, DefaultsPerEnvironment) {
  RelayonServiceSettings settings;
  settings.production_kestrel_host = "production.example";
  settings.staging_kestrel_host = "staging.example";
  settings.checkin_url = "https://checkin.example/checkin";
  // Must be in place before a configuration is built, because the constructor copies the endpoints
  // from the settings.
  ScopedRelayonServiceSettings scoped(settings);

  const struct {
    ServerEnvironment environment;
    const char* host;
    uint16_t port;
  } kCases[] = {
      {ServerEnvironment::PRODUCTION, "production.example", 5228},
      {ServerEnvironment::STAGING, "staging.example", 5229},
  };
  for (const auto& c : kCases) {
    std::string store = "vocari/relayon_store";
    std::string request_id = "login-1";
    RelayonClientConfig config(c.environment, store, request_id);
    // Clearing the arguments shows that the configuration holds its own copies.
    store.clear();
    request_id.clear();
    EXPECT_EQ(config.store_path, "vocari/relayon_store");
    EXPECT_EQ(config.login_request_id, "login-1");
    EXPECT_EQ(config.kestrel_host, c.host);
    EXPECT_EQ(config.kestrel_port, c.port);
    EXPECT_EQ(config.checkin_url, "https://checkin.example/checkin");
    EXPECT_EQ(config.kestrel_version, 42);
    EXPECT_EQ(config.heartbeat_interval_ms, 60000);
    EXPECT_EQ(config.max_retries, 5);
    EXPECT_EQ(config.backoff_policy.initial_delay_ms, 15000);
    EXPECT_EQ(config.backoff_policy.multiply_factor, 2.0);
    EXPECT_EQ(config.backoff_policy.jitter_factor, 0.5);
    EXPECT_EQ(config.backoff_policy.maximum_backoff_ms, 300000);
    EXPECT_EQ(config.backoff_policy.entry_lifetime_ms, -1);
    EXPECT_FALSE(config.backoff_policy.always_use_initial_delay);
  }

  // The built-in endpoints are https.
  const RelayonServiceSettings defaults;
  // A fresh struct carries its member defaults, so the override still in force does not affect
  // these checks. rfind from position 0 matches only at the very start.
  EXPECT_EQ(defaults.checkin_url.rfind("https://", 0), 0u);
  EXPECT_EQ(defaults.registration_url.rfind("https://", 0), 0u);
  EXPECT_NE(defaults.checkin_url.find("/checkin"), std::string::npos);
  EXPECT_NE(defaults.registration_url.find("/iid/register"), std::string::npos);
}

}  // namespace
}  // namespace relayon
}  // namespace vocari_client
