#include "speech/audio/base/flac_encoder.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "speech/audio/base/audio_buffer_queue.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace speech {
namespace audio {
namespace {

using test::DecodedFlac;
using test::DecodeFlac;
using test::RunTool;
using test::ScopedTestDir;
using test::ToolResult;

class VectorSink : public ByteSink {
 public:
  bool Write(const void* data, int size) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + size);
    return true;
  }
  int size() const override { return static_cast<int>(bytes_.size()); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

FlacEncoder::WriteCallback AppendTo(std::vector<uint8_t>* out) {
  return [out](const uint8_t* data, size_t size) {
    out->insert(out->end(), data, data + size);
    return true;
  };
}

// Interleaved samples widened to 32 bits, in the form a decoder gives them back.
std::vector<int32_t> Expected16(const std::vector<int16_t>& samples) {
  return std::vector<int32_t>(samples.begin(), samples.end());
}

std::vector<int32_t> Expected24(const std::vector<int32_t>& samples) {
  std::vector<int32_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) out[i] = samples[i] >> 8;
  return out;
}

// Cuts interleaved samples into 10 ms buffers of |format|, converting to planar
// where the format asks for it.
template <typename T>
std::vector<std::unique_ptr<AudioBuffer>> TenMsBuffers(const std::vector<T>& interleaved,
                                                       const BufferFormat& format) {
  const int frames_per_buffer = format.sample_rate() / 100;
  const int channels = format.channel_count();
  const size_t total_frames = interleaved.size() / channels;
  std::vector<std::unique_ptr<AudioBuffer>> buffers;
  for (size_t start = 0; start < total_frames; start += frames_per_buffer) {
    const int frames =
        static_cast<int>(std::min<size_t>(frames_per_buffer, total_frames - start));
    const void* data[] = {interleaved.data() + start * channels};
    buffers.push_back(AudioBuffer::CreateConvertedAllChannels(
        ToInterleavedFormat(format.sample_format()), format.sample_format(), channels,
        format.sample_rate(), frames, data, static_cast<int64_t>(start)));
  }
  return buffers;
}

struct StreamCase {
  const char* name;
  BufferFormat format;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class FlacStreamTest : public ::testing::TestWithParam<StreamCase> {};

// Three seconds of tone plus noise from sox go through the encoder and through the
// queue's FLAC pops in 10 ms buffers; libFLAC's decoder must give every sample back,
// and the flac tool must accept the stream and decode its true length.
TEST_P(FlacStreamTest, RoundTripsThroughRealTools) {
  const BufferFormat format = GetParam().format;
  const bool wide = BytesPerSample(format.sample_format()) == 4;
  const int bits = wide ? 32 : 16;
  ScopedTestDir dir;
  const std::string raw = dir.Append("input.raw");
  ToolResult made = RunTool({"sox", "-n", "-r", std::to_string(format.sample_rate()), "-c",
                             std::to_string(format.channel_count()), "-b",
                             std::to_string(bits), "-e", "signed-integer", "-t", "raw", raw,
                             "synth", "3", "sine", "440", "sine", "660", "synth", "3",
                             "whitenoise", "mix", "vol", "0.5"});
  ASSERT_EQ(0, made.exit_code) << made.errors;
  std::vector<uint8_t> raw_bytes;
  ASSERT_TRUE(test::ReadFileBytes(raw, &raw_bytes));
  const size_t frames = raw_bytes.size() / format.frame_size();
  ASSERT_EQ(static_cast<size_t>(format.sample_rate()) * 3, frames);

  std::vector<int32_t> expected;
  std::vector<std::unique_ptr<AudioBuffer>> for_encoder;
  std::vector<std::unique_ptr<AudioBuffer>> for_queue;
  if (wide) {
    std::vector<int32_t> samples(raw_bytes.size() / 4);
    std::memcpy(samples.data(), raw_bytes.data(), raw_bytes.size());
    expected = Expected24(samples);
    for_encoder = TenMsBuffers(samples, format);
    for_queue = TenMsBuffers(samples, format);
  } else {
    std::vector<int16_t> samples(raw_bytes.size() / 2);
    std::memcpy(samples.data(), raw_bytes.data(), raw_bytes.size());
    expected = Expected16(samples);
    for_encoder = TenMsBuffers(samples, format);
    for_queue = TenMsBuffers(samples, format);
  }

  // Straight through the encoder.
  std::vector<uint8_t> direct;
  {
    FlacEncoder encoder;
    for (auto& buffer : for_encoder) {
      ASSERT_TRUE(encoder.Encode(std::move(buffer), AppendTo(&direct)))
          << encoder.GetStateString();
    }
    EXPECT_EQ(FlacEncoder::kInitialized, encoder.state());
    ASSERT_TRUE(encoder.Finish(AppendTo(&direct)));
    EXPECT_EQ(FlacEncoder::kFinished, encoder.state());
  }

  // Through a queue in FLAC mode, popped in budgets of about 100 ms.
  VectorSink queued;
  {
    AudioBufferQueue queue(format, format.frame_size() * format.sample_rate() * 4);
    queue.SetEncoding(AudioBufferQueue::Encoding::kFlac);
    for (auto& buffer : for_queue) queue.Push(std::move(buffer));
    ASSERT_EQ(static_cast<int>(frames), queue.frame_count());
    int pops = 0;
    while (queue.frame_count() > 0 && pops < 10000) {
      queue.PopToSink(&queued, format.frame_size() * format.sample_rate() / 10);
      ++pops;
    }
    EXPECT_EQ(0, queue.frame_count());
    // Finished first: the sink's size is read after the stream's end went in.
    const int finished_size = queue.FinishEncoding(&queued);
    EXPECT_EQ(queued.size(), finished_size);
  }

  const struct {
    const char* how;
    const std::vector<uint8_t>* stream;
  } kOutputs[] = {{"encoder", &direct}, {"queue", &queued.bytes()}};
  for (const auto& output : kOutputs) {
    SCOPED_TRACE(output.how);
    const DecodedFlac decoded = DecodeFlac(*output.stream);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(format.channel_count(), decoded.channels);
    EXPECT_EQ(format.sample_rate(), decoded.sample_rate);
    EXPECT_EQ(wide ? 24 : 16, decoded.bits_per_sample);
    EXPECT_EQ(0u, decoded.total_samples);
    ASSERT_EQ(expected.size(), decoded.samples.size());
    EXPECT_TRUE(expected == decoded.samples) << "decoded samples differ";
    EXPECT_EQ(frames, decoded.frames);
    // Counting alone finds as many frames and keeps no samples.
    const DecodedFlac counted = test::CountFlacFrames(output.stream->data(), output.stream->size());
    EXPECT_TRUE(counted.ok) << counted.error;
    EXPECT_EQ(frames, counted.frames);
    EXPECT_TRUE(counted.samples.empty());

    const std::string flac_path = dir.Append(std::string(output.how) + ".flac");
    const std::string wav_path = dir.Append(std::string(output.how) + ".wav");
    ASSERT_TRUE(test::WriteFileBytes(flac_path, output.stream->data(), output.stream->size()));
    ToolResult tested = RunTool({"flac", "-t", "-s", flac_path});
    EXPECT_EQ(0, tested.exit_code) << tested.errors;
    ToolResult decoded_file = RunTool({"flac", "-d", "-s", "-f", "-o", wav_path, flac_path});
    ASSERT_EQ(0, decoded_file.exit_code) << decoded_file.errors;
    ToolResult soxi = RunTool({"soxi", "-s", wav_path});
    ASSERT_EQ(0, soxi.exit_code) << soxi.errors;
    EXPECT_EQ(std::to_string(frames) + "\n", soxi.output);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FlacStreamTest,
    ::testing::Values(
        StreamCase{"InterleavedInt16Mono16k",
                   BufferFormat(SampleFormat::InterleavedInt16, 1, 16000)},
        StreamCase{"PlanarInt16Mono16k", BufferFormat(SampleFormat::PlanarInt16, 1, 16000)},
        StreamCase{"InterleavedInt32Stereo48k",
                   BufferFormat(SampleFormat::InterleavedInt32, 2, 48000)},
        StreamCase{"PlanarInt32Stereo48k",
                   BufferFormat(SampleFormat::PlanarInt32, 2, 48000)}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

std::unique_ptr<AudioBuffer> Int32Buffer(SampleFormat format,
                                         const std::vector<int32_t>& interleaved,
                                         int channels) {
  const void* data[] = {interleaved.data()};
  return AudioBuffer::CreateConvertedAllChannels(
      SampleFormat::InterleavedInt32, format, channels, 48000,
      static_cast<int>(interleaved.size()) / channels, data, 0);
}

std::unique_ptr<AudioBuffer> Int16Buffer(SampleFormat format,
                                         const std::vector<int16_t>& interleaved,
                                         int channels, int rate = 16000) {
  const void* data[] = {interleaved.data()};
  return AudioBuffer::CreateConvertedAllChannels(
      SampleFormat::InterleavedInt16, format, channels, rate,
      static_cast<int>(interleaved.size()) / channels, data, 0);
}

TEST(FlacEncoderTest, KeepsTheUpper24BitsOf32BitSamples) {
  const std::vector<int32_t> samples = {0x7FFFFF00, -256, INT32_MIN, 255, -1, 0x12345678};
  for (SampleFormat format : {SampleFormat::InterleavedInt32, SampleFormat::PlanarInt32}) {
    SCOPED_TRACE(SampleFormatName(format));
    std::vector<uint8_t> out;
    FlacEncoder encoder;
    ASSERT_TRUE(encoder.Encode(Int32Buffer(format, samples, 2), AppendTo(&out)));
    ASSERT_TRUE(encoder.Finish(AppendTo(&out)));
    const DecodedFlac decoded = DecodeFlac(out);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ((std::vector<int32_t>{8388607, -1, -8388608, 0, -1, 0x123456}),
              decoded.samples);
  }
}

TEST(FlacEncoderTest, FloatFirstLeavesTheEncoderNew) {
  std::vector<uint8_t> out;
  FlacEncoder encoder;
  std::unique_ptr<AudioBuffer> floats =
      AudioBuffer::Create(BufferFormat(SampleFormat::PlanarFloat32, 1, 16000), 160, 0);
  std::memset(floats->data(), 0, floats->data_size());
  EXPECT_FALSE(encoder.Encode(std::move(floats), AppendTo(&out)));
  EXPECT_EQ(FlacEncoder::kNew, encoder.state());
  EXPECT_TRUE(out.empty());

  const std::vector<int16_t> samples(160, 1000);
  EXPECT_TRUE(encoder.Encode(Int16Buffer(SampleFormat::InterleavedInt16, samples, 1),
                             AppendTo(&out)));
  EXPECT_EQ(FlacEncoder::kInitialized, encoder.state());
  EXPECT_EQ("FLAC__STREAM_ENCODER_OK", encoder.GetStateString());
  ASSERT_TRUE(encoder.Finish(AppendTo(&out)));
  const DecodedFlac decoded = DecodeFlac(out);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(Expected16(samples), decoded.samples);
}

// The first buffer fixes the stream; a buffer that differs is refused without
// reaching libFLAC, and the stream stays decodable. Planar and interleaved buffers
// of one width mix freely.
TEST(FlacEncoderTest, RefusesBuffersThatDoNotMatchTheStream) {
  const std::vector<int16_t> first(320, 100);
  const std::vector<int16_t> planar_part(320, -200);
  struct Case {
    const char* what;
    std::unique_ptr<AudioBuffer> (*make)();
  };
  const Case kCases[] = {
      {"stereo after mono",
       [] { return Int16Buffer(SampleFormat::InterleavedInt16, std::vector<int16_t>(320), 2); }},
      {"another rate",
       [] {
         return Int16Buffer(SampleFormat::InterleavedInt16, std::vector<int16_t>(160), 1,
                            48000);
       }},
      {"24-bit after 16-bit",
       [] { return Int32Buffer(SampleFormat::InterleavedInt32, std::vector<int32_t>(160), 1); }},
      {"float after 16-bit",
       [] {
         auto buffer = AudioBuffer::Create(
             BufferFormat(SampleFormat::InterleavedFloat32, 1, 16000), 160, 0);
         std::memset(buffer->data(), 0, buffer->data_size());
         return buffer;
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out;
    FlacEncoder encoder;
    ASSERT_TRUE(encoder.Encode(Int16Buffer(SampleFormat::InterleavedInt16, first, 1),
                               AppendTo(&out)));
    int refused_writes = 0;
    EXPECT_FALSE(encoder.Encode(c.make(), [&](const uint8_t*, size_t) {
      ++refused_writes;
      return true;
    }));
    EXPECT_EQ(0, refused_writes);
    ASSERT_TRUE(encoder.Encode(Int16Buffer(SampleFormat::PlanarInt16, planar_part, 1),
                               AppendTo(&out)));
    ASSERT_TRUE(encoder.Finish(AppendTo(&out)));
    const DecodedFlac decoded = DecodeFlac(out);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    std::vector<int32_t> expected = Expected16(first);
    const std::vector<int32_t> second = Expected16(planar_part);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected, decoded.samples);
  }
}

TEST(FlacEncoderTest, RefusedOutputFailsTheCall) {
  // 4 s of 16 kHz mono is enough for libFLAC to emit frames while encoding.
  const std::vector<int16_t> samples(16000, 123);
  // The stream header is all a fresh stream writes before its first full block.
  std::vector<uint8_t> header;
  {
    FlacEncoder encoder;
    ASSERT_TRUE(encoder.Encode(
        Int16Buffer(SampleFormat::InterleavedInt16, std::vector<int16_t>(160), 1),
        AppendTo(&header)));
  }
  ASSERT_FALSE(header.empty());
  struct Case {
    const char* what;
    size_t accepted_bytes;  // The sink refuses once this much was taken.
    bool expect_init_error_line;
  };
  const Case kCases[] = {
      {"refuses the stream header", 0, true},
      {"refuses the first audio frame", header.size(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    base::test::ScopedLogCapture log(/*also_print=*/false);
    size_t taken = 0;
    const FlacEncoder::WriteCallback refusing = [&](const uint8_t*, size_t size) {
      if (taken + size > c.accepted_bytes) return false;
      taken += size;
      return true;
    };
    FlacEncoder encoder;
    bool all_ok = true;
    for (int i = 0; i < 4 && all_ok; ++i) {
      all_ok = encoder.Encode(Int16Buffer(SampleFormat::InterleavedInt16, samples, 1),
                              refusing);
    }
    if (all_ok) all_ok = encoder.Finish(refusing);
    EXPECT_FALSE(all_ok);
    EXPECT_EQ(c.expect_init_error_line,
              log.Contains("Flac encoder failed to initiate error: "));
  }

  // Through a queue, a refused buffer reports only what reached the array before
  // the refusal (here the stream marker), never more than the array holds.
  AudioBufferQueue queue(BufferFormat(SampleFormat::InterleavedInt16, 1, 16000), 1 << 20);
  queue.SetEncoding(AudioBufferQueue::Encoding::kFlac);
  queue.Push(Int16Buffer(SampleFormat::InterleavedInt16, samples, 1));
  uint8_t small[8];
  base::test::ScopedLogCapture log(/*also_print=*/false);
  EXPECT_EQ(4, queue.PopBytes(small, sizeof(small)));
  EXPECT_EQ(0, std::memcmp(small, "fLaC", 4));
  EXPECT_EQ(0, queue.frame_count());  // The buffer is consumed and lost.
}

// In FLAC mode a queue takes a buffer of another format; the encoder refuses it, it
// counts 0, and the stream around it stays whole.
TEST(FlacEncoderTest, QueueDropsABufferThatDoesNotFitTheStream) {
  const BufferFormat mono(SampleFormat::InterleavedInt16, 1, 16000);
  AudioBufferQueue queue(mono, 1 << 20);
  queue.SetEncoding(AudioBufferQueue::Encoding::kFlac);
  const std::vector<int16_t> a(160, 5);
  const std::vector<int16_t> b(160, -5);
  queue.Push(Int16Buffer(SampleFormat::InterleavedInt16, a, 1));
  VectorSink sink;
  base::test::ScopedLogCapture log(/*also_print=*/false);
  EXPECT_GT(queue.PopToSink(&sink, 2), 0);  // The stream header.
  queue.Push(Int16Buffer(SampleFormat::InterleavedInt16, std::vector<int16_t>(320, 9), 2));
  EXPECT_EQ(0, queue.PopToSink(&sink, 2));
  EXPECT_EQ(0, queue.frame_count());  // Consumed and lost.
  queue.Push(Int16Buffer(SampleFormat::InterleavedInt16, b, 1));
  // The encoder holds the samples until a block is full: nothing written yet.
  EXPECT_EQ(0, queue.PopToSink(&sink, 2));
  EXPECT_EQ(0, queue.frame_count());
  EXPECT_GT(queue.FinishEncoding(&sink), 0);
  const DecodedFlac decoded = DecodeFlac(sink.bytes());
  ASSERT_TRUE(decoded.ok) << decoded.error;
  std::vector<int32_t> expected = Expected16(a);
  const std::vector<int32_t> second = Expected16(b);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(expected, decoded.samples);
}

TEST(FlacEncoderTest, FinishWithNothingEncoded) {
  FlacEncoder encoder;
  int writes = 0;
  const FlacEncoder::WriteCallback count = [&](const uint8_t*, size_t) {
    ++writes;
    return true;
  };
  EXPECT_TRUE(encoder.Finish(count));
  EXPECT_EQ(0, writes);
  EXPECT_EQ(FlacEncoder::kFinished, encoder.state());
  // One encoder makes one stream.
  EXPECT_FALSE(encoder.Encode(
      Int16Buffer(SampleFormat::InterleavedInt16, std::vector<int16_t>(160), 1), count));
  EXPECT_EQ(0, writes);
}

TEST(FlacEncoderTest, DestroyingAStartedStreamTruncatesItsOutput) {
  base::test::ScopedLogCapture log(/*also_print=*/false);
  int writes = 0;
  const FlacEncoder::WriteCallback count = [&](const uint8_t*, size_t) {
    ++writes;
    return true;
  };
  {
    FlacEncoder encoder;
    ASSERT_TRUE(encoder.Encode(
        Int16Buffer(SampleFormat::InterleavedInt16, std::vector<int16_t>(1600, 7), 1),
        count));
    EXPECT_EQ(FlacEncoder::kInitialized, encoder.state());
  }
  const int writes_before_destruction = writes;
  EXPECT_GT(writes_before_destruction, 0);  // The stream header.
  bool found = false;
  for (const std::string& line : log.MessagesAt(base::LOG_INFO)) {
    if (line.rfind("Truncating ", 0) == 0 &&
        line.find(" of FLAC output not flushed by destructor time.") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(writes_before_destruction, writes);
}

// 16 kHz mono samples that do not compress to nothing: a ramp with noise.
std::vector<int16_t> NoisyRamp(size_t count, unsigned seed) {
  std::vector<int16_t> samples(count);
  unsigned state = seed;
  for (size_t i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    samples[i] = static_cast<int16_t>(static_cast<int>(i % 2000) * 10 +
                                      static_cast<int>((state >> 16) % 4000) - 2000);
  }
  return samples;
}

// Writes |stream| to a file and has the flac tool test it.
void ExpectFlacToolAccepts(const std::vector<uint8_t>& stream) {
  ScopedTestDir dir;
  const std::string path = dir.Append("stream.flac");
  ASSERT_TRUE(test::WriteFileBytes(path, stream.data(), stream.size()));
  const ToolResult tested = RunTool({"flac", "-t", "-s", path});
  EXPECT_EQ(0, tested.exit_code) << tested.errors;
}

// FLAC pops report what they wrote in this call, never the sink's running total,
// and never more than a destination array holds.
TEST(FlacEncoderTest, QueuePopsReportTheBytesTheyWrote) {
  // Takes writes until |capacity| bytes are held, like an array of that size.
  class CappedSink : public VectorSink {
   public:
    explicit CappedSink(int capacity) : capacity_(capacity) {}
    bool Write(const void* data, int size) override {
      return size <= capacity_ - this->size() && VectorSink::Write(data, size);
    }

   private:
    const int capacity_;
  };
  const BufferFormat mono(SampleFormat::InterleavedInt16, 1, 16000);
  const std::vector<int16_t> samples = NoisyRamp(16000 * 3, 7);
  auto filled_queue = [&] {
    auto queue = std::make_unique<AudioBufferQueue>(mono, 1 << 22);
    queue->SetEncoding(AudioBufferQueue::Encoding::kFlac);
    for (auto& buffer : TenMsBuffers(samples, mono)) queue->Push(std::move(buffer));
    return queue;
  };
  base::test::ScopedLogCapture log(/*also_print=*/false);

  // Into an array: within its size, and the stream starts at its start.
  {
    auto queue = filled_queue();
    std::vector<uint8_t> array(20000);
    const int reported = queue->PopBytes(array.data(), static_cast<int>(array.size()));
    EXPECT_GT(reported, 0);
    EXPECT_LE(reported, 20000);
    EXPECT_EQ(0, std::memcmp(array.data(), "fLaC", 4));
  }
  // Into a sink that already holds data: only what this call added.
  {
    auto queue = filled_queue();
    CappedSink sink(1000 + 20000);
    const std::vector<uint8_t> earlier(1000, 0xAA);
    ASSERT_TRUE(sink.Write(earlier.data(), 1000));
    const auto popped = queue->PopToSink(&sink, 20000);
    EXPECT_EQ(sink.size() - 1000, popped);
  }
  // Many pops: the results add up to the stream, which decodes whole.
  {
    auto queue = filled_queue();
    VectorSink sink;
    int64_t total = 0;
    for (int pops = 0; queue->frame_count() > 0 && pops < 1000; ++pops) {
      total += queue->PopToSink(&sink, 4000);
    }
    EXPECT_EQ(0, queue->frame_count());
    EXPECT_EQ(total, sink.size());
    ASSERT_GT(queue->FinishEncoding(&sink), 0);
    const DecodedFlac decoded = DecodeFlac(sink.bytes());
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(Expected16(samples), decoded.samples);
  }
}

// A refused write loses only the buffer being encoded, and a stream that
// libFLAC gave up on is replaced, so later audio makes a clean stream.
TEST(FlacEncoderTest, QueueLosesOnlyTheRefusedBuffer) {
  const BufferFormat mono(SampleFormat::InterleavedInt16, 1, 16000);
  const struct Case {
    const char* name;
    int destination_size;  // Too small for what the refused buffer produces.
    int refused_frames;
  } cases[] = {
      {"stream header refused", 8, 160},
      // A full block of 4096 frames does not fit: refused mid-stream.
      {"audio frame refused", 200, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log(/*also_print=*/false);
    AudioBufferQueue queue(mono, 1 << 22);
    queue.SetEncoding(AudioBufferQueue::Encoding::kFlac);
    queue.Push(Int16Buffer(SampleFormat::InterleavedInt16, NoisyRamp(c.refused_frames, 1), 1));
    const std::vector<int16_t> later = NoisyRamp(16000, 2);
    for (auto& buffer : TenMsBuffers(later, mono)) queue.Push(std::move(buffer));

    std::vector<uint8_t> small(static_cast<size_t>(c.destination_size));
    const int reported = queue.PopBytes(small.data(), c.destination_size);
    EXPECT_LE(reported, c.destination_size);
    EXPECT_TRUE(log.Contains("FLAC encoder refused a buffer, dropped: "));
    EXPECT_EQ(16000, queue.frame_count());  // Only the refused buffer is gone.

    // A consumer that saw the failure starts over with the next stream.
    VectorSink sink;
    while (queue.frame_count() > 0) queue.PopToSink(&sink, 1 << 20);
    ASSERT_GT(queue.FinishEncoding(&sink), 0);
    const DecodedFlac decoded = DecodeFlac(sink.bytes());
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(Expected16(later), decoded.samples);
    ExpectFlacToolAccepts(sink.bytes());
  }
}

// Raw mode checks every sink write: a refused write reports 0 and keeps the
// audio, and a buffer of another format reports the bytes it really wrote.
TEST(FlacEncoderTest, RawPopsCountOnlyWrittenBytes) {
  class RefusingSink : public ByteSink {
   public:
    bool Write(const void*, int) override { return false; }
    int size() const override { return 0; }
  };
  const BufferFormat mono(SampleFormat::InterleavedInt16, 1, 16000);
  {
    AudioBufferQueue queue(mono, 1 << 20);
    queue.Push(Int16Buffer(SampleFormat::InterleavedInt16, NoisyRamp(160, 3), 1));
    RefusingSink refusing;
    base::test::ScopedLogCapture log(/*also_print=*/false);
    EXPECT_EQ(0, queue.PopToSink(&refusing, 320));
    EXPECT_EQ(160, queue.frame_count());
    EXPECT_TRUE(log.Contains("Audio sink refused 160 frames"));
  }
  {
    // A stereo buffer taken in FLAC mode, popped raw: frames of 4 bytes.
    AudioBufferQueue queue(mono, 1 << 20);
    queue.SetEncoding(AudioBufferQueue::Encoding::kFlac);
    const std::vector<int16_t> stereo = NoisyRamp(320, 4);
    queue.Push(Int16Buffer(SampleFormat::InterleavedInt16, stereo, 2));
    queue.SetEncoding(AudioBufferQueue::Encoding::kRaw);
    std::vector<uint8_t> array(400);
    EXPECT_EQ(400, queue.PopBytes(array.data(), 400));  // 100 stereo frames.
    EXPECT_EQ(0, std::memcmp(array.data(), stereo.data(), 400));
    EXPECT_EQ(60, queue.frame_count());
    std::vector<uint8_t> rest(1000);
    EXPECT_EQ(240, queue.PopBytes(rest.data(), 1000));
    EXPECT_EQ(0, std::memcmp(rest.data(), stereo.data() + 200, 240));
    EXPECT_EQ(0, queue.frame_count());
  }
}

}  // namespace
}  // namespace audio
}  // namespace speech
