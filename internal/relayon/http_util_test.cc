/*
 * Checks the form and reply handling in http_util, and the status words, with hand-made responses
 * and no network or clock. Reply and TransportFailure make the two kinds of input, a response with
 * a status and body and one with an error chain, and several tests run a table of cases through a
 * single function. The check-in test also captures the log to show that the login token stays out
 * of it.
 */
#include "internal/relayon/http_util.h"

#include <string>

#include <gtest/gtest.h>

#include "base/location.h"
#include "base/test/scoped_log_capture.h"
#include "internal/relayon/checkin.pb.h"

namespace vocari_client {
namespace relayon {
namespace {

// Leaves the error unset, which is what makes the parsers go on to the body.
PushHttpClient::Response Reply(int status, const std::string& body) {
  PushHttpClient::Response response;
  response.status = status;
  response.status_text = "text";
  response.body = body;
  return response;
}

// The error is two levels deep so that a copy which loses the inner error is noticed.
PushHttpClient::Response TransportFailure() {
  PushHttpClient::Response response;
  response.error = RelayonError::Create(FROM_HERE, "RelayonHttpClient", "NetworkError",
                                        "error_code=-102");
  response.error->inner_error = RelayonError::Create(FROM_HERE, "inner", "I", "inner");
  return response;
}

TEST(HttpUtilTest, RegistrationForm) {
  std::string body;
  http_util::Headers headers;
  ASSERT_TRUE(http_util::BuildRegistrationRequest(12, 34, "7", "a b", "", &body, &headers));
  // The blank in "a b" becomes "+", and an empty cliv still keeps its key at the end of the form.
  EXPECT_EQ(body, "app=a+b&sender=7&device=12&X-scope=RELAYON&cliv=");
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].first, "Authorization");
  EXPECT_EQ(headers[0].second, "TidLogin 12:34");

  // The id is 2^64 - 1, which would print as -1 if it passed through a signed type. Reusing body
  // and headers also shows that the second call replaces the first one's contents instead of
  // adding to them.
  ASSERT_TRUE(http_util::BuildRegistrationRequest(18446744073709551615ULL, 1, "s/1", "x&y=z",
                                                  "v 2", &body, &headers));
  EXPECT_EQ(body, "app=x%26y%3Dz&sender=s%2F1&device=18446744073709551615&X-scope=RELAYON"
                  "&cliv=v+2");
  EXPECT_EQ(headers[0].second, "TidLogin 18446744073709551615:1");
}

TEST(HttpUtilTest, EscapeFormComponent) {
  // Covers unreserved bytes, reserved signs, control bytes and a two-byte UTF-8 letter, which is
  // escaped byte by byte. The last case passes its length because a plain literal would already
  // end at the NUL and never test the cut.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b", "a%2Fb"},
      {"a b", "a+b"},
      {"\xC3\xA9", "%C3%A9"},
      {"+%&=?#", "%2B%25%26%3D%3F%23"},
      {"\x7F\x01\n", "%7F%01%0A"},
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(http_util::EscapeFormComponent(c.in), c.out) << c.in;
}

TEST(HttpUtilTest, RegistrationResponse) {
  // The prefix must stand at the very start and in lower case, so a leading blank or NUL is enough
  // to refuse a body. "token=" alone succeeds with an empty token, and the last case passes a
  // token of 1048576 characters.
  struct Case {
    std::string body;
    bool ok;
    std::string token;
  } cases[] = {
      {"token=abc", true, "abc"},
      {"token=a=b=c", true, "a=b=c"},
      {"token=", true, ""},
      {"TOKEN=abc", false, ""},
      {"Error=PHONE_REGISTRATION_ERROR", false, ""},
      {"", false, ""},
      {" token=abc", false, ""},
      {std::string("\0token=abc", 10), false, ""},
      {"\xFF\xFE\x00garbage", false, ""},
      {"token=" + std::string(1 << 20, 'x'), true, std::string(1 << 20, 'x')},
  };
  for (const Case& c : cases) {
    // A start value that no case expects: for "token=" it tells an empty token that was written
    // from an output that was never set.
    std::string token = "untouched";
    std::unique_ptr<RelayonError> error;
    EXPECT_EQ(http_util::ParseRegistrationResponse(Reply(200, c.body), &token, &error), c.ok)
        << c.body;
    if (c.ok) {
      EXPECT_EQ(token, c.token);
      EXPECT_FALSE(error);
    } else {
      ASSERT_TRUE(error) << c.body;
      EXPECT_EQ(error->domain, "RelayonDomain");
      EXPECT_EQ(error->code, "REGISTRATION_ERROR");
      EXPECT_EQ(error->message, "REGISTRATION_ERROR");
    }
  }
  // A transport failure hands back a copy of the whole chain.
  std::string token;
  std::unique_ptr<RelayonError> error;
  EXPECT_FALSE(http_util::ParseRegistrationResponse(TransportFailure(), &token, &error));
  // Both levels are required before the lines below dereference them.
  ASSERT_TRUE(error && error->inner_error);
  EXPECT_EQ(error->code, "NetworkError");
  EXPECT_EQ(error->inner_error->code, "I");
}

TEST(HttpUtilTest, RegistrationStatus) {
  // Pairs the same body with different statuses to show that anything but 200 wins over the body,
  // including the 0 of a transport failure. Words are found with or without "Error=" in front, but
  // only in upper case. The row with two words expects the one that comes first in the parser's
  // list, although it stands second in the text.
  struct Case {
    int status;
    std::string body;
    RegistrationStatus expected;
  } cases[] = {
      {200, "token=x", RegistrationStatus::SUCCESS},
      {500, "token=x", RegistrationStatus::HTTP_NOT_OK},
      {0, "", RegistrationStatus::HTTP_NOT_OK},
      {200, "", RegistrationStatus::NO_RESPONSE_BODY},
      {200, "Error=PHONE_REGISTRATION_ERROR", RegistrationStatus::PHONE_REGISTRATION_ERROR},
      {500, "Error=PHONE_REGISTRATION_ERROR", RegistrationStatus::HTTP_NOT_OK},
      {200, "INVALID_SENDER AUTHENTICATION_FAILED", RegistrationStatus::AUTHENTICATION_FAILED},
      {200, "Error=INVALID_PARAMETERS", RegistrationStatus::INVALID_PARAMETERS},
      {200, "x INTERNAL_SERVER_ERROR", RegistrationStatus::INTERNAL_SERVER_ERROR},
      {200, "QUOTA_EXCEEDED", RegistrationStatus::QUOTA_EXCEEDED},
      {200, "TOO_MANY_REGISTRATIONS", RegistrationStatus::TOO_MANY_REGISTRATIONS},
      {200, "HTTP_NOT_OK", RegistrationStatus::HTTP_NOT_OK},
      {200, "NO_RESPONSE_BODY", RegistrationStatus::NO_RESPONSE_BODY},
      {200, "RESPONSE_PARSING_FAILED", RegistrationStatus::RESPONSE_PARSING_FAILED},
      {200, "TOKEN=abc", RegistrationStatus::UNKNOWN_ERROR},
      {200, "invalid_sender", RegistrationStatus::UNKNOWN_ERROR},
      {200, "REACHED_MAX_RETRIES", RegistrationStatus::UNKNOWN_ERROR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_util::ParseRegistrationStatus(Reply(c.status, c.body)), c.expected)
        << c.status << " " << c.body;
  }
  // Pins the number itself, so inserting an enumerator in the middle is noticed.
  EXPECT_EQ(static_cast<int>(RegistrationStatus::RESPONSE_PARSING_FAILED), 9);
}

TEST(HttpUtilTest, RegistrationStatusWords) {
  // Listed in the order of the enumerators' numbers, since the loop below casts the index straight
  // to a status.
  const char* const kWords[] = {"SUCCESS",
                                "INVALID_PARAMETERS",
                                "INVALID_SENDER",
                                "AUTHENTICATION_FAILED",
                                "PHONE_REGISTRATION_ERROR",
                                "UNKNOWN_ERROR",
                                "HTTP_NOT_OK",
                                "NO_RESPONSE_BODY",
                                "REACHED_MAX_RETRIES",
                                "RESPONSE_PARSING_FAILED",
                                "INTERNAL_SERVER_ERROR",
                                "QUOTA_EXCEEDED",
                                "TOO_MANY_REGISTRATIONS"};
  for (int i = 0; i < 13; ++i)
    EXPECT_EQ(RegistrationStatusToString(static_cast<RegistrationStatus>(i)), kWords[i]);
  // 13 is the first number past the last enumerator and -1 lies below the first. The casts are
  // well defined because an enum class has int as its underlying type by default.
  EXPECT_EQ(RegistrationStatusToString(static_cast<RegistrationStatus>(13)), "");
  EXPECT_EQ(RegistrationStatusToString(static_cast<RegistrationStatus>(-1)), "");
}

TEST(HttpUtilTest, CheckinResponse) {
  checkin_proto::TaloraCheckinResponse reply;
  reply.set_bool_1(true);
  reply.set_login_id(12);
  // The top bit is set, so a token that went through a signed or narrower type on the way would
  // not compare equal.
  reply.set_login_token(0xFEDCBA9876543210ULL);
  reply.set_string_11("digest");
  std::string secret = "65432";  // Must never reach a log line.
  reply.set_string_4(secret);

  // The capture starts before the first parse, so the checks at the end cover the successful reply
  // as well as all the failures.
  base::test::ScopedLogCapture log(false);
  uint64_t login_id = 0;
  uint64_t login_token = 0;
  std::string checkin_string;
  std::unique_ptr<RelayonError> error;
  // The 404 is deliberate: a check-in reply is judged by its body, whatever its HTTP status.
  ASSERT_TRUE(http_util::ParseCheckinResponse(Reply(404, reply.SerializeAsString()), &login_id,
                                              &login_token, &checkin_string, &error));
  EXPECT_EQ(login_id, 12u);
  EXPECT_EQ(login_token, 0xFEDCBA9876543210ULL);
  EXPECT_EQ(checkin_string, "digest");
  EXPECT_FALSE(error);

  // Garbage, truncated, oversized and incomplete bodies are refused with one error.
  const std::string whole = reply.SerializeAsString();
  const std::string bodies[] = {"garbage\xFF\xFF", whole.substr(0, whole.size() - 3),
                                std::string(1 << 20, '\xFF'), "\x0A\xFF\xFF\xFF\xFF\x07",
                                ""};
  for (const std::string& body : bodies) {
    // Cleared for each body so that an error found afterwards belongs to this case and not to the
    // one before.
    error.reset();
    EXPECT_FALSE(http_util::ParseCheckinResponse(Reply(200, body), &login_id, &login_token,
                                                 &checkin_string, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "RelayonDomain");
    EXPECT_EQ(error->code, "CHECKIN_ERROR");
    // The parser created this error itself, so it wraps nothing, unlike the transport failure
    // below.
    EXPECT_FALSE(error->inner_error);
  }
  error.reset();
  EXPECT_FALSE(http_util::ParseCheckinResponse(TransportFailure(), &login_id, &login_token,
                                               &checkin_string, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "NetworkError");
  // The token is looked for in decimal, the form in which streaming the number would print it.
  EXPECT_FALSE(log.Contains(std::to_string(0xFEDCBA9876543210ULL)));
  EXPECT_FALSE(log.Contains(secret));
}

}  // namespace
}  // namespace relayon
}  // namespace vocari_client
