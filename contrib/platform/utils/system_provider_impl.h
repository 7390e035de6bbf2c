// The reference `SystemProvider`: the microphone is muted exactly when the mic-state
// file, trimmed, reads "off". The file is watched, so a host (or the C interface's
// mute call) mutes the microphone by writing it; every change of the state runs the
// registered observers, on the watcher's thread. The rest answers as a device without
// a battery or power hooks.
//
// Any thread may call it. Observers registered here are kept until destruction; the
// destructor first removes the watch (waiting for a notification in progress), so no
// callback reaches a destroyed provider.
#ifndef CONTRIB_PLATFORM_UTILS_SYSTEM_PROVIDER_IMPL_H_
#define CONTRIB_PLATFORM_UTILS_SYSTEM_PROVIDER_IMPL_H_

#include <memory>
#include <string>
#include <vector>

#include "contrib/core/mutex.h"
#include "contrib/platform/system_provider.h"
#include "contrib/platform/utils/config_accessor.h"
#include "contrib/platform/utils/file_watcher.h"

namespace vocari {

class SystemProviderImpl : public SystemProvider {
 public:
  // |config_text| may set "mic_state_path" in its "platform_config" section; the
  // default is the configuration directory + "/vocari/mic_state". |watcher| is the
  // process-wide one unless a test passes its own (which must outlive the provider).
  explicit SystemProviderImpl(const std::string& config_text,
                              FileWatcher* watcher = FileWatcher::GetInstance());
  SystemProviderImpl(const SystemProviderImpl&) = delete;
  SystemProviderImpl& operator=(const SystemProviderImpl&) = delete;
  ~SystemProviderImpl() override;

  bool IsMicMuted() override;
  void RegisterMicStateObserver(PortableCallback<> callback) override;
  // None: the reference platform has no power hooks.
  SystemProviderChild* GetPowerDelegate() override;
  // False; |battery| is left as it was.
  bool GetBatteryState(BatteryState* battery) override;
  void SetTimeZoneAndLocale(const std::string& time_zone, const std::string& locale) override;
  // Runs |done| at once, on the caller's thread, with |data| unchanged.
  void ProcessAuthData(int mode, const std::string& data,
                       PortableCallback<const std::string&> done) override;

  const std::string& mic_state_path() const { return mic_state_path_; }

 private:
  void OnMicStateFileChanged();

  const ConfigAccessor config_;
  const std::string mic_state_path_;
  FileWatcher* const watcher_;
  // The observers and the last state share one lock; observers run outside it. An
  // observer is never removed before destruction, so its address stays valid.
  core::Mutex mutex_;
  std::vector<std::unique_ptr<PortableCallback<>>> observers_;
  bool last_muted_ = false;
  FileWatcher::WatchHandle watch_;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_UTILS_SYSTEM_PROVIDER_IMPL_H_
