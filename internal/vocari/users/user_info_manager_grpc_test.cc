// The user info manager over the real hotword utilities (the tone model with speaker
// id of the hotword tests) and the local gRPC stand-in over TLS, and a whole
// enrollment of the enrollment manager over it.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/timer/timer.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/sonderclient/proto/enrollment_fetcher.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/testing/grpc_standin.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/sonderclient/transport/grpc_transport_factory.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/resources/resource_manager.h"
#include "internal/vocari/users/enrollment/enrollment_manager_impl.h"
#include "internal/vocari/users/enrollment/enrollment_sonder_client_factory.h"
#include "internal/vocari/users/enrollment/enrollment_utterance_detector_impl.h"
#include "internal/vocari/users/testing/enrollment_test_support.h"
#include "internal/vocari/users/user_info_manager.h"
#include "internal/vocari/utils/hotword_utils.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"
#include "speech/audio/base/testing/audio_test_tools.h"
#include "speech/micro/testing/tone_hotword_data.h"

namespace vocari_client {
namespace {

namespace sonder = speech::sonder;
using Step = vocari::test::GrpcStandin::Step;
using net::CertReader;
using net::test::TestCertificate;
using net::test::TestCertificateAuthority;
using net::test::TestKeyType;

class ToneResourceManager : public ResourceManager {
 public:
  explicit ToneResourceManager(LibvocariRuntime* runtime)
      : ResourceManager(runtime, false, base::BindRepeating([](base::OnceClosure) {})) {
    speech::micro::test::ToneHotwordOptions options;
    options.speaker_id = true;
    const std::vector<uint8_t> data = speech::micro::test::BuildToneHotwordData(options);
    model_.assign(data.begin(), data.end());
  }
  bool GetHotwordModel(std::string* out) override {
    *out = model_;
    return true;
  }

 private:
  std::string model_;
};

// Two seconds of 16 kHz PCM with a 1 kHz tone where the tone model fires.
std::string ToneUtterance(int shift) {
  std::vector<int16_t> audio(32000, 0);
  speech::micro::test::AddTone(&audio, 1000, 8000, 8000 + shift, 9600);
  return std::string(reinterpret_cast<const char*>(audio.data()), audio.size() * 2);
}

vocari::test::GrpcStandin::Script FetchAnswer(const vocari::test::EnrollmentReplySpec& contents) {
  // The user info manager's fetcher sends no end of data: the service answers its
  // request.
  return {Step::WaitRequests(2), Step::Send(vocari::test::EnrollmentFetchResponse(contents)),
          Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)};
}

vocari::test::EnrollmentReplySpec FourToneUtterances() {
  vocari::test::EnrollmentReplySpec contents;
  for (int i = 0; i < 4; ++i) contents.samples.push_back({"utt-" + std::to_string(i), ToneUtterance(i * 10), 5});
  contents.has_speaker_id_enabled = true;
  contents.speaker_id_enabled = true;
  contents.has_data_version = true;
  contents.data_version = "version-1";
  return contents;
}

vocari::test::EnrollmentReplySpec Nothing() {
  vocari::test::EnrollmentReplySpec contents;
  contents.has_speaker_id_enabled = true;
  contents.speaker_id_enabled = true;
  return contents;
}

class UserInfoManagerGrpcTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!vocari::ScrambledBlobKey::IsSet()) vocari::ScrambledBlobKey::Set("grpc-test-key");
    std::string error;
    ca_ = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Users Test Root", &error);
    ASSERT_TRUE(ca_) << error;
    CertReader::SetRootCertificatesForTesting(ca_->certificate_pem());
    TestCertificate certificate;
    ASSERT_TRUE(ca_->IssueServerCertificate({"127.0.0.1", "localhost"}, TestKeyType::kEcP256,
                                            &certificate, &error))
        << error;
    standin_ = vocari::test::GrpcStandin::Start(certificate.certificate_path, certificate.key_path,
                                                &error);
    ASSERT_TRUE(standin_) << error;
    platform_ = std::make_unique<vocari::test::TestPlatformApi>(dir_.path() + "/");
    runtime_.SetFileProvider(platform_.get());
    runtime_.SetMetricsManager(&metrics_);
    resources_ = std::make_unique<ToneResourceManager>(&runtime_);
    config_.locale = "en-US";
    config_.sonder_grpc_server_uri = standin_->target();
  }
  void TearDown() override {
    standin_.reset();
    CertReader::ClearRootCertificatesForTesting();
  }

  std::unique_ptr<UserInfoManager> Make() {
    return std::make_unique<UserInfoManager>(&runtime_, resources_.get(), config_,
                                             std::vector<vocari::AuthToken>{{"alice", "tok-a"}}, 0,
                                             base::BindRepeating(&base::WaitableEvent::Signal,
                                                                 base::Unretained(&data_changed_)));
  }

  // The sign-in round of a new manager has ended (its end runs on_data_changed).
  bool RoundDone() {
    const bool done = data_changed_.TimedWait(base::Seconds(30));
    data_changed_.Reset();
    return done;
  }

  base::WaitableEvent data_changed_;
  base::test::TaskEnvironment env_;
  speech::audio::test::ScopedTestDir dir_;
  std::unique_ptr<TestCertificateAuthority> ca_;
  std::unique_ptr<vocari::test::GrpcStandin> standin_;
  std::unique_ptr<vocari::test::TestPlatformApi> platform_;
  monitoring::MetricsManager metrics_;
  test::EnrollmentTestRuntime runtime_;
  std::unique_ptr<ToneResourceManager> resources_;
  InternalConfig config_;
};

TEST_F(UserInfoManagerGrpcTest, RealTraining) {
  standin_->AddScript(FetchAnswer(Nothing()));
  standin_->AddScript(FetchAnswer(FourToneUtterances()));
  auto manager = Make();
  ASSERT_TRUE(manager->IsSpeakerIdSupported());
  ASSERT_TRUE(RoundDone());

  base::WaitableEvent answered;
  int32_t status = -1;
  manager->CheckAndFetchData(
      "alice", "",
      base::BindOnce(
          [](int32_t* out, base::WaitableEvent* answered, int32_t s, bool) {
            *out = s;
            answered->Signal();
          },
          &status, &answered));
  ASSERT_TRUE(answered.TimedWait(base::Seconds(30)));
  EXPECT_EQ(status, 0);
  const std::string model = manager->GetSpeakerIdModel("alice");
  EXPECT_FALSE(model.empty());
  const auto statuses = manager->GetEnrollmentStatuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].utterance_statuses.size(), 4u);
  EXPECT_EQ(statuses[0].data_version, "version-1");
  EXPECT_EQ(standin_->exchange(1).authorization, "Bearer tok-a");
  manager.reset();
  data_changed_.Reset();

  // A new manager over the same files serves the same model.
  standin_->AddScript(FetchAnswer(Nothing()));
  auto again = Make();
  EXPECT_EQ(again->GetSpeakerIdModel("alice"), model);
  EXPECT_EQ(again->GetEnrollmentStatuses()[0].utterance_statuses.size(), 4u);
  ASSERT_TRUE(RoundDone());
  EXPECT_EQ(standin_->exchange(2).requests[1]
                .GetExtension(sonder::enrollment_fetcher_request)
                .known_utt_ids_size(),
            4);
}

TEST_F(UserInfoManagerGrpcTest, WholeEnrollmentFromTheCloud) {
  standin_->AddScript(FetchAnswer(Nothing()));
  auto users = Make();
  ASSERT_TRUE(RoundDone());
  // The enrollment's cloud check finds four utterances with speaker id on; the user
  // info manager then fetches and trains them.
  vocari::test::EnrollmentReplySpec cloud;
  for (int i = 0; i < 4; ++i) cloud.samples.push_back({"utt-" + std::to_string(i), "", 5});
  cloud.has_debug_info = true;
  cloud.debug_speaker_id_enabled = true;
  standin_->AddScript({Step::WaitEndOfData(), Step::Send(vocari::test::EnrollmentFetchResponse(cloud)),
                       Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)});
  standin_->AddScript(FetchAnswer(FourToneUtterances()));

  auto detector = base::MakeRefCounted<EnrollmentUtteranceDetectorImpl>(env_.GetMainThreadTaskRunner());
  auto factory = std::make_unique<EnrollmentSonderClientFactory>(
      env_.GetMainThreadTaskRunner(), vocari::CreateGrpcTransportFactory(), config_, "tok-a");
  std::vector<int32_t> states;
  SpeakerIdEnrollmentConfig enrollment;
  enrollment.user_id = "alice";
  auto manager = EnrollmentManagerFactory().Create(
      env_.GetMainThreadTaskRunner(), std::move(factory), detector, users.get(), &runtime_,
      enrollment,
      base::BindRepeating([](std::vector<int32_t>* out, const SpeakerIdEnrollmentStatus& s) {
        out->push_back(s.state);
      },
                          &states));
  manager->Start();
  ASSERT_TRUE(base::test::RunUntil([&] { return !states.empty() && states.back() >= 6; },
                                   base::Seconds(60)));
  EXPECT_EQ(states, (std::vector<int32_t>{1, 5, 6}));
  EXPECT_FALSE(users->GetSpeakerIdModel("alice").empty());
  manager->Shutdown();
  manager.reset();
  users.reset();
}

// Replies the service may send: bytes that do not decode end as failed fetches (and
// after the retries as status 2, retryable); empty utterance ids and audio of odd
// length end in a defined status. The fetch runner is on mock time, so the retry waits
// pass at once; the exchanges themselves are real.
TEST_F(UserInfoManagerGrpcTest, OutsideInputFromTheService) {
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context(runner);
  base::test::ScopedLogCapture log(/*also_print=*/false);
  standin_->AddScript(FetchAnswer(Nothing()));
  UserInfoManager::TestSeams seams;
  seams.fetch_runner = runner;
  seams.rand_double = base::BindRepeating([] { return 0.0; });
  auto manager = std::make_unique<UserInfoManager>(
      &runtime_, resources_.get(), config_, std::vector<vocari::AuthToken>{{"alice", "tok-a"}}, 0,
      base::BindRepeating(&base::WaitableEvent::Signal, base::Unretained(&data_changed_)),
      std::make_unique<vocari::HotwordUtils>(), std::move(seams));
  // Runs the fetch runner until |done|, passing each retry's wait (2, 8, 32 s with no
  // jitter) once the manager has scheduled it.
  const int64_t waits_ms[] = {2000, 8000, 32000};
  auto pump = [&](const std::function<bool()>& done) {
    const base::TimeTicks end = base::TimeTicks::Now() + base::Seconds(60);
    int retries_passed = log.CountContaining("Retries left: ");
    while (!done() && base::TimeTicks::Now() < end) {
      runner->RunUntilIdle();
      const int retries = log.CountContaining("Retries left: ");
      if (retries > retries_passed) {
        runner->FastForwardBy(base::Milliseconds(waits_ms[retries_passed % 3]));
        retries_passed = retries;
      }
      base::PlatformThread::Sleep(base::Milliseconds(5));
    }
    return done();
  };
  ASSERT_TRUE(pump([&] { return data_changed_.IsSignaled(); }));

  struct Answer {
    bool called = false;
    int32_t status = -1;
    bool retryable = false;
  };
  auto record = [](Answer* answer, int32_t status, bool retryable) {
    answer->called = true;
    answer->status = status;
    answer->retryable = retryable;
  };

  // Four times bytes that are no response: every attempt fails.
  for (int i = 0; i < 4; ++i) {
    standin_->AddScript({Step::WaitRequests(2), Step::SendRaw(std::string("\x0a\xff\xff\xff\x0f", 5)),
                         Step::Finish(0)});
  }
  Answer undecodable;
  manager->CheckAndFetchData("alice", "", base::BindOnce(record, &undecodable));
  ASSERT_TRUE(pump([&] { return undecodable.called; }));
  EXPECT_EQ(undecodable.status, 2);
  EXPECT_TRUE(undecodable.retryable);
  EXPECT_EQ(log.CountContaining("Failed to download enrollment data for user"), 4);

  // Utterances with an empty id and with audio of odd length (one of a single byte),
  // and a data version: the version is stored, so the answer is 0 whatever training
  // made of the audio.
  vocari::test::EnrollmentReplySpec odd = Nothing();
  odd.samples.push_back({"", ToneUtterance(0).substr(0, 3001), 5});
  odd.samples.push_back({"utt-odd", std::string(1, '\x7f'), 5});
  odd.has_data_version = true;
  odd.data_version = "version-odd";
  standin_->AddScript(FetchAnswer(odd));
  Answer strange;
  manager->CheckAndFetchData("alice", "", base::BindOnce(record, &strange));
  ASSERT_TRUE(pump([&] { return strange.called; }));
  EXPECT_EQ(strange.status, 0);
  EXPECT_FALSE(strange.retryable);
  const auto statuses = manager->GetEnrollmentStatuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].data_version, "version-odd");

  // The same without a data version: training alone decides (0 or 3), nothing else.
  odd.has_data_version = false;
  odd.data_version.clear();
  standin_->AddScript(FetchAnswer(odd));
  Answer without_version;
  manager->CheckAndFetchData("alice", "", base::BindOnce(record, &without_version));
  ASSERT_TRUE(pump([&] { return without_version.called; }));
  EXPECT_TRUE(without_version.status == 0 || without_version.status == 3)
      << without_version.status;
  manager.reset();
  runner->FastForwardUntilNoTasksRemain();
}

}  // namespace
}  // namespace vocari_client
