/*
 * Keeps the stored system and alarm volumes beside the media and alarm stream volumes derived from
 * them. The constructor fills both pairs, the setters change the stored pair, and SetAudioFocus
 * alone recomputes the derived pair. Playback streams read the result through GetStreamTypeVolume.
 */
#include "contrib/platform/audio/output/volume_control_impl.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "contrib/core/logging.h"
#include "contrib/platform/file_provider.h"
#include "contrib/platform/platform_api.h"

namespace vocari {

VolumeControlImpl::VolumeControlImpl(PlatformApi* platform_api)
    : platform_api_(platform_api) {
  // No lock is needed while the object is being built. The derived volumes start unducked,
  // matching the initial MEDIA focus.
  system_volume_ = ReadVolume(kSystemVolumeFile, kDefaultSystemVolume);
  alarm_volume_ = ReadVolume(kAlarmVolumeFile, kDefaultAlarmVolume);
  alarm_stream_volume_ = alarm_volume_;
  media_stream_volume_ = system_volume_;
}

VolumeControlImpl::~VolumeControlImpl() = default;

float VolumeControlImpl::ReadVolume(const std::string& path, float default_value) {
  CORE_CHECK(platform_api_);
  const std::string text = platform_api_->GetFileProvider()->ReadFile(path);
  if (text.empty()) return default_value;
  const char* start = text.c_str();
  char* end = nullptr;
  // Skips leading space and ignores what follows the number, so "  0.5x" reads as 0.5. No number
  // at all leaves end at start.
  const double value = std::strtod(start, &end);
  if (end == start) return default_value;
  // "nan" and "inf" parse too; neither is a volume, and NaN would pass both bound
  // checks and poison every gain computed from it.
  if (!std::isfinite(value) || value < 0.0 || value > 1.0) return default_value;
  return static_cast<float>(value);
}

void VolumeControlImpl::WriteVolume(const std::string& path, float volume) {
  char text[64];
  // Six decimals, so 0.3 is stored as "0.300000". The largest float needs 48 bytes with sign and
  // terminator.
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(volume));
  platform_api_->GetFileProvider()->WriteFile(path, text);
}

void VolumeControlImpl::SetAudioFocus(OutputStreamType type) {
  core::MutexLock lock(&mutex_);
  if (type == focus_) return;
  // Works from the stored volumes, so ducking does not compound: TTS then ALARM leaves media at
  // 0.06, not 0.006.
  switch (type) {
    case OutputStreamType::TTS:
      alarm_stream_volume_ = alarm_volume_ * kDuckFactor;
      media_stream_volume_ = system_volume_ * kDuckFactor;
      break;
    case OutputStreamType::ALARM:
      alarm_stream_volume_ = alarm_volume_;
      media_stream_volume_ = system_volume_ * kDuckFactor;
      break;
    default:
      alarm_stream_volume_ = alarm_volume_;
      media_stream_volume_ = system_volume_;
      break;
  }
  focus_ = type;
}

float VolumeControlImpl::GetSystemVolume() {
  core::MutexLock lock(&mutex_);
  return system_volume_;
}

void VolumeControlImpl::SetSystemVolume(float volume, int32_t from_volume_command) {
  // Values are not range-checked: 1.5 applies now, but a later ReadVolume of the file falls back
  // to the default.
  WriteVolume(kSystemVolumeFile, volume);
  core::MutexLock lock(&mutex_);
  system_volume_ = volume;
}

float VolumeControlImpl::GetAlarmVolume() {
  core::MutexLock lock(&mutex_);
  return alarm_volume_;
}

void VolumeControlImpl::SetAlarmVolume(float volume, int32_t from_volume_command) {
  WriteVolume(kAlarmVolumeFile, volume);
  core::MutexLock lock(&mutex_);
  alarm_volume_ = volume;
}

bool VolumeControlImpl::IsSystemMuted() { return false; }

void VolumeControlImpl::SetSystemMuted(bool muted) {}

float VolumeControlImpl::GetStreamTypeVolume(OutputStreamType type) {
  core::MutexLock lock(&mutex_);
  switch (type) {
    case OutputStreamType::MEDIA:
      return media_stream_volume_;
    case OutputStreamType::ALARM:
      return alarm_stream_volume_;
    // No focus ducks TTS, so a new system volume reaches it at once.
    case OutputStreamType::TTS:
      return system_volume_;
  }
  return 0.0f;
}

}  // namespace vocari
