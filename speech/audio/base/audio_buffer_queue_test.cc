/*
 * Exercises ArrayByteSink and AudioBufferQueue with small mono 16-bit buffers whose samples form a
 * ramp, so a lost, repeated or reordered frame shows up as a wrong value. Data goes from Ramp
 * through Push into the queue and comes back through PopBytes, or through PopToSink into
 * VectorSink, where it is compared sample by sample. Timestamps mostly serve as labels that tell
 * which buffer is now at the front. FLAC mode is entered but not popped from. The last test runs a
 * producer and a consumer on two threads.
 */
#include "speech/audio/base/audio_buffer_queue.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace speech {
namespace audio {
namespace {

// One frame is 2 bytes, so byte counts halve into frames: a capacity of 3,200 bytes holds 1,600.
const BufferFormat kMono16(SampleFormat::InterleavedInt16, 1, 16000);

// A mono 16-bit buffer whose samples count up from |first|.
std::unique_ptr<AudioBuffer> Ramp(int frames, int first, int64_t timestamp) {
  std::unique_ptr<AudioBuffer> buffer = AudioBuffer::Create(kMono16, frames, timestamp);
  for (int i = 0; i < frames; ++i) {
    // The cast keeps the low 16 bits, so a ramp that passes 32,767 goes on from -32,768. The
    // two-thread test relies on this.
    buffer->channel<int16_t>(0)[i] = static_cast<int16_t>(first + i);
  }
  return buffer;
}

// Grows as needed and refuses no write, so a pop into it ends at the byte budget or when the queue
// runs out.
class VectorSink : public ByteSink {
 public:
  bool Write(const void* data, int size) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + size);
    return true;
  }
  int size() const override { return static_cast<int>(bytes_.size()); }
  std::vector<int16_t> AsInt16() const {
    // The division drops an odd trailing byte.
    std::vector<int16_t> samples(bytes_.size() / 2);
    std::memcpy(samples.data(), bytes_.data(), samples.size() * 2);
    return samples;
  }

 private:
  std::vector<uint8_t> bytes_;
};

TEST(ArrayByteSinkTest, RefusesWhatDoesNotFit) {
  uint8_t array[4] = {};
  ArrayByteSink sink(array, 4);
  const uint8_t data[] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(sink.Write(data, 3));
  EXPECT_FALSE(sink.Write(data, 2));  // Only one byte left: nothing is copied.
  EXPECT_EQ(3, sink.size());
  // The refused write must leave the position at 3, so this one byte, value 5, still fits. A 4 in
  // the last place below would mean a partial copy.
  EXPECT_TRUE(sink.Write(data + 4, 1));
  EXPECT_EQ(4, sink.size());
  EXPECT_EQ(0, std::memcmp(array, "\x01\x02\x03\x05", 4));
}

TEST(AudioBufferQueueTest, CapacityKeepsTheNewestAudio) {
  AudioBufferQueue queue(kMono16, 3200);  // 1,600 frames.
  EXPECT_EQ(kUnsetTimestamp, queue.front_timestamp());
  // Ten buffers of 160 frames fill the 1,600 exactly, which must not evict yet.
  for (int i = 0; i < 10; ++i) queue.Push(Ramp(160, 0, 1000 * i));
  EXPECT_EQ(1600, queue.frame_count());
  EXPECT_EQ(0, queue.front_timestamp());

  queue.Push(Ramp(160, 0, 10000));  // Evicts the oldest.
  EXPECT_EQ(1600, queue.frame_count());
  EXPECT_EQ(1000, queue.front_timestamp());

  queue.Push(nullptr);  // Ignored.
  EXPECT_EQ(1600, queue.frame_count());

  // Evicting everything still leaves no room for 2,000 frames, yet the buffer is taken, so
  // frame_count() can exceed the capacity.
  queue.Push(Ramp(2000, 0, 99000));  // Larger than the capacity: kept alone.
  EXPECT_EQ(2000, queue.frame_count());
  EXPECT_EQ(99000, queue.front_timestamp());

  queue.Clear();
  EXPECT_EQ(0, queue.frame_count());
  EXPECT_EQ(kUnsetTimestamp, queue.front_timestamp());
  // Shows that Clear also reset the frame count: a stale 2,000 would show up in the sum.
  queue.Push(Ramp(160, 0, 5));
  EXPECT_EQ(160, queue.frame_count());
}

TEST(AudioBufferQueueTest, PopBytesSplitsABuffer) {
  AudioBufferQueue queue(kMono16, 3200);
  queue.Push(Ramp(160, 0, 1000000));
  // -1 does not occur in the ramp, so a sample the pop failed to write stands out.
  std::vector<int16_t> out(50, -1);
  EXPECT_EQ(100, queue.PopBytes(out.data(), 100));
  std::vector<int16_t> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(expected, out);
  EXPECT_EQ(110, queue.frame_count());
  // The 50 popped frames last 50 × 1,000,000 / 16,000 = 3,125 µs.
  EXPECT_EQ(1000000 + 3125, queue.front_timestamp());

  // The rest comes out next, continuing the ramp; an odd budget takes whole frames.
  std::vector<int16_t> rest(111, -1);
  EXPECT_EQ(220, queue.PopBytes(rest.data(), 223));
  EXPECT_EQ(50, rest[0]);
  EXPECT_EQ(159, rest[109]);
  EXPECT_EQ(0, queue.frame_count());
}

TEST(AudioBufferQueueTest, RemainderTimestamp) {
  struct Case {
    int64_t timestamp;
    int64_t expected;
  };
  // 3,000 frames at 16 kHz are 187,500 µs; 3,000 × 1,000,000 passes 32 bits.
  const Case kCases[] = {{0, 187500},
                         {5000000000LL, 5000187500LL},
                         {kUnsetTimestamp, kUnsetTimestamp}};
  // The product 3,000,000,000 is above the signed 32-bit maximum of 2,147,483,647, so the
  // arithmetic needs 64 bits. An unset timestamp must stay unset, not be advanced into something
  // that looks like a real time.
  for (const Case& c : kCases) {
    AudioBufferQueue queue(kMono16, 16000);
    queue.Push(Ramp(4000, 0, c.timestamp));
    std::vector<int16_t> out(3000);
    EXPECT_EQ(6000, queue.PopBytes(out.data(), 6000));
    EXPECT_EQ(1000, queue.frame_count());
    EXPECT_EQ(c.expected, queue.front_timestamp()) << c.timestamp;
  }
}

TEST(AudioBufferQueueTest, PlanarPopsComeOutChannelByChannel) {
  const BufferFormat planar(SampleFormat::PlanarInt16, 2, 16000);
  AudioBufferQueue queue(planar, 1000);
  const int16_t left[] = {1, 2, 3, 4};
  const int16_t right[] = {-1, -2, -3, -4};
  const void* channels[] = {left, right};
  queue.Push(AudioBuffer::CreateFromChannelData(planar, 4, channels, 0));

  VectorSink sink;
  // A frame is 2 channels × 2 bytes, so 8 bytes buy two frames. The channel runs are per pop: the
  // left samples 3 and 4 come only with the next pop, after the right samples of this one.
  EXPECT_EQ(8, queue.PopToSink(&sink, 8));  // Two frames.
  EXPECT_EQ((std::vector<int16_t>{1, 2, -1, -2}), sink.AsInt16());
  EXPECT_EQ(2, queue.frame_count());

  VectorSink rest;
  EXPECT_EQ(8, queue.PopToSink(&rest, 100));
  EXPECT_EQ((std::vector<int16_t>{3, 4, -3, -4}), rest.AsInt16());
  EXPECT_EQ(0, queue.frame_count());
}

TEST(AudioBufferQueueTest, CopyToStaysStrictlyBelowItsLimit) {
  struct Case {
    int limit;
    int expected;
  };
  // A buffer is copied whole or not at all, and the total must stay below the limit. With
  // 160-frame buffers, 320 allows one, since two would reach 320 itself, while 321 allows two. At
  // 10,000 the source simply runs out at 480.
  const Case kCases[] = {{160, 0}, {161, 160}, {320, 160}, {321, 320}, {10000, 480}};
  for (const Case& c : kCases) {
    AudioBufferQueue source(kMono16, 3200);
    for (int i = 0; i < 3; ++i) source.Push(Ramp(160, 160 * i, i));
    AudioBufferQueue target(kMono16, 3200);
    EXPECT_EQ(c.expected, source.CopyTo(&target, c.limit)) << c.limit;
    EXPECT_EQ(c.expected, target.frame_count()) << c.limit;
    EXPECT_EQ(480, source.frame_count());
  }
  // The copies are deep: popping the target leaves the source's samples intact.
  AudioBufferQueue source(kMono16, 3200);
  // Starting at 7 tells a popped sample from the 0 that the receiving variables begin with.
  source.Push(Ramp(160, 7, 0));
  source.Push(Ramp(160, 0, 0));
  AudioBufferQueue target(kMono16, 3200);
  ASSERT_EQ(160, source.CopyTo(&target, 320));
  int16_t first = 0;
  target.PopBytes(&first, 2);
  EXPECT_EQ(7, first);
  int16_t source_first = 0;
  source.PopBytes(&source_first, 2);
  EXPECT_EQ(7, source_first);
}

TEST(AudioBufferQueueTest, MoveToHandsOverCapacityAndFrames) {
  AudioBufferQueue source(kMono16, 3200);  // 1,600 frames.
  for (int i = 0; i < 10; ++i) source.Push(Ramp(160, 0, i));
  AudioBufferQueue target(kMono16, 320);  // 160 frames.
  target.Push(Ramp(100, 0, 777));

  // Had the target kept its own 160-frame capacity, it could not hold the ten buffers. It must
  // take over the source's 1,600 along with them.
  source.MoveTo(&target);
  EXPECT_EQ(0, source.frame_count());
  EXPECT_EQ(kUnsetTimestamp, source.front_timestamp());
  EXPECT_EQ(1600, target.frame_count());
  EXPECT_EQ(0, target.front_timestamp());  // Its own buffer was dropped.

  // The target now works with the source's capacity: one more buffer evicts one.
  target.Push(Ramp(160, 0, 10));
  EXPECT_EQ(1600, target.frame_count());
  EXPECT_EQ(1, target.front_timestamp());
}

TEST(AudioBufferQueueTest, FinishEncodingWithoutAStreamWritesNothing) {
  AudioBufferQueue queue(kMono16, 3200);
  queue.Push(Ramp(160, 0, 0));
  VectorSink sink;
  EXPECT_EQ(0, queue.FinishEncoding(&sink));  // Raw mode.
  queue.SetEncoding(AudioBufferQueue::Encoding::kFlac);
  EXPECT_EQ(0, queue.FinishEncoding(&sink));  // No FLAC pop yet.
  EXPECT_EQ(0, sink.size());
  // Neither call touched the queued audio: ending a stream does not drain the queue.
  EXPECT_EQ(160, queue.frame_count());

  // FLAC mode takes a buffer of another format.
  queue.Push(AudioBuffer::Create(BufferFormat(SampleFormat::InterleavedInt16, 2, 16000),
                                 160, 0));
  // Frames are counted whatever their channel count, so 160 stereo frames add as much as 160 mono
  // ones.
  EXPECT_EQ(320, queue.frame_count());
}

// A producer and a consumer on two threads: every sample arrives once, in order.
TEST(AudioBufferQueueTest, PushAndPopFromTwoThreads) {
  constexpr int kBuffers = 2000;
  constexpr int kFrames = 160;
  AudioBufferQueue queue(kMono16, kBuffers * kFrames * 2);  // Nothing is evicted.
  // Ends the producer's loop early when the consumer gives up at the deadline.
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    for (int i = 0; i < kBuffers && !stop; ++i) {
      queue.Push(Ramp(kFrames, i * kFrames, i));
    }
  });
  std::vector<int16_t> received;
  received.reserve(kBuffers * kFrames);
  // 333 frames are two buffers of 160 and 13 more, so pops both cross buffer borders and split
  // buffers.
  std::vector<int16_t> chunk(333);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (received.size() < static_cast<size_t>(kBuffers * kFrames) &&
         std::chrono::steady_clock::now() < deadline) {
    // An empty queue gives 0 bytes; nothing is appended and the loop polls again.
    const int bytes = queue.PopBytes(chunk.data(), static_cast<int>(chunk.size() * 2));
    received.insert(received.end(), chunk.begin(), chunk.begin() + bytes / 2);
    // The results are dropped; the calls add locked reads that compete with the pushes.
    queue.frame_count();
    queue.front_timestamp();
  }
  stop = true;
  producer.join();
  ASSERT_EQ(static_cast<size_t>(kBuffers * kFrames), received.size());
  for (size_t i = 0; i < received.size(); ++i) {
    // The index wraps as Ramp's samples do: 40,000 becomes -25,536 on both sides.
    ASSERT_EQ(static_cast<int16_t>(i), received[i]) << i;
  }
  EXPECT_EQ(0, queue.frame_count());
}

}  // namespace
}  // namespace audio
}  // namespace speech
