/*
 * Drives the enrollment clients made by the factory against a scripted transport under mock time,
 * and checks what they send, when they retry and what they report. A test makes a client, starts
 * it, lets the task environment run idle, plays replies into the newest transport and then reads
 * outcome_, which the done callback fills. One created transport stands for one attempt, so
 * retries are counted through attempts(). Waiting costs no real time, because the tests move the
 * clock forward themselves.
 */
#include "internal/vocari/users/enrollment/enrollment_sonder_client.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/sonderclient/proto/arbiter.pb.h"
#include "internal/sonderclient/proto/audio.pb.h"
#include "internal/sonderclient/proto/device_info.pb.h"
#include "internal/sonderclient/proto/enrollment_fetcher.pb.h"
#include "internal/sonderclient/proto/recognizer.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/update_settings_ui.pb.h"
#include "internal/sonderclient/proto/wicket.pb.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/sonderclient/testing/scripted_transport.h"
#include "internal/vocari/users/enrollment/enrollment_sonder_client_factory.h"
#include "internal/vocari/users/enrollment/enrollment_sonder_client_fetcher.h"
#include "internal/vocari/users/enrollment_sonder_config.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {
namespace {

namespace sonder = speech::sonder;
using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;
using vocari::test::ScriptedTransport;
using Fetcher = EnrollmentSonderClientFetcher;

// The samples form a ramp, start, start + 1 and so on, in one 16 kHz channel. 1600 frames
// therefore last 100 ms, and 800 frames last 50 ms.
std::unique_ptr<AudioBuffer> Mono(int frames, int start) {
  std::vector<int16_t> samples(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) samples[static_cast<size_t>(i)] = static_cast<int16_t>(start + i);
  const void* data = samples.data();
  return AudioBuffer::CreateFromChannelData(BufferFormat(SampleFormat::InterleavedInt16, 1, 16000),
                                            frames, &data, 0);
}

// Gives the fields distinct values, so that the tests can recognise each one again in the built
// config or in the header that reaches the transport.
InternalConfig TestConfig() {
  InternalConfig config;
  config.server_uri = "https://speech.test/up";
  config.sonder_grpc_server_uri = "speech.test:443";
  config.locale = "fr-FR";
  config.device_id = "device-7";
  config.user_agent = "agent/1";
  config.trigger_application_id = "trigger-app";
  config.backend_type = ReleaseType::BETA_DOGFOOD;
  config.device_info.manufacturer = "Maker";
  return config;
}

// Counts the calls as well as keeping the last value, because success == false alone would not
// tell a reported failure from a callback that has not run yet.
struct Outcome {
  int calls = 0;
  bool success = false;
};

// Holds one factory and one Outcome per test. env_ is declared first, so it exists before the
// factory asks it for a task runner and clock, and it is destroyed after the factory.
class EnrollmentSonderClientTest : public testing::Test {
 protected:
  EnrollmentSonderClientTest() {
    auto transports = std::make_unique<vocari::test::ScriptedTransportFactory>();
    // The raw pointer is taken before the move below hands the transport factory over; from then
    // on it is valid only while factory_ keeps that object alive.
    transports_ = transports.get();
    factory_ = std::make_unique<EnrollmentSonderClientFactory>(
        env_.GetMainThreadTaskRunner(), std::move(transports), TestConfig(), "user-token",
        env_.GetMockTickClock());
  }

  // The callback writes through a pointer to outcome_. Tests that loop over cases assign a new
  // Outcome to the same member, so the address stays good for callbacks made later.
  EnrollmentSonderClient::DoneCallback Done() {
    return base::BindOnce(
        [](Outcome* out, bool success) {
          ++out->calls;
          out->success = success;
        },
        &outcome_);
  }
  // Passes a 50 ms preamble and the given number of 100 ms buffers. The ramps start at 1000, 2000
  // and so on, so the buffers differ from each other and from the preamble, which starts at 0.
  // Zero buffers is a valid request.
  std::unique_ptr<EnrollmentSonderClient> MakeUploader(int audio_buffers) {
    std::vector<std::unique_ptr<AudioBuffer>> audio;
    for (int i = 0; i < audio_buffers; ++i) audio.push_back(Mono(1600, 1000 * (i + 1)));
    return factory_->CreateAudioUploader(Mono(800, 0), std::move(audio), Done());
  }
  ScriptedTransport* transport() { return transports_->last(); }
  // Counts the transports created since the fixture was set up, not per client, so a test that
  // makes several clients must subtract the count it read before each one.
  int attempts() const { return transports_->created_count(); }

  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  vocari::test::ScriptedTransportFactory* transports_;
  std::unique_ptr<EnrollmentSonderClientFactory> factory_;
  Outcome outcome_;
};

// Runs the shared config builder once with a token and once without. The empty token must give an
// empty token list, not a list holding one empty string.
TEST(EnrollmentSonderConfigTest, CommonItems) {
  struct Case {
    std::string token;
    std::vector<std::string> tokens;
  };
  for (const Case& c : {Case{"tok", {"tok"}}, Case{"", {}}}) {
    SCOPED_TRACE(c.token);
    vocari::SonderClientConfig config;
    // A config that is not blank shows that the builder resets fields it does not fill: the
    // service name must be empty again at the end.
    config.service_name = "left over";
    BuildEnrollmentSonderConfig(TestConfig(), c.token, &config);
    EXPECT_TRUE(config.request_id.empty());
    EXPECT_EQ(config.packet_duration_ms, 100);
    EXPECT_EQ(config.max_packet_bytes, 3072);
    EXPECT_FALSE(config.enable_sonder_request_debugging);
    EXPECT_EQ(config.server_uri, "https://speech.test/up");
    EXPECT_EQ(config.sonder_grpc_server_uri, "speech.test:443");
    EXPECT_EQ(config.user_agent, "agent/1");
    EXPECT_EQ(config.trigger_application_id, "trigger-app");
    EXPECT_EQ(config.device_info.manufacturer, "Maker");
    EXPECT_EQ(config.backend_type, 3);
    EXPECT_EQ(config.access_tokens, c.tokens);
    EXPECT_EQ(config.identifier_string, "device-7");
    EXPECT_TRUE(config.is_valid);
    EXPECT_EQ(config.recognizer_domain, 1);
    // One experiment id, also when there is none to send.
    EXPECT_EQ(config.experiment_ids, std::vector<std::string>{""});
    EXPECT_EQ(config.locale, "fr-FR");
    EXPECT_TRUE(config.service_name.empty());
  }
}

// Starts each kind of client once and reads the messages it sent before any reply. The loop checks
// the header fields common to all kinds, and each case's check looks at the messages that belong
// to its kind.
TEST_F(EnrollmentSonderClientTest, EachKindAsTheTransportSeesIt) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<EnrollmentSonderClient>()> make;
    std::string service;
    std::string application_id;
    std::string device_id;
    std::function<void(const std::vector<ScriptedTransport::Sent>&)> check;
  };
  const std::vector<Case> cases = {
      {"uploader", [this] { return MakeUploader(2); }, "audio-logging", "speaker-id-enrollment",
       "device-7",
       [](const std::vector<ScriptedTransport::Sent>& sent) {
         const auto& recognizer = sent[0].request.GetExtension(sonder::sonder_recognizer_info);
         EXPECT_EQ(static_cast<int>(recognizer.preamble_metadata().preamble_type()), 16);
         const auto& info = sent[0].request.GetExtension(sonder::sonder_audio_info);
         EXPECT_EQ(info.encoding(), sonder::AUDIO_ENCODING_FLAC);
         // The preamble has to be the message right after the header. Live audio is searched for
         // across all messages instead, so the test does not depend on how many packets the audio
         // is split into.
         EXPECT_TRUE(sent[1].request.HasExtension(sonder::preamble_sonder_audio_data));
         bool live = false;
         for (const auto& s : sent) live |= s.request.HasExtension(sonder::sonder_audio_data);
         EXPECT_TRUE(live);
         EXPECT_TRUE(sent.back().request.end_of_data());
       }},
      {"settings", [this] { return factory_->CreateSettingsClient(true, Done()); },
       "vocari-settings", "service-api", "device-7",
       [](const std::vector<ScriptedTransport::Sent>& sent) {
         // Exactly the header, one update request and the end of data.
         ASSERT_EQ(sent.size(), 3u);
         const auto& update = sent[1].request.GetExtension(vocari::ui::update_settings_ui_request);
         EXPECT_FALSE(update.has_header());
         ASSERT_EQ(update.update().field_6().field_1_size(), 1);
         // The device id and the new value travel in the same entry; the true checked on the next
         // line is the argument given to CreateSettingsClient.
         EXPECT_EQ(update.update().field_6().field_1(0).field_1(), "device-7");
         EXPECT_TRUE(update.update().field_6().field_1(0).field_2().field_7());
         EXPECT_TRUE(sent[2].request.end_of_data());
       }},
      {"arbiter", [this] { return factory_->CreateArbiterClient(Done()); }, "arbiter",
       "service-api", "device-7",
       [](const std::vector<ScriptedTransport::Sent>& sent) {
         // The header and the end of data, nothing else.
         ASSERT_EQ(sent.size(), 2u);
         // This client has no request message of its own: its input rides as an extension on the
         // header.
         const auto& input = sent[0].request.GetExtension(sonder::device_selection_input);
         EXPECT_EQ(input.hotword_power(), 1.0f);
         // Reading an unset field would also give 0, so the presence check is what proves that the
         // zero is really sent.
         EXPECT_TRUE(input.has_background_power());
         EXPECT_EQ(input.background_power(), 0.0f);
         EXPECT_EQ(static_cast<int>(input.request_kind()), 1);
         EXPECT_FALSE(input.has_device_class());
         EXPECT_FALSE(input.has_extra_5());
         EXPECT_FALSE(input.has_magic_mic());
         EXPECT_TRUE(sent[1].request.end_of_data());
       }},
      {"fetcher", [this] { return factory_->CreateFetcher(Fetcher::FetchParams(), Done()); },
       "enrollment-fetcher", "voice-search", "device-7",
       [](const std::vector<ScriptedTransport::Sent>& sent) {
         ASSERT_EQ(sent.size(), 3u);
         const auto& fetch = sent[1].request.GetExtension(sonder::enrollment_fetcher_request);
         EXPECT_EQ(fetch.language_code(), "fr-FR");
         EXPECT_EQ(static_cast<int>(fetch.surface_type().type()), 6);
         EXPECT_EQ(static_cast<int>(fetch.enrollment_kind()), 1);
         EXPECT_TRUE(fetch.has_enrollment_kind());
         EXPECT_FALSE(fetch.has_request_text());
         EXPECT_TRUE(sent[2].request.end_of_data());
       }},
      {"fetcher without device id",
       [this] {
         Fetcher::FetchParams params;
         // The same client kind with only this flag changed; the expected device id is empty, and
         // the null check leaves just the common header checks to run.
         params.omit_device_id = true;
         return factory_->CreateFetcher(params, Done());
       },
       "enrollment-fetcher", "voice-search", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = c.make();
    // Making a client must not open a connection; only Start does. From the second case on, this
    // also relies on the previous client's transport no longer being the last one, since that
    // client went out of scope with its round.
    EXPECT_EQ(transport(), nullptr);
    client->Start();
    env_.RunUntilIdle();
    ASSERT_TRUE(transport());
    EXPECT_EQ(transport()->address(), "speech.test:443");
    EXPECT_EQ(transport()->token(), "user-token");
    // A copy of the messages, so that the references taken from it below do not depend on the
    // transport's own list.
    const std::vector<ScriptedTransport::Sent> sent = transport()->sent();
    ASSERT_GE(sent.size(), 2u);
    const sonder::SonderRequest& header = sent[0].request;
    EXPECT_EQ(header.service(), c.service);
    EXPECT_FALSE(header.has_default_on());
    EXPECT_FALSE(header.request_debugging());
    EXPECT_FALSE(header.HasExtension(sonder::wicket_params));
    const auto& client_info = header.GetExtension(sonder::sonder_client_info);
    EXPECT_EQ(client_info.application_id(), c.application_id);
    EXPECT_EQ(client_info.user_agent(), "agent/1");
    EXPECT_EQ(client_info.trigger_application_id(), "trigger-app");
    ASSERT_EQ(client_info.experiment_ids_size(), 1);
    EXPECT_EQ(client_info.experiment_ids(0), "");
    EXPECT_EQ(header.GetExtension(sonder::device_info).identifier_string(), c.device_id);
    EXPECT_EQ(header.GetExtension(sonder::sonder_recognizer_info).text_10(), "home");
    EXPECT_EQ(header.GetExtension(sonder::sonder_user_info).locale().language_code(), "fr-FR");
    ASSERT_EQ(header.GetExtension(sonder::sonder_user_info).auth_tokens_size(), 1);
    if (c.check) c.check(sent);
  }
}

// With no live audio the client must still send the preamble and close the stream. The loop asks
// for non-empty audio bytes, because a preamble message without content would satisfy a mere check
// for the extension.
TEST_F(EnrollmentSonderClientTest, UploaderWithoutAudioStillSendsItsPreamble) {
  base::test::ScopedLogCapture log(false);
  auto client = MakeUploader(0);
  client->Start();
  env_.RunUntilIdle();
  EXPECT_TRUE(log.Contains("Sending preamble data only"));
  bool preamble = false;
  for (const auto& s : transport()->sent()) {
    preamble |= s.request.HasExtension(sonder::preamble_sonder_audio_data) &&
                !s.request.GetExtension(sonder::preamble_sonder_audio_data).audio_bytes().empty();
  }
  EXPECT_TRUE(preamble);
  EXPECT_TRUE(transport()->sent().back().request.end_of_data());
}

// Ends a first attempt in four ways. A 503 and a communication error lead to a second attempt,
// while a 404 and a plain close report failure at once.
TEST_F(EnrollmentSonderClientTest, WhichEndingsAreRetried) {
  struct Case {
    const char* name;
    std::function<void(ScriptedTransport*, EnrollmentSonderClient*)> end;
    bool retried;
  };
  const std::vector<Case> cases = {
      {"service error 503",
       [](ScriptedTransport* t, EnrollmentSonderClient*) {
         t->Respond(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_ERROR, 503));
       },
       true},
      {"communication error",
       [](ScriptedTransport* t, EnrollmentSonderClient*) { t->Error("14", "unavailable"); }, true},
      {"service error 404",
       [](ScriptedTransport* t, EnrollmentSonderClient*) {
         t->Respond(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_ERROR, 404));
       },
       false},
      {"plain close",
       [](ScriptedTransport*, EnrollmentSonderClient* client) { client->OnConnectionClosed(); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outcome_ = Outcome();
    const int before = attempts();
    auto client = MakeUploader(1);
    client->Start();
    env_.RunUntilIdle();
    c.end(transport(), client.get());
    env_.RunUntilIdle();
    // No mock time has passed since the ending, so a retrying client is still waiting and has
    // reported nothing, while the others have already called back.
    EXPECT_EQ(outcome_.calls, c.retried ? 0 : 1);
    // Three seconds outlast the first retry wait, which is at most 2 s, but not the first and
    // second waits together. The second attempt is left unanswered, so the callback count stays 0
    // for retried cases.
    env_.FastForwardBy(base::Seconds(3));
    EXPECT_EQ(attempts() - before, c.retried ? 2 : 1);
    EXPECT_EQ(outcome_.calls, c.retried ? 0 : 1);
    EXPECT_FALSE(outcome_.success);
  }
}

// Fails every attempt with a 503 and measures each wait. The nominal waits double from 2 s and
// stop at 30 s where doubling would give 32 s. The number of waits equals max_retries, so a
// maximum of 3 gives four attempts.
TEST_F(EnrollmentSonderClientTest, RetryWaitsGrowUntilTheLimit) {
  struct Case {
    const char* name;
    int max_retries;
    std::vector<int> nominal_ms;
  };
  const std::vector<Case> cases = {
      {"maximum 3", 3, {2000, 4000, 8000}},
      {"maximum 5", 5, {2000, 4000, 8000, 16000, 30000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outcome_ = Outcome();
    const int before = attempts();
    Fetcher::FetchParams params;
    params.max_retries = c.max_retries;
    auto client = factory_->CreateFetcher(params, Done());
    client->Start();
    env_.RunUntilIdle();
    // Runs one round more than there are waits: the last round fails the final attempt, after
    // which no retry may be pending, so it breaks out before looking for one.
    for (size_t i = 0; i <= c.nominal_ms.size(); ++i) {
      ASSERT_EQ(attempts() - before, static_cast<int>(i) + 1);
      transport()->Respond(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_ERROR, 503));
      env_.RunUntilIdle();
      if (i == c.nominal_ms.size()) break;
      // The wait is read from the task queue because it varies: it may be up to a tenth shorter
      // than nominal, for example 3600 to 4000 ms for the second one. Moving the clock by exactly
      // this much starts the next attempt.
      const base::TimeDelta wait = env_.mock_time_task_runner()->NextPendingTaskDelay();
      EXPECT_LE(wait.InMilliseconds(), c.nominal_ms[i]);
      EXPECT_GE(wait.InMilliseconds(), c.nominal_ms[i] * 9 / 10);
      EXPECT_EQ(outcome_.calls, 0);
      env_.FastForwardBy(wait);
    }
    EXPECT_EQ(outcome_.calls, 1);
    EXPECT_FALSE(outcome_.success);
    // Longer than the largest wait, so an attempt beyond the limit would show up in the count.
    env_.FastForwardBy(base::Seconds(60));
    EXPECT_EQ(attempts() - before, static_cast<int>(c.nominal_ms.size()) + 1);
  }
}

// Uses the same 503 that other kinds retry, so the single attempt comes from this client's maximum
// of 0 and not from the kind of error.
TEST_F(EnrollmentSonderClientTest, ArbiterNeverRetries) {
  auto client = factory_->CreateArbiterClient(Done());
  EXPECT_EQ(client->max_retries(), 0);
  client->Start();
  env_.RunUntilIdle();
  transport()->Respond(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_ERROR, 503));
  env_.FastForwardBy(base::Seconds(60));
  EXPECT_EQ(attempts(), 1);
  EXPECT_EQ(outcome_.calls, 1);
  EXPECT_FALSE(outcome_.success);
}

// Plays a fixed list of replies to every attempt and checks the verdict and the number of
// attempts. Clients with the default maximum of 3 retries give up after 4 attempts, and the
// age-limited fetcher, set to 1 retry, after 2.
TEST_F(EnrollmentSonderClientTest, WhatEachKindCallsSuccess) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<EnrollmentSonderClient>()> make;
    std::vector<sonder::SonderResponse> replies;
    bool success;
    int attempts;
  };
  vocari::test::EnrollmentReplySpec fresh;
  // Under the limit of 300, "a" at age 10 is kept and "b" at 400 is dropped; one remaining sample
  // is enough for success.
  fresh.samples = {{"a", "", 10}, {"b", "", 400}};
  vocari::test::EnrollmentReplySpec old;
  // Both ages lie above 300, the first by just one, so the limited fetcher ends up with an empty
  // list. Without a limit the same reply counts as a success.
  old.samples = {{"a", "", 301}, {"b", "", 400}};
  Fetcher::FetchParams aged;
  aged.max_utterance_age = 300;
  aged.max_retries = 1;
  const auto done = vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS);
  const std::vector<Case> cases = {
      {"uploader: done", [this] { return MakeUploader(1); }, {done}, true, 1},
      {"settings: confirmed", [this] { return factory_->CreateSettingsClient(false, Done()); },
       {vocari::test::SettingsUpdateResponse(true), done}, true, 1},
      {"settings: reply without result", [this] { return factory_->CreateSettingsClient(false, Done()); },
       // The closing status carries no settings reply, so the attempt is retried.
       {vocari::test::SettingsUpdateResponse(false), done}, false, 4},
      {"settings: no reply is retried", [this] { return factory_->CreateSettingsClient(false, Done()); },
       {done}, false, 4},
      {"fetcher: complete", [this] { return factory_->CreateFetcher(Fetcher::FetchParams(), Done()); },
       {vocari::test::EnrollmentFetchResponse(old), done}, true, 1},
      {"fetcher: no reply is retried",
       [this] { return factory_->CreateFetcher(Fetcher::FetchParams(), Done()); }, {done}, false, 4},
      {"fetcher: fresh enough", [this, aged] { return factory_->CreateFetcher(aged, Done()); },
       {vocari::test::EnrollmentFetchResponse(fresh), done}, true, 1},
      {"fetcher: only old samples", [this, aged] { return factory_->CreateFetcher(aged, Done()); },
       {vocari::test::EnrollmentFetchResponse(old), done}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log(false);
    outcome_ = Outcome();
    const int before = attempts();
    auto client = c.make();
    client->Start();
    env_.RunUntilIdle();
    // Every attempt gets the same replies.
    while (outcome_.calls == 0 && attempts() - before <= 6) {
      // Fetched anew in each round, since every attempt has its own transport. The loop's bound on
      // attempts lies above the largest expected count, 4, so endless retrying fails the test
      // instead of hanging it.
      ScriptedTransport* current = transport();
      ASSERT_TRUE(current);
      for (const auto& reply : c.replies) current->Respond(reply);
      env_.RunUntilIdle();
      // Longer than the 30 s cap on waits, so a pending retry has started by the next round.
      env_.FastForwardBy(base::Seconds(31));
    }
    EXPECT_EQ(outcome_.calls, 1);
    EXPECT_EQ(outcome_.success, c.success);
    EXPECT_EQ(client->IsSuccessful(), c.success);
    EXPECT_EQ(attempts() - before, c.attempts);
    if (std::string(c.name) == "fetcher: only old samples") {
      // The message appears once for each of the two attempts, even though the second is the last
      // and no retry follows it.
      EXPECT_EQ(log.CountContaining("Will retry request due to utterance age criteria."), 2);
    }
  }
}

// The first attempt delivers a full list and then fails; the second delivers the same list and
// succeeds. Two samples in the result, not four, show that a new attempt starts from an empty
// list.
TEST_F(EnrollmentSonderClientTest, FetcherResultOfTheLastAttemptOnly) {
  vocari::test::EnrollmentReplySpec reply;
  reply.samples = {{"a", "", 12}, {"b", "", 40}};
  reply.has_debug_info = true;
  reply.debug_speaker_id_enabled = true;
  auto client = factory_->CreateFetcher(Fetcher::FetchParams(), Done());
  client->Start();
  env_.RunUntilIdle();
  transport()->Respond(vocari::test::EnrollmentFetchResponse(reply));
  transport()->Respond(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_ERROR, 503));
  // Enough to pass the first wait of at most 2 s and open the second attempt.
  env_.FastForwardBy(base::Seconds(3));
  ASSERT_EQ(attempts(), 2);
  transport()->Respond(vocari::test::EnrollmentFetchResponse(reply));
  transport()->RespondStatus(sonder::SONDER_STATUS_DONE_SUCCESS);
  env_.RunUntilIdle();
  ASSERT_EQ(outcome_.calls, 1);
  EXPECT_TRUE(outcome_.success);
  const std::unique_ptr<EnrollmentFetchResult> result = client->GetResult();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->complete);
  EXPECT_TRUE(result->speaker_id_enabled);
  ASSERT_EQ(result->samples.size(), 2u);
  EXPECT_EQ(result->samples[0].id, "a");
  EXPECT_EQ(result->samples[0].age, 12);
  EXPECT_EQ(result->samples[1].id, "b");
}

// Cancel calls back before it returns, as the count is checked without running any tasks. A second
// Cancel finds the callback used up and only logs.
TEST_F(EnrollmentSonderClientTest, CancelReportsFalseOnce) {
  base::test::ScopedLogCapture log(false);
  auto client = MakeUploader(1);
  client->Start();
  env_.RunUntilIdle();
  client->Cancel();
  EXPECT_EQ(outcome_.calls, 1);
  EXPECT_FALSE(outcome_.success);
  client->Cancel();
  EXPECT_TRUE(log.Contains("Ignoring cancel due to empty callback"));
  env_.FastForwardBy(base::Seconds(60));
  EXPECT_EQ(outcome_.calls, 1);
  EXPECT_EQ(attempts(), 1);
}

// Cancels between attempts: the 503 has been handled and the retry is pending, but no time has
// passed. The pending retry must die with the cancel, so the count stays at 1 after a minute.
TEST_F(EnrollmentSonderClientTest, CancelDuringTheRetryWaitSendsNoMore) {
  auto client = MakeUploader(1);
  client->Start();
  env_.RunUntilIdle();
  transport()->Respond(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_ERROR, 503));
  env_.RunUntilIdle();
  client->Cancel();
  EXPECT_EQ(outcome_.calls, 1);
  env_.FastForwardBy(base::Seconds(60));
  EXPECT_EQ(attempts(), 1);
}

// The callback destroys the client that is calling it, so the client must not touch its own
// members once the callback has run.
TEST_F(EnrollmentSonderClientTest, ClientDestroyedInsideItsCallback) {
  // Declared before it is assigned, because the callback passed to the factory needs the address
  // of this owner.
  std::unique_ptr<EnrollmentSonderClient> client;
  client = factory_->CreateSettingsClient(
      true, base::BindOnce([](std::unique_ptr<EnrollmentSonderClient>* owner,
                              bool) { owner->reset(); },
                           &client));
  client->Start();
  env_.RunUntilIdle();
  transport()->Respond(vocari::test::SettingsUpdateResponse(true));
  transport()->RespondStatus(sonder::SONDER_STATUS_DONE_SUCCESS);
  env_.RunUntilIdle();
  EXPECT_EQ(client, nullptr);
}

TEST_F(EnrollmentSonderClientTest, MalformedRepliesEndDefined) {
  // A reply with a huge sample list and empty ids is taken as it stands.
  vocari::test::EnrollmentReplySpec many;
  // The ages run through 0 to 499 forty times, and every id is the same empty string.
  for (int i = 0; i < 20000; ++i) many.samples.push_back({"", "", i % 500});
  Fetcher::FetchParams params;
  params.max_utterance_age = 300;
  auto client = factory_->CreateFetcher(params, Done());
  client->Start();
  env_.RunUntilIdle();
  transport()->Respond(vocari::test::EnrollmentFetchResponse(many));
  transport()->RespondStatus(sonder::SONDER_STATUS_DONE_SUCCESS);
  env_.RunUntilIdle();
  ASSERT_EQ(outcome_.calls, 1);
  EXPECT_TRUE(outcome_.success);
  // The limit is inclusive, so ages 0 to 300 stay: 301 of every 500, or 12040 in all. It also
  // shows that samples with equal ids are not merged. The product is formed before the division,
  // which keeps the result exact.
  EXPECT_EQ(client->GetResult()->samples.size(), 20000u * 301 / 500);
}

}  // namespace
}  // namespace vocari_client
