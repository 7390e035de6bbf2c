/*
 * Checks when attempts are sent, how many there are, what the callback receives and what gets
 * logged. The fixture scripts the responses and runs on mock time, so back-off delays of many
 * seconds pass at once and send times can be compared exactly. The last test instead runs the
 * libcurl factory against a local server in real time, with a very short delay.
 */
#include "internal/net/http/http_request_retrier.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/test/run_loop.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "internal/net/testing/raw_http_server.h"

namespace vocari_client {
namespace net {
namespace {

using test::ScriptedHttpConnectionFactory;
using test::ScriptedHttpResponse;

// 1 s, 2 s, 4 s, ... without jitter.
const BackoffEntry::Policy kPolicy = {0, 1000, 2.0, 0.0, -1, -1, false};

class HttpRequestRetrierTest : public ::testing::Test {
 protected:
  // The request points at the fixture's own factory; a test that wants another one has to replace
  // the pointer before it calls Create, since the retrier copies the request.
  HttpRequestRetrierTest() {
    request_.factory = &factory_;
    // The query stands for a credential some URLs carry: it never reaches a log.
    request_.url = "https://upload.example.test/logs?sig=secret";
    request_.method = HttpConnection::POST;
    request_.body = "payload";
  }

  // The callback writes through raw pointers into the fixture, and counting the calls lets a test
  // tell one completion from none or several.
  base::scoped_refptr<HttpRequestRetrier> Create(std::optional<int> max_retries,
                                                 std::optional<std::string> token = {}) {
    return HttpRequestRetrier::Create(
        request_,
        base::BindOnce(
            [](std::optional<vocari::HttpResponse>* out, int* calls, vocari::HttpResponse r) {
              *out = std::move(r);
              ++*calls;
            },
            &response_, &calls_),
        kPolicy, std::move(token), max_retries, env_.GetMockTickClock());
  }

  // Send times, relative to the start, in whole seconds.
  std::vector<int> RunAndRecordSends(base::TimeDelta span) {
    // Time moves in steps of 250 ms, and sends that have become visible since the last step are
    // stamped with the current time. Whole-second delays fall exactly on a step, so the recorded
    // values are exact. A send due right at the end of the span is not recorded.
    std::vector<int> times;
    const base::TimeTicks start = env_.NowTicks();
    int seen = 0;
    const base::TimeTicks end = start + span;
    while (env_.NowTicks() < end) {
      env_.RunUntilIdle();
      while (seen < factory_.started_count()) {
        times.push_back(static_cast<int>((env_.NowTicks() - start).InSeconds()));
        ++seen;
      }
      env_.FastForwardBy(base::Milliseconds(250));
    }
    return times;
  }

  // Declared first so that it is set up before the other members and destroyed after them;
  // creating a retrier needs its task runner and its mock clock.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  ScriptedHttpConnectionFactory factory_;
  vocari::HttpRequest request_;
  std::optional<vocari::HttpResponse> response_;
  int calls_ = 0;
};

TEST_F(HttpRequestRetrierTest, RetriesUntil200WithPolicyDelays) {
  base::test::ScopedLogCapture log;
  factory_.AddResponse(ScriptedHttpResponse::Complete(500));
  factory_.AddResponse(ScriptedHttpResponse::Complete(204));
  factory_.AddResponse(ScriptedHttpResponse::Complete(200, "done"));
  Create(std::nullopt)->Start();  // The attempts keep it alive.
  // The 500 at 0 s leads to a wait of 1 s, the 204 at 1 s to a wait of 2 s, and the 200 arrives at
  // 3 s. The rest of the ten seconds shows that nothing is sent after success.
  EXPECT_EQ(RunAndRecordSends(base::Seconds(10)), (std::vector<int>{0, 1, 3}));
  ASSERT_EQ(calls_, 1);
  EXPECT_EQ(response_->http_status, 200);
  EXPECT_EQ(response_->body, "done");
  EXPECT_TRUE(log.Contains(
      "Retrying http request to https://upload.example.test/logs (attempt 1) with backoff 1 s"));
  EXPECT_TRUE(log.Contains("(attempt 2) with backoff 2 s"));
  EXPECT_FALSE(log.Contains("secret"));
  // Failed attempts must close their connections too, not just the one that succeeded.
  EXPECT_EQ(factory_.closed_count(), 3);
}

TEST_F(HttpRequestRetrierTest, MaximumRetries) {
  const struct Case {
    int max_retries;
    int sends;
  } cases[] = {{0, 1}, {1, 2}, {3, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_retries);
    // A new factory for each case makes its count of started connections begin at zero.
    ScriptedHttpConnectionFactory factory;
    request_.factory = &factory;
    factory.set_default_response(ScriptedHttpResponse::NetworkError(7, "refused"));
    calls_ = 0;
    base::test::ScopedLogCapture log;
    Create(c.max_retries)->Start();
    // The longest case waits 1 + 2 + 4 = 7 s, so a minute leaves ample room for a surplus attempt
    // to show up.
    env_.FastForwardBy(base::Seconds(60));
    EXPECT_EQ(factory.started_count(), c.sends);
    ASSERT_EQ(calls_, 1);
    EXPECT_EQ(response_->network_error_code, 7);
    // With a network error there is no HTTP status, so the response carries -1, and the error
    // message takes the place of the body.
    EXPECT_EQ(response_->http_status, -1);
    EXPECT_EQ(response_->body, "refused");
    EXPECT_EQ(log.CountContaining("Hit maximum number of retries to https://upload.example.test/logs"), 1);
    EXPECT_FALSE(log.Contains("secret"));
  }
}

TEST_F(HttpRequestRetrierTest, WithoutMaximumRetriesForeverWithGrowingDelays) {
  factory_.set_default_response(ScriptedHttpResponse::Complete(503));
  Create(std::nullopt)->Start();
  // The waits of 1, 2, 4, 8 and 16 s add up to these times; the next send would come at 63 s,
  // beyond the span.
  EXPECT_EQ(RunAndRecordSends(base::Seconds(40)), (std::vector<int>{0, 1, 3, 7, 15, 31}));
  EXPECT_EQ(calls_, 0);
  env_.FastForwardBy(base::Seconds(600));
  EXPECT_EQ(calls_, 0);
  env_.mock_time_task_runner()->ClearPendingTasks();  // Ends the endless retrier.
}

TEST_F(HttpRequestRetrierTest, CancelledRetrierNeverCallsBack) {
  factory_.AddResponse(ScriptedHttpResponse::Complete(500));
  factory_.AddResponse(ScriptedHttpResponse::Complete(200));
  base::scoped_refptr<HttpRequestRetrier> retrier = Create(std::nullopt);
  retrier->Start();
  // Lets the first attempt fail and schedule its retry, so that Cancel meets a pending retry and
  // not a running attempt.
  env_.RunUntilIdle();
  retrier->Cancel();
  // From here on the posted retry holds the remaining reference, which shows that a dropped
  // retrier still honours Cancel.
  retrier = nullptr;
  env_.FastForwardBy(base::Seconds(10));
  // The scheduled retry is dropped: nothing more reaches the network.
  EXPECT_EQ(factory_.started_count(), 1);
  EXPECT_EQ(calls_, 0);
}

TEST_F(HttpRequestRetrierTest, BearerTokenOnEveryAttempt) {
  // The 401 forces a second attempt, so the loop below sees the header on a retry as well as on
  // the first send.
  factory_.AddResponse(ScriptedHttpResponse::Complete(401));
  factory_.AddResponse(ScriptedHttpResponse::Complete(200));
  Create(std::nullopt, std::string("t"))->Start();
  env_.FastForwardBy(base::Seconds(5));
  ASSERT_EQ(factory_.requests().size(), 2u);
  for (const auto& r : factory_.requests()) {
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Authorization", "Bearer t"}}));
  }
  // An empty token sends none.
  factory_.AddResponse(ScriptedHttpResponse::Complete(200));
  Create(std::nullopt, std::string())->Start();
  env_.RunUntilIdle();
  EXPECT_TRUE(factory_.requests().back().headers.empty());
}

TEST(HttpRequestRetrierCurlTest, RetriesThroughTheLibcurlFactory) {
  base::test::TaskEnvironment env;  // Real time: a real server answers.
  // Atomic because the server's handler may run on another thread than the test, which reads the
  // count at the end.
  std::atomic<int> served{0};
  auto server = test::RawHttpServer::Start(
      [&](const test::RawHttpServer::Request&, const test::RawHttpServer::Writer& write) {
        if (served++ == 0) {
          write("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
        } else {
          write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
      });
  ASSERT_TRUE(server);
  CurlHttpConnectionFactory factory(nullptr);
  factory.set_allow_plain_http_for_testing(true);
  vocari::HttpRequest request;
  request.factory = &factory;
  request.url = server->Url("/resource");
  std::optional<vocari::HttpResponse> response;
  HttpRequestRetrier::Create(
      request,
      base::BindOnce([](std::optional<vocari::HttpResponse>* out,
                        vocari::HttpResponse r) { *out = std::move(r); },
                     &response),
      {0, 10, 2.0, 0.0, -1, -1, false})
      ->Start();
  ASSERT_TRUE(base::test::RunUntil([&] { return response.has_value(); }));
  EXPECT_EQ(response->http_status, 200);
  EXPECT_EQ(response->body, "ok");
  EXPECT_EQ(served.load(), 2);
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
