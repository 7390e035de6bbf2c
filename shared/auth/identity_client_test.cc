/*
 * Checks how form fields become a request body, how the token endpoint URL is overridden, and how
 * IdentityClient sends, retries and replies. The client tests share one path: script the factory's
 * answers, build the client on the mock runner, move mock time forward, then read the requests
 * from the factory and the result from Owner. Time stands still unless a test advances it, so
 * back-off waits cost nothing and can be measured.
 */
#include "shared/auth/identity_client.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/memory/weak_ptr.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "shared/utils/net/http_connection_utils.h"

namespace vocari {
namespace {

using vocari_client::net::ConnectionStatus;
using vocari_client::net::HttpConnection;
using vocari_client::net::test::ScriptedHttpConnectionFactory;
using vocari_client::net::test::ScriptedHttpResponse;

constexpr char kUrl[] = "https://token.example.test/oauth2/v4/token";

// Fields come out in byte order of their names, whatever order the initializer has: 'B' (0x42),
// '_' (0x5F), 'a', 'b'. The bytes tested here outside letters, digits and "-._~" become %XX with
// upper-case hex, so a space is %20 and not '+', and the two UTF-8 bytes of one accented letter
// are escaped separately.
TEST(FormEncodingTest, Table) {
  const struct {
    FormFields fields;
    std::string body;
  } cases[] = {
      {{{"grant_type", "refresh_token"}, {"client_assertion", "a b/c"}},
       "client_assertion=a%20b%2Fc&grant_type=refresh_token"},
      {{{"v", "+/=& "}}, "v=%2B%2F%3D%26%20"},
      {{{"v", "\xC3\xA9"}}, "v=%C3%A9"},
      {{{"v", std::string("\x00\xFF", 2)}}, "v=%00%FF"},
      {{{"k", "ABCXYZabcxyz0189-._~"}}, "k=ABCXYZabcxyz0189-._~"},
      {{{"b", "2"}, {"a", "1"}, {"B", "3"}, {"_", "4"}}, "B=3&_=4&a=1&b=2"},
      {{{"a b", ""}}, "a%20b="},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeFormFields(c.fields), c.body);
  }
}

TEST(TokenEndpointUrlTest, HttpsWithTokenPathAndSettable) {
  // Read before the override, so the last expectation can tell that the first URL is back. The
  // override outlasts a single call, so leaving it set would carry over into later tests of the
  // same process.
  const std::string url = GetTokenEndpointUrl();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  EXPECT_EQ(url.substr(url.size() - 16), "/oauth2/v4/token");
  SetTokenEndpointUrlForTesting("https://127.0.0.1:1/oauth2/v4/token");
  EXPECT_EQ(GetTokenEndpointUrl(), "https://127.0.0.1:1/oauth2/v4/token");
  SetTokenEndpointUrlForTesting("");
  EXPECT_EQ(GetTokenEndpointUrl(), url);
}

// Reports whatever status the test last set, so a test can take the device online between two
// attempts.
class FakeAuthDelegate : public AuthDelegate {
 public:
  ConnectionStatus GetConnectionStatus() override {
    ++checks;
    return status;
  }
  void UpdateTokens(const std::vector<AuthToken>&) override {}
  void OnStoredUsersLoaded() override {}

  ConnectionStatus status = ConnectionStatus::CONNECTED;
  int checks = 0;
};

struct Reply {
  IdentityError error;
  std::string body;
};

// Holds the replies; the client's callback is bound to its weak pointer, as the
// fetchers do.
class Owner {
 public:
  IdentityClient::ReplyCallback Callback() {
    return base::BindOnce(&Owner::OnReply, weak_factory_.GetWeakPtr());
  }
  void OnReply(IdentityError error, const std::string& body) {
    // Guards clients built through Create(), which raises the flag around the constructor; a test
    // that builds its client directly leaves the flag false.
    EXPECT_FALSE(in_call) << "reply ran inside a call into the client";
    replies.push_back({error, body});
  }

  bool in_call = false;
  std::vector<Reply> replies;
  base::WeakPtrFactory<Owner> weak_factory_{this};
};

class IdentityClientTest : public ::testing::Test {
 protected:
  // The runner and the tick clock both come from env_, so the client's clock and its delayed tasks
  // move on the same mock time. The client gets plain pointers to delegate_ and factory_; each
  // test holds it in a local, which ends before the fixture's members do.
  std::unique_ptr<IdentityClient> Create(const FormFields& fields = {{"grant_type", "x"}}) {
    owner_.in_call = true;
    auto client = std::make_unique<IdentityClient>(
        &delegate_, env_.mock_time_task_runner(), &factory_, kUrl, fields, owner_.Callback(),
        "AccessTokenFetcher", env_.GetMockTickClock());
    owner_.in_call = false;
    return client;
  }

  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  FakeAuthDelegate delegate_;
  ScriptedHttpConnectionFactory factory_;
  Owner owner_;
};

TEST_F(IdentityClientTest, SendsFormPostWithoutAuthorization) {
  factory_.AddResponse(ScriptedHttpResponse::Complete(200, "{}"));
  base::test::ScopedLogCapture log;
  auto client = Create({{"grant_type", "refresh_token"}, {"client_assertion", "a b/c"}});
  env_.RunUntilIdle();
  ASSERT_EQ(factory_.requests().size(), 1u);
  const auto request = factory_.requests()[0];
  EXPECT_EQ(request.url, kUrl);
  EXPECT_EQ(request.method, HttpConnection::POST);
  EXPECT_EQ(request.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(request.upload_content, "client_assertion=a%20b%2Fc&grant_type=refresh_token");
  // The content type is recorded in a field of its own, so an empty header list means that no
  // Authorization header was added either.
  EXPECT_TRUE(request.headers.empty());
  EXPECT_TRUE(log.Contains("Starting identity connection for AccessTokenFetcher"));
  EXPECT_FALSE(log.Contains("client_assertion"));
}

TEST_F(IdentityClientTest, EmptyFormStillSentWithContentType) {
  auto client = Create({});
  env_.RunUntilIdle();
  ASSERT_EQ(factory_.requests().size(), 1u);
  EXPECT_EQ(factory_.requests()[0].upload_content, "");
  EXPECT_EQ(factory_.requests()[0].content_type, "application/x-www-form-urlencoded");
}

// 200, 449 and the listed 4xx codes end the exchange at once and hand on the body. The other
// statuses and network errors are tried again, up to three attempts in all. When the third fails
// too, the last attempt alone picks the error: {500, 500, -1} gives NETWORK_UNAVAILABLE, {-1, -1,
// 503} gives SERVER_TEMPORARY_ERROR, both with an empty body.
TEST_F(IdentityClientTest, Classification) {
  const struct {
    std::vector<int> statuses;  // One per attempt; -1 is a network error.
    IdentityError error;
    std::string body;
  } cases[] = {
      {{200}, IdentityError::NO_ERROR, "body-200"},
      {{449}, IdentityError::RETRY_WITH_RESPONSE, "body-449"},
      {{400}, IdentityError::CLIENT_ERROR_RESPONSE, "body-400"},
      {{404}, IdentityError::CLIENT_ERROR_RESPONSE, "body-404"},
      {{499}, IdentityError::CLIENT_ERROR_RESPONSE, "body-499"},
      {{500, 503, 200}, IdentityError::NO_ERROR, "body-200"},
      {{-1, 500, 449}, IdentityError::RETRY_WITH_RESPONSE, "body-449"},
      {{201, 201, 201}, IdentityError::SERVER_TEMPORARY_ERROR, ""},
      {{204, 204, 204}, IdentityError::SERVER_TEMPORARY_ERROR, ""},
      {{302, 302, 302}, IdentityError::SERVER_TEMPORARY_ERROR, ""},
      {{100, 100, 100}, IdentityError::SERVER_TEMPORARY_ERROR, ""},
      {{500, 503, 500}, IdentityError::SERVER_TEMPORARY_ERROR, ""},
      {{500, 500, -1}, IdentityError::NETWORK_UNAVAILABLE, ""},
      {{-1, -1, -1}, IdentityError::NETWORK_UNAVAILABLE, ""},
      {{-1, -1, 503}, IdentityError::SERVER_TEMPORARY_ERROR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.statuses));
    ScriptedHttpConnectionFactory factory;
    for (int status : c.statuses) {
      // The body names its status, so c.body also tells which attempt the reply came from.
      factory.AddResponse(status < 0 ? ScriptedHttpResponse::NetworkError(7, "refused")
                                     : ScriptedHttpResponse::Complete(
                                           status, "body-" + std::to_string(status)));
    }
    // Answers attempts beyond the script; a client that tried once too often would show in
    // started_count().
    factory.set_default_response(ScriptedHttpResponse::Complete(200, "unexpected"));
    Owner owner;
    // Declared after the factory, so that it is destroyed before the object it points to.
    IdentityClient client(&delegate_, env_.mock_time_task_runner(), &factory, kUrl, {},
                          owner.Callback(), "RefreshTokenFetcher", env_.GetMockTickClock());
    env_.FastForwardBy(base::Seconds(30));
    EXPECT_EQ(factory.started_count(), static_cast<int>(c.statuses.size()));
    ASSERT_EQ(owner.replies.size(), 1u);
    EXPECT_EQ(owner.replies[0].error, c.error);
    EXPECT_EQ(owner.replies[0].body, c.body);
    // The client is still alive here, so connections must be closed as the attempts end, not by
    // the destructor.
    EXPECT_EQ(factory.closed_count(), factory.created_count());
  }
}

TEST_F(IdentityClientTest, EveryAttemptCarriesTheOneShotBounds) {
  // A token endpoint that stalls mid-reply or answers without end must end the
  // attempt, as any one-shot request would, so the retries and the reply follow.
  factory_.set_default_response(ScriptedHttpResponse::NetworkError(28, "timed out"));
  auto client = Create();
  env_.FastForwardBy(base::Seconds(30));
  const auto requests = factory_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.limits.max_body_bytes, kDefaultMaxResponseBytes);
    EXPECT_EQ(request.limits.total_timeout, kDefaultHttpRequestTimeout);
  }
  ASSERT_EQ(owner_.replies.size(), 1u);
  EXPECT_EQ(owner_.replies[0].error, IdentityError::NETWORK_UNAVAILABLE);
}

// The waits under test are 800 to 1000 ms and then 3200 to 4000 ms. Start times are sampled every
// 10 ms, so the upper limits allow one step more: 1010 and 4010.
TEST_F(IdentityClientTest, RetryDelaysFollowThePolicy) {
  for (int run = 0; run < 5; ++run) {  // The jitter differs between runs.
    SCOPED_TRACE(run);
    ScriptedHttpConnectionFactory factory;
    factory.set_default_response(ScriptedHttpResponse::Complete(500));
    Owner owner;
    IdentityClient client(&delegate_, env_.mock_time_task_runner(), &factory, kUrl, {},
                          owner.Callback(), "RefreshTokenFetcher", env_.GetMockTickClock());
    std::vector<int64_t> starts;
    const base::TimeTicks begin = env_.NowTicks();
    int seen = 0;
    while (env_.NowTicks() - begin < base::Seconds(10)) {
      // Runs what is due before the clock moves; otherwise the first start would be recorded at 10
      // ms instead of 0.
      env_.RunUntilIdle();
      for (; seen < factory.started_count(); ++seen) {
        starts.push_back((env_.NowTicks() - begin).InMilliseconds());
      }
      env_.FastForwardBy(base::Milliseconds(10));
    }
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0], 0);
    EXPECT_GE(starts[1] - starts[0], 800);
    EXPECT_LE(starts[1] - starts[0], 1010);
    EXPECT_GE(starts[2] - starts[1], 3200);
    EXPECT_LE(starts[2] - starts[1], 4010);
    ASSERT_EQ(owner.replies.size(), 1u);
  }
}

TEST_F(IdentityClientTest, NeverConnectedSendsNothing) {
  delegate_.status = ConnectionStatus::DISCONNECTED_FROM_INTERNET;
  base::test::ScopedLogCapture log;
  auto client = Create();
  // The shortest possible waits add up to 800 + 3200 = 4000 ms, so at 3999 ms the third check
  // cannot have happened yet.
  env_.FastForwardBy(base::Seconds(4) - base::Milliseconds(1));
  EXPECT_TRUE(owner_.replies.empty());
  // 3999 + 1002 = 5001 ms, just past the longest waits of 1000 + 4000 ms.
  env_.FastForwardBy(base::Seconds(1) + base::Milliseconds(2));
  EXPECT_EQ(delegate_.checks, 3);
  EXPECT_EQ(factory_.created_count(), 0);
  ASSERT_EQ(owner_.replies.size(), 1u);
  EXPECT_EQ(owner_.replies[0].error, IdentityError::NETWORK_UNAVAILABLE);
  EXPECT_EQ(owner_.replies[0].body, "");
  // Two lines for three attempts: the last failure is followed by the reply, not by another wait.
  EXPECT_EQ(log.CountContaining("AccessTokenFetcher: Error: NETWORK_UNAVAILABLE, retry after (ms): "), 2);
}

TEST_F(IdentityClientTest, ConnectsWhenTheDeviceComesOnline) {
  delegate_.status = ConnectionStatus::DISCONNECTED_FROM_WIFI;
  factory_.AddResponse(ScriptedHttpResponse::Complete(200, "ok"));
  auto client = Create();
  env_.RunUntilIdle();
  delegate_.status = ConnectionStatus::CONNECTED;
  // Two seconds cover the first wait (at most 1 s) but not the second, so it is the second attempt
  // that must connect.
  env_.FastForwardBy(base::Seconds(2));
  EXPECT_EQ(factory_.started_count(), 1);
  ASSERT_EQ(owner_.replies.size(), 1u);
  EXPECT_EQ(owner_.replies[0].error, IdentityError::NO_ERROR);
  EXPECT_EQ(owner_.replies[0].body, "ok");
}

TEST_F(IdentityClientTest, ReplyIsPostedAndRunsOnce) {
  factory_.AddResponse(ScriptedHttpResponse::Complete(400, "bad"));
  auto client = Create();
  env_.RunUntilIdle();
  ASSERT_EQ(owner_.replies.size(), 1u);
  // Destroying a client that has replied posts nothing more.
  client.reset();
  env_.FastForwardBy(base::Seconds(30));
  EXPECT_EQ(owner_.replies.size(), 1u);
  EXPECT_EQ(factory_.started_count(), 1);
}

// NoAnswer() leaves a connection open, and the 503 leaves a retry waiting. In both states the
// destructor has to post a reply, because the caller would otherwise never hear that the exchange
// has ended.
TEST_F(IdentityClientTest, DestroyedEarlyRepliesIncompleteExecution) {
  const struct {
    const char* state;
    ScriptedHttpResponse response;
  } cases[] = {
      {"connecting", ScriptedHttpResponse::NoAnswer()},
      {"waiting", ScriptedHttpResponse::Complete(503)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ScriptedHttpConnectionFactory factory;
    factory.set_default_response(c.response);
    Owner owner;
    auto client = std::make_unique<IdentityClient>(
        &delegate_, env_.mock_time_task_runner(), &factory, kUrl, FormFields{},
        owner.Callback(), "RefreshTokenFetcher", env_.GetMockTickClock());
    env_.RunUntilIdle();
    client.reset();
    EXPECT_TRUE(owner.replies.empty());  // Posted, not run inside the destructor.
    env_.FastForwardBy(base::Seconds(30));
    EXPECT_EQ(factory.started_count(), 1);  // The pending retry never ran.
    // In the first row the connection is still open at reset(), so the destructor has to close it.
    EXPECT_EQ(factory.closed_count(), 1);
    ASSERT_EQ(owner.replies.size(), 1u);
    EXPECT_EQ(owner.replies[0].error, IdentityError::INCOMPLETE_EXECUTION);
    EXPECT_EQ(owner.replies[0].body, "");
  }
}

TEST_F(IdentityClientTest, ReplyAfterOwnerDiedIsDropped) {
  factory_.AddResponse(ScriptedHttpResponse::Complete(200, "late"));
  auto owner = std::make_unique<Owner>();
  IdentityClient client(&delegate_, env_.mock_time_task_runner(), &factory_, kUrl, {},
                        owner->Callback(), "AccessTokenFetcher", env_.GetMockTickClock());
  // The relayed response is queued; the owner goes before it runs.
  owner.reset();
  env_.RunUntilIdle();  // No use-after-free (ASan), nothing runs.
  // The owner's end cancels the reply, not the request: the attempt is made all the same.
  EXPECT_EQ(factory_.started_count(), 1);
}

TEST_F(IdentityClientTest, RepliesNeverReachTheLog) {
  // A 201 that carries a token and a cookie is retried; neither marker is logged,
  // nor the form body.
  factory_.set_default_response(ScriptedHttpResponse::Complete(
      201, "{\"access_token\":\"ya29.MARKER-TOKEN\"}",
      std::string("HTTP/1.1 201 Created\0Set-Cookie: sid=MARKER-COOKIE\0\0", 52)));
  base::test::ScopedLogCapture log;
  auto client = Create({{"refresh_token", "MARKER-REFRESH"}});
  env_.FastForwardBy(base::Seconds(30));
  ASSERT_EQ(owner_.replies.size(), 1u);
  EXPECT_EQ(owner_.replies[0].error, IdentityError::SERVER_TEMPORARY_ERROR);
  EXPECT_EQ(log.CountContaining("AccessTokenFetcher: Error connecting to auth url: 201"), 3);
  // The JSON body above is 36 characters long; the log shows sizes in place of content, once per
  // attempt.
  EXPECT_EQ(log.CountContaining("  Response: 36 bytes"), 3);
  EXPECT_EQ(log.CountContaining("  Headers: 52 bytes"), 3);
  for (const char* marker : {"MARKER-TOKEN", "MARKER-COOKIE", "MARKER-REFRESH"}) {
    EXPECT_FALSE(log.Contains(marker)) << marker;
  }
}

// The first attempt fails with code 7 and the text "refused", both of which must show up in the
// line; the second attempt falls within the 2 s and succeeds.
TEST_F(IdentityClientTest, NetworkErrorLogLine) {
  factory_.AddResponse(ScriptedHttpResponse::NetworkError(7, "refused"));
  factory_.AddResponse(ScriptedHttpResponse::Complete(200));
  base::test::ScopedLogCapture log;
  auto client = Create();
  env_.FastForwardBy(base::Seconds(2));
  EXPECT_TRUE(log.Contains(
      "AccessTokenFetcher: Network error when connection to auth url: 7Error message: refused"));
  ASSERT_EQ(owner_.replies.size(), 1u);
  EXPECT_EQ(owner_.replies[0].error, IdentityError::NO_ERROR);
}

}  // namespace
}  // namespace vocari
