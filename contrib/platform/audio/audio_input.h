// Capture interfaces of the platform: the provider that hands out the microphone
// stream, the stream itself and the observer that receives its blocks. The same
// AudioInput interface also carries an output provider's loopback stream.
#ifndef CONTRIB_PLATFORM_AUDIO_AUDIO_INPUT_H_
#define CONTRIB_PLATFORM_AUDIO_AUDIO_INPUT_H_

#include <cstdint>

#include "contrib/platform/audio/audio_input_types.h"

namespace vocari {

// One capture stream. Owned by its provider; observers are borrowed.
// AddObserver and RemoveObserver may be called from any thread; observer calls
// arrive on the stream's own thread unless said otherwise.
class AudioInput {
 public:
  class Observer {
   public:
    // One block of interleaved PCM, valid only during the call; |timestamp| in
    // microseconds, 0 when the block has none.
    virtual void OnAudioData(const AudioInputBuffer& block, int64_t timestamp) = 0;
    // 0: the stream could not deliver (device not ready or a read failed).
    // 1: overrun; data was lost before the block that follows.
    virtual void OnError(int32_t code) = 0;
    // The stream dropped this observer and makes no further call to it.
    virtual void OnStopped() = 0;
    virtual ~Observer() = default;
  };

  static constexpr int32_t kErrorNotDelivered = 0;
  static constexpr int32_t kErrorOverrun = 1;

  // Fills |format| with the stream's format.
  virtual void GetFormat(PlatformAudioFormat* format) = 0;
  // An observer may be added more than once; each entry receives every block.
  virtual void AddObserver(Observer* observer) = 0;
  // Removes one entry of |observer| and calls its OnStopped; an observer that is not
  // in the list is ignored.
  virtual void RemoveObserver(Observer* observer) = 0;
  virtual ~AudioInput() = default;
};

// Hands out the platform's capture stream. Owned by the PlatformApi bundle.
class AudioInputProvider {
 public:
  virtual ~AudioInputProvider() = default;
  // The capture stream, owned by the provider and valid while it exists.
  virtual AudioInput* GetAudioInput() = 0;
  // Current time, in microseconds, of the clock the platform's audio timestamps use;
  // 0 when the platform has no such clock.
  virtual int64_t GetCurrentTimeUs() = 0;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUDIO_AUDIO_INPUT_H_
