/*
 * Drives the refresher through whole cycles with a fake platform provider, scripted HTTP replies
 * and mock time. Most checks read the delay of the single task left pending, advance the clock by
 * it and look at the next assertion, request or report. Since delays are random within a range,
 * tests compare against bounds worked out from the back-off steps and the jitter. The fixture's
 * provider, reports and log are shared by all cases of a test, so looping tests destroy the
 * refresher and clear the queue between cases.
 */
#include "shared/auth/access_token_refresher.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/thread.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "shared/auth/testing/fake_auth_provider.h"
#include "shared/auth/testing/token_endpoint_server.h"

namespace vocari {
namespace {

using test::ClaimList;
using test::FakeAuthProvider;
using vocari_client::net::ConnectionStatus;
using vocari_client::net::test::ScriptedHttpConnectionFactory;
using vocari_client::net::test::ScriptedHttpResponse;

constexpr char kKeyId[] = "key-7";
// Carries a marker, so TearDown can tell whether any kept or sent refresh token was logged.
constexpr char kRefreshToken[] = "1//MARKER-REFRESH-0";

// Always connected, so that delays come from the refresher and the scripted replies alone.
class ConnectedDelegate : public AuthDelegate {
 public:
  ConnectionStatus GetConnectionStatus() override { return ConnectionStatus::CONNECTED; }
  void UpdateTokens(const std::vector<AuthToken>&) override {}
  void OnStoredUsersLoaded() override {}
};

// One run of the report callback, with its arguments in order.
struct Report {
  bool valid;
  std::string access_token;
  std::string refresh_token;
};

bool operator==(const Report& a, const Report& b) {
  return a.valid == b.valid && a.access_token == b.access_token &&
         a.refresh_token == b.refresh_token;
}

std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "{" << r.valid << ", '" << r.access_token << "', '" << r.refresh_token << "'}";
}

// Builds a successful reply. Without a refresh token the field is left out entirely, as when a
// server keeps the old one; the challenge is always written, even when empty.
ScriptedHttpResponse Token(const std::string& access_token, int expires_in,
                           const std::string& challenge, const std::string& refresh_token = "") {
  std::string body = "{\"token_type\":\"Bearer\",\"access_token\":\"" + access_token +
                     "\",\"expires_in\":" + std::to_string(expires_in) + ",\"challenge\":\"" +
                     challenge + "\"";
  if (!refresh_token.empty()) body += ",\"refresh_token\":\"" + refresh_token + "\"";
  return ScriptedHttpResponse::Complete(200, body + "}");
}

// Leaves the challenge field out when empty, so that Error(400, "x", "") is a reply with no
// challenge at all.
ScriptedHttpResponse Error(int status, const std::string& error, const std::string& challenge) {
  std::string body = "{\"error\":\"" + error + "\"";
  if (!challenge.empty()) body += ",\"challenge\":\"" + challenge + "\"";
  return ScriptedHttpResponse::Complete(status, body + "}");
}

FormFields FormOf(const vocari_client::net::test::RecordedHttpRequest& request) {
  FormFields form;
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(test::TokenEndpointServer::DecodeForm(request.upload_content, &form));
  return form;
}

class AccessTokenRefresherTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Destroyed first; the hour that follows then lets every leftover task run, and the log is
    // searched only after that.
    refresher_.reset();
    env_.FastForwardBy(base::Hours(1));
    for (const char* secret : {"MARKER-ACCESS", "MARKER-REFRESH", "MARKER-JWT"}) {
      EXPECT_FALSE(log_.Contains(secret)) << secret;
    }
  }

  // Another factory can be passed for tests that need fresh counters. It is borrowed, so it has to
  // outlive the refresher.
  void Create(const std::string& challenge, int64_t first_delay_seconds,
              ScriptedHttpConnectionFactory* factory = nullptr) {
    refresher_ = std::make_unique<AccessTokenRefresher>(
        &delegate_, env_.mock_time_task_runner(), factory ? factory : &factory_, &provider_,
        kKeyId, kRefreshToken,
        challenge, first_delay_seconds,
        base::BindRepeating(
            [](std::vector<Report>* out, bool valid, const std::string& access_token,
               const std::string& refresh_token) {
              out->push_back({valid, access_token, refresh_token});
            },
            &reports_),
        env_.GetMockTickClock());
  }

  // The delay of the one task the refresher left pending.
  base::TimeDelta PendingDelay() {
    // Runs what is due now without moving the clock, so that only the delayed next step remains.
    env_.RunUntilIdle();
    // Exactly one, because each outcome posts one successor. Two would mean that parallel chains
    // had started, and the delay below could belong to either.
    EXPECT_EQ(env_.mock_time_task_runner()->GetPendingTaskCount(), 1u);
    return env_.mock_time_task_runner()->NextPendingTaskDelay();
  }

  // Waits out the pending delay; expects it within [low, high].
  void ExpectNextAfter(base::TimeDelta low, base::TimeDelta high) {
    const base::TimeDelta delay = PendingDelay();
    EXPECT_GE(delay, low);
    EXPECT_LE(delay, high);
    // Advances by the exact delay, so the next step has run on return and its effects can be
    // checked.
    env_.FastForwardBy(delay);
  }

  std::string LastJti() {
    const auto calls = provider_.assertion_calls();
    if (calls.empty()) return "<none>";
    return calls.back().claims.at(2).second;
  }

  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  base::test::ScopedLogCapture log_;
  ConnectedDelegate delegate_;
  ScriptedHttpConnectionFactory factory_;
  FakeAuthProvider provider_{"client-1"};
  std::vector<Report> reports_;
  // Declared last and so destroyed first, while the delegate, factories, provider and report list
  // it points to still exist.
  std::unique_ptr<AccessTokenRefresher> refresher_;
};

// Follows the first round from claims to report. With no challenge known the jti claim must be
// present and empty, not left out.
TEST_F(AccessTokenRefresherTest, FirstDelayZeroAssertsAtOnceWithAnEmptyJti) {
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-1", 3600, "ch-1"));
  Create("", 0);
  env_.RunUntilIdle();
  const auto calls = provider_.assertion_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data, kKeyId);
  EXPECT_EQ(calls[0].claims,
            (ClaimList{{"sub", "client-1"}, {"aud", GetTokenEndpointUrl()}, {"jti", ""}}));
  ASSERT_EQ(factory_.requests().size(), 1u);
  // The form must carry the very assertion the provider issued, next to the original refresh
  // token.
  EXPECT_EQ(FormOf(factory_.requests()[0]),
            (FormFields{{"client_assertion", provider_.issued_jwts().at(0)},
                        {"grant_type", "refresh_token"},
                        {"refresh_token", kRefreshToken}}));
  // The reply brought no refresh token, so the report's is empty although the refresher still
  // keeps one.
  EXPECT_EQ(reports_, (std::vector<Report>{{true, "ya29.MARKER-ACCESS-1", ""}}));
  EXPECT_TRUE(log_.Contains("Fetching next access token after 0 seconds."));
}

TEST_F(AccessTokenRefresherTest, FirstDelayIsJittered) {
  Create("ch-0", 100);
  EXPECT_TRUE(log_.Contains("Fetching next access token after 100 seconds."));
  const base::TimeDelta delay = PendingDelay();
  // The lower bound is 100 s * 0.9. The provider must not have been asked while this delay is
  // pending.
  EXPECT_GE(delay, base::Seconds(90));
  EXPECT_LE(delay, base::Seconds(100));
  EXPECT_TRUE(provider_.assertion_calls().empty());
}

TEST_F(AccessTokenRefresherTest, NextRefreshAtHalfTheValidity) {
  // The lower bounds are 90 % of half the validity: 3600 gives 1800 s and so 1620 s. Validities 1,
  // 2 and 3 all give 1 s and so 900 ms, which covers both the raised minimum and the integer
  // division.
  const struct {
    int validity;
    base::TimeDelta low, high;
  } cases[] = {
      {3600, base::Seconds(1620), base::Seconds(1800)},
      {1, base::Milliseconds(900), base::Seconds(1)},
      {2, base::Milliseconds(900), base::Seconds(1)},
      {3, base::Milliseconds(900), base::Seconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validity);
    // A different challenge for each case, so that the jti check cannot pass on a value left by
    // the previous case.
    const std::string challenge = "ch-" + std::to_string(c.validity);
    factory_.AddResponse(Token("ya29.MARKER-ACCESS", c.validity, challenge));
    Create("", 0);
    ExpectNextAfter(c.low, c.high);
    EXPECT_EQ(LastJti(), challenge);
    refresher_.reset();
    // The destroyed refresher's task stays queued, though it would do nothing; left there, it
    // would spoil the next case's count of one pending task.
    env_.mock_time_task_runner()->ClearPendingTasks();
  }
}

// Both ways a server can send a challenge must lead to a new assertion with it, not to the old one
// being resent.
TEST_F(AccessTokenRefresherTest, NewChallengeAsksForANewAssertionAfterTheBackoff) {
  const struct {
    const char* name;
    ScriptedHttpResponse response;
  } cases[] = {
      {"449", ScriptedHttpResponse::Complete(449, "{\"challenge\":\"ch-new\"}")},
      {"invalid_challenge", Error(400, "invalid_challenge", "ch-new")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    factory_.AddResponse(c.response);
    // Answers the second round, which proves that the new assertion leads to a token.
    factory_.AddResponse(Token("ya29.MARKER-ACCESS", 3600, "ch-next"));
    Create("", 0);
    env_.RunUntilIdle();
    EXPECT_EQ(LastJti(), "");
    // One failure: 10 s less up to 10 %, times the refresh jitter.
    ExpectNextAfter(base::Milliseconds(8100), base::Seconds(10));
    EXPECT_EQ(LastJti(), "ch-new");
    // The challenge reply itself must not be reported; the single report belongs to the token.
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_TRUE(reports_[0].valid);
    refresher_.reset();
    // The list outlives each refresher, so it is emptied for the count in the next case.
    reports_.clear();
    env_.mock_time_task_runner()->ClearPendingTasks();
  }
}

// Measures the waits between fetches and checks them against the policy step by step. The time one
// fetch spends on its own attempts is left out, since that back-off belongs to the identity
// client.
TEST_F(AccessTokenRefresherTest, ErrorsResendTheSameAssertionWithGrowingBackoff) {
  const struct {
    const char* name;
    ScriptedHttpResponse response;
    // How many requests one fetch sends: an unusable reply ends it at once, while a network error
    // is tried three times.
    int attempts_per_fetch;
  } cases[] = {
      {"unusable reply", Error(400, "x", ""), 1},
      {"network down", ScriptedHttpResponse::NetworkError(7, "down"), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpConnectionFactory factory;
    factory.set_default_response(c.response);
    // The provider is shared by both cases, so the check below counts only the calls made after
    // this point.
    const size_t calls_before = provider_.assertion_calls().size();
    Create("ch-0", 0, &factory);
    // Records when each fetch ends (its last attempt) and the next one begins.
    std::vector<double> gaps;
    // Negative until a first fetch has ended, so that the very first request opens no gap.
    double last_end = -1;
    int seen = 0;
    const base::TimeTicks begin = env_.NowTicks();
    // Eight steps add up to at most 10 + 20 + 40 + 80 + 160 + 320 + 600 + 600 = 1830 s, well
    // inside the two hours that stop a stalled run.
    while (gaps.size() < 8 && env_.NowTicks() - begin < base::Hours(2)) {
      env_.RunUntilIdle();
      for (; seen < factory.started_count(); ++seen) {
        const double now = (env_.NowTicks() - begin).InMillisecondsF() / 1000;
        // With three attempts per fetch, request 2 ends the first fetch and request 3 starts the
        // next, so the gap runs from 2 to 3. With one attempt both conditions hold for every
        // request, so the gap must be taken before last_end is overwritten.
        if (seen % c.attempts_per_fetch == 0 && last_end >= 0) gaps.push_back(now - last_end);
        if (seen % c.attempts_per_fetch == c.attempts_per_fetch - 1) last_end = now;
      }
      // Polling in 50 ms steps dates a request up to one step late, which the 0.06 s tolerance
      // below absorbs.
      env_.FastForwardBy(base::Milliseconds(50));
    }
    ASSERT_EQ(gaps.size(), 8u);
    for (size_t n = 1; n <= gaps.size(); ++n) {
      SCOPED_TRACE(n);
      const double full = std::min(5.0 * (1 << n), 600.0);
      // Jitter is taken off before the cap: step 7 may be as low as 576 s, but step 8 starts at
      // 0.9 * 1280 = 1152 s and so must be 600 s.
      EXPECT_GE(gaps[n - 1], std::min(0.9 * 5.0 * (1 << n), 600.0) - 0.06);
      EXPECT_LE(gaps[n - 1], full + 0.06);
    }
    // One assertion, resent every time.
    EXPECT_EQ(provider_.assertion_calls().size(), calls_before + 1);
    const std::string jwt = provider_.issued_jwts().back();
    for (const auto& request : factory.requests()) {
      EXPECT_EQ(FormOf(request).at("client_assertion"), jwt);
    }
    EXPECT_TRUE(reports_.empty());
    // The factory is local to this loop pass, so the refresher that borrows it has to go first.
    refresher_.reset();
    env_.mock_time_task_runner()->ClearPendingTasks();
  }
}

// The failure count runs 1, 2, back to 1 on the token, then 2 again. Had the success cleared it,
// the last wait would be 9 s to 10 s.
TEST_F(AccessTokenRefresherTest, SuccessLowersTheFailureCountByOne) {
  factory_.AddResponse(Error(400, "x", ""));
  factory_.AddResponse(Error(400, "x", ""));
  factory_.AddResponse(Token("ya29.MARKER-ACCESS", 100, "ch-1"));
  factory_.AddResponse(Error(400, "x", ""));
  Create("", 0);
  ExpectNextAfter(base::Seconds(9), base::Seconds(10));
  ExpectNextAfter(base::Seconds(18), base::Seconds(20));
  ExpectNextAfter(base::Seconds(45), base::Seconds(50));  // Half of 100 s.
  ASSERT_EQ(reports_.size(), 1u);
  // Two failures less one success, plus this one: the second step again.
  ExpectNextAfter(base::Seconds(18), base::Seconds(20));
}

// A validity of 10 plans each refresh 4.5 s to 5 s after the last. Each 5 s step therefore covers
// one refresh, and the third cannot come before 13.5 s, so exactly three requests are made.
TEST_F(AccessTokenRefresherTest, RotatedRefreshTokenReplacesTheKeptOne) {
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-1", 10, "ch-1", "1//MARKER-REFRESH-1"));
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-2", 10, "ch-2"));
  factory_.AddResponse(Token("ya29.MARKER-ACCESS-3", 10, "ch-3"));
  Create("", 0);
  env_.RunUntilIdle();
  env_.FastForwardBy(base::Seconds(5));
  env_.FastForwardBy(base::Seconds(5));
  EXPECT_EQ(reports_, (std::vector<Report>{{true, "ya29.MARKER-ACCESS-1", "1//MARKER-REFRESH-1"},
                                           {true, "ya29.MARKER-ACCESS-2", ""},
                                           {true, "ya29.MARKER-ACCESS-3", ""}}));
  const auto requests = factory_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(FormOf(requests[0]).at("refresh_token"), kRefreshToken);
  EXPECT_EQ(FormOf(requests[1]).at("refresh_token"), "1//MARKER-REFRESH-1");
  // The second reply had no refresh token, which must leave the rotated one in place.
  EXPECT_EQ(FormOf(requests[2]).at("refresh_token"), "1//MARKER-REFRESH-1");
}

TEST_F(AccessTokenRefresherTest, EmptyChallengeOfASuccessReplacesTheKeptOne) {
  // A success always carries a challenge; a direct call shows the rule anyway.
  Create("ch-0", 1000);
  env_.RunUntilIdle();
  // Validity 2 plans the next assertion within 1 s, long before the constructor's own, which is at
  // least 900 s away. The jti seen below therefore comes from this call.
  refresher_->OnNewAccessToken("jwt", IdentityError::NO_ERROR, "ya29.MARKER-ACCESS", 2, "", "");
  EXPECT_TRUE(reports_.empty());  // Posted, never run inside the call.
  env_.FastForwardBy(base::Seconds(1));
  EXPECT_EQ(reports_.size(), 1u);
  EXPECT_EQ(LastJti(), "");
}

// The first token lasts 2 s, so the second request follows about a second later and is refused.
TEST_F(AccessTokenRefresherTest, InvalidGrantReportsOnceAndStops) {
  factory_.AddResponse(Token("ya29.MARKER-ACCESS", 2, "ch-1"));
  factory_.set_default_response(Error(400, "invalid_grant", ""));
  Create("", 0);
  env_.FastForwardBy(base::Hours(2));
  EXPECT_EQ(reports_, (std::vector<Report>{{true, "ya29.MARKER-ACCESS", ""}, {false, "", ""}}));
  // Two hours without a third request and with an empty queue show that the chain has ended and is
  // not merely waiting.
  EXPECT_EQ(factory_.started_count(), 2);
  EXPECT_FALSE(env_.mock_time_task_runner()->HasPendingTask());
}

// Destroys the refresher with three things outstanding: a delayed refresh, a posted report and an
// open request.
TEST_F(AccessTokenRefresherTest, DestroyedRefresherSchedulesAndReportsNothing) {
  factory_.AddResponse(Token("ya29.MARKER-ACCESS", 2, "ch-1"));
  // Never answers, so the second request is certain to be still open when the refresher is
  // destroyed.
  factory_.set_default_response(ScriptedHttpResponse::NoAnswer());
  Create("", 0);
  env_.RunUntilIdle();
  ASSERT_EQ(reports_.size(), 1u);
  // A report posted but not yet run, and then a fetch in flight, when it goes.
  refresher_->OnNewAccessToken("jwt", IdentityError::NO_ERROR, "ya29.MARKER-ACCESS-2", 2, "",
                               "ch-2");
  refresher_->FetchAccessToken("assertion.MARKER-JWT");
  EXPECT_EQ(factory_.started_count(), 2);
  refresher_.reset();
  // Destroying the refresher must close the open connection at once, without waiting for a task to
  // run.
  EXPECT_EQ(factory_.closed_count(), 2);
  env_.FastForwardBy(base::Hours(1));
  // Still the first report alone: the second was queued, but its weak pointer had died.
  EXPECT_EQ(reports_.size(), 1u);
  EXPECT_EQ(factory_.started_count(), 2);
  EXPECT_FALSE(env_.mock_time_task_runner()->HasPendingTask());
}

// A failed assertion has nothing worth resending, so each retry has to reach the provider again.
TEST_F(AccessTokenRefresherTest, FailedAssertionIsRetriedWithANewOne) {
  provider_.set_assertion_status(3);
  factory_.set_default_response(Token("ya29.MARKER-ACCESS", 3600, "ch-1"));
  Create("ch-0", 0);
  env_.RunUntilIdle();
  EXPECT_EQ(provider_.assertion_calls().size(), 1u);
  // No connection is even created while there is no assertion to send.
  EXPECT_EQ(factory_.created_count(), 0);
  EXPECT_TRUE(log_.Contains("Error creating assertion jwt: 3"));
  // Two jitters of up to 10 % apply: 10 s * 0.9 * 0.9 = 8.1 s, and for the second step 20 s * 0.81
  // = 16.2 s.
  ExpectNextAfter(base::Milliseconds(8100), base::Seconds(10));
  EXPECT_EQ(provider_.assertion_calls().size(), 2u);
  ExpectNextAfter(base::Milliseconds(16200), base::Seconds(20));
  EXPECT_EQ(provider_.assertion_calls().size(), 3u);
  EXPECT_EQ(factory_.created_count(), 0);
  // The platform recovers: tokens flow with a real assertion.
  provider_.set_assertion_status(0);
  // The third step waits at most 40 s, and the refresh after the token is at least 1620 s away, so
  // exactly one request falls into this window.
  env_.FastForwardBy(base::Seconds(40));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].access_token, "ya29.MARKER-ACCESS");
  ASSERT_EQ(factory_.requests().size(), 1u);
  EXPECT_EQ(FormOf(factory_.requests()[0]).at("client_assertion"),
            provider_.issued_jwts().back());
  // Failed assertions must not lose the challenge the refresher was given.
  EXPECT_EQ(provider_.assertion_calls().back().claims.at(2),
            (std::pair<std::string, std::string>("jti", "ch-0")));
}

// The provider answers on a thread of its own, so the answer has to travel through the relay to
// the refresher's runner.
TEST_F(AccessTokenRefresherTest, PlatformAnswersFromAnotherThread) {
  provider_.set_answer_mode(FakeAuthProvider::AnswerMode::kOtherThread);
  factory_.AddResponse(Error(401, "invalid_challenge", "ch-1"));
  factory_.AddResponse(Token("ya29.MARKER-ACCESS", 3600, "ch-2"));
  Create("", 0);
  env_.RunUntilIdle();
  // A round needs three steps: run the request, let the provider's thread finish, then run the
  // answer it posted.
  provider_.Flush();
  env_.RunUntilIdle();
  EXPECT_EQ(factory_.started_count(), 1);
  // Covers the whole first back-off step, which is at most 10 s after the challenge.
  env_.FastForwardBy(base::Seconds(10));
  provider_.Flush();
  env_.RunUntilIdle();
  EXPECT_EQ(LastJti(), "ch-1");
  EXPECT_EQ(reports_, (std::vector<Report>{{true, "ya29.MARKER-ACCESS", ""}}));
}

TEST_F(AccessTokenRefresherTest, CallsFromAnotherThreadArePosted) {
  factory_.set_default_response(Token("ya29.MARKER-ACCESS", 3600, "ch-1"));
  // The long first delay keeps the refresher's own cycle out of the way, so the one fetch seen
  // comes from the foreign call.
  Create("ch-0", 1000);
  env_.RunUntilIdle();
  base::Thread other("OtherCaller");
  ASSERT_TRUE(other.Start());
  base::WaitableEvent done;
  // A raw pointer is enough, because the test waits for the other thread before anything can
  // destroy the refresher.
  AccessTokenRefresher* refresher = refresher_.get();
  other.task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                               [](AccessTokenRefresher* r, base::WaitableEvent* e) {
                                                 r->OnAssertionReady(0, "assertion.MARKER-JWT");
                                                 e->Signal();
                                               },
                                               refresher, &done));
  done.Wait();
  other.Stop();
  EXPECT_EQ(factory_.created_count(), 0);  // Nothing ran on the caller's thread.
  // Only now does the re-posted call run, on the right sequence, and lead to the fetch and its
  // report.
  env_.RunUntilIdle();
  EXPECT_EQ(factory_.started_count(), 1);
  EXPECT_EQ(reports_.size(), 1u);
}

}  // namespace
}  // namespace vocari
