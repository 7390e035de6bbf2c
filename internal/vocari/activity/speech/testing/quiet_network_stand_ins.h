// Collaborators for turn tests that need a common clock and a capture provider but
// no network or microphone: no addresses, a time-sync responder that starts and
// answers nothing, and no audio input.
#ifndef INTERNAL_VOCARI_ACTIVITY_SPEECH_TESTING_QUIET_NETWORK_STAND_INS_H_
#define INTERNAL_VOCARI_ACTIVITY_SPEECH_TESTING_QUIET_NETWORK_STAND_INS_H_

#include <cstdint>
#include <memory>

#include "contrib/platform/audio/audio_input.h"
#include "internal/net/base/address_tracker.h"
#include "internal/vocari/action/common_clock/common_clock_io.h"
#include "internal/vocari/action/common_clock/time_sync_responder.h"

namespace vocari_client {
namespace test {

class NoAddressTracker : public net::AddressTracker {
 public:
  void AddObserver(Observer*) override {}
  void RemoveObserver(Observer*) override {}
  void Init() override {}
  net::AddressList GetAddresses() override { return {}; }
  net::IPAddress GetLocalAddress() override { return net::IPAddress(); }
  net::IPAddress GetNetmask() override { return net::IPAddress(); }
};

class NoResponderFactory : public CommonClockIo::Factory {
 public:
  class Responder : public TimeSyncResponder {
   public:
    bool Start() override { return true; }
  };
  std::unique_ptr<TimeSyncResponder> CreateResponder(const net::IPEndpoint&,
                                                     CommonClockIo::Clock) override {
    return std::make_unique<Responder>();
  }
};

class NoAudioInputProvider : public vocari::AudioInputProvider {
 public:
  vocari::AudioInput* GetAudioInput() override { return nullptr; }
  int64_t GetCurrentTimeUs() override { return 0; }
};

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_SPEECH_TESTING_QUIET_NETWORK_STAND_INS_H_
