// Test support: a stand-in for the OAuth token endpoint on 127.0.0.1, served over
// TLS by the raw HTTP/1.1 test server with a certificate for "127.0.0.1" and
// "localhost" from its own throw-away CA.
//
// Replies come from a script (one reply per request, in order), then from rules
// (the first that answers wins), then from the default reply. Every request is
// logged: method, path, content type, whether an Authorization header came, the
// body and its decoded form fields. The server's thread runs the rules; scripts,
// rules and the log may be used from the test thread at any time.
//
// Trust: the code under test must trust ca_certificate_pem(), e.g. through
// CertReader::SetRootCertificatesForTesting.
#ifndef SHARED_AUTH_TESTING_TOKEN_ENDPOINT_SERVER_H_
#define SHARED_AUTH_TESTING_TOKEN_ENDPOINT_SERVER_H_

#include <functional>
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
  // Used when neither the script nor a rule answers; 400 "invalid_request" at first.
  void set_default_reply(TokenEndpointReply reply);

  std::vector<TokenEndpointRequest> requests() const;

  // Reads a form body; false when it is malformed (bad escape, pair without "=").
  static bool DecodeForm(const std::string& body, FormFields* fields);

 private:
  TokenEndpointServer();
  TokenEndpointReply Answer(const TokenEndpointRequest& request);

  std::unique_ptr<vocari_client::net::test::TestCertificateAuthority> authority_;
  std::unique_ptr<vocari_client::net::test::RawHttpServer> server_;
  mutable std::mutex lock_;
  std::vector<TokenEndpointReply> script_;
  size_t script_used_ = 0;
  std::vector<Rule> rules_;
  TokenEndpointReply default_reply_;
  std::vector<TokenEndpointRequest> requests_;
};

}  // namespace test
}  // namespace vocari

#endif  // SHARED_AUTH_TESTING_TOKEN_ENDPOINT_SERVER_H_
