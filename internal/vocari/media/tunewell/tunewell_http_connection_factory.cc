/*
 * Create puts a wrapper between the caller's delegate and the real connection, then stamps the
 * current value on the request. Replies come back through the wrapper, which stores a refreshed
 * value in the SharedToken before passing them on, and the next Create reads it there.
 */
#include "internal/vocari/media/tunewell/tunewell_http_connection_factory.h"

#include <utility>

#include "base/logging.h"
#include "internal/net/http/http_response_headers.h"

namespace vocari_client {
namespace media {

SharedToken::SharedToken(std::string value) : value_(std::move(value)) {}

SharedToken::~SharedToken() = default;

// Returns a copy made under the lock, so a Set on another thread cannot change the string the
// caller holds.
std::string SharedToken::Get() const {
  std::lock_guard<std::mutex> hold(lock_);
  return value_;
}

void SharedToken::Set(const std::string& value) {
  std::lock_guard<std::mutex> hold(lock_);
  value_ = value;
}

const char TokenUpdatingDelegate::kUpdatedAuthorizationHeader[] = "X-Orvn-Updated-Authorization";

// The counted reference keeps the SharedToken alive for a connection that outlasts its factory.
TokenUpdatingDelegate::TokenUpdatingDelegate(base::scoped_refptr<SharedToken> token,
                                             net::HttpConnection::Delegate* delegate)
    : token_(std::move(token)), delegate_(delegate) {
  CHECK(delegate_) << "delegate_";
}

TokenUpdatingDelegate::~TokenUpdatingDelegate() = default;

// Headers that are empty or lack the field leave the stored value as it is. The log line names the
// header but must never include the value.
void TokenUpdatingDelegate::UpdateToken(const std::string& headers) {
  if (headers.empty()) return;
  auto parsed = base::MakeRefCounted<net::HttpResponseHeaders>(headers);
  std::string value;
  if (!parsed->GetNormalizedHeader(kUpdatedAuthorizationHeader, &value)) return;
  LOG(INFO) << "Received '" << kUpdatedAuthorizationHeader << "' = [Redacted PII]";
  token_->Set(value);
}

void TokenUpdatingDelegate::OnHeaderResponse(const std::string& headers) {
  // Updating comes before forwarding, so a delegate that opens its next connection inside this
  // callback already gets the new value.
  UpdateToken(headers);
  delegate_->OnHeaderResponse(headers);
}

void TokenUpdatingDelegate::OnPartialResponse(const std::string& data) {
  delegate_->OnPartialResponse(data);
}

void TokenUpdatingDelegate::OnCompleteResponse(int http_status, const std::string& headers,
                                               const std::string& body) {
  // The headers are examined here too, since a reply's headers can also arrive with its
  // completion.
  UpdateToken(headers);
  delegate_->OnCompleteResponse(http_status, headers, body);
}

void TokenUpdatingDelegate::OnNetworkError(int error_code, const std::string& message) {
  delegate_->OnNetworkError(error_code, message);
}

void TokenUpdatingDelegate::OnConnectionDestroyed() {
  // Forwarding needs delegate_, so it must precede the delete, and nothing may touch the object
  // after that. The borrowed delegate has to live until this call.
  delegate_->OnConnectionDestroyed();
  delete this;
}

TunewellHttpConnectionFactory::TunewellHttpConnectionFactory(
    net::HttpConnectionFactory* http_factory, const std::string& token)
    : http_factory_(http_factory), token_(base::MakeRefCounted<SharedToken>(token)) {
  CHECK(http_factory_) << "http_factory";
  CHECK(!token.empty()) << "!token.empty()";
}

TunewellHttpConnectionFactory::~TunewellHttpConnectionFactory() = default;

net::HttpConnection* TunewellHttpConnectionFactory::Create(
    net::HttpConnection::Delegate* delegate) {
  // Not deleted here: the wrapper frees itself in OnConnectionDestroyed, so it depends on the
  // connection making that call.
  auto* wrapper = new TokenUpdatingDelegate(token_, delegate);
  net::HttpConnection* connection = http_factory_->Create(wrapper);
  CHECK(connection) << "connection";
  // The value is fixed at this point; a refresh that arrives later does not alter the header
  // already added.
  connection->AddHeader("Authorization", token_->Get());
  return connection;
}

}  // namespace media
}  // namespace vocari_client
