// The HTTP connection factory of the cloud play queue: every connection it makes
// carries the play queue's authorization value, and any reply that brings a refreshed
// value ("X-Orvn-Updated-Authorization") replaces it for the connections made
// afterwards. The value is a secret: it is never logged.
//
// The factory is shared (std::shared_ptr) by the provider and the sources it hands
// out, so a stream still playing after its provider is gone can keep fetching. Create
// may be called on any thread; the delegate wrappers run on their connection's thread
// and share only the SharedToken, guarded by its mutex.
#ifndef INTERNAL_VOCARI_MEDIA_TUNEWELL_TUNEWELL_HTTP_CONNECTION_FACTORY_H_
#define INTERNAL_VOCARI_MEDIA_TUNEWELL_TUNEWELL_HTTP_CONNECTION_FACTORY_H_

#include <mutex>
#include <string>

#include "base/memory/ref_counted.h"
#include "internal/net/http/http_connection.h"

namespace vocari_client {
namespace media {

// The current authorization value, shared by one factory and its live wrappers.
class SharedToken : public base::RefCountedThreadSafe<SharedToken> {
 public:
  explicit SharedToken(std::string value);
  SharedToken(const SharedToken&) = delete;
  SharedToken& operator=(const SharedToken&) = delete;

  std::string Get() const;
  void Set(const std::string& value);

 private:
  friend class base::RefCountedThreadSafe<SharedToken>;
  ~SharedToken();

  mutable std::mutex lock_;
  std::string value_;
};

// Wraps one connection's delegate: reads refreshed values from the response headers,
// then forwards every call; deletes itself after forwarding OnConnectionDestroyed.
class TokenUpdatingDelegate : public net::HttpConnection::Delegate {
 public:
  // The header that carries a refreshed authorization value.
  static const char kUpdatedAuthorizationHeader[];

  // |delegate| is borrowed and must not be null.
  TokenUpdatingDelegate(base::scoped_refptr<SharedToken> token,
                        net::HttpConnection::Delegate* delegate);
  TokenUpdatingDelegate(const TokenUpdatingDelegate&) = delete;
  TokenUpdatingDelegate& operator=(const TokenUpdatingDelegate&) = delete;

  void OnHeaderResponse(const std::string& headers) override;
  void OnPartialResponse(const std::string& data) override;
  void OnCompleteResponse(int http_status, const std::string& headers,
                          const std::string& body) override;
  void OnNetworkError(int error_code, const std::string& message) override;
  void OnConnectionDestroyed() override;

 private:
  ~TokenUpdatingDelegate() override;
  void UpdateToken(const std::string& headers);

  const base::scoped_refptr<SharedToken> token_;
  net::HttpConnection::Delegate* const delegate_;
};

class TunewellHttpConnectionFactory : public net::HttpConnectionFactory {
 public:
  // |http_factory| (the system's, borrowed) makes the connections; |token| is the
  // initial authorization value and must not be empty.
  TunewellHttpConnectionFactory(net::HttpConnectionFactory* http_factory,
                                const std::string& token);
  TunewellHttpConnectionFactory(const TunewellHttpConnectionFactory&) = delete;
  TunewellHttpConnectionFactory& operator=(const TunewellHttpConnectionFactory&) = delete;
  ~TunewellHttpConnectionFactory() override;

  // A connection of the system factory with "Authorization" set to the current value.
  net::HttpConnection* Create(net::HttpConnection::Delegate* delegate) override;

 private:
  net::HttpConnectionFactory* const http_factory_;
  const base::scoped_refptr<SharedToken> token_;
};

}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_TUNEWELL_TUNEWELL_HTTP_CONNECTION_FACTORY_H_
