// Test support: a stand-in for the OAuth token endpoint on 127.0.0.1, served over
// TLS by the raw HTTP/1.1 test server with a certificate for "127.0.0.1" and
// "localhost" from its own throw-away CA.
//
// Replies come from a script (one reply per request, in order), then from rules
// (the first that answers wins), then from the default reply. EnableGrants adds a
// rule that plays the endpoint itself: it answers the authorization_code and
// refresh_token grants. Every request is
// logged: method, path, content type, whether an Authorization header came, the
// body and its decoded form fields. The server's thread runs the rules; scripts,
// rules and the log may be used from the test thread at any time.
//
// Trust: the code under test must trust ca_certificate_pem(), e.g. through
// CertReader::SetRootCertificatesForTesting.
#ifndef SHARED_AUTH_TESTING_TOKEN_ENDPOINT_SERVER_H_
#define SHARED_AUTH_TESTING_TOKEN_ENDPOINT_SERVER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/auth/identity_client.h"

namespace vocari_client {
namespace net {
namespace test {
class RawHttpServer;
class TestCertificateAuthority;
}  // namespace test
}  // namespace net
}  // namespace vocari_client

namespace vocari {
namespace test {

struct TokenEndpointReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Extra header lines, without CRLF (e.g. "Set-Cookie: a=b").
  std::vector<std::string> headers;
  // Sends the head and half of the body, then closes the connection.
  bool close_mid_reply = false;
};

struct TokenEndpointRequest {
  std::string method;
  std::string path;
  std::string content_type;
  bool has_authorization = false;
  std::string body;
  FormFields form;  // The body decoded; empty when it is not a well-formed form.
  // The JSON payload of the form's client_assertion when that is three base64url
  // parts; empty otherwise.
  std::string assertion_payload;
};

// How the stand-in's own grants behave. Issued values: access tokens
// "ya29.MARKER-ACCESS-<n>", refresh tokens "1//MARKER-REFRESH-<n>", challenges
// "challenge-<n>"; the MARKER texts let tests look for them in logs.
//
// - Every grant needs a client_assertion of three base64url parts whose payload
//   has "sub" = |client_id| and "aud" = the endpoint URL; else 400
//   "invalid_client".
// - authorization_code (with a non-empty "code"): 200 with a Bearer access token,
//   |expires_in|, a new refresh token and a new challenge.
// - refresh_token: an unknown refresh token gives 400 "invalid_grant". A "jti"
//   other than the grant's last challenge gives 400 "invalid_challenge" with a
//   new challenge. Else the refresh is counted: after |refreshes_before_revoke|
//   of them the grant is revoked and answered "invalid_grant"; otherwise 200 with
//   a new access token and a new challenge, and, on refresh number
//   |rotate_on_refresh|, a new refresh token that replaces the old one.
struct TokenEndpointGrants {
  std::string client_id;
  int64_t expires_in = 3600;
  int rotate_on_refresh = 1;         // 0: never.
  int refreshes_before_revoke = -1;  // -1: never.
};

class TokenEndpointServer {
 public:
  // Answers |request|, or declines with nullopt.
  using Rule = std::function<std::optional<TokenEndpointReply>(const TokenEndpointRequest&)>;

  // Starts on a free 127.0.0.1 port. Null, with the reason in |*error|, on failure.
  static std::unique_ptr<TokenEndpointServer> Start(std::string* error);
  ~TokenEndpointServer();

  // "https://127.0.0.1:<port>/oauth2/v4/token".
  std::string url() const;
  int port() const;
  const std::string& ca_certificate_pem() const;

  void AddReply(TokenEndpointReply reply);
  void AddRule(Rule rule);
  // Adds the grants rule (see TokenEndpointGrants).
  void EnableGrants(TokenEndpointGrants grants);
  // Every value the grants issued, for log scans.
  std::vector<std::string> issued_secrets() const;
  // Used when neither the script nor a rule answers; 400 "invalid_request" at first.
  void set_default_reply(TokenEndpointReply reply);

  std::vector<TokenEndpointRequest> requests() const;

  // Reads a form body; false when it is malformed (bad escape, pair without "=").
  static bool DecodeForm(const std::string& body, FormFields* fields);

 private:
  TokenEndpointServer();
  TokenEndpointReply Answer(const TokenEndpointRequest& request);
  std::optional<TokenEndpointReply> AnswerGrant(const TokenEndpointGrants& grants,
                                                const TokenEndpointRequest& request);

  struct Grant {
    std::string challenge;
    int refreshes = 0;
  };

  std::unique_ptr<vocari_client::net::test::TestCertificateAuthority> authority_;
  std::unique_ptr<vocari_client::net::test::RawHttpServer> server_;
  mutable std::mutex lock_;
  std::vector<TokenEndpointReply> script_;
  size_t script_used_ = 0;
  std::vector<Rule> rules_;
  TokenEndpointReply default_reply_;
  std::vector<TokenEndpointRequest> requests_;

  mutable std::mutex grant_lock_;
  std::map<std::string, Grant> grants_;  // By refresh token.
  int next_issue_ = 0;
  std::vector<std::string> issued_secrets_;
};

}  // namespace test
}  // namespace vocari

#endif  // SHARED_AUTH_TESTING_TOKEN_ENDPOINT_SERVER_H_
