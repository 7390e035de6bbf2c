/*
 * Drives a SonderClient through a scripted transport and checks two records: the requests that
 * transport was given, and the event strings the delegate collected. Tests build a client from a
 * config, feed responses or errors into the transport by hand, and then run the mock-time task
 * environment. Requests show up in the transport as soon as the client sends them, while delegate
 * events are posted and need the loop to run first. The order of calls therefore matters: the
 * transport must be read before the exchange closes, because the factory has none to return
 * afterwards.
 */
#include "internal/sonderclient/sonder_client.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/time/time.h"
#include "internal/sonderclient/audio_request_producer.h"
#include "internal/sonderclient/proto/audio.pb.h"
#include "internal/sonderclient/proto/enrollment_fetcher.pb.h"
#include "internal/sonderclient/proto/home_automation.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
#include "internal/sonderclient/proto/update_settings_ui.pb.h"
#include "internal/sonderclient/testing/recording_delegate.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/sonderclient/testing/scripted_transport.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/audio_buffer_queue.h"

namespace vocari {
namespace {

namespace sonder = speech::sonder;
using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;
using test::RecordingDelegate;
using test::ScriptedTransport;

// Tests change single fields of this config. The flag has to be set, since the constructor dies on
// a config without it, and the first of the two tokens is the one the transport is expected to
// receive.
SonderClientConfig ValidConfig() {
  SonderClientConfig config;
  config.is_valid = true;
  config.sonder_grpc_server_uri = "speech.test:443";
  config.access_tokens = {"first-token", "second-token"};
  return config;
}

// |frames| frames of interleaved 16-bit audio with |channels| channels; channel c of
// frame i holds (start + i) * 3 + c * 1000.
std::unique_ptr<AudioBuffer> Buffer(int channels, int frames, int start = 0) {
  std::vector<int16_t> samples(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // The largest sample used here is channel 1 of frame 1759, 1759 * 3 + 1000 = 6277, so the
      // cast to 16 bits loses nothing.
      samples[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>((start + i) * 3 + c * 1000);
    }
  }
  // Interleaved audio is a single plane, so the address of this one pointer serves as the whole
  // array of channel pointers.
  const void* data = samples.data();
  return AudioBuffer::CreateFromChannelData(
      BufferFormat(SampleFormat::InterleavedInt16, channels, 16000), frames, &data, 0);
}

// True for a merged request as well, so a header may also carry a payload; tests that need a bare
// header check for the payload separately.
bool IsHeader(const sonder::SonderRequest& request) {
  return request.HasExtension(sonder::sonder_session_info);
}

// The client holds a weak pointer to the delegate and a plain pointer to the factory. Both are
// fixture members, so they outlive clients that are locals of a test body.
class SonderClientTest : public testing::Test {
 protected:
  std::unique_ptr<SonderClient> MakeClient(const SonderClientConfig& config,
                                           std::unique_ptr<AudioBuffer> preamble = nullptr) {
    return std::make_unique<SonderClient>(delegate_.GetWeakPtr(), &factory_, config,
                                          std::move(preamble), env_.GetMockTickClock());
  }
  // Null once the client has let its transport go, and sent() below dereferences it unchecked, so
  // requests must be inspected while the exchange is open.
  ScriptedTransport* transport() { return factory_.last(); }
  const std::vector<ScriptedTransport::Sent>& sent() { return transport()->sent(); }

  // The client gets its tick clock from here, so its time-outs and packet intervals move only when
  // a test advances the clock.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  RecordingDelegate delegate_;
  test::ScriptedTransportFactory factory_;
};

using SonderClientDeathTest = SonderClientTest;

TEST_F(SonderClientDeathTest, DefaultConfigurationIsFatal) {
  // This style runs the test again in a fresh process instead of carrying on from a fork, which
  // matters once threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(MakeClient(SonderClientConfig()), "config_.is_valid");
}

TEST_F(SonderClientTest, DoneSuccessClosesTheExchange) {
  auto client = MakeClient(ValidConfig());
  ASSERT_TRUE(transport());
  EXPECT_EQ(transport()->start_count(), 1);
  EXPECT_EQ(transport()->address(), "speech.test:443");
  EXPECT_EQ(transport()->token(), "first-token");
  // Without merging, the header leaves during construction, before the connection is reported up.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_TRUE(IsHeader(sent()[0].request));
  EXPECT_FALSE(sent()[0].request.HasExtension(sonder::sonder_audio_data));

  transport()->ConnectionUp();
  transport()->Respond(test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS));
  // The response has been delivered but the delegate has heard nothing: its callbacks wait in the
  // task queue until the loop runs.
  EXPECT_TRUE(delegate_.events().empty());
  env_.RunUntilIdle();
  EXPECT_EQ(delegate_.events(),
            (std::vector<std::string>{"up", "message:1", "done", "closed"}));
  // After the close both views agree: the factory has no live transport and the client holds none.
  EXPECT_EQ(transport(), nullptr);
  EXPECT_EQ(client->transport(), nullptr);
  EXPECT_FALSE(client->HasDataTimedOut());
  // A later cancel posts no second close.
  client->Cancel();
  env_.RunUntilIdle();
  EXPECT_EQ(delegate_.Count("closed"), 1);
}

// Runs four kinds of first payload, each with merging on and off. Each case pairs the call that
// provokes the payload with a predicate that recognises it.
TEST_F(SonderClientTest, HeaderMergedIntoTheFirstRequest) {
  struct Case {
    const char* name;
    std::function<void(SonderClient*, base::test::TaskEnvironment*)> first;
    std::function<bool(const sonder::SonderRequest&)> is_first_payload;
  };
  const std::vector<Case> cases = {
      {"audio",
       [](SonderClient* client, base::test::TaskEnvironment* env) {
         // The first packet is due one interval after the first audio.
         client->SendAudioBuffer(Buffer(1, 1600));
         env->FastForwardBy(base::Milliseconds(100));
         // An empty call adds no audio; it only gives the client a chance to send the packet that
         // has become due.
         client->SendAudioBytes(nullptr, 0);
       },
       [](const sonder::SonderRequest& r) {
         // 1600 mono frames of two bytes each make 3200 bytes, the whole buffer in one packet.
         return r.GetExtension(sonder::sonder_audio_data).audio_bytes().size() == 3200;
       }},
      {"end of data",
       [](SonderClient* client, base::test::TaskEnvironment*) { client->SendEndOfData(); },
       [](const sonder::SonderRequest& r) { return r.end_of_data(); }},
      {"raw log",
       [](SonderClient* client, base::test::TaskEnvironment*) {
         auto logs = std::make_unique<RawAudioLogs>();
         logs->utterance_queue = std::make_unique<speech::audio::AudioBufferQueue>(
             BufferFormat(SampleFormat::InterleavedInt16, 1, 16000), 1 << 20);
         logs->utterance_queue->Push(Buffer(1, 1600));
         // The chunk is as long as the pushed buffer, so the log leaves as one request and the
         // count of sent requests below stays exact.
         logs->chunk_frames = 1600;
         logs->sample_rate_hz = 16000;
         client->SendRawAudioLogs(std::move(logs));
       },
       [](const sonder::SonderRequest& r) {
         return r.GetExtension(sonder::sonder_audio_stream_info).audio_stream().audio().size() ==
                3200;
       }},
      {"caller request",
       [](SonderClient* client, base::test::TaskEnvironment*) {
         sonder::SonderRequest request;
         request.MutableExtension(sonder::tts_service_request)->set_text("caller");
         client->SendSonderRequest(request);
       },
       [](const sonder::SonderRequest& r) {
         return r.GetExtension(sonder::tts_service_request).text() == "caller";
       }},
  };
  for (bool merge : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (merge ? " merged" : " apart"));
      SonderClientConfig config = ValidConfig();
      config.should_merge_header_and_first_request = merge;
      auto client = MakeClient(config);
      // When merging, the header is held back until there is a payload to carry it, so
      // construction opens the transport but sends nothing.
      EXPECT_EQ(sent().size(), merge ? 0u : 1u);
      c.first(client.get(), &env_);
      ASSERT_EQ(sent().size(), merge ? 1u : 2u);
      // The last request is index 0 when merged and index 1 when apart, so the same checks serve
      // both modes.
      const sonder::SonderRequest& first = sent().back().request;
      EXPECT_TRUE(c.is_first_payload(first));
      // The header must ride on the payload when merging and must not be repeated there when it
      // has already gone out alone.
      EXPECT_EQ(IsHeader(first), merge);
      if (!merge) {
        EXPECT_TRUE(IsHeader(sent()[0].request));
      }
    }
  }
}

TEST_F(SonderClientTest, EndOfDataOnceAndAudioAfterItDropped) {
  auto client = MakeClient(ValidConfig());
  client->SendEndOfData();
  client->SendEndOfData();
  env_.FastForwardBy(base::Milliseconds(200));
  client->SendAudioBuffer(Buffer(1, 1600));
  int end_of_data = 0;
  // The flag is a bool, so the sum counts the requests that carry it.
  for (const auto& s : sent()) end_of_data += s.request.end_of_data();
  EXPECT_EQ(end_of_data, 1);
  EXPECT_EQ(sent().size(), 2u);  // Header and end of data.
}

// Ending the audio before any has arrived gives different traffic by encoding: FLAC still produces
// a request, raw audio none.
TEST_F(SonderClientTest, EndOfAudioBeforeAnyAudio) {
  for (bool flac : {true, false}) {
    SCOPED_TRACE(flac);
    SonderClientConfig config = ValidConfig();
    config.flac_encoding_enabled = flac;
    auto client = MakeClient(config, Buffer(1, 800));
    ASSERT_EQ(sent().size(), 1u);
    client->SetEndOfAudio();
    EXPECT_TRUE(client->IsEndOfAudio());
    if (flac) {
      // The encoder's empty finish still goes through the producer, which sends
      // the preamble.
      ASSERT_EQ(sent().size(), 2u);
      const std::string& preamble =
          sent()[1].request.GetExtension(sonder::preamble_sonder_audio_data).audio_bytes();
      // A FLAC stream opens with this marker, so the preamble field must hold the start of the
      // encoded stream.
      EXPECT_EQ(preamble.substr(0, 4), "fLaC");
    } else {
      // With no encoder output to push through, the raw preamble is not sent either and the header
      // remains the only request.
      EXPECT_EQ(sent().size(), 1u);
    }
    // Neither a second end nor audio after the end may add a request, so the counts stay as they
    // were.
    client->SetEndOfAudio();
    client->SendAudioBuffer(Buffer(1, 1600));
    EXPECT_EQ(sent().size(), flac ? 2u : 1u);
  }
}

TEST_F(SonderClientTest, MonoConfigurationSendsTheFirstChannel) {
  SonderClientConfig config = ValidConfig();
  config.num_channels = 1;
  // The preamble covers frames 0 to 159 and the audio below starts at 160, so channel 0 of both
  // forms one unbroken ramp of 1760 frames.
  auto client = MakeClient(config, Buffer(2, 160, 0));
  client->SendAudioBuffer(Buffer(2, 1600, 160));
  // No time passes in this test, so ending the audio, not the packet interval, is what flushes the
  // held frames.
  client->SetEndOfAudio();
  std::string preamble, audio;
  // Joining the pieces keeps the check independent of how the audio is split into packets.
  for (const auto& s : sent()) {
    preamble += s.request.GetExtension(sonder::preamble_sonder_audio_data).audio_bytes();
    audio += s.request.GetExtension(sonder::sonder_audio_data).audio_bytes();
  }
  // Equals channel 0 of the stereo input. Averaging the channels instead would shift every sample
  // by 500, and taking channel 1 would shift it by 1000.
  const auto mono = speech::audio::AudioBufferToBytes(Buffer(1, 1760, 0).get());
  const std::string expected(mono->begin(), mono->end());
  // 160 preamble frames of two bytes are 320 bytes; the remaining 3200 belong to the audio field.
  EXPECT_EQ(preamble, expected.substr(0, 320));
  EXPECT_EQ(audio, expected.substr(320));
}

TEST_F(SonderClientTest, CommunicationErrors) {
  struct Case {
    const char* name;
    std::function<void(ScriptedTransport*)> fail;
    std::vector<std::string> expected;
  } cases[] = {
      {"not started",
       [](ScriptedTransport* t) { t->Respond(test::StatusResponse(sonder::SONDER_STATUS_NOT_STARTED)); },
       {"message:3", "comm_error:|Unexpected SONDER_STATUS_NOT_STARTED message", "closed"}},
      {"transport error", [](ScriptedTransport* t) { t->Error("UNAVAILABLE", "refused"); },
       {"comm_error:UNAVAILABLE|refused", "closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The delegate is shared by all the cases, so events of the one before must go first.
    delegate_.Clear();
    auto client = MakeClient(ValidConfig());
    c.fail(transport());
    env_.RunUntilIdle();
    // An unexpected status is still passed on as a message before the error, while a transport
    // failure yields the error alone. Both end with the close.
    EXPECT_EQ(delegate_.events(), c.expected);
    EXPECT_EQ(client->transport(), nullptr);
  }
}

TEST_F(SonderClientTest, CancelStopsCallbacks) {
  auto client = MakeClient(ValidConfig());
  transport()->Respond(test::EndpointerResponse(0));
  env_.RunUntilIdle();
  // Drops the events of the response above, so that whatever is recorded from here on comes after
  // the cancel.
  delegate_.Clear();
  base::test::ScopedLogCapture log(/*also_print=*/false);
  client->Cancel();
  EXPECT_TRUE(log.Contains("SonderClient has been canceled"));
  // The transport goes during Cancel itself, while the closed event is still waiting for the loop.
  EXPECT_EQ(transport(), nullptr);
  // Stream events that still reach the client after the cancel go nowhere.
  client->OnConnectionUp();
  // These go straight to the client because its transport, the usual source, no longer exists.
  client->HandleResponse(test::FinalResponse("late"));
  client->HandleCommunicationError("X", "late");
  client->SendAudioBuffer(Buffer(1, 1600));
  env_.RunUntilIdle();
  EXPECT_EQ(delegate_.events(), std::vector<std::string>{"closed"});
  EXPECT_FALSE(client->HasDataTimedOut());
}

TEST_F(SonderClientTest, DataTimeout) {
  // The owner watches the time-out itself, as the speech session does, so the client
  // keeps its transport when it falls due.
  SonderClientConfig config = ValidConfig();
  config.owner_watches_data_timeout = true;
  auto client = MakeClient(config);
  env_.FastForwardBy(base::Seconds(5));
  // This response restarts the count at 5 s, moving the deadline from 20 s to 25 s. Counted from
  // the start, the time-out would already have passed at the first check below.
  transport()->Respond(test::EndpointerResponse(0));
  env_.FastForwardBy(base::Microseconds(19'999'999));
  EXPECT_FALSE(client->HasDataTimedOut());
  // The bound is inclusive: one microsecond short of 20 s is still in time, exactly 20 s is not.
  env_.FastForwardBy(base::Microseconds(1));
  EXPECT_TRUE(client->HasDataTimedOut());
}

// Left to itself, the client ends an exchange whose service stays silent for the
// configured time-out, counted from the last response, with a communication error.
TEST_F(SonderClientTest, ASilentServiceEndsTheExchange) {
  struct Case {
    const char* name;
    int64_t timeout_ms;
    bool owner_watches;
    // Responses at these times (ms after the start); the last response sets when the
    // exchange ends.
    std::vector<int64_t> responses_at_ms;
    int64_t ends_at_ms;  // -1: not within a minute.
  } cases[] = {
      {"silent from the start", 20000, false, {}, 20000},
      {"a short bound", 300, false, {}, 300},
      {"silent after two responses", 20000, false, {5000, 12000}, 32000},
      {"the owner watches", 20000, true, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.Clear();
    SonderClientConfig config = ValidConfig();
    config.no_data_timeout_ms = c.timeout_ms;
    config.owner_watches_data_timeout = c.owner_watches;
    // The mock clock stands still between here and the construction, so this is also the client's
    // own starting point.
    const base::TimeTicks start = env_.NowTicks();
    auto client = MakeClient(config);
    for (int64_t at : c.responses_at_ms) {
      // Turns times counted from the start into steps from now: responses at 5000 and 12000
      // advance the clock by 5000 and then 7000 ms.
      env_.FastForwardBy(start + base::Milliseconds(at) - env_.NowTicks());
      transport()->Respond(test::EndpointerResponse(0));
    }
    const int64_t until_ms = c.ends_at_ms < 0 ? 60000 : c.ends_at_ms;
    // Stops one microsecond before the expected end. With the last response at 12000 ms and a
    // bound of 20000 ms, that is just short of 32000 ms.
    env_.FastForwardBy(start + base::Milliseconds(until_ms) - base::Microseconds(1) -
                       env_.NowTicks());
    EXPECT_EQ(delegate_.Count("comm_error:DEADLINE_EXCEEDED|No data from Sonder"), 0);
    ASSERT_NE(client->transport(), nullptr);
    // Advancing the clock also runs the tasks that fall due, so the error and the close are
    // recorded without a separate run of the loop.
    env_.FastForwardBy(base::Microseconds(1));
    // When the owner watches, a full minute, three times the bound, passes without the client
    // closing anything.
    if (c.ends_at_ms < 0) {
      EXPECT_NE(client->transport(), nullptr);
      EXPECT_EQ(delegate_.Count("closed"), 0);
      continue;
    }
    EXPECT_EQ(delegate_.Count("comm_error:DEADLINE_EXCEEDED|No data from Sonder"), 1);
    EXPECT_EQ(delegate_.Count("closed"), 1);
    EXPECT_EQ(client->transport(), nullptr);
  }
}

TEST_F(SonderClientTest, ClientDestroyedWithCloseStepPending) {
  auto client = MakeClient(ValidConfig());
  transport()->Respond(test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS));
  // The callbacks are queued but have not run when the client goes away.
  client.reset();
  env_.RunUntilIdle();
  // The message and done events outlive the client, but the close step dies with it, so no closed
  // event follows.
  EXPECT_EQ(delegate_.events(), (std::vector<std::string>{"message:1", "done"}));
}

TEST_F(SonderClientTest, ExtraRequests) {
  SonderClientConfig config = ValidConfig();
  config.identifier_string = "device-7";
  config.enrollment_fetch.user_id = "user-1";
  config.enrollment_fetch.fetch_flag = true;
  config.enrollment_fetch.ids = {4, 5};
  config.enrollment_fetch.first_names = {"utt-a"};
  config.enrollment_fetch.second_names = {"inst-b"};
  config.enrollment_fetch.detail = "marker";
  config.enrollment_fetch.kind = 2;
  auto client = MakeClient(config);
  client->SendUpdateSettingsUiRequest(true);
  client->SendEnrollmentFetcherRequest();
  sonder::TtsServiceRequest tts;
  tts.set_text("say this");
  client->SendTtsServiceRequest(tts);
  vocari::display::ExplicitAutomationRequest automation;
  // Left empty on purpose of the check below: an extension counts as present even when its message
  // has no fields set.
  client->SendExplicitAutomationRequest(automation);
  // The header comes first, then the four requests in call order; the assertion keeps the indexing
  // below within bounds.
  ASSERT_EQ(sent().size(), 5u);

  const auto& update =
      sent()[1].request.GetExtension(vocari::ui::update_settings_ui_request).update().field_6();
  ASSERT_EQ(update.field_1_size(), 1);
  EXPECT_EQ(update.field_1(0).field_1(), "device-7");
  EXPECT_TRUE(update.field_1(0).field_2().field_7());

  const auto& fetch = sent()[2].request.GetExtension(sonder::enrollment_fetcher_request);
  EXPECT_EQ(fetch.request_text(), "user-1");
  EXPECT_TRUE(fetch.flag_5());
  // Only the number of ids is compared here, two for the two configured.
  EXPECT_EQ(fetch.extra_6_size(), 2);
  EXPECT_EQ(fetch.known_utt_ids(0), "utt-a");
  EXPECT_EQ(fetch.known_instance_ids(0), "inst-b");
  EXPECT_EQ(fetch.enrollment_marker(), "marker");
  // Neither the language nor the surface type is set by this test, so these two values come from
  // defaults, not from the fields filled in above.
  EXPECT_EQ(fetch.language_code(), "en-US");
  EXPECT_EQ(static_cast<int>(fetch.surface_type().type()), 6);
  EXPECT_EQ(static_cast<int>(fetch.enrollment_kind()), 2);
  EXPECT_FALSE(fetch.has_extra_3());

  EXPECT_EQ(sent()[3].request.GetExtension(sonder::tts_service_request).text(), "say this");
  EXPECT_TRUE(sent()[4].request.HasExtension(sonder::explicit_automation_request));
}

}  // namespace
}  // namespace vocari
