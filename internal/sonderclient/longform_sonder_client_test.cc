/*
 * Drives the long-form client on mock time against a scripted transport and checks what it does
 * from outside: the headers and audio it sends, the connections it opens and the callbacks that
 * reach a recording delegate. A test feeds responses or errors into the newest transport, lets the
 * posted tasks run, and then looks at the factory's connection count and the first request of the
 * latest connection, which is its header. The fixture holds the factory, the delegate and the
 * client, so table-driven tests must reset it between cases or events and connections would carry
 * over.
 */
#include "internal/sonderclient/longform_sonder_client.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/time/time.h"
#include "internal/sonderclient/proto/audio.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/sonderclient/testing/recording_delegate.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/sonderclient/testing/scripted_transport.h"
#include "shared/proto/storybooks_params.pb.h"
#include "shared/proto/storybooks_perform_operation_args.pb.h"
#include "shared/proto/typed_value.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari {
namespace {

namespace sonder = speech::sonder;
using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;
using test::RecordingDelegate;
using test::ScriptedTransport;

constexpr int kRate = 16000;
// At two bytes a frame this is 3,200 bytes, the unit in which the cache test below counts.
constexpr int kFrames100Ms = 1600;
constexpr int64_t kSecond = 1'000'000;

SonderClientConfig Config() {
  SonderClientConfig config;
  config.is_valid = true;
  config.has_vocari_input = true;
  config.access_tokens = {"token"};
  return config;
}

// Mono 16-bit audio; sample i of the turn holds i * 5 (wrapping), so positions
// can be told apart.
int16_t SampleAt(int64_t i) { return static_cast<int16_t>(i * 5); }

std::unique_ptr<AudioBuffer> Buffer(int64_t first_frame, int frames = kFrames100Ms) {
  std::vector<int16_t> samples(frames);
  for (int i = 0; i < frames; ++i) samples[i] = SampleAt(first_frame + i);
  const void* data = samples.data();
  return AudioBuffer::CreateFromChannelData(BufferFormat(SampleFormat::InterleavedInt16, 1, kRate),
                                            frames, &data, 0);
}

// Builds the expected bytes from the same pattern as Buffer, for frames from up to but not
// including to. The pattern repeats after 65,536 frames, about 4.1 s, so a start that is off by
// less than that shows up as a mismatch.
std::string Pcm(int64_t from, int64_t to) {
  std::string out;
  for (int64_t i = from; i < to; ++i) {
    const int16_t s = SampleAt(i);
    out.append(reinterpret_cast<const char*>(&s), 2);
  }
  return out;
}

// The "storybooks" parameters a header carries; false without the entry.
bool HeaderStorybooks(const sonder::SonderRequest& header, api::params::StorybooksParams* params) {
  if (!header.HasExtension(sonder::vocari_input)) return false;
  return GetKeyedEntryValue(header.GetExtension(sonder::vocari_input)
                                .conversation_delta()
                                .conversation_params()
                                .entries(),
                            "storybooks", params);
}

// A missing entry gives -1, which matches no expected status, instead of passing for an unset
// field.
int HeaderStatus(const sonder::SonderRequest& header) {
  api::params::StorybooksParams params;
  if (!HeaderStorybooks(header, &params)) return -1;
  return static_cast<int>(params.reading_progress().connection_reason());
}

// Takes the arguments as raw bytes so that a test can also send ones that do not parse. With
// has_more left true the output does not move the client into its ending state, and further
// operations can follow on the same connection.
sonder::SonderResponse StorybookOutput(const std::string& args_bytes, bool has_more = true) {
  sonder::SonderResponse response = test::OutputResponse({}, has_more);
  api::ClientOp* op = response.MutableExtension(sonder::vocari_output)
                          ->mutable_conversation_delta()
                          ->add_interactions()
                          ->mutable_vocari_interaction()
                          ->mutable_client_op();
  op->set_name("storybooks.PERFORM_OPERATION");
  api::ProtobufMapEntry* entry = op->mutable_args()->add_entries();
  entry->set_key("storybooks_perform_operation_args");
  entry->mutable_value()->set_type_name(
      api::client_op::StorybooksPerformOperationArgs().GetTypeName());
  entry->mutable_value()->set_value(args_bytes);
  return response;
}

// Public, so that the lambdas of the tables can drive it.
class LongformSonderClientTest : public testing::Test {
 public:
  // The client reads the environment's mock clock, so one FastForwardBy moves both its interval
  // measurements and its reconnect timer.
  void Make(const SonderClientConfig& config = Config()) {
    client_ = std::make_unique<LongformSonderClient>(delegate_.GetWeakPtr(), factory_.get(),
                                                     config, nullptr, env_.GetMockTickClock());
  }
  // A fresh client chain for the next case of a table.
  void Reset() {
    // The client borrows the factory and must go first. Tasks it has already posted are then run
    // before the delegate is cleared, or they would show up among the next case's events.
    client_.reset();
    env_.RunUntilIdle();
    factory_ = std::make_unique<test::ScriptedTransportFactory>();
    delegate_.Clear();
  }
  // This is the newest connection's transport. After a reconnect it is a different object, so
  // fetch it again instead of keeping the pointer.
  ScriptedTransport* transport() { return factory_->last(); }
  void Respond(const sonder::SonderResponse& response) {
    ASSERT_TRUE(transport());
    transport()->Respond(response);
    // Callbacks and reconnects are posted, so they have taken effect only after this. Mock time
    // does not move here.
    env_.RunUntilIdle();
  }
  // Advances mock time by |delta| and answers with a partial result whose end time
  // is |end_time| (no recognition lag when it equals the connection time).
  void PartialAt(base::TimeDelta delta, int64_t end_time) {
    env_.FastForwardBy(delta);
    Respond(test::IntermediateResponse({{"words", 0.5}}, end_time));
  }
  int64_t Now() const { return env_.NowTicks().ToInternalValue(); }

  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  RecordingDelegate delegate_;
  std::unique_ptr<test::ScriptedTransportFactory> factory_ =
      std::make_unique<test::ScriptedTransportFactory>();
  // Declared last and so destroyed first, while the factory and the clock it borrows still exist.
  std::unique_ptr<LongformSonderClient> client_;
};

// Each case brings a fresh client to its second connection for one reason and reads that reason
// from the new header. The first header carries 1, and the cases cover 2 to 5. Where a limit is
// tested at its exact value the client must stay put, because the comparisons are strict.
TEST_F(LongformSonderClientTest, ReconnectReasonsWriteTheNextHeaderStatus) {
  struct Case {
    const char* name;
    std::function<void(LongformSonderClientTest*)> drive;
    int expected_status;
  };
  const std::vector<Case> cases = {
      {"recognition slows down",
       [](LongformSonderClientTest* t) {
         // Results keep arriving every second, so this is not silence, but their end time stays at
         // 0. By the sixth the recognition is 6 s behind the connection, beyond the 5 s slow-down
         // limit.
         for (int i = 1; i <= 6; ++i) t->PartialAt(base::Seconds(1), 0);
       },
       2},
      {"no recognition result within 4 s",
       [](LongformSonderClientTest* t) {
         // Before the first result the allowance is 4 s, not the 2 s that applies afterwards. The
         // heartbeat carries no recognition but makes the client check its limits: at 4,000,000 us
         // nothing happens, one microsecond later it reconnects.
         t->env_.FastForwardBy(base::Seconds(4));
         t->Respond(test::HeartbeatResponse(1, 0));
         EXPECT_EQ(t->factory_->created_count(), 1);
         t->env_.FastForwardBy(base::Microseconds(1));
         t->Respond(test::HeartbeatResponse(2, 0));
       },
       3},
      {"no recognition 2 s after a result",
       [](LongformSonderClientTest* t) {
         // The silence is counted from the result's arrival at 1 s, so 3,000,000 us is still
         // allowed and 3,000,001 us is not.
         t->PartialAt(base::Seconds(1), kSecond);
         t->env_.FastForwardBy(base::Seconds(2));
         t->Respond(test::HeartbeatResponse(1, 0));
         EXPECT_EQ(t->factory_->created_count(), 1);
         t->env_.FastForwardBy(base::Microseconds(1));
         t->Respond(test::HeartbeatResponse(2, 0));
       },
       3},
      {"single connection limit",
       [](LongformSonderClientTest* t) {
         // Only half a second has passed on the clock. The limit is compared with the final
         // result's end time in the audio, and 11 s is beyond 10 s.
         t->env_.FastForwardBy(base::Milliseconds(500));
         t->Respond(test::FinalResponse("page one", 11 * kSecond));
         // A graceful hand-over: the connection is half-closed and the service
         // finishes it.
         EXPECT_EQ(t->factory_->created_count(), 1);
         ASSERT_FALSE(t->transport()->sent().empty());
         EXPECT_TRUE(t->transport()->sent().back().request.end_of_data());
         t->Respond(test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS));
       },
       4},
      {"force cutoff",
       [](LongformSonderClientTest* t) {
         // Partial results that keep up avoid the lag and silence rules, and being partial they do
         // not trigger the 10 s limit. At exactly 15 s the cutoff has not been passed. No message
         // arrives in the last second, so it is the 2 s timer, due at 16 s, that finds it.
         for (int i = 1; i <= 15; ++i) t->PartialAt(base::Seconds(1), i * kSecond);
         EXPECT_EQ(t->factory_->created_count(), 1);
         t->env_.FastForwardBy(base::Seconds(1));
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Make();
    ASSERT_EQ(factory_->created_count(), 1);
    EXPECT_EQ(HeaderStatus(transport()->sent()[0].request), 1);
    client_->SendAudioBuffer(Buffer(0));
    c.drive(this);
    env_.RunUntilIdle();
    // From here transport() is the replacement connection, and its first request is the header
    // under test.
    ASSERT_EQ(factory_->created_count(), 2);
    ASSERT_TRUE(transport());
    EXPECT_EQ(HeaderStatus(transport()->sent()[0].request), c.expected_status);
    EXPECT_EQ(client_->state(), 1);
    // The outer delegate never hears of the hand-over.
    EXPECT_EQ(delegate_.Count("closed"), 0);
    EXPECT_EQ(delegate_.Count("done"), 0);
    client_.reset();
  }
}

TEST_F(LongformSonderClientTest, BoundaryHandOverResendsTheAudioAfterIt) {
  Make();
  // 12 s of audio in 100 ms buffers, with partial results keeping up.
  for (int i = 0; i < 120; ++i) {
    client_->SendAudioBuffer(Buffer(static_cast<int64_t>(i) * kFrames100Ms));
    if (i % 10 == 9) {
      // Buffer 9 reports 1,000,000 us, buffer 19 reports 2,000,000 us and so on, so the lag and
      // silence limits are not reached. The last partial ends at 12 s, past the connection limit,
      // yet the count below is still one: a hand-over needs a final boundary.
      Respond(test::IntermediateResponse({{"w", 0.5}}, (i + 1) * 100'000));
    }
    env_.FastForwardBy(base::Milliseconds(100));
  }
  ASSERT_EQ(factory_->created_count(), 1);
  base::test::ScopedLogCapture log(/*also_print=*/false);
  Respond(test::FinalResponse("the end of page one", 11 * kSecond));
  EXPECT_TRUE(log.Contains("Reconnecting: half close the exising SonderClient..."));
  // The final result drops everything before its boundary from the cache, leaving 12 - 11 = 1 s to
  // resend.
  EXPECT_EQ(client_->cache_start_us(), 11 * kSecond);
  Respond(test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS));
  ASSERT_EQ(factory_->created_count(), 2);
  EXPECT_TRUE(log.Contains("Flushing audio cached from previous connection of length: 1 s"));
  // The resent second opens the new connection's audio.
  EXPECT_EQ(client_->cache_start_us(), kSecond);
  // Ending the audio before reading the requests makes sure no part of the resent second is still
  // waiting in an unfilled packet, since mock time stands still here.
  client_->SetEndOfAudio();
  std::string audio;
  for (const auto& sent : transport()->sent()) {
    // Requests without audio, such as the header, yield the extension's empty default and add
    // nothing.
    audio += sent.request.GetExtension(sonder::sonder_audio_data).audio_bytes();
  }
  EXPECT_EQ(audio, Pcm(11 * kRate, 12 * kRate));
}

// An absorbed error costs one new client, and mock time does not advance between them, so the
// replacement opens without a delay. With the default budget of five, the first case gives 1 + 5 =
// 6 clients. In the second, a message after three errors restores the full budget, giving 1 + 3 +
// 5 = 9.
TEST_F(LongformSonderClientTest, ErrorBudget) {
  struct Case {
    const char* name;
    int errors_before_message;  // -1: no message.
    int expected_clients;
  } cases[] = {
      {"five absorbed, sixth delivered", -1, 6},
      {"a message resets the count", 3, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Make();
    if (c.errors_before_message > 0) {
      for (int i = 0; i < c.errors_before_message; ++i) {
        transport()->Error("UNAVAILABLE", "lost");
        env_.RunUntilIdle();
      }
      Respond(test::HeartbeatResponse(1, 0));
    }
    for (int i = 0; i < 5; ++i) {
      transport()->Error("UNAVAILABLE", "lost");
      env_.RunUntilIdle();
      EXPECT_EQ(delegate_.Count("comm_error:UNAVAILABLE|lost"), 0);
    }
    // The sixth error in a row is over the budget: it reaches the delegate, the turn closes and no
    // further client is created.
    transport()->Error("UNAVAILABLE", "last");
    env_.RunUntilIdle();
    EXPECT_EQ(factory_->created_count(), c.expected_clients);
    EXPECT_EQ(delegate_.Count("comm_error:UNAVAILABLE|last"), 1);
    EXPECT_EQ(delegate_.Count("closed"), 1);
    EXPECT_EQ(client_->state(), 3);
    client_.reset();
  }
}

TEST_F(LongformSonderClientTest, CacheOverflowMovesTheCacheStart) {
  Make();
  base::test::ScopedLogCapture log(/*also_print=*/false);
  // 655 buffers of 3,200 bytes fit in 2,097,152 bytes; the 656th pushes one out.
  for (int i = 0; i < 655; ++i) client_->SendAudioBuffer(Buffer(int64_t{i} * kFrames100Ms));
  EXPECT_FALSE(log.Contains("Audio cache overflow"));
  EXPECT_EQ(client_->cache_start_us(), 0);
  // 656 * 3,200 = 2,099,200 bytes is 2,048 over the limit, but a whole buffer is dropped. Its
  // 1,600 frames move the cache start by 100 ms. The start has to follow the dropped audio, or a
  // later boundary would be applied to the wrong place in the cache.
  client_->SendAudioBuffer(Buffer(int64_t{655} * kFrames100Ms));
  EXPECT_TRUE(log.Contains("Audio cache overflow: 1600 frames."));
  EXPECT_EQ(client_->cache_start_us(), 100'000);
}

TEST_F(LongformSonderClientTest, ProgressUpdateAndTunables) {
  Make();
  client_->SendAudioBuffer(Buffer(0));
  // Keep a copy, because transport() refers to another connection by the time this header is
  // examined.
  const sonder::SonderRequest first_header = transport()->sent()[0].request;

  api::client_op::StorybooksPerformOperationArgs args;
  auto* update = args.mutable_update();
  update->mutable_reading_progress()->set_field_1("page-12");
  auto* tunables = update->mutable_client_config();
  tunables->set_audio_flush_chunk_frames(0);           // Ignored: would never end.
  tunables->set_recognition_slowdown_limit_sec(-3);    // Ignored.
  tunables->set_no_recognition_timeout_sec(0);         // Ignored.
  tunables->set_max_ignored_errors(2);
  // The service gives seconds while the client keeps microseconds, so 20 becomes 20,000,000. Each
  // tunable is judged by itself: the good values here take effect although others in the same
  // message are rejected.
  tunables->set_single_connection_limit_sec(20);
  tunables->set_audio_cache_bytes(-1);                 // Ignored.
  base::test::ScopedLogCapture log(/*also_print=*/false);
  Respond(StorybookOutput(args.SerializeAsString()));
  EXPECT_TRUE(log.Contains("Has storybooks reading progress update."));
  EXPECT_EQ(delegate_.Count("output"), 1);
  EXPECT_EQ(client_->state(), 0);  // More output follows.

  const LongformParams defaults;
  EXPECT_EQ(client_->params().flush_chunk_frames, defaults.flush_chunk_frames);
  EXPECT_EQ(client_->params().recognition_slowdown_limit, defaults.recognition_slowdown_limit);
  EXPECT_EQ(client_->params().no_recognition_limit, defaults.no_recognition_limit);
  EXPECT_EQ(client_->params().audio_cache_bytes, defaults.audio_cache_bytes);
  EXPECT_EQ(client_->params().max_ignored_errors, 2);
  EXPECT_EQ(client_->params().single_connection_limit, 20 * kSecond);

  // The current connection's header went out before the update.
  api::params::StorybooksParams params;
  ASSERT_TRUE(HeaderStorybooks(first_header, &params));
  EXPECT_FALSE(params.reading_progress().has_field_1());
  // The next one carries it.
  env_.FastForwardBy(base::Seconds(6));
  ASSERT_EQ(factory_->created_count(), 2);
  ASSERT_TRUE(HeaderStorybooks(transport()->sent()[0].request, &params));
  EXPECT_EQ(params.reading_progress().field_1(), "page-12");
  EXPECT_EQ(static_cast<int>(params.reading_progress().connection_reason()), 3);

  // The last output of the turn ends it.
  Respond(test::OutputResponse({"x.Y"}, /*has_more_output=*/false));
  // State 2 is kEnding: an output that announces no successor ends the turn even though the owner
  // has not ended the audio.
  EXPECT_EQ(client_->state(), 2);
}

TEST_F(LongformSonderClientTest, CallbacksAreFilteredByState) {
  Make();
  client_->SendAudioBuffer(Buffer(0));
  transport()->ConnectionUp();
  Respond(test::DecisionResponse(true));
  Respond(test::EndpointerResponse(0));
  // A final result or an end of speech on a connection that may still be replaced does not mean
  // that the user's turn is over, so neither is passed on as such.
  Respond(test::FinalResponse("inner final"));
  Respond(test::EndpointerResponse(1));
  // A second connection: neither its connection nor its decision are reported.
  transport()->Error("UNAVAILABLE", "drop");
  env_.RunUntilIdle();
  ASSERT_EQ(factory_->created_count(), 2);
  transport()->ConnectionUp();
  Respond(test::DecisionResponse(false));
  // Speech start is reported once for the whole turn, so this second one must not appear in the
  // list below.
  Respond(test::EndpointerResponse(0));
  Respond(test::IntermediateResponse({{"partial", 0.95}}));
  Respond(test::TtsResponse("tts", true));
  // Ending: finals, end of speech and success now pass.
  client_->SetEndOfAudio();
  Respond(test::EndpointerResponse(3));
  Respond(test::FinalResponse("outer final"));
  Respond(test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS));

  std::vector<std::string> events;
  for (const std::string& e : delegate_.events()) {
    // Raw messages are recorded too. They are left out so that the list shows just the specific
    // callbacks and their order.
    if (e.rfind("message:", 0) != 0) events.push_back(e);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"up", "decision:1", "speech_start",
                                              "intermediate:partial", "complete_tts:tts",
                                              "speech_end", "final:outer final", "done",
                                              "closed"}));
  EXPECT_EQ(client_->state(), 3);
}

// End times come from the service, so arithmetic on them must survive the limits of int64. At the
// minimum, 300,000 us of connection time minus the end time does not fit in an int64, and the
// result must still count as a huge lag. The maximum is past the connection limit for a final
// result, but for a partial one it means no lag and no reconnect, marked here by -2.
TEST_F(LongformSonderClientTest, ExtremeEndTimes) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    sonder::SonderResponse response;
    int expected_status;
  };
  const std::vector<Case> cases = {
      {"final at the int64 maximum", test::FinalResponse("x", kMax), 4},
      {"final at the int64 minimum", test::FinalResponse("x", kMin), 2},
      {"partial at the int64 minimum", test::IntermediateResponse({{"x", 0.5}}, kMin), 2},
      {"partial at the int64 maximum", test::IntermediateResponse({{"x", 0.5}}, kMax), -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Make();
    client_->SendAudioBuffer(Buffer(0));
    env_.FastForwardBy(base::Milliseconds(300));
    Respond(c.response);
    // Reason 4 is a graceful hand-over, so the next client waits for the old exchange to finish.
    // The slow-down cases replace the client at once.
    if (c.expected_status == 4) {
      Respond(test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS));
    }
    if (c.expected_status < 0) {
      EXPECT_EQ(factory_->created_count(), 1);
    } else {
      ASSERT_EQ(factory_->created_count(), 2);
      EXPECT_EQ(HeaderStatus(transport()->sent()[0].request), c.expected_status);
    }
    client_.reset();
  }
}

// The configuration comes from outside, so an entry that cannot be parsed must not stop the turn.
// The client starts from empty parameters and still writes its status.
TEST_F(LongformSonderClientTest, UnparsableStorybooksEntryStartsEmpty) {
  SonderClientConfig config = Config();
  api::ProtobufMapEntry* entry = config.vocari_input.mutable_conversation_delta()
                                     ->mutable_conversation_params()
                                     ->add_entries();
  entry->set_key("storybooks");
  entry->mutable_value()->set_type_name(api::params::StorybooksParams().GetTypeName());
  entry->mutable_value()->set_value(std::string("\x0a\x05\x0a\x09page", 7));  // Truncated.
  base::test::ScopedLogCapture log(/*also_print=*/false);
  Make(config);
  EXPECT_TRUE(log.Contains("Cannot parse StorybooksParams from sonderclient config."));
  EXPECT_FALSE(log.Contains("Unable to parse"));
  api::params::StorybooksParams params;
  ASSERT_TRUE(HeaderStorybooks(transport()->sent()[0].request, &params));
  EXPECT_FALSE(params.reading_progress().has_field_1());
  EXPECT_EQ(static_cast<int>(params.reading_progress().connection_reason()), 1);
  // Exactly one "storybooks" entry, rewritten in place.
  EXPECT_EQ(transport()->sent()[0].request.GetExtension(sonder::vocari_input)
                .conversation_delta().conversation_params().entries_size(),
            1);

  // A good entry is kept and only its status changes.
  api::params::StorybooksParams good;
  good.mutable_reading_progress()->set_field_1("chapter-2");
  SetKeyedEntryValue("storybooks", good,
                     config.vocari_input.mutable_conversation_delta()
                         ->mutable_conversation_params()
                         ->mutable_entries());
  log.Clear();
  // The same factory serves the second client, so transport() now returns that client's
  // connection.
  Make(config);
  EXPECT_TRUE(log.Contains("Parsed StorybooksParams from sonderclient config."));
  ASSERT_TRUE(HeaderStorybooks(transport()->sent()[0].request, &params));
  EXPECT_EQ(params.reading_progress().field_1(), "chapter-2");
  EXPECT_EQ(static_cast<int>(params.reading_progress().connection_reason()), 1);
}

TEST_F(LongformSonderClientTest, CancelDropsLaterCalls) {
  Make();
  client_->SendAudioBuffer(Buffer(0));
  client_->Cancel();
  // Cancelling twice must not report a second close; the event list at the end holds exactly one.
  client_->Cancel();
  env_.RunUntilIdle();
  base::test::ScopedLogCapture log(/*also_print=*/false);
  client_->SendAudioBuffer(Buffer(kFrames100Ms));
  client_->SendSonderRequest(sonder::SonderRequest());
  EXPECT_TRUE(log.Contains("LongformSonderClient::SendAudioBuffer is called after cancelled."));
  EXPECT_TRUE(log.Contains("LongformSonderClient::SendSonderRequest is called after cancelled"));
  EXPECT_FALSE(client_->HasDataTimedOut());
  // 30 s is past the silence limit and the 15 s cutoff, so a reconnect timer left running after
  // the cancel would open a second connection here.
  env_.FastForwardBy(base::Seconds(30));
  EXPECT_EQ(factory_->created_count(), 1);
  EXPECT_EQ(delegate_.events(), std::vector<std::string>{"closed"});
}

TEST_F(LongformSonderClientTest, MalformedStorybookOperationsNeverCrash) {
  Make();
  client_->SendAudioBuffer(Buffer(0));
  api::client_op::StorybooksPerformOperationArgs args;
  args.mutable_update()->mutable_reading_progress()->set_field_1("p");
  args.mutable_update()->mutable_client_config()->set_audio_flush_chunk_frames(7);
  const std::string seed = args.SerializeAsString();
  // The fixed seed gives the same byte sequences on every run, so a failing round can be repeated.
  std::mt19937 random(99);
  base::test::ScopedLogCapture log(/*also_print=*/false);
  for (int round = 0; round < 400; ++round) {
    std::string bytes = seed;
    if (round % 2 == 0) {
      // Even rounds cut the message to a random length, from empty to complete. Odd rounds keep
      // the length and overwrite up to three bytes, which can still parse and then carry arbitrary
      // values.
      bytes.resize(random() % (bytes.size() + 1));
    } else {
      for (int i = 0; i < 3; ++i) bytes[random() % bytes.size()] = static_cast<char>(random());
    }
    Respond(StorybookOutput(bytes));
    ASSERT_TRUE(transport());
  }
  // Damaged bytes may decode to a zero or negative chunk size. It must be refused, since flushing
  // the cache in such chunks would not end.
  EXPECT_GT(client_->params().flush_chunk_frames, 0);
  // The output goes to the delegate whether or not its storybook arguments could be parsed.
  EXPECT_EQ(delegate_.Count("output"), 400);
}

}  // namespace
}  // namespace vocari
