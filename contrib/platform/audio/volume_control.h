// The platform's volumes: system and alarm volume in [0, 1], the audio focus that
// ducks lower-priority streams, and the mute state. Owned by the audio output
// provider; callers borrow it. Every operation may be called from any thread.
#ifndef CONTRIB_PLATFORM_AUDIO_VOLUME_CONTROL_H_
#define CONTRIB_PLATFORM_AUDIO_VOLUME_CONTROL_H_

#include <cstdint>

#include "contrib/platform/audio/output_stream_types.h"

namespace vocari {

class VolumeControl {
 public:
  // The stream type that now holds the audio focus.
  virtual void SetAudioFocus(OutputStreamType type) = 0;
  virtual float GetSystemVolume() = 0;
  // |from_volume_command| is 1 when a volume command made the change, 0 otherwise.
  virtual void SetSystemVolume(float volume, int32_t from_volume_command) = 0;
  virtual float GetAlarmVolume() = 0;
  virtual void SetAlarmVolume(float volume, int32_t from_volume_command) = 0;
  virtual bool IsSystemMuted() = 0;
  virtual void SetSystemMuted(bool muted) = 0;
  virtual ~VolumeControl() = default;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUDIO_VOLUME_CONTROL_H_
