/*
 * Slices in-memory microphone and loopback signals into consecutive interleaved blocks. Both
 * streams go through the same Next routine but keep separate positions, so a caller that wants
 * them aligned must pull from both at each step. The clock is only read here, so timestamps move
 * only as far as the caller moves it.
 */
#include "speech/audio/processor/testing/block_feeder.h"

#include <utility>

#include "base/logging.h"
#include "base/time/clock.h"

namespace speech {
namespace audio {
namespace test {

std::vector<int32_t> ToFullScale(const std::vector<int16_t>& samples) {
  std::vector<int32_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // Shifting as uint32_t avoids a left shift of a negative value: -1 becomes 0xFFFF0000, which
    // is -65536.
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(samples[i])) << 16);
  }
  return out;
}

BlockFeeder::BlockFeeder(FeederStream mic, FeederStream loopback, const base::TickClock* clock,
                         int block_ms)
    : mic_(std::move(mic)), loopback_(std::move(loopback)), clock_(clock), block_ms_(block_ms) {
  CHECK(clock_);
  CHECK(!mic_.channels.empty());
  // Next writes int32_t samples for anything but InterleavedInt16, so other formats must be
  // stopped here.
  CHECK(mic_.format == SampleFormat::InterleavedInt16 ||
        mic_.format == SampleFormat::InterleavedInt32);
  CHECK(loopback_.format == SampleFormat::InterleavedInt16 ||
        loopback_.format == SampleFormat::InterleavedInt32);
}

int BlockFeeder::block_frames(bool mic) const {
  // Integer division drops a fraction of a frame: 10 ms is 160 frames at 16000 Hz, but 110 at
  // 11025 Hz.
  return (mic ? mic_.sample_rate : loopback_.sample_rate) * block_ms_ / 1000;
}

bool BlockFeeder::HasNext() const {
  return mic_position_ + block_frames(true) <= mic_.frames();
}

std::unique_ptr<AudioBuffer> BlockFeeder::NextMic() { return Next(mic_, &mic_position_); }

std::unique_ptr<AudioBuffer> BlockFeeder::NextLoopback() {
  return Next(loopback_, &loopback_position_);
}

std::unique_ptr<AudioBuffer> BlockFeeder::Next(const FeederStream& stream, int* position) {
  const int frames = stream.sample_rate * block_ms_ / 1000;
  // A tail shorter than a block is not delivered, and the position stays put, so later calls
  // return null too.
  if (stream.channels.empty() || *position + frames > stream.frames()) return nullptr;
  const int channels = static_cast<int>(stream.channels.size());
  const int64_t now = clock_->NowTicks().ToInternalValue();
  // The stamp is in microseconds, so a 10 ms block is dated 10000 before the clock's reading.
  auto buffer = AudioBuffer::Create(BufferFormat(stream.format, channels, stream.sample_rate),
                                    frames, now - static_cast<int64_t>(block_ms_) * 1000);
  for (int f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      const int32_t x = stream.channels[c][*position + f];
      if (stream.format == SampleFormat::InterleavedInt16) {
        // Keeps the top 16 bits, undoing ToFullScale: -65536 becomes -1 again.
        buffer->channel<int16_t>(0)[f * channels + c] = static_cast<int16_t>(x >> 16);
      } else {
        buffer->channel<int32_t>(0)[f * channels + c] = x;
      }
    }
  }
  *position += frames;
  return buffer;
}

}  // namespace test
}  // namespace audio
}  // namespace speech
