// Cuts test signals into the blocks the platform delivers: timestamped microphone
// and loopback blocks of a fixed duration (10 ms by default) in the platform's
// interleaved formats (InterleavedInt16, or InterleavedInt32 for S32 capture), each
// stamped with the capture time of its first frame on a given tick clock. Used by the
// tests and benchmarks of the pipeline and of the audio input processor; free of any
// test framework.
#ifndef SPEECH_AUDIO_PROCESSOR_TESTING_BLOCK_FEEDER_H_
#define SPEECH_AUDIO_PROCESSOR_TESTING_BLOCK_FEEDER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/audio/base/audio_buffer.h"

namespace base {
class TickClock;
}  // namespace base

namespace speech {
namespace audio {
namespace test {

// One stream: per-channel samples at full int32 scale (16-bit audio shifted left by
// 16), all channels of equal length.
struct FeederStream {
  std::vector<std::vector<int32_t>> channels;
  int sample_rate = 16000;
  SampleFormat format = SampleFormat::InterleavedInt16;

  int frames() const { return channels.empty() ? 0 : static_cast<int>(channels[0].size()); }
};

// |samples| (16-bit) as one full-scale int32 channel.
std::vector<int32_t> ToFullScale(const std::vector<int16_t>& samples);

class BlockFeeder {
 public:
  // |clock| is read at every block and must outlive the feeder. |loopback| may have
  // no channels.
  BlockFeeder(FeederStream mic, FeederStream loopback, const base::TickClock* clock,
              int block_ms = 10);

  // True while the microphone stream has a whole block left.
  bool HasNext() const;

  // The next block of each stream; a stream that has run out (or has no channels)
  // gives null. A block is stamped with the clock's reading minus its duration:
  // callers advance the clock by one block duration per block, as real capture would.
  std::unique_ptr<AudioBuffer> NextMic();
  std::unique_ptr<AudioBuffer> NextLoopback();

  // Frames of the microphone stream handed out so far.
  int mic_position() const { return mic_position_; }
  int block_frames(bool mic) const;

 private:
  std::unique_ptr<AudioBuffer> Next(const FeederStream& stream, int* position);

  FeederStream mic_;
  FeederStream loopback_;
  const base::TickClock* const clock_;
  const int block_ms_;
  int mic_position_ = 0;
  int loopback_position_ = 0;
};

}  // namespace test
}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_PROCESSOR_TESTING_BLOCK_FEEDER_H_
