// DovecoteRegister on a mock clock: when it sends, what it sends, how it backs off
// and retries, and which callbacks it runs. Connections answer from a script.
#include "internal/tidewire/dovecote/dovecote_register.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "internal/tidewire/dovecote/device_registration.pb.h"
#include "internal/tidewire/testing/fake_connection_status_checker.h"
#include "shared/auth/testing/fake_auth_provider.h"

namespace vocari_client {
namespace {

namespace registration = zephra::dongle::aerolink::api::deviceregistration;
using net::ConnectionStatus;
using net::test::ScriptedHttpConnectionFactory;
using net::test::ScriptedHttpResponse;

constexpr char kUrl[] = "https://dovecote.test/glint/aerolink/deviceregistration/register";
// Must stay the exact text that OnConnectionStatusChanged logs, because the tests count log lines
// containing it.
constexpr char kWaiting[] = "Waiting for internet connectivity to register with DOVECOTE server.";

// Counts the two questions the registrar asks, and answers what the test set.
class ChainAuthProvider : public vocari::test::FakeAuthProvider {
 public:
  std::string GetClientId() override {
    ++client_id_calls;
    return client_id;
  }
  std::vector<std::string> GetClientCertificateChain() override {
    ++chain_calls;
    return chain;
  }
  // Public and read at each call, so a test can change the answers between two attempts of the
  // same registrar.
  std::string client_id = "client-1";
  std::vector<std::string> chain = {"leaf", "middle", "root"};
  int client_id_calls = 0;
  int chain_calls = 0;
};

// Runs the registrar, its connections' answers and its back-off on one mock-time runner, so hours
// of waiting pass without real delay. The callbacks only increment done_ and first_attempts_
// through raw pointers, so the fixture has to outlive each task that may still run them;
// registrars are locals of the test bodies and go before it.
class DovecoteRegisterTest : public testing::Test {
 protected:
  // Drops what is still queued (relays of closed connections among it).
  ~DovecoteRegisterTest() override { runner_->ClearPendingTasks(); }

  // The registrar gets the runner's own mock clock, so the back-off and the delayed tasks measure
  // the same time. Passing false hands over an empty closure, which exercises the null check in
  // PostFirstAttemptCallback.
  std::unique_ptr<DovecoteRegister> Make(bool with_first_attempt_callback = true) {
    return std::make_unique<DovecoteRegister>(
        nullptr, &factory_, &auth_, "0123456789abcdef0123456789abcdef", "Model One", "Maker",
        "iid-1", kUrl, &checker_, base::BindOnce([](int* n) { ++*n; }, &done_),
        with_first_attempt_callback
            ? base::OnceClosure(base::BindOnce([](int* n) { ++*n; }, &first_attempts_))
            : base::OnceClosure(),
        runner_->GetMockTickClock());
  }

  // Decodes the body of the request at a zero-based index. An index out of range or an unparsable
  // body is a non-fatal failure, and the caller then goes on with whatever the message holds, an
  // empty one for a bad index.
  registration::RegisterRequest Sent(size_t index) {
    registration::RegisterRequest request;
    const std::vector<net::test::RecordedHttpRequest> requests = factory_.requests();
    EXPECT_LT(index, requests.size());
    if (index < requests.size()) {
      EXPECT_TRUE(request.ParseFromString(requests[index].upload_content));
    }
    return request;
  }

  // Counts the requests of all registrars that used factory_ in this test, not just those of the
  // latest one.
  size_t sent() const { return factory_.requests().size(); }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // Makes runner_ the current task runner. The registrar's constructor fetches it through
  // SequencedTaskRunnerHandle::Get(), so this must be in place before Make is called, and it must
  // follow runner_ in the declarations.
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  base::test::ScopedLogCapture log_{false};
  ScriptedHttpConnectionFactory factory_;
  test::FakeConnectionStatusChecker checker_;
  ChainAuthProvider auth_;
  int done_ = 0;
  int first_attempts_ = 0;
};

// The fake checker is left in its initial state, which this test needs to be CONNECTED. The
// request is recorded before the runner has run at all, which shows that the constructor itself
// sends it.
TEST_F(DovecoteRegisterTest, ConnectedAtConstructionSendsAtOnce) {
  factory_.AddResponse(ScriptedHttpResponse::Complete(200));
  auto registrar = Make();
  ASSERT_EQ(sent(), 1u);
  const net::test::RecordedHttpRequest request = factory_.requests()[0];
  EXPECT_EQ(request.url, kUrl);
  EXPECT_EQ(request.method, net::HttpConnection::POST);
  EXPECT_EQ(request.content_type, "application/x-protobuf");
  EXPECT_TRUE(request.headers.empty());
  EXPECT_TRUE(request.started);
  const registration::RegisterRequest body = Sent(0);
  EXPECT_EQ(body.device_id().id(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(body.device_id().client_id(), "client-1");
  EXPECT_EQ(body.device_info().device_model(), "Model One");
  EXPECT_EQ(body.device_info().manufacturer(), "Maker");
  EXPECT_EQ(body.tidewire_channels().iid_token(), "iid-1");
  EXPECT_EQ(first_attempts_, 0);  // Only after the answer.
  EXPECT_EQ(checker_.observer_count(), 1u);

  // Delivers the scripted answer and then the two callbacks it posts, without moving the mock time
  // forward by any retry wait.
  runner_->RunUntilIdle();
  EXPECT_EQ(first_attempts_, 1);
  EXPECT_EQ(done_, 1);
  EXPECT_EQ(log_.CountContaining("Registered with DOVECOTE."), 1);
  // The 200 branch resets connection_ itself; the registrar is still alive here, so its destructor
  // cannot account for the close.
  EXPECT_EQ(factory_.closed_count(), 1);

  // Registered is final: status changes send nothing more, though the waiting line
  // is still logged.
  checker_.Change(ConnectionStatus::DISCONNECTED_FROM_INTERNET);
  checker_.Change(ConnectionStatus::CONNECTED);
  // Two hours is longer than the one-hour cap, so a retry wrongly left in the queue would have
  // come due.
  runner_->FastForwardBy(base::Hours(2));
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(log_.CountContaining(kWaiting), 1);
  EXPECT_EQ(done_, 1);
  EXPECT_EQ(first_attempts_, 1);

  registrar.reset();
  EXPECT_EQ(checker_.observer_count(), 0u);
}

// The status changes before the registrar exists, so no observer call reports it. The single
// waiting line comes from the constructor passing the current status to OnConnectionStatusChanged.
TEST_F(DovecoteRegisterTest, NotConnectedWaitsForConnected) {
  checker_.Change(ConnectionStatus::DISCONNECTED_FROM_WIFI);
  auto registrar = Make();
  runner_->FastForwardBy(base::Hours(1));
  EXPECT_EQ(sent(), 0u);
  EXPECT_EQ(log_.CountContaining(kWaiting), 1);

  // CONNECTING takes the same branch as a disconnected status: it raises attempt_ and sends
  // nothing.
  checker_.Change(ConnectionStatus::CONNECTING);
  EXPECT_EQ(sent(), 0u);
  checker_.Change(ConnectionStatus::CONNECTED);
  EXPECT_EQ(sent(), 1u);
}

TEST_F(DovecoteRegisterTest, FailedFirstAttemptIsRetriedAfterAMinute) {
  const struct {
    const char* what;
    ScriptedHttpResponse failure;
    const char* warning;
  } kCases[] = {
      {"HTTP 500", ScriptedHttpResponse::Complete(500, "busy"),
       "Error connection to DOVECOTE server.  Status: 500 Response: busy"},
      {"network error", ScriptedHttpResponse::NetworkError(7, "refused"),
       "Network error when connecting to dovecote url (https://dovecote.test/glint/aerolink/"
       "deviceregistration/register) : 7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A factory for each case keeps its request count starting at zero. It is declared before the
    // registrar, which borrows it, and so is destroyed after it.
    ScriptedHttpConnectionFactory factory;
    factory.AddResponse(c.failure);
    factory.AddResponse(ScriptedHttpResponse::Complete(200));
    done_ = first_attempts_ = 0;
    log_.Clear();
    // Built by hand because Make always passes the fixture's factory_.
    auto registrar = std::make_unique<DovecoteRegister>(
        nullptr, &factory, &auth_, "id", "model", "maker", "iid", kUrl, &checker_,
        base::BindOnce([](int* n) { ++*n; }, &done_),
        base::BindOnce([](int* n) { ++*n; }, &first_attempts_), runner_->GetMockTickClock());
    runner_->RunUntilIdle();
    EXPECT_EQ(first_attempts_, 1);
    EXPECT_EQ(done_, 0);
    EXPECT_EQ(log_.CountContaining(c.warning), 1);
    EXPECT_EQ(factory.requests().size(), 1u);

    // 60 s less up to 10 % jitter.
    const base::TimeDelta wait = runner_->NextPendingTaskDelay();
    EXPECT_GE(wait, base::Seconds(54));
    EXPECT_LE(wait, base::Seconds(60));
    // Stops one millisecond short of the due time to show that nothing goes out early; the last
    // millisecond then triggers the second request.
    runner_->FastForwardBy(wait - base::Milliseconds(1));
    EXPECT_EQ(factory.requests().size(), 1u);
    runner_->FastForwardBy(base::Milliseconds(1));
    EXPECT_EQ(factory.requests().size(), 2u);
    runner_->RunUntilIdle();
    EXPECT_EQ(done_, 1);
    // The second answer also calls PostFirstAttemptCallback, but the callback was moved out after
    // the first, so the count stays at one.
    EXPECT_EQ(first_attempts_, 1);
    EXPECT_EQ(log_.CountContaining("Registered with DOVECOTE."), 1);
    registrar.reset();
    EXPECT_FALSE(runner_->HasPendingTask());
  }
}

// Follows nine failures in a row, far enough for the cap to take over from the doubling.
TEST_F(DovecoteRegisterTest, WaitsDoubleUpToOneHour) {
  factory_.set_default_response(ScriptedHttpResponse::Complete(503));
  auto registrar = Make();
  int64_t nominal_ms = 60000;
  for (int failure = 1; failure <= 9; ++failure) {
    SCOPED_TRACE(failure);
    runner_->RunUntilIdle();
    ASSERT_EQ(sent(), static_cast<size_t>(failure));
    const base::TimeDelta wait = runner_->NextPendingTaskDelay();
    // Both bounds are capped. Failure 1 allows 54000 to 60000 ms. Failure 7 has a nominal 3840000
    // ms, so it allows 3456000 to 3600000 ms. From failure 8 on, 90 % of the nominal wait is
    // already above the cap, and both bounds are 3600000 ms.
    const int64_t most = std::min<int64_t>(nominal_ms, 3600000);
    const int64_t least = std::min<int64_t>(nominal_ms * 9 / 10, 3600000);
    // One millisecond of slack on either side absorbs rounding between the back-off's release time
    // and the runner's clock.
    EXPECT_GE(wait.InMilliseconds(), least - 1);
    EXPECT_LE(wait.InMilliseconds(), most + 1);
    // Moves exactly to the retry, which sends the next request; its 503 is delivered by the end of
    // the next round's RunUntilIdle.
    runner_->FastForwardBy(wait);
    nominal_ms *= 2;
  }
  EXPECT_EQ(first_attempts_, 1);
  EXPECT_EQ(done_, 0);
}

TEST_F(DovecoteRegisterTest, DisconnectCancelsTheRetryAndReconnectSendsAtOnce) {
  factory_.set_default_response(ScriptedHttpResponse::Complete(500));
  auto registrar = Make();
  runner_->RunUntilIdle();
  ASSERT_EQ(sent(), 1u);
  // A second failure makes the next wait about two minutes.
  runner_->FastForwardBy(runner_->NextPendingTaskDelay());
  runner_->RunUntilIdle();
  ASSERT_EQ(sent(), 2u);
  // The second wait is 120 s less at most 10 %, hence at least 108 s. This proves that the
  // back-off had grown, so that the later return to 60 s means something.
  EXPECT_GE(runner_->NextPendingTaskDelay(), base::Seconds(108));

  checker_.Change(ConnectionStatus::DISCONNECTED_FROM_INTERNET);
  EXPECT_EQ(log_.CountContaining(kWaiting), 1);
  // Three hours covers the longest possible wait, so the retry did come due and was turned away by
  // its old number.
  runner_->FastForwardBy(base::Hours(3));
  EXPECT_EQ(sent(), 2u);  // The scheduled retry went stale.

  checker_.Change(ConnectionStatus::CONNECTED);
  // The failure had left pending_ true, so CONNECTED sends within the Change call, before the
  // runner runs.
  EXPECT_EQ(sent(), 3u);
  runner_->RunUntilIdle();
  // The back-off started over: the wait after this failure is the first one again.
  const base::TimeDelta wait = runner_->NextPendingTaskDelay();
  EXPECT_GE(wait, base::Seconds(54));
  EXPECT_LE(wait, base::Seconds(60));
}

// Attempt numbers here: the first request is 1 and its failure queues a retry as 2; CONNECTED
// raises the number to 3 and sends; that request's failure queues a retry as 4. The task holding 2
// then finds no match.
TEST_F(DovecoteRegisterTest, ConnectedWhileARetryWaitsSendsAtOnceAndOnlyOnce) {
  factory_.set_default_response(ScriptedHttpResponse::Complete(500));
  auto registrar = Make();
  runner_->RunUntilIdle();
  ASSERT_EQ(sent(), 1u);
  checker_.Change(ConnectionStatus::CONNECTED);
  EXPECT_EQ(sent(), 2u);
  // The retry scheduled before is stale; only the new answer's retry sends.
  runner_->FastForwardBy(base::Seconds(61));
  EXPECT_EQ(sent(), 3u);
  // While a request is in flight, CONNECTED sends nothing more.
  factory_.set_default_response(ScriptedHttpResponse::NoAnswer());
  // The back-off restarted at CONNECTED and has since seen two failures, so the pending wait is
  // 108 to 120 s, and 130 s is enough to reach the fourth request.
  runner_->FastForwardBy(base::Seconds(130));
  ASSERT_EQ(sent(), 4u);
  checker_.Change(ConnectionStatus::CONNECTED);
  EXPECT_EQ(sent(), 4u);
}

// The has_ columns tell an unset field from one set to an empty string: with one entry,
// certificate_chain must be absent, not empty.
TEST_F(DovecoteRegisterTest, CertificateChains) {
  const struct {
    const char* what;
    std::vector<std::string> chain;
    bool has_certificate;
    std::string certificate;
    bool has_chain;
    std::string rest;
  } kCases[] = {
      {"three entries", {"A", "B", "C"}, true, "A", true, "B;C"},
      {"two entries", {"A", "B"}, true, "A", true, "B"},
      {"one entry", {"A"}, true, "A", false, ""},
      {"no entries", {}, false, "", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auth_.chain = c.chain;
    // factory_ keeps the requests of the earlier cases, so each case looks for its own at the
    // index where the count stood.
    const size_t before = sent();
    factory_.AddResponse(ScriptedHttpResponse::Complete(200));
    auto registrar = Make();
    ASSERT_EQ(sent(), before + 1);
    const registration::RegisterRequest request = Sent(before);
    ASSERT_TRUE(request.has_device_id());
    ASSERT_TRUE(request.has_authentication_info());
    ASSERT_TRUE(request.has_device_info());
    ASSERT_TRUE(request.has_tidewire_channels());
    const registration::AuthenticationInfo& info = request.authentication_info();
    EXPECT_FALSE(info.has_spare());
    EXPECT_EQ(info.has_certificate(), c.has_certificate);
    EXPECT_EQ(info.certificate(), c.certificate);
    EXPECT_EQ(info.has_certificate_chain(), c.has_chain);
    EXPECT_EQ(info.certificate_chain(), c.rest);
    // With no chain the authentication message is still present, because the mutable accessor
    // creates it, but it encodes to zero bytes.
    if (c.chain.empty()) {
      EXPECT_EQ(info.ByteSizeLong(), 0u);
    }
    runner_->RunUntilIdle();
  }
}

TEST_F(DovecoteRegisterTest, ClientIdAndChainAreAskedAnewAtEachAttempt) {
  factory_.AddResponse(ScriptedHttpResponse::Complete(500));
  auto registrar = Make();
  EXPECT_EQ(auth_.client_id_calls, 1);
  EXPECT_EQ(auth_.chain_calls, 1);
  runner_->RunUntilIdle();
  auth_.client_id = "client-2";
  auth_.chain = {"new-leaf"};
  // 60 s is the longest first wait, so the retry has fired whatever jitter was drawn.
  runner_->FastForwardBy(base::Seconds(60));
  ASSERT_EQ(sent(), 2u);
  // One more call each, made by the retry: the request is built again from fresh answers, not
  // resent from a stored copy.
  EXPECT_EQ(auth_.client_id_calls, 2);
  EXPECT_EQ(auth_.chain_calls, 2);
  EXPECT_EQ(Sent(1).device_id().client_id(), "client-2");
  EXPECT_EQ(Sent(1).authentication_info().certificate(), "new-leaf");
}

TEST_F(DovecoteRegisterTest, DestructionDropsTheRetryAndTheCallbacks) {
  factory_.AddResponse(ScriptedHttpResponse::NetworkError(6, "no route"));
  auto registrar = Make(/*with_first_attempt_callback=*/false);
  runner_->RunUntilIdle();
  // The network error has been handled and its retry is queued, so the reset below has something
  // to drop.
  EXPECT_TRUE(runner_->HasPendingTask());
  registrar.reset();
  EXPECT_EQ(checker_.observer_count(), 0u);
  runner_->FastForwardBy(base::Hours(2));
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(done_, 0);
  EXPECT_EQ(first_attempts_, 0);

  // A request in flight is closed with its registrar.
  factory_.AddResponse(ScriptedHttpResponse::NoAnswer());
  // This registrar does have a first-attempt callback. It is destroyed before any answer, so the
  // callback is never posted and the count below stays at zero.
  registrar = Make();
  ASSERT_EQ(sent(), 2u);
  EXPECT_FALSE(factory_.requests()[1].closed);
  registrar.reset();
  EXPECT_TRUE(factory_.requests()[1].closed);
  runner_->RunUntilIdle();
  EXPECT_EQ(first_attempts_, 0);
}

}  // namespace
}  // namespace vocari_client
