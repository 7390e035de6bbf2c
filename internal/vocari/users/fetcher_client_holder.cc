/*
 * Forwards create, send and cancel to a single owned SonderClient; Send and Cancel do nothing
 * until Create has made one.
 */
#include "internal/vocari/users/fetcher_client_holder.h"

#include <utility>

#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

FetcherClientHolder::FetcherClientHolder() = default;

FetcherClientHolder::~FetcherClientHolder() = default;

void FetcherClientHolder::Create(base::WeakPtr<vocari::SonderClient::Delegate> delegate,
                                 vocari::TransportFactory* transport_factory,
                                 const vocari::SonderClientConfig& config) {
  // Destroys the old client before the new one is built. Assignment alone would build the new one
  // first, and two exchanges would be open for a moment.
  client_.reset();
  client_ = std::make_unique<vocari::SonderClient>(std::move(delegate), transport_factory, config,
                                                   nullptr);
}

void FetcherClientHolder::Send() {
  if (client_) client_->SendEnrollmentFetcherRequest();
}

void FetcherClientHolder::Cancel() {
  if (client_) client_->Cancel();
}

}  // namespace vocari_client
