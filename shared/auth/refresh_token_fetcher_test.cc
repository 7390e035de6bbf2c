/*
 * Runs whole code exchanges through RefreshTokenFetcher against a fake platform provider and
 * scripted HTTP answers. A test scripts both, builds the fetcher, lets the provider's answer reach
 * the runner, then advances mock time past the retries and looks at the stored results, the
 * requests sent and the keys the provider was told to remove. Each test runs twice, with the
 * provider answering inside the call and from another thread. Key removal is followed closely,
 * since a key must be removed once after a failed exchange and left alone after a success.
 */
#include "shared/auth/refresh_token_fetcher.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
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

// The marker text stands inside the value, so finding the marker in a log line is enough to show a
// leak, even if only part of the value was written.
constexpr char kAuthCode[] = "4/MARKER-CODE";
constexpr char kAccessToken[] = "ya29.MARKER-ACCESS";
constexpr char kRefreshToken[] = "1//MARKER-REFRESH";
// Texts that must never reach a log line.
const char* const kSecrets[] = {"MARKER-CODE", "MARKER-ACCESS", "MARKER-REFRESH", "MARKER-JWT"};

class ConnectedDelegate : public AuthDelegate {
 public:
  // Reports the device as online, so that the outcome of an attempt depends on the scripted
  // factory alone.
  ConnectionStatus GetConnectionStatus() override { return ConnectionStatus::CONNECTED; }
  void UpdateTokens(const std::vector<AuthToken>&) override {}
  void OnStoredUsersLoaded() override {}
};

struct Result {
  IdentityError error;
  std::string key_id;
  std::string refresh_token;
  std::string challenge;
  std::string access_token;
  int32_t validity;
};

// The vector is bound as a plain pointer and must outlive a result still queued; the tests declare
// it before the fetcher and run the queue dry before they end.
RefreshTokenFetcher::ResultCallback Store(std::vector<Result>* out) {
  return base::BindOnce(
      [](std::vector<Result>* out, IdentityError error, const std::string& key_id,
         const std::string& refresh_token, const std::string& challenge,
         const std::string& access_token, int32_t validity) {
        out->push_back({error, key_id, refresh_token, challenge, access_token, validity});
      },
      out);
}

// Verbose lines are checked for secrets too.
class ScopedVerbose {
 public:
  // Turns on the VLOG(1) line that ProcessAuthResponse writes. The destructor sets level 0, not
  // the level found before, so these scopes should not be nested.
  ScopedVerbose() { base::SetVlogLevel(1); }
  ~ScopedVerbose() { base::SetVlogLevel(0); }
};

class RefreshTokenFetcherTest : public ::testing::TestWithParam<FakeAuthProvider::AnswerMode> {
 protected:
  // Set before a fetcher exists, because the provider is asked for its answer in the fetcher's
  // constructor.
  void SetUp() override { provider_.set_answer_mode(GetParam()); }

  std::unique_ptr<RefreshTokenFetcher> Create(std::vector<Result>* results) {
    return std::make_unique<RefreshTokenFetcher>(&delegate_, env_.mock_time_task_runner(),
                                                 &factory_, &provider_, kAuthCode,
                                                 Store(results), env_.GetMockTickClock());
  }
  // Lets the platform's answer arrive, then runs the exchange with its retries.
  void Settle() {
    // Flush() must come first: with answers from another thread, the runner might otherwise be
    // idle before the answer is posted, and RunUntilIdle() would return with nothing done.
    provider_.Flush();
    env_.RunUntilIdle();
    env_.FastForwardBy(base::Seconds(30));
  }

  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  ConnectedDelegate delegate_;
  ScriptedHttpConnectionFactory factory_;
  // Must outlive the fetcher, whose destructor may call RemoveCredentialKey(); the tests hold the
  // fetcher in a local, which ends before the fixture's members.
  FakeAuthProvider provider_{"client-1"};
};

// |members| has to be empty or begin with a comma, as it is placed right after the access token:
// ",\"expires_in\":60" makes expires_in the third member of the object.
std::string Reply(const std::string& members) {
  return "{\"token_type\":\"Bearer\",\"access_token\":\"" + std::string(kAccessToken) + "\"" +
         members + "}";
}

// Most rows answer 200 and test the checks on the body. 2147483648 is one above the largest
// int32_t, and 4294967396 is 2^32 + 100, which cut to 32 bits would pass as a lifetime of 100 s.
// The truncated row keeps 20 characters and so breaks off inside "Bearer". The garbage row carries
// a marker, so that logging an unparsed body would be caught.
TEST_P(RefreshTokenFetcherTest, Replies) {
  const struct {
    const char* name;
    std::vector<ScriptedHttpResponse> responses;
    IdentityError error;
    // Null in the success rows, where it is not read.
    const char* log;  // Expected WARNING.
    std::string refresh_token = "";
    std::string challenge = "";
  } cases[] = {
      {"success",
       {ScriptedHttpResponse::Complete(
           200, Reply(",\"expires_in\":3600,\"refresh_token\":\"" + std::string(kRefreshToken) +
                      "\",\"challenge\":\"ch-1\""))},
       IdentityError::NO_ERROR, nullptr, kRefreshToken, "ch-1"},
      {"no refresh token, no challenge",
       {ScriptedHttpResponse::Complete(200, Reply(",\"expires_in\":3600"))},
       IdentityError::NO_ERROR, nullptr, "", ""},
      {"lower-case bearer",
       {ScriptedHttpResponse::Complete(
           200, "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":3600}")},
       IdentityError::INVALID_SERVER_RESPONSE, "Identity reply incomplete."},
      {"expires_in a string",
       {ScriptedHttpResponse::Complete(200, Reply(",\"expires_in\":\"3600\""))},
       IdentityError::INVALID_SERVER_RESPONSE, "Identity reply incomplete."},
      {"expires_in 0", {ScriptedHttpResponse::Complete(200, Reply(",\"expires_in\":0"))},
       IdentityError::INVALID_SERVER_RESPONSE, "Identity reply incomplete."},
      {"expires_in missing", {ScriptedHttpResponse::Complete(200, Reply(""))},
       IdentityError::INVALID_SERVER_RESPONSE, "Identity reply incomplete."},
      {"expires_in fractional",
       {ScriptedHttpResponse::Complete(200, Reply(",\"expires_in\":3600.5"))},
       IdentityError::INVALID_SERVER_RESPONSE, "Identity reply incomplete."},
      {"expires_in beyond 32 bits",
       {ScriptedHttpResponse::Complete(200, Reply(",\"expires_in\":2147483648"))},
       IdentityError::INVALID_SERVER_RESPONSE, "Identity reply incomplete."},
      {"expires_in that would wrap to a small value",
       {ScriptedHttpResponse::Complete(200, Reply(",\"expires_in\":4294967396"))},
       IdentityError::INVALID_SERVER_RESPONSE, "Identity reply incomplete."},
      {"empty access token",
       {ScriptedHttpResponse::Complete(
           200, "{\"token_type\":\"Bearer\",\"access_token\":\"\",\"expires_in\":3600}")},
       IdentityError::INVALID_SERVER_RESPONSE, "Identity reply incomplete."},
      {"array", {ScriptedHttpResponse::Complete(200, "[{\"token_type\":\"Bearer\"}]")},
       IdentityError::INVALID_SERVER_RESPONSE, "Identity response not a JSON dictionary."},
      {"garbage", {ScriptedHttpResponse::Complete(200, "<html>MARKER-ACCESS")},
       IdentityError::INVALID_SERVER_RESPONSE, "Identity response not a JSON dictionary."},
      {"truncated",
       {ScriptedHttpResponse::Complete(200, Reply(",\"expires_in\":3600").substr(0, 20))},
       IdentityError::INVALID_SERVER_RESPONSE, "Identity response not a JSON dictionary."},
      {"449", {ScriptedHttpResponse::Complete(449, "{\"challenge\":\"c\"}")},
       IdentityError::RETRY_WITH_RESPONSE,
       "Error trying to fetch refresh token: RETRY_WITH_RESPONSE"},
      {"400", {ScriptedHttpResponse::Complete(400, "{\"error\":\"invalid_grant\"}")},
       IdentityError::CLIENT_ERROR_RESPONSE,
       "Error trying to fetch refresh token: CLIENT_ERROR_RESPONSE"},
      {"network down",
       {ScriptedHttpResponse::NetworkError(7, "down"),
        ScriptedHttpResponse::NetworkError(7, "down"),
        ScriptedHttpResponse::NetworkError(7, "down")},
       IdentityError::NETWORK_UNAVAILABLE,
       "Error trying to fetch refresh token: NETWORK_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpConnectionFactory factory;
    for (const auto& response : c.responses) factory.AddResponse(response);
    // An attempt beyond the script gets a 500, which is retried and so raises started_count()
    // above the expected number.
    factory.set_default_response(ScriptedHttpResponse::Complete(500, "unexpected"));
    // A fresh provider per row starts its key ids anew, so the expected id is "key-1" each time.
    FakeAuthProvider provider("client-1");
    provider.set_answer_mode(GetParam());
    std::vector<Result> results;
    ScopedVerbose verbose;
    base::test::ScopedLogCapture log;
    auto fetcher = std::make_unique<RefreshTokenFetcher>(&delegate_, env_.mock_time_task_runner(),
                                                         &factory, &provider, kAuthCode,
                                                         Store(&results), env_.GetMockTickClock());
    provider.Flush();
    env_.RunUntilIdle();
    env_.FastForwardBy(base::Seconds(30));
    // One attempt in the rows with one answer, three for "network down", where a network error
    // leads to a retry.
    EXPECT_EQ(factory.started_count(), static_cast<int>(c.responses.size()));
    ASSERT_EQ(results.size(), 1u);
    const Result& r = results[0];
    EXPECT_EQ(r.error, c.error);
    if (c.error == IdentityError::NO_ERROR) {
      EXPECT_EQ(r.key_id, "key-1");
      EXPECT_EQ(r.access_token, kAccessToken);
      EXPECT_EQ(r.validity, 3600);
      EXPECT_EQ(r.refresh_token, c.refresh_token);
      EXPECT_EQ(r.challenge, c.challenge);
      EXPECT_TRUE(provider.removed_keys().empty());
      // A posted success hands the key on: the fetcher's end does not remove it.
      fetcher.reset();
      EXPECT_TRUE(provider.removed_keys().empty());
      EXPECT_TRUE(log.Contains("token_type=Bearer"));
    } else {
      EXPECT_EQ(r.key_id, "");
      EXPECT_EQ(r.refresh_token, "");
      EXPECT_EQ(r.challenge, "");
      EXPECT_EQ(r.access_token, "");
      EXPECT_EQ(r.validity, -1);
      EXPECT_EQ(provider.removed_keys(), std::vector<std::string>{"key-1"});
      bool warned = false;
      // The whole message must be equal, but other warnings may stand beside it.
      for (const std::string& m : log.MessagesAt(base::LOG_WARNING)) warned |= m == c.log;
      EXPECT_TRUE(warned) << c.log;
      fetcher.reset();
      EXPECT_EQ(provider.removed_keys().size(), 1u);  // Not a second time.
    }
    for (const char* secret : kSecrets) EXPECT_FALSE(log.Contains(secret)) << secret;
  }
}

TEST_P(RefreshTokenFetcherTest, SendsTheCodeExchangeWithTheAttestation) {
  factory_.AddResponse(ScriptedHttpResponse::Complete(200, Reply(",\"expires_in\":60")));
  std::vector<Result> results;
  auto fetcher = Create(&results);
  Settle();
  ASSERT_EQ(results.size(), 1u);
  const auto calls = provider_.attestation_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data, kAuthCode);
  EXPECT_EQ(calls[0].claims, (ClaimList{{"sub", "client-1"}, {"aud", GetTokenEndpointUrl()}}));
  ASSERT_EQ(factory_.requests().size(), 1u);
  FormFields form;
  // Decoding the body first lets the test compare fields and not their escapes; the '/' in
  // kAuthCode, for example, travels as %2F.
  ASSERT_TRUE(test::TokenEndpointServer::DecodeForm(factory_.requests()[0].upload_content, &form));
  EXPECT_EQ(form, (FormFields{{"client_assertion", provider_.issued_jwts().at(0)},
                              {"code", kAuthCode},
                              {"grant_type", "authorization_code"}}));
  EXPECT_EQ(factory_.requests()[0].url, GetTokenEndpointUrl());
}

TEST_P(RefreshTokenFetcherTest, FailedAttestationSendsNothingAndRemovesNothing) {
  // A status other than 0 counts as a failure; the 3 is there to be found again in the log line.
  provider_.set_attestation_status(3);
  std::vector<Result> results;
  base::test::ScopedLogCapture log;
  auto fetcher = Create(&results);
  EXPECT_TRUE(results.empty());  // Posted, never run inside the constructor.
  Settle();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, IdentityError::INCOMPLETE_EXECUTION);
  EXPECT_EQ(results[0].validity, -1);
  EXPECT_EQ(factory_.created_count(), 0);
  // A failed answer never makes the fetcher the owner of a key, so neither the failure nor the
  // destructor removes one.
  EXPECT_TRUE(provider_.removed_keys().empty());
  EXPECT_TRUE(log.Contains("Error creating jwt: 3"));
  fetcher.reset();
  EXPECT_TRUE(provider_.removed_keys().empty());
}

TEST_P(RefreshTokenFetcherTest, DestroyedBeforeThePlatformAnswers) {
  // Keeps the answer back until the fetcher is gone. The destructor then knows no key id to
  // remove, so the removal expected below has to come from DeliverAttestation, which finds the
  // weak pointer null.
  provider_.set_hold_answers(true);
  std::vector<Result> results;
  auto fetcher = Create(&results);
  env_.RunUntilIdle();
  fetcher.reset();
  provider_.ReleaseHeldAnswers();
  Settle();
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(factory_.created_count(), 0);
  // The late answer's key serves no one and is removed.
  EXPECT_EQ(provider_.removed_keys(), std::vector<std::string>{"key-1"});
  EXPECT_TRUE(provider_.live_keys().empty());
}

// In the first two rows the destructor removes the key and no result follows, as the weak pointers
// are dead. The 400 is final, so by the time of reset() Fail() has already removed the key, and
// the destructor must not do it again.
TEST_P(RefreshTokenFetcherTest, DestroyedWhileTheExchangeRuns) {
  const struct {
    const char* state;
    ScriptedHttpResponse response;
  } cases[] = {
      {"request in flight", ScriptedHttpResponse::NoAnswer()},
      {"retry pending", ScriptedHttpResponse::Complete(503)},
      {"result queued", ScriptedHttpResponse::Complete(400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ScriptedHttpConnectionFactory factory;
    factory.set_default_response(c.response);
    FakeAuthProvider provider("client-1");
    provider.set_answer_mode(GetParam());
    std::vector<Result> results;
    auto fetcher = std::make_unique<RefreshTokenFetcher>(&delegate_, env_.mock_time_task_runner(),
                                                         &factory, &provider, kAuthCode,
                                                         Store(&results), env_.GetMockTickClock());
    provider.Flush();
    env_.RunUntilIdle();
    EXPECT_EQ(factory.started_count(), 1);
    fetcher.reset();
    env_.FastForwardBy(base::Seconds(30));
    // Unchanged after 30 s: the retry due after the 503 was dropped with the fetcher.
    EXPECT_EQ(factory.started_count(), 1);
    EXPECT_EQ(provider.removed_keys(), std::vector<std::string>{"key-1"});
    // A result already posted (here the 400's failure) still arrives; nothing else.
    EXPECT_LE(results.size(), 1u);
    // Finds no entry in the first two rows; in the last, the one entry is the failure made from
    // the 400.
    for (const Result& r : results) EXPECT_NE(r.error, IdentityError::NO_ERROR);
  }
}

// kInsideCall shows that an answer given during construction is put off until later; kOtherThread
// shows that an answer from another thread is handled on the runner.
INSTANTIATE_TEST_SUITE_P(AnswerModes, RefreshTokenFetcherTest,
                         ::testing::Values(FakeAuthProvider::AnswerMode::kInsideCall,
                                           FakeAuthProvider::AnswerMode::kOtherThread),
                         [](const auto& info) {
                           // gtest appends the returned text to the test name, so it must differ
                           // between the modes and hold no spaces or dashes.
                           return info.param == FakeAuthProvider::AnswerMode::kInsideCall
                                      ? std::string("InsideCall")
                                      : std::string("OtherThread");
                         });

}  // namespace
}  // namespace vocari
