// Playback interfaces of the platform: the provider that creates playback streams,
// reports the encodings it plays itself and owns the volume control; one playback
// stream; and the delegate a stream pulls its samples from.
#ifndef CONTRIB_PLATFORM_AUDIO_AUDIO_OUTPUT_H_
#define CONTRIB_PLATFORM_AUDIO_AUDIO_OUTPUT_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "contrib/platform/audio/output_stream_types.h"
#include "contrib/platform/portable_callback.h"

namespace vocari {

class AudioInput;
class VolumeControl;

// One playback stream, owned by whoever created it. Start and Stop come from the
// owner's thread; delegate calls arrive on the stream's own thread unless said
// otherwise.
class AudioOutput {
 public:
  // Supplies the samples of one stream. Borrowed by the stream from Start until
  // OnStopped, OnError or the stream's destruction.
  class Delegate {
   public:
    // Run with the number of bytes written into the destination, once.
    using DoneCallback = PortableCallback<int32_t>;

    // Write interleaved samples of the stream's format into |destination| (at most
    // |capacity| bytes) and run |done|, at once or later and from any thread. Fewer
    // bytes than one frame end the stream. |timestamp| is the planned playback time in
    // microseconds, 0 for none. A done callback that is not kept is dropped unrun when
    // FillBuffer returns.
    virtual void FillBuffer(uint8_t* destination, int32_t capacity, int64_t timestamp,
                            DoneCallback done) = 0;
    virtual void OnEndOfStream() = 0;
    virtual void OnError(int32_t code) = 0;
    virtual void OnStopped() = 0;
    virtual ~Delegate() = default;
  };

  virtual ~AudioOutput() = default;
  // The stream type given at creation.
  virtual OutputStreamType GetType() = 0;
  // Called at most once.
  virtual void Start(Delegate* delegate) = 0;
  virtual void Stop() = 0;
};

// Creates playback streams. Owned by the PlatformApi bundle; any thread.
class AudioOutputProvider {
 public:
  // Repeating; run with true when the platform starts emitting sound and false when
  // it stops.
  using EmittingStateCallback = PortableCallback<bool>;

  virtual ~AudioOutputProvider() = default;
  // A new stream, owned by the caller.
  virtual std::unique_ptr<AudioOutput> CreateAudioOutput(OutputStreamType type,
                                                         const OutputStreamFormat& format) = 0;
  // The encodings the platform plays itself; a listed non-PCM encoding is passed
  // through undecoded.
  virtual std::vector<OutputStreamEncoding> GetSupportedStreamFormats() = 0;
  // The capture stream of what the device plays (the echo reference), owned by the
  // provider; null when there is none.
  virtual AudioInput* GetLoopbackInput() = 0;
  // Nothing in the library asks it.
  virtual bool ReservedQuery() = 0;
  // Owned by the provider.
  virtual VolumeControl* GetVolumeControl() = 0;
  virtual void RegisterAudioEmittingStateCallback(EmittingStateCallback callback) = 0;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUDIO_AUDIO_OUTPUT_H_
