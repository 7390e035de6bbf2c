/*
 * Runs the fetcher against scripted HTTP replies on a mock clock and compares the one result it
 * posts, the lines it logs and the form it sends. A table covers the reply kinds; separate tests
 * cover a reply that echoes a credential and a fetcher destroyed early. Credentials contain MARKER
 * strings, so a leak into the log can be found by searching the captured text. Verbose logging has
 * to be on during a fetch, or the searches would miss the most detailed lines.
 */
#include "shared/auth/access_token_fetcher.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "shared/auth/testing/token_endpoint_server.h"

namespace vocari {
namespace {

using vocari_client::net::ConnectionStatus;
using vocari_client::net::test::ScriptedHttpConnectionFactory;
using vocari_client::net::test::ScriptedHttpResponse;

// Reports a working connection at all times, so that connectivity plays no part in the results,
// and ignores token updates.
class ConnectedDelegate : public AuthDelegate {
 public:
  ConnectionStatus GetConnectionStatus() override { return ConnectionStatus::CONNECTED; }
  void UpdateTokens(const std::vector<AuthToken>&) override {}
  void OnStoredUsersLoaded() override {}
};

// The callback's arguments in their order, stored so that a whole result can be compared at once.
struct Result {
  IdentityError error;
  std::string access_token;
  int32_t validity;
  std::string refresh_token;
  std::string challenge;
};

bool operator==(const Result& a, const Result& b) {
  return a.error == b.error && a.access_token == b.access_token && a.validity == b.validity &&
         a.refresh_token == b.refresh_token && a.challenge == b.challenge;
}

// Lets gtest print the fields of a mismatching result instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const Result& r) {
  return out << "{" << r.error << ", '" << r.access_token << "', " << r.validity << ", '"
             << r.refresh_token << "', '" << r.challenge << "'}";
}

// What PostFailure produces for a reply that cannot be used: the validity is -1, not the 0 of a
// challenge-only result.
const Result kInvalid{IdentityError::INVALID_SERVER_RESPONSE, "", -1, "", ""};

class AccessTokenFetcherTest : public ::testing::Test {
 protected:
  // With mock time the identity client's back-off passes without real waiting.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  ConnectedDelegate delegate_;
};

// Each case traces one branch of the reply handling. For example, 449 with "ch-9" must give
// NO_ERROR, an empty token, validity 0 and "ch-9", while 449 with "{}" must give kInvalid. The
// value 2147483648 is one more than an int32_t can hold and must be rejected, not wrapped into
// some other lifetime.
TEST_F(AccessTokenFetcherTest, Replies) {
  // Both tokens in this reply carry markers, so the log search also covers what the server sends.
  const std::string valid =
      "{\"token_type\":\"Bearer\",\"access_token\":\"ya29.MARKER-ACCESS\",\"expires_in\":3600,"
      "\"refresh_token\":\"1//MARKER-NEW\",\"challenge\":\"ch-2\"}";
  const struct {
    const char* name;
    ScriptedHttpResponse response;
    Result result;
    const char* log;  // A line that must be logged, or null.
  } cases[] = {
      {"200 valid", ScriptedHttpResponse::Complete(200, valid),
       {IdentityError::NO_ERROR, "ya29.MARKER-ACCESS", 3600, "1//MARKER-NEW", "ch-2"}, nullptr},
      {"200 valid without refresh token",
       ScriptedHttpResponse::Complete(200,
                                      "{\"token_type\":\"Bearer\",\"access_token\":\"a\","
                                      "\"expires_in\":1,\"challenge\":\"c\"}"),
       {IdentityError::NO_ERROR, "a", 1, "", "c"}, nullptr},
      {"200 without a challenge",
       ScriptedHttpResponse::Complete(
           200, "{\"token_type\":\"Bearer\",\"access_token\":\"a\",\"expires_in\":3600}"),
       kInvalid, "One or more of the response fields was invalid."},
      {"200 lower-case bearer",
       ScriptedHttpResponse::Complete(200,
                                      "{\"token_type\":\"bearer\",\"access_token\":\"a\","
                                      "\"expires_in\":3600,\"challenge\":\"c\"}"),
       kInvalid, "One or more of the response fields was invalid."},
      {"200 expires_in 2^31",
       ScriptedHttpResponse::Complete(200,
                                      "{\"token_type\":\"Bearer\",\"access_token\":\"a\","
                                      "\"expires_in\":2147483648,\"challenge\":\"c\"}"),
       kInvalid, "One or more of the response fields was invalid."},
      {"200 not an object", ScriptedHttpResponse::Complete(200, "[]"), kInvalid,
       "Identity response is not a JSON dictionary"},
      {"449 with a challenge", ScriptedHttpResponse::Complete(449, "{\"challenge\":\"ch-9\"}"),
       {IdentityError::NO_ERROR, "", 0, "", "ch-9"},
       "Got a valid challenge. Will retry fetching access token."},
      {"449 without a challenge", ScriptedHttpResponse::Complete(449, "{}"), kInvalid,
       "Retry with response has an empty challenge."},
      {"449 garbage", ScriptedHttpResponse::Complete(449, "nope"), kInvalid,
       "Identity response is not a JSON dictionary"},
      {"400 invalid_grant", ScriptedHttpResponse::Complete(400, "{\"error\":\"invalid_grant\"}"),
       {IdentityError::INVALID_GRANT_RESPONSE, "", -1, "", ""},
       "User grant removed. Signing out user."},
      {"401 invalid_challenge with a challenge",
       ScriptedHttpResponse::Complete(
           401, "{\"error\":\"invalid_challenge\",\"challenge\":\"ch-3\"}"),
       {IdentityError::NO_ERROR, "", 0, "", "ch-3"}, nullptr},
      {"400 invalid_challenge without a challenge",
       ScriptedHttpResponse::Complete(400, "{\"error\":\"invalid_challenge\"}"), kInvalid,
       "Got an empty challenge."},
      {"400 other error", ScriptedHttpResponse::Complete(400, "{\"error\":\"x\"}"), kInvalid,
       "Expected error: invalid_challenge got: x"},
      {"400 error not a string", ScriptedHttpResponse::Complete(400, "{\"error\":7}"), kInvalid,
       "Expected error: invalid_challenge got: "},
      {"400 not an object", ScriptedHttpResponse::Complete(400, "invalid_grant"), kInvalid,
       "Identity error response is not a JSON dictionary"},
      {"500 three times", ScriptedHttpResponse::Complete(500, "busy"),
       {IdentityError::SERVER_TEMPORARY_ERROR, "", -1, "", ""},
       "Error when trying to fetch access token: SERVER_TEMPORARY_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpConnectionFactory factory;
    // A default response answers every attempt alike, which the 500 case needs because the
    // identity client retries it before giving up.
    factory.set_default_response(c.response);
    std::vector<Result> results;
    // Turns on the VLOG(1) lines, which print reply fields and so are the likeliest place for a
    // token to slip out.
    base::SetVlogLevel(1);
    base::test::ScopedLogCapture log;
    AccessTokenFetcher fetcher(
        &delegate_, env_.mock_time_task_runner(), &factory, "assertion.MARKER-JWT.sig",
        "1//MARKER-REFRESH",
        base::BindOnce(
            [](std::vector<Result>* out, IdentityError error, const std::string& access_token,
               int32_t validity, const std::string& refresh_token,
               const std::string& challenge) {
              out->push_back({error, access_token, validity, refresh_token, challenge});
            },
            &results),
        env_.GetMockTickClock());
    // Nothing may be reported from inside the constructor; the result comes only as a posted task.
    EXPECT_TRUE(results.empty());
    // Long enough for the retries of the 500 case and their back-off to finish.
    env_.FastForwardBy(base::Seconds(30));
    // Restored before the first ASSERT, which leaves the test on failure and would otherwise keep
    // verbose logging on for later tests.
    base::SetVlogLevel(0);
    // Must be an ASSERT, since results[0] is read next. It also catches a second report.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], c.result);
    if (c.log) {
      const auto lines = log.messages();
      // Compares whole messages, not substrings: for the non-string error the expected line ends
      // right after "got: ", and any text behind it would fail.
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.log), lines.end()) << c.log;
    }
    // These statuses take the ProcessClientError path, whose summary line must appear even when
    // the body is not JSON. 449 is excluded because it is handled as a retry with a response.
    if (c.response.http_status >= 400 && c.response.http_status < 500 &&
        c.response.http_status != 449) {
      EXPECT_TRUE(log.Contains("Identity error response: error="));
    }
    // The first two markers come from the reply and the last two from the request, so both
    // directions are checked.
    for (const char* secret : {"MARKER-ACCESS", "MARKER-NEW", "MARKER-REFRESH", "MARKER-JWT"}) {
      EXPECT_FALSE(log.Contains(secret)) << secret;
    }
    // At least one, not exactly one, because the 500 case sends several. The first request stands
    // for them.
    ASSERT_GE(factory.requests().size(), 1u);
    FormFields form;
    ASSERT_TRUE(
        test::TokenEndpointServer::DecodeForm(factory.requests()[0].upload_content, &form));
    // Compares the whole form, so a missing or an extra field fails too.
    EXPECT_EQ(form, (FormFields{{"client_assertion", "assertion.MARKER-JWT.sig"},
                                {"grant_type", "refresh_token"},
                                {"refresh_token", "1//MARKER-REFRESH"}}));
  }
}

TEST_F(AccessTokenFetcherTest, ClientErrorLogShowsOnlyTheErrorCodeAndSize) {
  ScriptedHttpConnectionFactory factory;
  // The server sends a refresh token back in a field the fetcher has no use for. The fetcher
  // itself is given "r", so the marker can reach the log only through this body.
  const std::string body = "{\"error\":\"invalid_grant\",\"echo\":\"1//MARKER-REFRESH\"}";
  factory.set_default_response(ScriptedHttpResponse::Complete(400, body));
  base::SetVlogLevel(1);
  base::test::ScopedLogCapture log;
  AccessTokenFetcher fetcher(&delegate_, env_.mock_time_task_runner(), &factory, "j", "r",
                             base::DoNothing(), env_.GetMockTickClock());
  env_.RunUntilIdle();
  base::SetVlogLevel(0);
  // The body is 52 bytes long, so the line must end in "(52 bytes)". The size is taken from the
  // string to keep the two in step.
  EXPECT_TRUE(log.Contains("Identity error response: error=invalid_grant (" +
                           std::to_string(body.size()) + " bytes)"));
  EXPECT_FALSE(log.Contains("MARKER-REFRESH"));
}

// A 449 would normally produce a challenge result, so a count of zero shows that destruction
// stopped the reply and not that there was nothing to report.
TEST_F(AccessTokenFetcherTest, DestroyedFetcherReportsNothing) {
  ScriptedHttpConnectionFactory factory;
  factory.set_default_response(ScriptedHttpResponse::Complete(449, "{\"challenge\":\"c\"}"));
  int calls = 0;
  auto fetcher = std::make_unique<AccessTokenFetcher>(
      &delegate_, env_.mock_time_task_runner(), &factory, "j", "r",
      base::BindOnce([](int* calls, IdentityError, const std::string&, int32_t,
                        const std::string&, const std::string&) { ++*calls; },
                     &calls),
      env_.GetMockTickClock());
  fetcher.reset();  // The relayed reply is still queued.
  // Gives the queued reply its chance to run; its weak pointer is dead by then.
  env_.FastForwardBy(base::Seconds(30));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vocari
