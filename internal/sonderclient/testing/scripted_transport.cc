/*
 * Hands out transports that the caller owns while the factory keeps a raw pointer to each in the
 * order made. A transport reports its own destruction to its factory, which nulls the matching
 * entry. The factory must therefore outlive its transports, and its destructor checks that.
 */
#include "internal/sonderclient/testing/scripted_transport.h"

#include <utility>

#include "base/logging.h"

namespace vocari {
namespace test {

ScriptedTransport::ScriptedTransport(StreamHandler* handler, std::string address,
                                     std::string token, ScriptedTransportFactory* factory)
    : Transport(handler),
      address_(std::move(address)),
      token_(std::move(token)),
      factory_(factory) {}

ScriptedTransport::~ScriptedTransport() {
  // Null when a test builds the transport directly, without a factory.
  if (factory_) factory_->Forget(this);
}

void ScriptedTransport::RespondStatus(speech::sonder::SonderStatus status) {
  speech::sonder::SonderResponse response;
  response.set_status(status);
  OnResponse(response);
}

ScriptedTransportFactory::ScriptedTransportFactory() = default;

ScriptedTransportFactory::~ScriptedTransportFactory() {
  for (ScriptedTransport* transport : created_) {
    CHECK(!transport) << "a scripted transport outlives its factory";
  }
}

std::unique_ptr<Transport> ScriptedTransportFactory::Create(
    Transport::StreamHandler* stream_handler, const std::string& server_address,
    const std::string& access_token) {
  auto transport =
      std::make_unique<ScriptedTransport>(stream_handler, server_address, access_token, this);
  created_.push_back(transport.get());
  return transport;
}

void ScriptedTransportFactory::Forget(ScriptedTransport* transport) {
  for (ScriptedTransport*& entry : created_) {
    // Nulled, not erased, so counts and positions stay put: after two creations and the loss of
    // the first, two entries remain.
    if (entry == transport) entry = nullptr;
  }
}

}  // namespace test
}  // namespace vocari
