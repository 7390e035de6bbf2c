/*
 * Serves HTTPS behind a loopback URL with a certificate from its own test CA, and answers token
 * requests as a test has set up. The connection handler logs a request together with its decoded
 * form and assertion payload, then Answer picks the reply: the next scripted one, else the first
 * rule that gives one, else the default. EnableGrants adds a rule that plays authorization code
 * and refresh token exchanges against the grants it keeps. lock_ guards script, rules, log and
 * default reply, while grant_lock_ guards the grants and issued secrets, since rules run with
 * lock_ free.
 */
#include "shared/auth/testing/token_endpoint_server.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/base64url.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/values.h"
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

// Used to build url(); the handler logs a request's path but does not compare it.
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
      // Both digits must be present: "%41" becomes "A" (4 * 16 + 1 = 65), while "%4" at the end is
      // refused.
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

// Builds the status line and headers only. Content-Length counts the whole body, also when the
// caller goes on to send half of it.
std::string Serialize(const TokenEndpointReply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     vocari_client::net::GetHttpReasonPhrase(reply.status) + "\r\n";
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  for (const std::string& line : reply.headers) head += line + "\r\n";
  head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
  return head;
}

// The payload of a JWT of three base64url parts, or "".
std::string AssertionPayload(const std::string& jwt) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = jwt.find('.', start);
    parts.push_back(jwt.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::string();
  std::string decoded[3];
  // All three parts must be non-empty and decode, though only the middle one is returned.
  for (int i = 0; i < 3; ++i) {
    if (parts[i].empty() ||
        !base::Base64UrlDecode(parts[i], base::Base64UrlDecodePolicy::DISALLOW_PADDING,
                               &decoded[i])) {
      return std::string();
    }
  }
  return decoded[1];
}

TokenEndpointReply JsonReply(int status, const base::Value& body) {
  TokenEndpointReply reply;
  reply.status = status;
  reply.body = base::JSONWriter::Write(body);
  return reply;
}

TokenEndpointReply ErrorReply(const std::string& error, const std::string& challenge = "") {
  base::Value body(base::Value::Type::DICTIONARY);
  body.SetStringKey("error", error);
  if (!challenge.empty()) body.SetStringKey("challenge", challenge);
  return JsonReply(400, body);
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
  // The handler can hold this pointer because the object stays where it is when the unique_ptr is
  // returned, and the destructor stops the server first.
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
        // The leading line break ties the match to the start of a header line, so the word inside
        // a value or a longer header name does not count.
        logged.has_authorization = lower_head.find("\r\nauthorization:") != std::string::npos;
        logged.body = request.body;
        if (!DecodeForm(request.body, &logged.form)) logged.form.clear();
        const auto assertion = logged.form.find("client_assertion");
        if (assertion != logged.form.end()) {
          logged.assertion_payload = AssertionPayload(assertion->second);
        }
        const TokenEndpointReply reply = raw->Answer(logged);
        const std::string head = Serialize(reply);
        if (reply.close_mid_reply) {
          // The client was promised the full length: of the 27-byte default body it would get 13
          // bytes before the close.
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

void TokenEndpointServer::EnableGrants(TokenEndpointGrants grants) {
  // Rules are tried in the order added, so an earlier rule that replies hides the grants.
  AddRule([this, grants](const TokenEndpointRequest& request) {
    return AnswerGrant(grants, request);
  });
}

std::vector<std::string> TokenEndpointServer::issued_secrets() const {
  std::lock_guard<std::mutex> hold(grant_lock_);
  return issued_secrets_;
}

std::optional<TokenEndpointReply> TokenEndpointServer::AnswerGrant(
    const TokenEndpointGrants& grants, const TokenEndpointRequest& request) {
  const auto field = [&request](const char* name) {
    const auto it = request.form.find(name);
    return it == request.form.end() ? std::string() : it->second;
  };
  const std::string grant_type = field("grant_type");
  // Returning nullopt leaves other grant types to the next rule or the default reply.
  if (grant_type != "authorization_code" && grant_type != "refresh_token") return std::nullopt;

  // A missing or undecodable assertion has an empty payload, which is not JSON, so it ends as
  // invalid_client too.
  const std::optional<base::Value> payload = base::JSONReader::Read(request.assertion_payload);
  const std::string* sub = payload && payload->is_dict() ? payload->FindStringKey("sub") : nullptr;
  const std::string* aud = payload && payload->is_dict() ? payload->FindStringKey("aud") : nullptr;
  if (!sub || *sub != grants.client_id || !aud || *aud != url()) {
    return ErrorReply("invalid_client");
  }

  std::lock_guard<std::mutex> hold(grant_lock_);
  // Tokens and challenges draw on one counter: from 0, a code exchange gives 1//MARKER-REFRESH-1,
  // challenge-2 and ya29.MARKER-ACCESS-3. Challenges are not put in issued_secrets_.
  const auto issue = [this](const std::string& prefix) {
    std::string value = prefix + std::to_string(++next_issue_);
    issued_secrets_.push_back(value);
    return value;
  };
  base::Value body(base::Value::Type::DICTIONARY);
  body.SetStringKey("token_type", "Bearer");
  body.SetIntKey("expires_in", grants.expires_in);

  if (grant_type == "authorization_code") {
    if (field("code").empty()) return ErrorReply("invalid_request");
    const std::string refresh_token = issue("1//MARKER-REFRESH-");
    Grant& grant = grants_[refresh_token];
    grant.challenge = "challenge-" + std::to_string(++next_issue_);
    body.SetStringKey("access_token", issue("ya29.MARKER-ACCESS-"));
    body.SetStringKey("refresh_token", refresh_token);
    body.SetStringKey("challenge", grant.challenge);
    return JsonReply(200, body);
  }

  const auto it = grants_.find(field("refresh_token"));
  if (it == grants_.end()) return ErrorReply("invalid_grant");
  Grant& grant = it->second;
  const std::string* jti = payload->FindStringKey("jti");
  // The assertion must carry the grant's latest challenge as its jti. A mismatch sends back a
  // fresh one to retry with and does not count as a refresh.
  if (!jti || *jti != grant.challenge) {
    grant.challenge = "challenge-" + std::to_string(++next_issue_);
    return ErrorReply("invalid_challenge", grant.challenge);
  }
  ++grant.refreshes;
  // With a limit of 2, refreshes 1 and 2 succeed and the third deletes the grant, so later tries
  // find none. A negative limit never revokes.
  if (grants.refreshes_before_revoke >= 0 && grant.refreshes > grants.refreshes_before_revoke) {
    grants_.erase(it);
    return ErrorReply("invalid_grant");
  }
  grant.challenge = "challenge-" + std::to_string(++next_issue_);
  body.SetStringKey("access_token", issue("ya29.MARKER-ACCESS-"));
  body.SetStringKey("challenge", grant.challenge);
  if (grant.refreshes == grants.rotate_on_refresh) {
    const std::string rotated = issue("1//MARKER-REFRESH-");
    body.SetStringKey("refresh_token", rotated);
    // Copied before the erase, which ends the reference. The count moves along, so rotation
    // happens once per grant: with rotate_on_refresh at 1, the first refresh rotates and the
    // second, counted 2, does not.
    Grant moved = grant;
    grants_.erase(it);
    grants_[rotated] = moved;
  }
  return JsonReply(200, body);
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
    // Scripted replies are used once each and come before the rules; a request they answer is
    // logged but changes no grant.
    if (script_used_ < script_.size()) return script_[script_used_++];
    // Rules run from a copy without the lock, so a rule can call requests() or AddRule() without
    // deadlock; a rule added that way counts from the next request.
    rules = rules_;
  }
  for (const Rule& rule : rules) {
    if (std::optional<TokenEndpointReply> reply = rule(request)) return *reply;
  }
  std::lock_guard<std::mutex> hold(lock_);
  return default_reply_;
}

// Splits at '&', then at the first '=': "a=b=c&a=2" sets a to "b=c" and then to "2", as the last
// duplicate wins. One bad pair, such as the empty one after a trailing '&', drops all fields. An
// empty body is a valid form with no fields.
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
