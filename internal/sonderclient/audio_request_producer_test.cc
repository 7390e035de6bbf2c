/*
 * Checks how speech audio is cut into requests for the Sonder service. The first tests drive
 * AudioRequestProducer with a clock that a test moves by hand: bytes go in through AddBytes, and
 * Pull or PullAll turn what comes out into short strings. The later ones hand
 * RawLogRequestProducer a RawAudioLogs with filled queues; PullLogs drains it into LogChunk values
 * that are compared with the generated signal or counted, while the last test reads a single
 * request.
 */
#include "internal/sonderclient/audio_request_producer.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "internal/sonderclient/proto/audio.pb.h"
#include "internal/sonderclient/proto/recognizer_log.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/audio_buffer_queue.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari {
namespace {

namespace sonder = speech::sonder;
using speech::audio::AudioBuffer;
using speech::audio::AudioBufferQueue;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;

SonderClientConfig ConfigWithCap(int32_t cap) {
  SonderClientConfig config;
  config.is_valid = true;
  config.max_packet_bytes = cap;
  return config;
}

// Values step by 7 and wrap at 256, so seed 3 gives 3, 10, 17 and so on. Neighbouring bytes
// differ, which lets a comparison notice wrong content and not just a wrong length.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// One pulled request, described: "P<n>" preamble packet, "A<n>" audio packet, "-"
// nothing.
std::string Pull(AudioRequestProducer* producer) {
  sonder::SonderRequest request;
  if (!producer->GetNextRequest(&request)) return "-";
  if (request.HasExtension(sonder::preamble_sonder_audio_data)) {
    return "P" + std::to_string(
                     request.GetExtension(sonder::preamble_sonder_audio_data).audio_bytes().size());
  }
  return "A" + std::to_string(request.GetExtension(sonder::sonder_audio_data).audio_bytes().size());
}

// Pulls until the producer has nothing more now; at most |limit| pulls.
std::vector<std::string> PullAll(AudioRequestProducer* producer, int limit = 100) {
  std::vector<std::string> out;
  for (int i = 0; i < limit; ++i) {
    std::string next = Pull(producer);
    if (next == "-") break;
    out.push_back(next);
  }
  return out;
}

class AudioRequestProducerTest : public testing::Test {
 protected:
  // The start lies 1000 seconds past the null TimeTicks, so no time a test sees equals the null
  // value.
  AudioRequestProducerTest() { clock_.SetNowTicks(base::TimeTicks() + base::Seconds(1000)); }
  base::SimpleTestTickClock clock_;
};

// 30000 bytes at a cap of 3072 make nine full packets, 27648 bytes, and a last one of 2352. They
// leave without the clock moving, so the preamble is not paced, while the 100 audio bytes are
// below the cap and stay queued.
TEST_F(AudioRequestProducerTest, PreambleGoesOutInCappedPacketsBeforeAudio) {
  const std::vector<uint8_t> preamble = Bytes(30000, 3);
  AudioRequestProducer producer(ConfigWithCap(3072), preamble, &clock_);
  const std::vector<uint8_t> audio = Bytes(100);
  producer.AddBytes(audio.data(), audio.size());

  std::string sent_preamble;
  std::vector<std::string> pulled;
  for (int i = 0; i < 20; ++i) {
    sonder::SonderRequest request;
    if (!producer.GetNextRequest(&request)) break;
    ASSERT_TRUE(request.HasExtension(sonder::preamble_sonder_audio_data));
    EXPECT_FALSE(request.HasExtension(sonder::sonder_audio_data));
    const std::string& bytes = request.GetExtension(sonder::preamble_sonder_audio_data).audio_bytes();
    pulled.push_back(std::to_string(bytes.size()));
    sent_preamble += bytes;
  }
  EXPECT_EQ(pulled, (std::vector<std::string>{"3072", "3072", "3072", "3072", "3072", "3072",
                                              "3072", "3072", "3072", "2352"}));
  EXPECT_EQ(sent_preamble, std::string(preamble.begin(), preamble.end()));
  // The audio waits for its packet time.
  clock_.Advance(base::Milliseconds(100));
  EXPECT_EQ(PullAll(&producer), std::vector<std::string>{"A100"});
}

TEST_F(AudioRequestProducerTest, PacingByArrival) {
  AudioRequestProducer producer(ConfigWithCap(-1), {}, &clock_);
  const std::vector<uint8_t> chunk = Bytes(10);
  // Fast arrival: everything that came within the interval leaves as one packet.
  for (int i = 0; i < 5; ++i) {
    producer.AddBytes(chunk.data(), chunk.size());
    EXPECT_EQ(Pull(&producer), "-") << i;
    clock_.Advance(base::Milliseconds(20));
  }
  EXPECT_EQ(PullAll(&producer), std::vector<std::string>{"A50"});

  // Slow arrival: a due pull that finds nothing moves the due time on.
  clock_.Advance(base::Milliseconds(100));
  // The A50 left at 100 ms, so the next packet is due at 200 ms. This pull comes exactly then,
  // finds nothing and moves the due time to 300 ms. Bytes added at 250 ms therefore wait until 300
  // ms; had the due time stayed at 200 ms, the pull at 250 ms would have sent them at once.
  EXPECT_EQ(Pull(&producer), "-");
  clock_.Advance(base::Milliseconds(50));
  producer.AddBytes(chunk.data(), chunk.size());
  EXPECT_EQ(Pull(&producer), "-");
  clock_.Advance(base::Milliseconds(49));
  EXPECT_EQ(Pull(&producer), "-");
  clock_.Advance(base::Milliseconds(1));
  EXPECT_EQ(PullAll(&producer), std::vector<std::string>{"A10"});
}

// A packet that reaches the cap does not wait for its time. Of 7000 bytes, two packets of 3072
// leave with the clock still, and the remaining 7000 - 6144 = 856 bytes stay pending until 100 ms
// have passed.
TEST_F(AudioRequestProducerTest, AFullPacketLeavesAtOnce) {
  AudioRequestProducer producer(ConfigWithCap(3072), {}, &clock_);
  const std::vector<uint8_t> audio = Bytes(7000);
  producer.AddBytes(audio.data(), audio.size());
  EXPECT_EQ(PullAll(&producer), (std::vector<std::string>{"A3072", "A3072"}));
  EXPECT_EQ(producer.pending_bytes(), 856u);
  clock_.Advance(base::Milliseconds(100));
  EXPECT_EQ(PullAll(&producer), std::vector<std::string>{"A856"});
}

// Flush hands over all waiting audio in one request, here 5 bytes under a cap of 3, and returns
// false once no audio is left. It leaves the preamble alone: of its 4 bytes, the next ordinary
// pull takes 3, so the cap still holds there.
TEST_F(AudioRequestProducerTest, FlushIgnoresTheCap) {
  AudioRequestProducer producer(ConfigWithCap(3), Bytes(4), &clock_);
  const std::vector<uint8_t> audio = Bytes(5);
  producer.AddBytes(audio.data(), audio.size());
  base::test::ScopedLogCapture log(/*also_print=*/false);
  sonder::SonderRequest request;
  ASSERT_TRUE(producer.Flush(&request));
  EXPECT_EQ(request.GetExtension(sonder::sonder_audio_data).audio_bytes(),
            std::string(audio.begin(), audio.end()));
  EXPECT_FALSE(request.HasExtension(sonder::preamble_sonder_audio_data));
  EXPECT_TRUE(log.Contains("Sent 5 bytes of audio in 1 packets"));
  request.Clear();
  EXPECT_FALSE(producer.Flush(&request));
  // The preamble is still there for the next pull.
  EXPECT_EQ(Pull(&producer), "P3");
}

// With no limit the preamble goes out whole, and no amount of audio counts as a full packet, so
// even 100000 bytes wait for the 100 ms. If 0 were taken as a real cap, packets would be empty and
// the preamble would never run out.
TEST_F(AudioRequestProducerTest, CapsThatMeanNoLimitEnd) {
  for (int32_t cap : {-1, 0, -7}) {
    SCOPED_TRACE(cap);
    AudioRequestProducer producer(ConfigWithCap(cap), Bytes(40000), &clock_);
    const std::vector<uint8_t> audio = Bytes(100000);
    producer.AddBytes(audio.data(), audio.size());
    EXPECT_EQ(PullAll(&producer), std::vector<std::string>{"P40000"});
    clock_.Advance(base::Milliseconds(100));
    EXPECT_EQ(PullAll(&producer), std::vector<std::string>{"A100000"});
  }
}

// --- Raw audio logs -------------------------------------------------------------

constexpr int kRate = 16000;
constexpr int kBufferFrames = 1600;

// A sine of amplitude 6000 plus a repeatable jitter from -150 to 150 stays within 6150 of zero,
// well inside int16_t. Nothing is random, so decoded samples can be compared one by one.
std::vector<int16_t> TestSignal(int frames) {
  std::vector<int16_t> samples(frames);
  for (int i = 0; i < frames; ++i) {
    samples[i] = static_cast<int16_t>(6000 * std::sin(i * 0.031) + ((i * 7919) % 301) - 150);
  }
  return samples;
}

std::unique_ptr<AudioBufferQueue> QueueOf(const std::vector<int16_t>& samples) {
  const BufferFormat format(SampleFormat::InterleavedInt16, 1, kRate);
  auto queue = std::make_unique<AudioBufferQueue>(format, 1 << 24);
  // Each step reads kBufferFrames samples from start, so the sample count has to be a multiple of
  // kBufferFrames or the last buffer would read past the end. The last argument is the start in
  // microseconds: frame 1600 gives 1600 * 1000 / 16 = 100000.
  for (size_t start = 0; start < samples.size(); start += kBufferFrames) {
    const void* data = samples.data() + start;
    queue->Push(AudioBuffer::CreateFromChannelData(format, kBufferFrames, &data,
                                                   static_cast<int64_t>(start) * 1000 / 16));
  }
  return queue;
}

struct LogChunk {
  bool preamble;
  std::string audio;
};

std::vector<LogChunk> PullLogs(RawLogRequestProducer* producer) {
  std::vector<LogChunk> chunks;
  for (int i = 0; i < 100; ++i) {
    sonder::SonderRequest request;
    if (!producer->GetNextRequest(&request)) break;
    const auto& stream = request.GetExtension(sonder::sonder_audio_stream_info).audio_stream();
    EXPECT_EQ(stream.value_3(), static_cast<float>(kRate));
    EXPECT_EQ(static_cast<int>(stream.stream_kind()), 2);
    EXPECT_EQ(stream.descriptor().repeated_value_3_size(), 1);
    const bool preamble = stream.descriptor().has_preamble_source();
    // Exactly one of the two fields must be present, so looking at one of them is enough to sort a
    // chunk.
    EXPECT_NE(preamble, stream.descriptor().has_utterance_type());
    chunks.push_back({preamble, stream.audio()});
  }
  return chunks;
}

// Takes the frames from the first index up to, but not including, the second. The samples are mono
// with two bytes each, so 0 to 9600 gives 19200 bytes.
std::string PcmBytes(const std::vector<int16_t>& samples, int from, int to) {
  return std::string(reinterpret_cast<const char*>(samples.data() + from),
                     static_cast<size_t>(to - from) * 2);
}

// One queue of 16000 frames feeds both logs, as no utterance queue is given. The preamble part
// covers frames 0 to 9600 and the utterance part frames 8000 to 16000, so the 1600 frames they
// share go out twice: raw, then as FLAC.
TEST(RawLogRequestProducerTest, SplitsThePreambleQueueAtTheUtteranceStart) {
  const std::vector<int16_t> samples = TestSignal(10 * kBufferFrames);
  auto logs = std::make_unique<RawAudioLogs>();
  logs->preamble_queue = QueueOf(samples);
  logs->chunk_frames = 3200;
  logs->sample_rate_hz = kRate;
  logs->total_frames = 16000;
  logs->utterance_start_frame = 8000;
  logs->preamble_frames = 11200;  // One buffer past the utterance start.
  SonderClientConfig config = ConfigWithCap(-1);
  // The capture has to exist before the producer, whose constructor already writes the first
  // expected message. The 8000 utterance frames in it are total_frames less utterance_start_frame.
  base::test::ScopedLogCapture log(/*also_print=*/false);
  RawLogRequestProducer producer(config, std::move(logs));
  EXPECT_TRUE(log.Contains("Sending log with 11200 preamble frames and 8000 utterance frames"));

  std::string preamble;
  std::vector<uint8_t> utterance;
  int utterance_chunks = 0;
  bool preamble_after_utterance = false;
  for (const LogChunk& chunk : PullLogs(&producer)) {
    if (chunk.preamble) {
      preamble_after_utterance |= utterance_chunks > 0;
      preamble += chunk.audio;
    } else {
      ++utterance_chunks;
      utterance.insert(utterance.end(), chunk.audio.begin(), chunk.audio.end());
    }
  }
  EXPECT_FALSE(preamble_after_utterance);
  // The preamble runs raw up to one buffer past the utterance start.
  EXPECT_EQ(preamble, PcmBytes(samples, 0, 9600));
  // The utterance is its own FLAC stream from the utterance start on.
  EXPECT_GT(utterance_chunks, 1);
  // The chunks are pieces of one FLAC stream, so they are joined before decoding. FLAC is
  // lossless, which is why the loop below can ask for equal samples.
  const auto decoded = speech::audio::test::DecodeFlac(utterance);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.channels, 1);
  EXPECT_EQ(decoded.sample_rate, kRate);
  ASSERT_EQ(decoded.samples.size(), 8000u);
  for (int i = 0; i < 8000; ++i) ASSERT_EQ(decoded.samples[i], samples[8000 + i]) << i;
  EXPECT_TRUE(log.Contains("Completed Sonder preamble logging"));
  EXPECT_TRUE(log.Contains("Completed Sonder utterance logging"));
  sonder::SonderRequest request;
  EXPECT_FALSE(producer.GetNextRequest(&request));
}

// ALWAYS_ON sends no preamble and does not fall back on the preamble queue: without an utterance
// queue it sends nothing. MICROPHONE_TAP without an utterance queue does cut the utterance out of
// the preamble queue. With neither queue nothing is sent, yet the preamble log is still reported
// as completed.
TEST(RawLogRequestProducerTest, TriggerSourcesAndMissingQueues) {
  using vocari_client::AsrTriggerSource;
  const std::vector<int16_t> samples = TestSignal(4 * kBufferFrames);
  struct Case {
    const char* name;
    AsrTriggerSource source;
    bool preamble_queue;
    bool utterance_queue;
    int expected_preamble_chunks;  // -1: more than zero.
    bool expected_utterance;
    const char* expected_log;
  } cases[] = {
      {"always-on skips the preamble", AsrTriggerSource::ALWAYS_ON, true, true, 0, true,
       "Skipping Sonder preamble logging, asrTriggerSource=ALWAYS_ON"},
      {"always-on without utterance queue", AsrTriggerSource::ALWAYS_ON, true, false, 0, false,
       "Skipping Sonder preamble logging"},
      {"no preamble queue", AsrTriggerSource::HOTWORD, false, false, 0, false,
       "Completed Sonder preamble logging"},
      {"microphone tap", AsrTriggerSource::MICROPHONE_TAP, true, false, -1, true,
       "Completed Sonder utterance logging"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = std::make_unique<RawAudioLogs>();
    if (c.preamble_queue) logs->preamble_queue = QueueOf(samples);
    if (c.utterance_queue) {
      logs->utterance_queue = QueueOf(samples);
      logs->utterance_queue->SetEncoding(AudioBufferQueue::Encoding::kFlac);
    }
    // Taken before logs is moved into the producer. It is null in the case without a preamble
    // queue and is read only for ALWAYS_ON, where both cases have one.
    AudioBufferQueue* preamble_queue = logs->preamble_queue.get();
    logs->chunk_frames = 1600;
    logs->sample_rate_hz = kRate;
    logs->total_frames = 6400;
    logs->utterance_start_frame = 3200;
    logs->preamble_frames = 3200;
    SonderClientConfig config = ConfigWithCap(-1);
    config.trigger_source = c.source;
    base::test::ScopedLogCapture log(/*also_print=*/false);
    RawLogRequestProducer producer(config, std::move(logs));
    int preamble_chunks = 0;
    int utterance_chunks = 0;
    for (const LogChunk& chunk : PullLogs(&producer)) {
      (chunk.preamble ? preamble_chunks : utterance_chunks)++;
    }
    if (c.expected_preamble_chunks < 0) {
      EXPECT_GT(preamble_chunks, 0);
    } else {
      EXPECT_EQ(preamble_chunks, c.expected_preamble_chunks);
    }
    EXPECT_EQ(utterance_chunks > 0, c.expected_utterance);
    EXPECT_TRUE(log.Contains(c.expected_log));
    if (c.source == AsrTriggerSource::ALWAYS_ON) {
      // The preamble queue is never touched.
      EXPECT_EQ(preamble_queue->frame_count(), 4 * kBufferFrames);
    }
  }
}

TEST(RawLogRequestProducerTest, PreambleSourceFollowsTheTrigger) {
  using vocari_client::AsrTriggerSource;
  for (auto source : {AsrTriggerSource::HOTWORD, AsrTriggerSource::MICROPHONE_TAP}) {
    auto logs = std::make_unique<RawAudioLogs>();
    // The single buffer ends where the utterance starts, at frame 1600, so the first request
    // pulled is a preamble chunk and carries a preamble source: 1 for HOTWORD, 2 for
    // MICROPHONE_TAP.
    logs->preamble_queue = QueueOf(TestSignal(kBufferFrames));
    logs->chunk_frames = 1600;
    logs->sample_rate_hz = kRate;
    logs->utterance_start_frame = 1600;
    logs->preamble_frames = 1600;
    SonderClientConfig config = ConfigWithCap(-1);
    config.trigger_source = source;
    RawLogRequestProducer producer(config, std::move(logs));
    sonder::SonderRequest request;
    ASSERT_TRUE(producer.GetNextRequest(&request));
    const auto& descriptor =
        request.GetExtension(sonder::sonder_audio_stream_info).audio_stream().descriptor();
    EXPECT_EQ(static_cast<int>(descriptor.preamble_source()),
              source == AsrTriggerSource::HOTWORD ? 1 : 2);
  }
}

}  // namespace
}  // namespace vocari
