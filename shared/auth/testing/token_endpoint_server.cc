#include "shared/auth/testing/token_endpoint_server.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "internal/net/http/http_response_headers.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/net/testing/test_certificate_authority.h"

namespace vocari {
namespace test {

namespace {

using vocari_client::net::test::RawHttpServer;
using vocari_client::net::test::TestCertificate;
using vocari_client::net::test::TestCertificateAuthority;
using vocari_client::net::test::TestKeyType;

constexpr char kPath[] = "/oauth2/v4/token";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out->push_back(' ');
    } else if (text[i] != '%') {
      out->push_back(text[i]);
    } else {
      if (i + 2 >= text.size()) return false;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out->push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return true;
}

std::string Serialize(const TokenEndpointReply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     vocari_client::net::GetHttpReasonPhrase(reply.status) + "\r\n";
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  for (const std::string& line : reply.headers) head += line + "\r\n";
  head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
  return head;
}

}  // namespace

TokenEndpointServer::TokenEndpointServer() {
  default_reply_.status = 400;
  default_reply_.body = "{\"error\":\"invalid_request\"}";
}

TokenEndpointServer::~TokenEndpointServer() {
  server_.reset();  // Stops the thread before the rules and the log go.
}

std::unique_ptr<TokenEndpointServer> TokenEndpointServer::Start(std::string* error) {
  std::unique_ptr<TokenEndpointServer> self(new TokenEndpointServer());
  self->authority_ =
      TestCertificateAuthority::Create(TestKeyType::kEcP256, "Token Endpoint Test CA", error);
  if (!self->authority_) return nullptr;
  TestCertificate certificate;
  if (!self->authority_->IssueServerCertificate({"127.0.0.1", "localhost"},
                                                TestKeyType::kEcP256, &certificate, error)) {
    return nullptr;
  }
  TokenEndpointServer* raw = self.get();
  self->server_ = RawHttpServer::StartTls(
      certificate.certificate_path, certificate.key_path,
      [raw](const RawHttpServer::Request& request, const RawHttpServer::Writer& write) {
        TokenEndpointRequest logged;
        logged.method = request.method;
        logged.path = request.target;
        logged.content_type = RawHttpServer::HeaderValue(request.head, "content-type");
        std::string lower_head = request.head;
        for (char& c : lower_head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        logged.has_authorization = lower_head.find("\r\nauthorization:") != std::string::npos;
        logged.body = request.body;
        if (!DecodeForm(request.body, &logged.form)) logged.form.clear();
        const TokenEndpointReply reply = raw->Answer(logged);
        const std::string head = Serialize(reply);
        if (reply.close_mid_reply) {
          write(head + reply.body.substr(0, reply.body.size() / 2));
          write("");  // Close.
          return;
        }
        write(head + reply.body);
      },
      error);
  if (!self->server_) return nullptr;
  return self;
}

std::string TokenEndpointServer::url() const {
  return "https://127.0.0.1:" + std::to_string(server_->port()) + kPath;
}

int TokenEndpointServer::port() const { return server_->port(); }

const std::string& TokenEndpointServer::ca_certificate_pem() const {
  return authority_->certificate_pem();
}

void TokenEndpointServer::AddReply(TokenEndpointReply reply) {
  std::lock_guard<std::mutex> hold(lock_);
  script_.push_back(std::move(reply));
}

void TokenEndpointServer::AddRule(Rule rule) {
  std::lock_guard<std::mutex> hold(lock_);
  rules_.push_back(std::move(rule));
}

void TokenEndpointServer::set_default_reply(TokenEndpointReply reply) {
  std::lock_guard<std::mutex> hold(lock_);
  default_reply_ = std::move(reply);
}

std::vector<TokenEndpointRequest> TokenEndpointServer::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

TokenEndpointReply TokenEndpointServer::Answer(const TokenEndpointRequest& request) {
  std::vector<Rule> rules;
  {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back(request);
    if (script_used_ < script_.size()) return script_[script_used_++];
    rules = rules_;
  }
  for (const Rule& rule : rules) {
    if (std::optional<TokenEndpointReply> reply = rule(request)) return *reply;
  }
  std::lock_guard<std::mutex> hold(lock_);
  return default_reply_;
}

bool TokenEndpointServer::DecodeForm(const std::string& body, FormFields* fields) {
  fields->clear();
  if (body.empty()) return true;
  size_t begin = 0;
  for (;;) {
    const size_t end = std::min(body.find('&', begin), body.size());
    const std::string pair = body.substr(begin, end - begin);
    const size_t equals = pair.find('=');
    std::string name, value;
    if (equals == std::string::npos || !Unescape(pair.substr(0, equals), &name) ||
        !Unescape(pair.substr(equals + 1), &value)) {
      fields->clear();
      return false;
    }
    (*fields)[name] = value;
    if (end == body.size()) return true;
    begin = end + 1;
  }
}

}  // namespace test
}  // namespace vocari
