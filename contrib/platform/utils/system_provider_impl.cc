/*
 * Derives the microphone mute state from a watched text file and tells observers when it flips.
 * The constructor records a baseline before adding the watch; each file event rereads the file and
 * runs the observers only if the state differs from the last recorded one.
 */
#include "contrib/platform/utils/system_provider_impl.h"

#include <utility>

#include "contrib/core/file_utils.h"

namespace vocari {

SystemProviderImpl::SystemProviderImpl(const std::string& config_text, FileWatcher* watcher)
    : config_(config_text, "platform_config"),
      mic_state_path_(config_.GetString("mic_state_path",
                                        core::GetConfigDirectory() + "/vocari/mic_state")),
      watcher_(watcher) {
  // Needs no lock: the watcher's thread cannot reach this object until the watch is added below.
  last_muted_ = IsMicMuted();
  watch_ = watcher_->AddWatch(mic_state_path_, [this] { OnMicStateFileChanged(); });
}

SystemProviderImpl::~SystemProviderImpl() {
  // First, so that no notification runs while the rest goes away.
  watcher_->RemoveWatch(watch_);
}

// Rereads the file on each call, so the answer can be newer than |last_muted_|; a missing file
// counts as unmuted.
bool SystemProviderImpl::IsMicMuted() {
  return core::ReadFileToString(mic_state_path_, /*trim=*/true) == "off";
}

void SystemProviderImpl::RegisterMicStateObserver(PortableCallback<> callback) {
  core::MutexLock lock(&mutex_);
  observers_.push_back(std::make_unique<PortableCallback<>>(std::move(callback)));
}

SystemProviderChild* SystemProviderImpl::GetPowerDelegate() { return nullptr; }

bool SystemProviderImpl::GetBatteryState(BatteryState* battery) { return false; }

void SystemProviderImpl::SetTimeZoneAndLocale(const std::string& time_zone,
                                              const std::string& locale) {}

void SystemProviderImpl::ProcessAuthData(int mode, const std::string& data,
                                         PortableCallback<const std::string&> done) {
  done.RunOnce(data);
}

void SystemProviderImpl::OnMicStateFileChanged() {
  const bool muted = IsMicMuted();
  std::vector<PortableCallback<>*> to_run;
  {
    core::MutexLock lock(&mutex_);
    // From unmuted, writes of off, off, on notify twice: the second off stops here.
    if (muted == last_muted_) return;
    last_muted_ = muted;
    // An observer registered after this copy first hears of the next change.
    for (const auto& observer : observers_) to_run.push_back(observer.get());
  }
  for (PortableCallback<>* observer : to_run) observer->RunRepeating();
}

}  // namespace vocari
