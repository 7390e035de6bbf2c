// Holds the one speech-service client of an enrollment fetch (voice or face). The
// fetcher that owns the holder reaches its client only through it, so a test can
// put a holder of its own in place. Destroying the holder destroys its client.
//
// Lives on the fetcher's thread; every call and every delegate call of the client
// runs there.
#ifndef INTERNAL_VOCARI_USERS_FETCHER_CLIENT_HOLDER_H_
#define INTERNAL_VOCARI_USERS_FETCHER_CLIENT_HOLDER_H_

#include <memory>

#include "base/memory/weak_ptr.h"
#include "internal/sonderclient/sonder_client.h"

namespace vocari_client {

class FetcherClientHolder {
 public:
  FetcherClientHolder();
  FetcherClientHolder(const FetcherClientHolder&) = delete;
  FetcherClientHolder& operator=(const FetcherClientHolder&) = delete;
  virtual ~FetcherClientHolder();

  // Makes the client (replacing an earlier one); the exchange opens at once.
  // |transport_factory| is borrowed and must outlive the holder.
  virtual void Create(base::WeakPtr<vocari::SonderClient::Delegate> delegate,
                      vocari::TransportFactory* transport_factory,
                      const vocari::SonderClientConfig& config);
  // Sends the configuration's enrollment fetch request.
  virtual void Send();
  // Cancels the client when there is one.
  virtual void Cancel();

 private:
  std::unique_ptr<vocari::SonderClient> client_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_FETCHER_CLIENT_HOLDER_H_
