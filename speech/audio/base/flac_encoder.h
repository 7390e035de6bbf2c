// FlacEncoder turns a sequence of integer AudioBuffers into one FLAC stream, handing
// every piece of output to the write callback passed with each call.
//
// The encoder is libFLAC's stream encoder at compression level 5 without verify, with
// the write callback as its only output: the stream header is written once and never
// patched, so its total-sample count is 0 ("unknown"). 16-bit buffers are encoded as
// 16-bit audio; 32-bit buffers as 24-bit audio made of each sample's upper 24 bits.
// Float buffers are refused. The first buffer fixes the stream's channel count, rate
// and bit depth; a later buffer that differs in any of them is refused.
//
// Owned by one user and used from one thread at a time (the owner serialises calls).
// Failures are false results; callers log GetStateString() and drop the audio. A
// stream that failed to start leaves the encoder new, ready to start again; a
// refused write mid-stream breaks the stream (failed()), and the owner starts a new
// encoder for the next stream.
#ifndef SPEECH_AUDIO_BASE_FLAC_ENCODER_H_
#define SPEECH_AUDIO_BASE_FLAC_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <FLAC/stream_encoder.h>

#include "speech/audio/base/audio_buffer.h"

namespace speech {
namespace audio {

class FlacEncoder {
 public:
  // Receives one piece of encoded output; false makes the current call fail.
  using WriteCallback = std::function<bool(const uint8_t* data, size_t size)>;

  enum State {
    kNew = 0,          // No stream yet.
    kInitialized = 1,  // Stream header written, encoding.
    kFinished = 2,
    kDestroyed = 3,
  };

  FlacEncoder();
  FlacEncoder(const FlacEncoder&) = delete;
  FlacEncoder& operator=(const FlacEncoder&) = delete;
  // A started, unfinished stream is ended here; its last output is discarded with an
  // INFO line, never handed to a callback.
  ~FlacEncoder();

  // Encodes one buffer; the first one starts the stream. The buffer is consumed (its
  // 32-bit samples are shifted in place). False for a float buffer, a buffer that does
  // not match the stream, a failed start, a refused write or a finished stream.
  bool Encode(std::unique_ptr<AudioBuffer> buffer, const WriteCallback& callback);
  // Flushes and ends the stream. With nothing encoded it writes nothing and succeeds.
  bool Finish(const WriteCallback& callback);
  // libFLAC's state text, for logs.
  std::string GetStateString() const;

  State state() const { return state_; }
  // True once a started stream can take no more audio because libFLAC failed
  // (a refused write): its output so far is cut short.
  bool failed() const;

 private:
  static FLAC__StreamEncoderWriteStatus WriteCallbackThunk(
      const FLAC__StreamEncoder* encoder, const FLAC__byte buffer[], size_t bytes,
      uint32_t samples, uint32_t current_frame, void* client_data);

  bool Init(const AudioBuffer& buffer);
  bool Matches(const AudioBuffer& buffer) const;
  bool EncodeSamples(AudioBuffer* buffer);
  // Called by libFLAC for every piece of output.
  bool OnWrite(const uint8_t* data, size_t size, uint32_t samples, uint32_t current_frame);

  State state_ = kNew;
  FLAC__StreamEncoder* encoder_;  // Owned.
  const WriteCallback* write_callback_ = nullptr;  // Set during Encode and Finish.

  // The stream's shape, fixed by the first buffer.
  int channel_count_ = 0;
  int sample_rate_ = 0;
  int bits_per_sample_ = 0;

  // Widened 16-bit samples, one run per channel; reused across calls.
  std::vector<int32_t> scratch_;
};

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_BASE_FLAC_ENCODER_H_
