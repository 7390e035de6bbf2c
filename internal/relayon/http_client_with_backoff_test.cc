/*
 * Drives HttpClientWithBackoff with a fake HTTP client and a mock-time task runner, so minutes of
 * back-off pass at once and no network is used. A test sends a request, the fake ends the attempt
 * through FailTransport or Respond, and moving the clock runs the retry task that starts the next
 * attempt. Final responses collect in responses_, so an empty vector shows that a request is still
 * retrying or was dropped. The cases cover the retry budget, cancelling in flight and between
 * attempts, destruction, and the predicate for registration replies.
 */
#include "internal/relayon/http_client_with_backoff.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "internal/relayon/relayon_client_config.h"
#include "internal/relayon/relayon_client_impl.h"
#include "internal/relayon/testing/fake_push_http_client.h"

namespace vocari_client {
namespace relayon {
namespace {

using test::FakePushHttpClient;

class HttpClientWithBackoffTest : public ::testing::Test {
 public:
  // Runs before the members go, so retry tasks left by a test are dropped while the runner and its
  // scoped context still exist.
  ~HttpClientWithBackoffTest() override { runner_->ClearPendingTasks(); }

  // The clock has to be the runner's own: the back-off entries then measure time on the same line
  // that FastForwardBy advances.
  std::unique_ptr<HttpClientWithBackoff> MakeClient(
      HttpClientWithBackoff::RetryPredicate* predicate = nullptr) {
    return std::make_unique<HttpClientWithBackoff>(&http_, config_.backoff_policy, predicate,
                                                   runner_->GetMockTickClock());
  }

  // The callback holds a bare pointer to responses_, so a client must not outlive the fixture; the
  // clients here are locals of the test bodies.
  int64_t Send(HttpClientWithBackoff* client, const std::string& url = "https://x.test/a") {
    PushHttpClient::Request request;
    request.url = url;
    return client->SendRequest(
        request, config_.max_retries,
        base::BindOnce(
            [](std::vector<std::unique_ptr<PushHttpClient::Response>>* out,
               std::unique_ptr<PushHttpClient::Response> response) {
              out->push_back(std::move(response));
            },
            &responses_));
  }

  // Advances mock time until the fake sees a new attempt; returns the wait.
  base::TimeDelta WaitForAttempt() {
    const base::TimeTicks start = runner_->NowTicks();
    // Jumps from one queued task to the next instead of by a fixed step, so the clock stops
    // exactly when the retry is due and the difference is the back-off itself. With nothing
    // queued, as after a final response, the loop does not run and the wait is 0.
    while (http_.pending_count() == 0 && runner_->HasPendingTask())
      runner_->FastForwardBy(runner_->NextPendingTaskDelay());
    return runner_->NowTicks() - start;
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // Built from runner_, so it must be declared after it. While it lives, retry tasks posted to the
  // current thread's runner land in runner_.
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  const RelayonClientConfig config_{ServerEnvironment::PRODUCTION, "store", ""};
  FakePushHttpClient http_;
  std::vector<std::unique_ptr<PushHttpClient::Response>> responses_;
};

// The budget allows five retries after the first attempt, so the sixth failure is the final one.
TEST_F(HttpClientWithBackoffTest, SixTransportFailuresEndWithReachedMaxRetries) {
  auto client = MakeClient();
  EXPECT_EQ(Send(client.get()), 0);
  ASSERT_EQ(http_.pending_count(), 1u);  // The first attempt starts at once.
  // Lowest and highest wait in seconds before each retry. The upper bound doubles every time and
  // the lower is half of it, which leaves room for a random part: the third wait may fall anywhere
  // from 30 to 60.
  const double kBounds[][2] = {{7.5, 15}, {15, 30}, {30, 60}, {60, 120}, {120, 240}};
  for (const auto& bound : kBounds) {
    http_.FailTransport();
    EXPECT_TRUE(responses_.empty());
    const double waited = WaitForAttempt().InSecondsF();
    EXPECT_GE(waited, bound[0]);
    EXPECT_LE(waited, bound[1]);
  }
  // An explicit code lets the inner error below be traced to this last failure.
  http_.FailTransport(-105);
  // Runs whatever is still queued, so a seventh attempt would show up in the count.
  runner_->FastForwardUntilNoTasksRemain();
  EXPECT_EQ(http_.sent().size(), 6u);
  ASSERT_EQ(responses_.size(), 1u);
  const RelayonError* error = responses_[0]->error.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "");
  // The code is the last response's HTTP status as text, and a transport failure has status 0.
  EXPECT_EQ(error->code, "0");
  EXPECT_EQ(error->message, "REACHED_MAX_RETRIES");
  ASSERT_TRUE(error->inner_error);
  EXPECT_EQ(error->inner_error->code, "NetworkError");
  EXPECT_EQ(error->inner_error->message, "error_code=-105");
  EXPECT_EQ(client->active_request_count(), 0u);
}

TEST_F(HttpClientWithBackoffTest, SuccessAfterTwoFailuresArrivesAtOnce) {
  auto client = MakeClient();
  Send(client.get());
  http_.FailTransport();
  WaitForAttempt();
  http_.FailTransport();
  WaitForAttempt();
  http_.Respond(200, "token=abc");
  // The clock has not moved since the reply, so earlier failures must not delay a success.
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0]->body, "token=abc");
  EXPECT_FALSE(responses_[0]->error);
  EXPECT_FALSE(runner_->HasPendingTask());
}

// A 500 is a complete HTTP exchange and not a transport failure, so without a predicate it is
// final on the first attempt.
TEST_F(HttpClientWithBackoffTest, HttpErrorsAreDeliveredWithoutAPredicate) {
  auto client = MakeClient();
  Send(client.get());
  http_.Respond(500, "Error=INTERNAL_SERVER_ERROR");
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0]->status, 500);
  EXPECT_EQ(http_.sent().size(), 1u);
}

TEST_F(HttpClientWithBackoffTest, CancelBetweenAttempts) {
  base::test::ScopedLogCapture log(false);
  auto client = MakeClient();
  const int64_t id = Send(client.get());
  http_.FailTransport();
  // The retry task is already queued and cancelling does not withdraw it. It still runs, finds no
  // request 0 and leaves only its log line.
  EXPECT_TRUE(client->CancelRequest(id));
  EXPECT_FALSE(client->CancelRequest(id));
  runner_->FastForwardUntilNoTasksRemain();
  EXPECT_EQ(log.CountContaining("Ignoring retry for request 0. It must have been canceled."), 1);
  EXPECT_EQ(http_.sent().size(), 1u);
  EXPECT_TRUE(responses_.empty());

  // A response for a cancelled request is ignored with its line.
  const int64_t second = Send(client.get());
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(client->CancelRequest(second));
  // The fake still answers a cancelled attempt, which plays a completion that was already on its
  // way.
  http_.Respond(200, "token=x");
  EXPECT_EQ(log.CountContaining("Ignoring response for request 1"), 1);
  EXPECT_TRUE(responses_.empty());
}

// Unlike CancelRequest, cancelling everything invalidates the weak pointers, so late completions
// and retry tasks never reach the client and not even an "Ignoring" line is written.
TEST_F(HttpClientWithBackoffTest, CancelAllDropsResponsesSilentlyAndIdsGoOn) {
  auto client = MakeClient();
  EXPECT_EQ(Send(client.get()), 0);
  EXPECT_EQ(Send(client.get()), 1);
  http_.FailTransport();  // Request 0 now waits for its retry.
  base::test::ScopedLogCapture log(false);
  client->CancelAllRequests();
  http_.Respond(200, "token=late");  // Request 1's response, on its way.
  runner_->FastForwardUntilNoTasksRemain();
  EXPECT_TRUE(responses_.empty());
  EXPECT_FALSE(log.Contains("Ignoring"));
  EXPECT_EQ(http_.sent().size(), 2u);
  // Ids are not reused after a cancel, and the reply below shows that new requests get working
  // weak pointers.
  EXPECT_EQ(Send(client.get()), 2);
  http_.Respond(200, "token=new");
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0]->body, "token=new");
}

TEST_F(HttpClientWithBackoffTest, CancellingEndsTheAttemptInFlight) {
  const struct Case {
    const char* name;
    // Takes the address of the owning pointer so that destroying the client can be a case like the
    // others.
    void (*cancel)(std::unique_ptr<HttpClientWithBackoff>* client, int64_t id);
  } cases[] = {
      {"one", [](std::unique_ptr<HttpClientWithBackoff>* c, int64_t id) { (*c)->CancelRequest(id); }},
      {"all", [](std::unique_ptr<HttpClientWithBackoff>* c, int64_t) { (*c)->CancelAllRequests(); }},
      {"destruction", [](std::unique_ptr<HttpClientWithBackoff>* c, int64_t) { c->reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePushHttpClient http;
    auto client = std::make_unique<HttpClientWithBackoff>(&http, config_.backoff_policy,
                                                          runner_->GetMockTickClock());
    PushHttpClient::Request request;
    const int64_t id = client->SendRequest(request, config_.max_retries, base::DoNothing());
    c.cancel(&client, id);
    EXPECT_EQ(http.cancelled_count(), 1);
    runner_->ClearPendingTasks();
  }

  // An attempt that has ended, or a request waiting for its retry, has nothing to end.
  auto client = MakeClient();
  Send(client.get());
  http_.FailTransport();
  client->CancelAllRequests();
  Send(client.get());
  http_.Respond(200, "token=abc");
  client.reset();
  // Neither request had an attempt in flight when it was dropped or finished: the first was
  // waiting for its retry, the second was already answered.
  EXPECT_EQ(http_.cancelled_count(), 0);
}

TEST_F(HttpClientWithBackoffTest, RegistrationPredicate) {
  struct Case {
    int status;
    std::string body;
    bool retried;
  } cases[] = {
      {200, "token=abc", false},
      {200, "Error=INVALID_PARAMETERS", false},
      {200, "Error=INVALID_SENDER", false},
      {200, "Error=QUOTA_EXCEEDED", false},
      {200, "Error=TOO_MANY_REGISTRATIONS", false},
      {200, "Error=AUTHENTICATION_FAILED", true},
      {200, "Error=PHONE_REGISTRATION_ERROR", true},
      {200, "Error=SOMETHING_ELSE", true},
      {503, "token=abc", true},
      {200, "", true},
      {200, "Error=RESPONSE_PARSING_FAILED", true},
      {200, "Error=INTERNAL_SERVER_ERROR", true},
  };
  RegistrationRetryPredicate predicate;
  for (const Case& c : cases) {
    // Declared before the client so that it is destroyed after it: a retried case ends with its
    // second attempt in flight, which the client's destructor still has to cancel.
    FakePushHttpClient http;
    responses_.clear();
    HttpClientWithBackoff client(&http, config_.backoff_policy, &predicate,
                                 runner_->GetMockTickClock());
    PushHttpClient::Request request;
    client.SendRequest(request, config_.max_retries,
                       base::BindOnce(
                           [](std::vector<std::unique_ptr<PushHttpClient::Response>>* out,
                              std::unique_ptr<PushHttpClient::Response> response) {
                             out->push_back(std::move(response));
                           },
                           &responses_));
    http.Respond(c.status, c.body);
    // A final response arrives within Respond itself, so an empty vector here means a retry was
    // chosen.
    EXPECT_EQ(responses_.empty(), c.retried) << c.status << " " << c.body;
    if (c.retried) {
      while (http.pending_count() == 0 && runner_->HasPendingTask())
        runner_->FastForwardBy(runner_->NextPendingTaskDelay());
      EXPECT_EQ(http.sent().size(), 2u);
    }
    runner_->ClearPendingTasks();
  }
  PushHttpClient::Response failed;
  failed.error = RelayonError::Create(FROM_HERE, "d", "c", "m");
  EXPECT_TRUE(predicate.ShouldRetry(failed));
}

TEST_F(HttpClientWithBackoffTest, ExhaustedRegistrationKeepsTheLastReply) {
  RegistrationRetryPredicate predicate;
  auto client = MakeClient(&predicate);
  Send(client.get());
  // The sixth reply exhausts the budget; the wait after it returns at once because no retry is
  // queued.
  for (int attempt = 0; attempt < 6; ++attempt) {
    http_.Respond(200, "Error=AUTHENTICATION_FAILED");
    WaitForAttempt();
  }
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0]->body, "Error=AUTHENTICATION_FAILED");
  ASSERT_TRUE(responses_[0]->error);
  EXPECT_EQ(responses_[0]->error->code, "200");
  EXPECT_EQ(responses_[0]->error->message, "REACHED_MAX_RETRIES");
  // Every attempt got an HTTP reply, so there is no transport error to wrap.
  EXPECT_FALSE(responses_[0]->error->inner_error);
}

TEST_F(HttpClientWithBackoffTest, DestructionDropsEverything) {
  auto client = MakeClient();
  Send(client.get());
  http_.FailTransport();
  // One request now waits for its retry and this one is in flight, so destruction meets both
  // states.
  Send(client.get());
  client.reset();
  http_.Respond(200, "token=x");
  runner_->FastForwardUntilNoTasksRemain();
  EXPECT_TRUE(responses_.empty());
}

}  // namespace
}  // namespace relayon
}  // namespace vocari_client
