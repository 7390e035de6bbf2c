// The playback stream for an encoding the platform plays itself: it decodes
// nothing, opens a platform output for the encoded format and answers each fill by
// reading that many bytes from the data source straight into the platform's buffer.
//
// Owned by an AudioOutputStreamOwner; lives on the audio output thread, where the
// output owner relays the platform's calls and read answers are re-posted. The
// platform output is reached through an AudioOutputOwner that is stopped (never
// deleted) when the stream completes.
#ifndef INTERNAL_VOCARI_AUDIO_OUTPUT_PASSTHROUGH_AUDIO_OUTPUT_STREAM_H_
#define INTERNAL_VOCARI_AUDIO_OUTPUT_PASSTHROUGH_AUDIO_OUTPUT_STREAM_H_

#include <cstdint>
#include <ostream>

#include "base/memory/weak_ptr.h"
#include "contrib/platform/audio/audio_output.h"
#include "internal/vocari/audio_output/output_stream_types.h"

namespace vocari_client {

class AudioOutputOwner;

class PassthroughAudioOutputStream : public AudioOutputStream,
                                     public vocari::AudioOutput::Delegate {
 public:
  enum class State : int32_t { NEW = 0, CANCELED = 1, RUNNING = 2, DONE = 3 };

  // |provider| is borrowed and outlives the stream.
  PassthroughAudioOutputStream(OutputStreamOptions options,
                               vocari::AudioOutputProvider* provider);
  PassthroughAudioOutputStream(const PassthroughAudioOutputStream&) = delete;
  PassthroughAudioOutputStream& operator=(const PassthroughAudioOutputStream&) = delete;
  // Completes with false when still running, then drops a kept fill callback unrun.
  ~PassthroughAudioOutputStream() override;

  // AudioOutputStream:
  void Cancel() override;
  void Play(base::scoped_refptr<AudioDataSource> source,
            AudioOutputStream::DoneCallback done) override;

  // vocari::AudioOutput::Delegate, through the output owner on this thread:
  void FillBuffer(uint8_t* destination, int32_t capacity, int64_t timestamp,
                  vocari::AudioOutput::Delegate::DoneCallback done) override;
  void OnEndOfStream() override;
  void OnError(int32_t code) override;
  void OnStopped() override;

  State state() const { return state_; }

 private:
  void OnReadComplete(int bytes);
  void Complete(bool completed);

  OutputStreamOptions options_;
  vocari::AudioOutputProvider* const provider_;
  State state_ = State::NEW;
  base::scoped_refptr<AudioDataSource> source_;
  AudioOutputStream::DoneCallback done_;
  AudioOutputOwner* output_ = nullptr;  // Ends its own life after Stop.
  vocari::AudioOutput::Delegate::DoneCallback kept_fill_callback_;
  base::WeakPtrFactory<PassthroughAudioOutputStream> weak_factory_{this};
};

// "NEW", "CANCELED", "RUNNING", "DONE"; nothing for any other value.
std::ostream& operator<<(std::ostream& out, PassthroughAudioOutputStream::State state);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_AUDIO_OUTPUT_PASSTHROUGH_AUDIO_OUTPUT_STREAM_H_
