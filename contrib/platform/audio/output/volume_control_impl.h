// The reference VolumeControl: system and alarm volume kept in two small files of
// the platform's file provider ("vocari/volume/system", default 0.6, and
// "vocari/volume/alarm", default 0.7), a focus that ducks lower-priority streams to a
// tenth, and no mute.
//
// Owned by AudioOutputProviderImpl; borrows the bundle, which outlives it. Any
// thread may call it; one mutex guards the volumes and the focus, and files are
// written outside it.
#ifndef CONTRIB_PLATFORM_AUDIO_OUTPUT_VOLUME_CONTROL_IMPL_H_
#define CONTRIB_PLATFORM_AUDIO_OUTPUT_VOLUME_CONTROL_IMPL_H_

#include <cstdint>
#include <string>

#include "contrib/core/mutex.h"
#include "contrib/platform/audio/volume_control.h"

namespace vocari {

class PlatformApi;

class VolumeControlImpl : public VolumeControl {
 public:
  static constexpr char kSystemVolumeFile[] = "vocari/volume/system";
  static constexpr char kAlarmVolumeFile[] = "vocari/volume/alarm";
  static constexpr float kDefaultSystemVolume = 0.6f;
  static constexpr float kDefaultAlarmVolume = 0.7f;
  // Streams below the focus play at this share of their volume.
  static constexpr float kDuckFactor = 0.1f;

  // Reads both files. |platform_api| must not be null.
  explicit VolumeControlImpl(PlatformApi* platform_api);
  VolumeControlImpl(const VolumeControlImpl&) = delete;
  VolumeControlImpl& operator=(const VolumeControlImpl&) = delete;
  ~VolumeControlImpl() override;

  // TTS ducks MEDIA and ALARM, ALARM ducks MEDIA, anything else ducks nothing. The
  // same focus twice changes nothing.
  void SetAudioFocus(OutputStreamType type) override;
  float GetSystemVolume() override;
  // Stores the value and writes its file ("%f"). The ducked stream volumes follow
  // only at the next change of focus. The flag is not used.
  void SetSystemVolume(float volume, int32_t from_volume_command) override;
  float GetAlarmVolume() override;
  void SetAlarmVolume(float volume, int32_t from_volume_command) override;
  // No mute: always false, and setting it does nothing.
  bool IsSystemMuted() override;
  void SetSystemMuted(bool muted) override;

  // The volume a playback stream of |type| plays at: MEDIA the ducked system
  // volume, ALARM the ducked alarm volume, TTS the system volume, anything else 0.
  float GetStreamTypeVolume(OutputStreamType type);

 private:
  // The stored value, or |default_value| when the file is absent, empty, not a
  // number, or not a finite number in [0, 1].
  float ReadVolume(const std::string& path, float default_value);
  void WriteVolume(const std::string& path, float volume);

  PlatformApi* const platform_api_;
  core::Mutex mutex_;
  float system_volume_;        // Guarded by mutex_.
  float alarm_volume_;         // Guarded by mutex_.
  float alarm_stream_volume_;  // Guarded by mutex_.
  float media_stream_volume_;  // Guarded by mutex_.
  OutputStreamType focus_ = OutputStreamType::MEDIA;  // Guarded by mutex_.
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUDIO_OUTPUT_VOLUME_CONTROL_IMPL_H_
