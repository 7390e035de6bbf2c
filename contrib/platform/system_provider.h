// Device-wide state the library does not own: the microphone's mute state, the
// battery, the host's power hooks, where to announce time-zone and locale changes,
// and a hook that transforms stored sign-in data. Every platform implements
// `SystemProvider`; the reference one keeps the mute state in a watched file.
//
// Owned by the `PlatformApi` that hands it out. Operations may be called from any
// thread; observer callbacks run on a thread of the provider's choosing and should
// only post.
#ifndef CONTRIB_PLATFORM_SYSTEM_PROVIDER_H_
#define CONTRIB_PLATFORM_SYSTEM_PROVIDER_H_

#include <cstdint>
#include <string>

#include "contrib/platform/portable_callback.h"

namespace vocari {

// The host's power interface: wake-up requests for delayed work and a power lock that
// keeps the device awake while posted work waits to run. Borrowed from the system
// provider that hands it out; any thread.
class SystemProviderChild {
 public:
  // Asks the host to run |callback| (single-shot) after |delay_ms|, waking the device
  // if needed; |companion_ms| is how long the woken work is expected to take. Non-zero
  // when the host took the job (and the callback with it).
  virtual int64_t ScheduleWakeUp(int64_t delay_ms, int64_t companion_ms,
                                 PortableCallback<> callback) = 0;
  // Part of the host's interface; the library never calls it.
  virtual void UnusedOperation1() = 0;
  virtual void AcquirePowerLock() = 0;
  virtual void ReleasePowerLock() = 0;
  virtual ~SystemProviderChild() = default;
};

// The battery as the platform reports it.
struct BatteryState {
  uint8_t state = 0;
  int32_t level = 0;
};

class SystemProvider {
 public:
  virtual bool IsMicMuted() = 0;
  // |callback| (repeating, no values) signals that the mute state may have changed.
  // The provider keeps it until it is destroyed.
  virtual void RegisterMicStateObserver(PortableCallback<> callback) = 0;
  // The power interface, or null when the platform offers none.
  virtual SystemProviderChild* GetPowerDelegate() = 0;
  // True with |battery| filled when the platform knows the battery state; false
  // leaves |battery| untouched.
  virtual bool GetBatteryState(BatteryState* battery) = 0;
  virtual void SetTimeZoneAndLocale(const std::string& time_zone, const std::string& locale) = 0;
  // Transforms sign-in data: mode 1 before it is stored, mode 2 after it is read. The
  // single-shot |done| gets the data to continue with.
  virtual void ProcessAuthData(int mode, const std::string& data,
                               PortableCallback<const std::string&> done) = 0;
  virtual ~SystemProvider() = default;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_SYSTEM_PROVIDER_H_
