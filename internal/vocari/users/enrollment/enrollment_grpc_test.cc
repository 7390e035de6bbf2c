// A whole speaker-id enrollment against the local gRPC stand-in of the speech
// service over TLS: real speech from espeak-ng, real FLAC, the real transport.
#include <algorithm>
#include <map>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "base/timer/timer.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/sonderclient/proto/device_info.pb.h"
#include "internal/sonderclient/proto/enrollment_fetcher.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/update_settings_ui.pb.h"
#include "internal/sonderclient/testing/grpc_standin.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/sonderclient/transport/grpc_transport_factory.h"
#include "internal/vocari/users/enrollment/enrollment_manager_impl.h"
#include "internal/vocari/users/enrollment/enrollment_sonder_client_fetcher.h"
#include "internal/vocari/users/enrollment_fetcher.h"
#include "internal/vocari/users/enrollment/enrollment_sonder_client_factory.h"
#include "internal/vocari/users/enrollment/enrollment_utterance_detector_impl.h"
#include "internal/vocari/users/testing/enrollment_test_support.h"
#include "internal/vocari/users/user_info_manager.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace {

namespace sonder = speech::sonder;
using speech::audio::AudioBuffer;
using speech::audio::BufferFormat;
using speech::audio::SampleFormat;
using speech::audio::test::RunTool;
using Step = vocari::test::GrpcStandin::Step;
using net::CertReader;
using net::test::TestCertificate;
using net::test::TestCertificateAuthority;
using net::test::TestKeyType;

constexpr int kRate = 16000;
constexpr int kPreambleFrames = 4800;  // 300 ms.
constexpr int kChunkFrames = 1600;     // 100 ms: two chunks complete an utterance.

std::vector<int16_t> Spoken(std::string* error) {
  return speech::audio::test::SpokenPcm16("hey vocari, this is my voice", kRate, 1, error);
}

// |frames| samples of |speech| from |first| on, wrapping around.
std::vector<int16_t> Slice(const std::vector<int16_t>& speech, size_t first, int frames) {
  // The index is taken modulo the length, so a short recording repeats instead of running out.
  // |speech| must not be empty, as the modulo would then divide by zero; the test asserts this
  // before the first slice.
  std::vector<int16_t> out;
  for (int i = 0; i < frames; ++i) out.push_back(speech[(first + static_cast<size_t>(i)) % speech.size()]);
  return out;
}

std::unique_ptr<AudioBuffer> ToBuffer(const std::vector<int16_t>& samples) {
  // The factory takes an array of channel pointers. Interleaved mono has a single one, so the
  // address of this local pointer serves as the array.
  const void* data = samples.data();
  return AudioBuffer::CreateFromChannelData(BufferFormat(SampleFormat::InterleavedInt16, 1, kRate),
                                            static_cast<int>(samples.size()), &data, 0);
}

// Stands in for the last step of the enrollment. It reports error code 0 from inside the call; the
// manager has wrapped |done| so that the answer is still posted to its own sequence, and DONE
// follows from there.
class FakeUserInfoManager : public UserInfoManager {
 public:
  void CheckAndFetchData(const std::string& user_id, const std::string& fetch_key,
                         DoneCallback done) override {
    ++calls;
    std::move(done).Run(0, false);
  }
  int calls = 0;
};

// Script of a well-behaved exchange: it waits until the client has ended its data, sends |replies|
// in order, then the success status, and closes with 0. Without replies, as the arbiter and upload
// exchanges get it, only the status goes out.
vocari::test::GrpcStandin::Script Answer(std::vector<sonder::SonderResponse> replies) {
  vocari::test::GrpcStandin::Script script = {Step::WaitEndOfData()};
  for (auto& reply : replies) script.push_back(Step::Send(reply));
  script.push_back(Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS));
  script.push_back(Step::Finish(0));
  return script;
}

sonder::SonderResponse Cloud(int count, bool enabled, int64_t age) {
  vocari::test::EnrollmentReplySpec contents;
  // The ids differ (utt-0, utt-1 and so on), so samples cannot collapse into one where they are
  // keyed by id.
  for (int i = 0; i < count; ++i) contents.samples.push_back({"utt-" + std::to_string(i), "", age});
  contents.has_debug_info = true;
  contents.debug_speaker_id_enabled = enabled;
  return vocari::test::EnrollmentFetchResponse(contents);
}

// Runs the manager, detector and transport together and plays four utterances into the detector.
// It then checks from the service's side which exchanges arrived and that the uploaded audio
// equals the spoken samples.
TEST(EnrollmentGrpcTest, WholeEnrollment) {
  std::string error;
  const std::vector<int16_t> speech = Spoken(&error);
  ASSERT_FALSE(speech.empty()) << error;

  auto ca = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Enrollment Test Root", &error);
  ASSERT_TRUE(ca) << error;
  // Installed through a static call, so it outlasts this test's objects; it is set before the
  // transport is created and cleared as the last step.
  CertReader::SetRootCertificatesForTesting(ca->certificate_pem());
  TestCertificate certificate;
  ASSERT_TRUE(ca->IssueServerCertificate({"127.0.0.1", "localhost"}, TestKeyType::kEcP256,
                                         &certificate, &error))
      << error;
  auto standin = vocari::test::GrpcStandin::Start(certificate.certificate_path,
                                                  certificate.key_path, &error);
  ASSERT_TRUE(standin) << error;

  // The fetches, in order: the cloud check, which finds the setting off; the second
  // check without the device id; the poll that finds the fresh utterances. Then the
  // setting. Each goes to its exchange by what it asks for: an arbiter exchange that
  // is replaced while it still opens never reaches the service, so the other
  // exchanges cannot be counted off by their order. Those (four arbiter and four
  // upload exchanges at most) take the plain answers.
  standin->AddScriptFor("enrollment-fetcher", Answer({Cloud(0, false, 0)}));
  // One sample is below the manager's minimum of four, so this answer sends the enrollment to
  // LISTEN instead of straight to FETCH.
  standin->AddScriptFor("enrollment-fetcher", Answer({Cloud(1, false, 0)}));
  // Four samples of age 10 meet the poll's minimum of four and lie under its maximum age of 300.
  standin->AddScriptFor("enrollment-fetcher", Answer({Cloud(4, true, 10)}));
  // The manager sends the setting before the poll, because the first check found it off. The order
  // of these lines does not matter for that, as the script is chosen by service name.
  standin->AddScriptFor("vocari-settings", Answer({vocari::test::SettingsUpdateResponse(true)}));
  for (int i = 0; i < 8; ++i) standin->AddScript(Answer({}));

  base::test::TaskEnvironment env;
  test::EnrollmentTestRuntime runtime;
  FakeUserInfoManager user_info;
  InternalConfig config;
  config.sonder_grpc_server_uri = standin->target();
  config.device_id = "device-7";
  config.locale = "en-US";
  auto detector = base::MakeRefCounted<EnrollmentUtteranceDetectorImpl>(env.GetMainThreadTaskRunner());
  auto factory = std::make_unique<EnrollmentSonderClientFactory>(
      env.GetMainThreadTaskRunner(), vocari::CreateGrpcTransportFactory(), config, "user-token");
  std::vector<SpeakerIdEnrollmentStatus> statuses;
  SpeakerIdEnrollmentConfig enrollment;
  enrollment.user_id = "user-1";
  // Declared after |statuses|, |user_info| and |runtime|, which it points to, so an ASSERT that
  // returns early destroys the manager before them.
  auto manager = EnrollmentManagerFactory().Create(
      env.GetMainThreadTaskRunner(), std::move(factory), detector, &user_info, &runtime,
      enrollment,
      base::BindRepeating([](std::vector<SpeakerIdEnrollmentStatus>* out,
                             const SpeakerIdEnrollmentStatus& s) { out->push_back(s); },
                          &statuses));
  // Gives -1 before the first status, which matches none of the states waited for below.
  auto last_state = [&statuses] { return statuses.empty() ? -1 : statuses.back().state; };
  manager->Start();

  // The driver in the activity's role: a hotword, then recognition audio, for each
  // utterance the manager listens for.
  std::vector<std::vector<int32_t>> spoken;
  for (int u = 0; u < 4; ++u) {
    // Running the loop delivers the posted statuses. A value of 6 or more also ends the wait, so
    // an enrollment that has already ended fails at the next assertion instead of using up the 30
    // seconds.
    ASSERT_TRUE(base::test::RunUntil(
        [&] { return last_state() == EnrollmentManagerImpl::LISTEN || last_state() >= 6; },
        base::Seconds(30)));
    ASSERT_EQ(last_state(), EnrollmentManagerImpl::LISTEN);
    // An utterance takes 4800 + 2 * 1600 = 8000 samples, so the four start at 0, 8000, 16000 and
    // 24000. Different stretches of speech let the final comparison tell the uploads apart.
    const size_t first = static_cast<size_t>(u) * (kPreambleFrames + 2 * kChunkFrames);
    const std::vector<int16_t> preamble = Slice(speech, first, kPreambleFrames);
    const std::vector<int16_t> a = Slice(speech, first + kPreambleFrames, kChunkFrames);
    const std::vector<int16_t> b = Slice(speech, first + kPreambleFrames + kChunkFrames, kChunkFrames);
    // Widened to 32 bits because the decoded FLAC samples are compared in that type; the values
    // stay the same.
    std::vector<int32_t> expected(preamble.begin(), preamble.end());
    expected.insert(expected.end(), a.begin(), a.end());
    expected.insert(expected.end(), b.begin(), b.end());
    spoken.push_back(expected);
    std::unique_ptr<AudioBuffer> hotword = ToBuffer(preamble);
    // The hotword audio becomes the preamble and does not complete an utterance. Neither does the
    // first chunk; the second one does, which the true result below shows.
    EXPECT_FALSE(detector->OnAudioBuffer(&hotword));
    std::unique_ptr<AudioBuffer> first_chunk = ToBuffer(a);
    EXPECT_FALSE(detector->HandleAsrAudioData(&first_chunk));
    std::unique_ptr<AudioBuffer> second_chunk = ToBuffer(b);
    EXPECT_TRUE(detector->HandleAsrAudioData(&second_chunk));
    // The last status is still the old LISTEN at this point, so without the marker the next wait
    // would return at once and audio would be played before the detector had been started again.
    statuses.push_back({-2, 0, 0, 0, 0});  // A marker: wait for the next LISTEN.
  }
  // The marker from the fourth round is below 6, so this wait needs a new status too. It covers
  // the uploads, the setting, the poll and the final enrollment.
  ASSERT_TRUE(base::test::RunUntil([&] { return last_state() >= 6; }, base::Seconds(60)));
  EXPECT_EQ(last_state(), EnrollmentManagerImpl::DONE);
  // The user info manager is asked once, after the fresh utterances have been found, and not for
  // the earlier checks.
  EXPECT_EQ(user_info.calls, 1);

  // Three fetches, the setting and four uploads; up to four arbiter exchanges.
  ASSERT_GE(standin->exchange_count(), 8);
  ASSERT_LE(standin->exchange_count(), 12);
  std::vector<std::vector<int32_t>> uploaded;
  int fetches = 0;
  int settings = 0;
  int dropped = 0;
  for (int i = 0; i < standin->exchange_count(); ++i) {
    const vocari::test::GrpcStandin::Exchange exchange = standin->exchange(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(exchange.authorization, "Bearer user-token");
    if (exchange.requests.empty()) {
      // An arbiter exchange is dropped when the next utterance's arbiter replaces
      // it; it may go before its first request reached the service.
      ++dropped;
      continue;
    }
    // The first request names the service and carries the device info; the payload checked below
    // is in the second.
    const std::string service = exchange.requests[0].service();
    // Likewise an arbiter may go before its end of data.
    if (service != "arbiter") {
      EXPECT_TRUE(exchange.end_of_data);
    }
    if (service == "audio-logging") {
      // The preamble and the rest of the utterance are two separate FLAC streams, so they are
      // decoded apart and joined afterwards, in the order in which |expected| was built.
      const auto preamble = speech::audio::test::DecodeFlac(
          std::vector<uint8_t>(exchange.preamble_audio.begin(), exchange.preamble_audio.end()));
      ASSERT_TRUE(preamble.ok) << preamble.error;
      const auto audio = speech::audio::test::DecodeFlac(
          std::vector<uint8_t>(exchange.audio.begin(), exchange.audio.end()));
      ASSERT_TRUE(audio.ok) << audio.error;
      EXPECT_EQ(audio.sample_rate, kRate);
      std::vector<int32_t> all = preamble.samples;
      all.insert(all.end(), audio.samples.begin(), audio.samples.end());
      uploaded.push_back(all);
    } else if (service == "vocari-settings") {
      ++settings;
      const auto& update = exchange.requests[1].GetExtension(vocari::ui::update_settings_ui_request);
      EXPECT_EQ(update.update().field_6().field_1(0).field_1(), "device-7");
      EXPECT_TRUE(update.update().field_6().field_1(0).field_2().field_7());
    } else if (service == "enrollment-fetcher") {
      const std::string device =
          exchange.requests[0].GetExtension(sonder::device_info).identifier_string();
      // |fetches| is the number of fetches seen before this one: 0 is the first check, 1 the check
      // that omits the device id, and 2 the poll, which sends it again.
      EXPECT_EQ(device, fetches == 1 ? "" : "device-7");
      EXPECT_TRUE(exchange.requests[1].HasExtension(sonder::enrollment_fetcher_request));
      ++fetches;
    } else {
      EXPECT_EQ(service, "arbiter");
    }
  }
  EXPECT_EQ(fetches, 3);
  EXPECT_EQ(settings, 1);
  // Four arbiters are started, and the last has no successor to replace it, which leaves at most
  // three that can go early.
  EXPECT_LE(dropped, 3);
  // The manager starts the four uploads together, so they may arrive in a different order than
  // they were spoken. Sorting both sides removes the order; FLAC is lossless, so the samples can
  // be compared exactly.
  std::sort(uploaded.begin(), uploaded.end());
  std::sort(spoken.begin(), spoken.end());
  EXPECT_EQ(uploaded, spoken);

  manager->Shutdown();
  manager.reset();
  standin.reset();
  CertReader::ClearRootCertificatesForTesting();
}

// Sends broken or unusual replies to the two fetchers that read enrollment samples, and checks
// that each exchange ends with one definite result instead of hanging.
TEST(EnrollmentGrpcTest, MalformedServiceRepliesEndDefined) {
  std::string error;
  auto ca = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Enrollment Test Root", &error);
  ASSERT_TRUE(ca) << error;
  CertReader::SetRootCertificatesForTesting(ca->certificate_pem());
  TestCertificate certificate;
  ASSERT_TRUE(ca->IssueServerCertificate({"127.0.0.1", "localhost"}, TestKeyType::kEcP256,
                                         &certificate, &error))
      << error;
  auto standin = vocari::test::GrpcStandin::Start(certificate.certificate_path,
                                                  certificate.key_path, &error);
  ASSERT_TRUE(standin) << error;

  // 30000 samples that all have an empty id: the result must keep every one, so this also shows
  // that the enrollment fetcher does not merge equal ids.
  vocari::test::EnrollmentReplySpec huge;
  for (int i = 0; i < 30000; ++i) huge.samples.push_back({"", std::string(16, 'a'), 5});
  // Used for both fetchers: the enrollment fetcher returns 2 samples, while the map of the user
  // info manager's fetcher holds just 1.
  vocari::test::EnrollmentReplySpec empty_ids;
  empty_ids.samples = {{"", "x", 1}, {"", "y", 2}};
  struct Case {
    const char* name;
    vocari::test::GrpcStandin::Script script;
    bool success;
    size_t samples;
  };
  const std::vector<Case> cases = {
      {"undecodable bytes",
       {Step::WaitEndOfData(), Step::SendRaw("\xff\xff\x01garbage"), Step::Finish(0)}, false, 0},
      {"reply without the extension", Answer({sonder::SonderResponse()}), false, 0},
      {"huge sample list", Answer({vocari::test::EnrollmentFetchResponse(huge)}), true, 30000},
      {"empty ids", Answer({vocari::test::EnrollmentFetchResponse(empty_ids)}), true, 2},
  };
  base::test::TaskEnvironment env;
  InternalConfig config;
  config.sonder_grpc_server_uri = standin->target();
  auto transports = vocari::CreateGrpcTransportFactory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One script is queued per case and used up by its single exchange, so the cases stay in step
    // with the replies.
    standin->AddScript(c.script);
    int calls = 0;
    bool success = false;
    EnrollmentSonderClientFetcher::FetchParams params;
    // With retries a failing case would open a further exchange for which no script has been
    // queued.
    params.max_retries = 0;
    EnrollmentSonderClientFetcher client(
        env.GetMainThreadTaskRunner(), config, transports.get(), "user-token", params,
        base::BindOnce(
            [](int* calls, bool* out, bool ok) {
              ++*calls;
              *out = ok;
            },
            &calls, &success),
        nullptr);
    client.Start();
    ASSERT_TRUE(base::test::RunUntil([&] { return calls > 0; }, base::Seconds(30)));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(success, c.success);
    // A result object is expected after a failure too; it then holds no samples.
    EXPECT_EQ(client.GetResult()->samples.size(), c.samples);
  }

  // The user info manager's fetcher: empty ids collapse into one entry, and
  // undecodable bytes end the exchange as a failure.
  // That fetcher sends no end of data: the service answers after its request.
  standin->AddScript({Step::WaitRequests(2), Step::Send(vocari::test::EnrollmentFetchResponse(empty_ids)),
                      Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)});
  standin->AddScript({Step::WaitRequests(2), Step::SendRaw("\xff\x01"), Step::Finish(0)});
  test::EnrollmentTestRuntime runtime;
  // The order has to match the two scripts above: the valid reply first, then the undecodable one.
  for (bool garbage : {false, true}) {
    SCOPED_TRACE(garbage);
    int calls = 0;
    bool success = false;
    std::map<std::string, std::string> samples;
    EnrollmentFetchParams params;
    params.access_token = "user-token";
    // There is no Start call as with the client above; creating the fetcher is enough to set the
    // exchange going.
    EnrollmentFetcher fetcher(
        &runtime, config, transports.get(), params,
        base::BindOnce(
            [](int* calls, bool* ok, std::map<std::string, std::string>* out, bool success, bool,
               std::map<std::string, std::string> samples, std::string) {
              ++*calls;
              *ok = success;
              *out = std::move(samples);
            },
            &calls, &success, &samples));
    ASSERT_TRUE(base::test::RunUntil([&] { return calls > 0; }, base::Seconds(30)));
    EXPECT_EQ(success, !garbage);
    // Both samples have the empty string as key, so the two end up as one map entry; after the
    // failure the map is empty.
    EXPECT_EQ(samples.size(), garbage ? 0u : 1u);
  }
  standin.reset();
  CertReader::ClearRootCertificatesForTesting();
}

}  // namespace
}  // namespace vocari_client
