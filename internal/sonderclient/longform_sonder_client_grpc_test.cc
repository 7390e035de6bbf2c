// The long-form client's hand-over against the local gRPC stand-in: two real
// exchanges in sequence, the second of which must start with the audio after the
// first one's final recognition boundary.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "internal/sonderclient/longform_sonder_client.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/sonderclient/testing/grpc_standin.h"
#include "internal/sonderclient/testing/recording_delegate.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/sonderclient/transport/grpc_transport_factory.h"
#include "shared/proto/storybooks_params.pb.h"
#include "shared/proto/typed_value.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari {
namespace {

namespace sonder = speech::sonder;
using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;
using test::GrpcStandin;
using Step = GrpcStandin::Step;

constexpr int kRate = 16000;
constexpr int kFrames = 1600;

// The samples stay between -10000 and 10010, so the cast to 16 bits loses nothing. The pattern
// repeats every 20,011 frames, about 1.25 s, and 11 s is not a multiple of that, so audio resent
// from the start of the turn would not match audio from the boundary.
int16_t SampleAt(int64_t i) { return static_cast<int16_t>((i * 37) % 20011 - 10000); }

std::unique_ptr<AudioBuffer> Buffer(int64_t first_frame) {
  std::vector<int16_t> samples(kFrames);
  for (int i = 0; i < kFrames; ++i) samples[i] = SampleAt(first_frame + i);
  const void* data = samples.data();
  return AudioBuffer::CreateFromChannelData(BufferFormat(SampleFormat::InterleavedInt16, 1, kRate),
                                            kFrames, &data, 0);
}

// The range is half open and counted in frames, two bytes each: Pcm(176000, 192000) is one second,
// 32,000 bytes.
std::string Pcm(int64_t from, int64_t to) {
  std::string out;
  for (int64_t i = from; i < to; ++i) {
    const int16_t s = SampleAt(i);
    out.append(reinterpret_cast<const char*>(&s), 2);
  }
  return out;
}

TEST(LongformSonderClientGrpcTest, NextExchangeStartsAfterTheBoundary) {
  base::test::TaskEnvironment env;
  std::string error;
  auto standin = GrpcStandin::Start("", "", &error);
  ASSERT_TRUE(standin) << error;
  GrpcTransportSettings settings;
  settings.plaintext_test_target = standin->target();
  settings.connect_deadline = base::Seconds(10);
  auto factory = CreateGrpcTransportFactory(settings);

  constexpr int kTwelveSecondsBytes = 12 * kRate * 2;
  // The final result is held back until all 384,000 bytes have arrived, so exactly one second lies
  // behind its 11 s boundary. That boundary is past the default 10 s connection limit and starts
  // the hand-over; the script then waits for the client's half-close before it reports success.
  standin->AddScript({Step::WaitAudioBytes(kTwelveSecondsBytes),
                      Step::Send(test::FinalResponse("first page", 11'000'000)),
                      Step::WaitEndOfData(), Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS),
                      Step::Finish(0)});
  standin->AddScript({Step::WaitEndOfData(), Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS),
                      Step::Finish(0)});

  SonderClientConfig config;
  config.is_valid = true;
  config.has_vocari_input = true;
  config.sonder_grpc_server_uri = standin->target();
  // Full packets leave at once, so the audio does not wait for packet times.
  config.max_packet_bytes = 3200;
  test::RecordingDelegate delegate;
  // This clock is not advanced, so no silence, lag or cutoff can be measured however slow the real
  // exchange is. The final result's end time is left as the one cause of the hand-over.
  base::SimpleTestTickClock clock;
  LongformSonderClient client(delegate.GetWeakPtr(), factory.get(), config, nullptr, &clock);
  // 120 buffers of 1,600 frames make 12 s. Each is 3,200 bytes, exactly one full packet.
  for (int i = 0; i < 120; ++i) client.SendAudioBuffer(Buffer(int64_t{i} * kFrames));

  // The turn may end only after the second exchange holds the whole resent second, 16000 * 2 =
  // 32,000 bytes. Surplus bytes also satisfy this wait and are caught by the exact comparison
  // below.
  ASSERT_TRUE(base::test::RunUntil(
      [&] {
        return standin->exchange_count() == 2 &&
               standin->exchange(1).audio.size() >= static_cast<size_t>(kRate * 2);
      },
      base::Seconds(60)));
  client.SetEndOfAudio();
  client.SendEndOfData();
  // The closing callback comes after the success callback, so once it is seen the counts and the
  // state below are settled.
  ASSERT_TRUE(base::test::RunUntil([&] { return delegate.Count("closed") > 0; },
                                   base::Seconds(30)));

  const GrpcStandin::Exchange first = standin->exchange(0);
  EXPECT_EQ(first.audio, Pcm(0, 12 * kRate));
  EXPECT_TRUE(first.end_of_data);
  const GrpcStandin::Exchange second = standin->exchange(1);
  // The last second went to both exchanges. Comparing it exactly shows a lost frame at the join as
  // well as a repeated one.
  EXPECT_EQ(second.audio, Pcm(11 * kRate, 12 * kRate));
  ASSERT_FALSE(second.requests.empty());
  api::params::StorybooksParams params;
  ASSERT_TRUE(GetKeyedEntryValue(second.requests[0]
                                     .GetExtension(sonder::vocari_input)
                                     .conversation_delta()
                                     .conversation_params()
                                     .entries(),
                                 "storybooks", &params));
  // 4 is the reason written when a final boundary passes the connection limit.
  EXPECT_EQ(static_cast<int>(params.reading_progress().connection_reason()), 4);
  // Both exchanges finish with success, but the first one's is consumed by the hand-over.
  EXPECT_EQ(delegate.Count("done"), 1);
  EXPECT_EQ(client.state(), 3);
}

}  // namespace
}  // namespace vocari
