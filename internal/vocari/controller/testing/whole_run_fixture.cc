#include "internal/vocari/controller/testing/whole_run_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "contrib/internal/kiln/manager_cstructs.h"
#include "contrib/platform/auth/auth_provider_impl.h"
#include "contrib/platform/platform_api_impl.h"
#include "internal/sonderclient/testing/grpc_standin.h"
#include "internal/tidewire/testing/push_stand_ins.h"
#include "internal/vocari/config/config_string.h"
#include "internal/vocari/controller/manager_collaborators.h"
#include "internal/vocari/controller/testing/whole_run_home.h"
#include "internal/vocari/controller/vocari_manager.h"
#include "internal/vocari/controller/zero_state_suggestion_manager/zero_state_suggestion_manager.h"
#include "internal/vocari/speech/speech_processor.h"

namespace vocari_client {
namespace test {

namespace {

// The reference platform with the auth provider reading |auth_config|.
class AuthConfiguredPlatform : public vocari::PlatformApiImpl {
 public:
  AuthConfiguredPlatform(const char* root_path, const std::string& auth_config)
      : PlatformApiImpl(root_path, Factories(auth_config)) {}

 private:
  static ProviderFactories Factories(const std::string& auth_config) {
    ProviderFactories factories = ReferenceFactories();
    factories.auth = [auth_config](const std::string&, vocari::PlatformApi* platform) {
      return std::make_unique<vocari::AuthProviderImpl>(auth_config, platform);
    };
    return factories;
  }
};

using ZeroStateFactory =
    ManagerCollaborators::Factory<ZeroStateSuggestionManager, LibvocariRuntime*,
                                  UserInfoManager*, ManagerCollaborators::TaskRunner>;
using SpeechProcessorFactory = decltype(ManagerCollaborators::create_speech_processor);

}  // namespace

struct WholeRunFixture::ManagerReach {
  std::mutex lock;
  LibvocariRuntime* runtime = nullptr;
  UserInfoManager* users = nullptr;
  base::scoped_refptr<base::SequencedTaskRunner> runner;
  base::scoped_refptr<base::SequencedTaskRunner> activity_runner;
};

WholeRunFixture::WholeRunFixture()
    : home_(WholeRunHome::Get().path()), reach_(std::make_unique<ManagerReach>()) {}

WholeRunFixture::~WholeRunFixture() = default;

std::string WholeRunFixture::ConfigDir() const { return WholeRunHome::Get().ConfigDir(); }

// static
std::string WholeRunFixture::ConfigText() {
  return R"({"device":{"model_id":"whole-run-model","model_revision":1,)"
         R"("embedder_build_info":"190283"},)"
         R"("internal":{"disable_log_files":true,"enable_log_timestamps":false,)"
         R"("sheerlog_url":"http://127.0.0.1:1/log"},)"
         R"("logging":{"output_type":[]}})";
}

void WholeRunFixture::SetUp() {
  // Each test starts from empty stores.
  WholeRunHome::Get().ResetStores();

  std::string error;
  push_ = PushStandIns::Start("whole_run", &error);
  ASSERT_TRUE(push_) << error;

  // The speech service on loopback, with the push stand-ins' certificate (its CA is
  // the one the process trusts while they live).
  const net::test::TestCertificate& certificate = push_->certificate();
  speech_ = vocari::test::GrpcStandin::Start(certificate.certificate_path, certificate.key_path,
                                             &error);
  ASSERT_TRUE(speech_) << error;

  // A regular file over the null PCM is read as fast as the pipeline takes it; with
  // the speech processor listening for a whole test, the audio blocks queued for the
  // processor then grow without end (on a slow or emulated core until memory runs out).
  PaceCapture();

  journal_ = std::make_unique<std::vector<std::string>>();
  UserConfig::PushServerOverrides overrides = push_->overrides();
  overrides.sonder_grpc_server_uri.Set(speech_->target());
  ManagerCollaborators::SetDefaultAdjustmentForTesting(base::BindRepeating(
      [](std::vector<std::string>* journal, const UserConfig::PushServerOverrides& overrides,
         ManagerReach* reach, ManagerCollaborators* c) {
        c->journal = journal;
        // The zero-state manager is made on the manager thread with the registry and
        // the manager's runner: keep both for the test.
        c->create_zero_state_suggestion_manager = base::BindRepeating(
            [](const ZeroStateFactory& make, ManagerReach* reach, LibvocariRuntime* runtime,
               UserInfoManager* users, ManagerCollaborators::TaskRunner runner) {
              {
                std::lock_guard<std::mutex> hold(reach->lock);
                reach->runtime = runtime;
                reach->users = users;
                reach->runner = runner;
              }
              return make ? make.Run(runtime, users, runner)
                          : std::unique_ptr<ZeroStateSuggestionManager>();
            },
            c->create_zero_state_suggestion_manager, reach);
        // The speech processor is made with "ActivityThread"'s runner: keep it too.
        c->create_speech_processor = base::BindRepeating(
            [](const SpeechProcessorFactory& make, ManagerReach* reach,
               ManagerCollaborators::TaskRunner activity_runner, LibvocariRuntime* runtime,
               vocari::PlatformApi* platform, ActivityManagerEntryPoints* activities,
               ResourceManager* resources, const InternalConfig& config, UserInfoManager* users,
               AsrAudioInput* input,
               base::RepeatingCallback<void(int32_t, std::shared_ptr<const PipelineAsrEvent>)>
                   forward) {
              {
                std::lock_guard<std::mutex> hold(reach->lock);
                reach->activity_runner = activity_runner;
              }
              if (!make) return std::unique_ptr<SpeechProcessor>();
              return make.Run(std::move(activity_runner), runtime, platform, activities, resources,
                              config, users, input, std::move(forward));
            },
            c->create_speech_processor, reach);
        // The push endpoints and the speech service's address: the stand-ins.
        c->push_server_overrides = overrides;
        UseLocalConnectionStatus(c);
      },
      journal_.get(), overrides, reach_.get()));
}

void WholeRunFixture::TearDown() {
  DestroyManager();
  // Each one-shot request belongs to a thread of the manager and is closed with it:
  // none may be left running into the process's exit clean-up.
  EXPECT_EQ(ThreadNames().count("cURLThread"), 0u);
  if (feeder_.joinable()) {
    stop_feeding_ = true;
    feeder_.join();
  }
  if (capture_pipe_ >= 0) close(capture_pipe_);
  capture_pipe_ = -1;
  ManagerCollaborators::SetDefaultAdjustmentForTesting({});
  speech_.reset();
  push_.reset();
}

void WholeRunFixture::PaceCapture() {
  std::string error;
  capture_pipe_ = WholeRunHome::Get().OpenCapturePipe(&error);
  ASSERT_GE(capture_pipe_, 0) << error;
  feeder_ = std::thread([this] {
    using Clock = std::chrono::steady_clock;
    constexpr auto kPeriod = std::chrono::milliseconds(10);
    const std::string block(160 * 8, '\0');  // 10 ms of 32-bit stereo at 16 kHz.
    Clock::time_point next = Clock::now();
    while (!stop_feeding_) {
      std::this_thread::sleep_until(next);
      // Less than PIPE_BUF: the block goes in whole or not at all.
      if (write(capture_pipe_, block.data(), block.size()) ==
          static_cast<ssize_t>(block.size())) {
        next += kPeriod;
      } else {
        next = Clock::now() + std::chrono::milliseconds(2);  // Full: the capture is not reading.
      }
      // Behind by more than a few blocks: catch up without a burst.
      if (next + 5 * kPeriod < Clock::now()) next = Clock::now();
    }
  });
}

void WholeRunFixture::CreateManager(const std::string& root) {
  const std::string path = root.empty() ? this->root() : root;
  if (auth_config_.empty())
    platform_ = std::make_unique<vocari::PlatformApiImpl>(path.c_str());
  else
    platform_ = std::make_unique<AuthConfiguredPlatform>(path.c_str(), auth_config_);
  vocari::EntrypointWrapper entrypoint(NewLibvocariEntrypoint(nullptr));
  manager_ = entrypoint.CreateVocariManager(ConfigText(), platform_.get());
  ASSERT_TRUE(manager_);
}

void WholeRunFixture::DestroyManager() {
  {
    std::lock_guard<std::mutex> hold(reach_->lock);
    reach_->runtime = nullptr;
    reach_->users = nullptr;
    reach_->runner = nullptr;
    reach_->activity_runner = nullptr;
  }
  manager_.reset();
  platform_.reset();
}

LibvocariRuntime* WholeRunFixture::runtime() const {
  std::lock_guard<std::mutex> hold(reach_->lock);
  return reach_->runtime;
}

UserInfoManager* WholeRunFixture::users() const {
  std::lock_guard<std::mutex> hold(reach_->lock);
  return reach_->users;
}

bool WholeRunFixture::RunOnManagerThread(base::OnceClosure task, base::TimeDelta bound) {
  base::scoped_refptr<base::SequencedTaskRunner> runner;
  {
    std::lock_guard<std::mutex> hold(reach_->lock);
    runner = reach_->runner;
  }
  return RunOn(std::move(runner), std::move(task), bound);
}

bool WholeRunFixture::RunOnActivityThread(base::OnceClosure task, base::TimeDelta bound) {
  base::scoped_refptr<base::SequencedTaskRunner> runner;
  {
    std::lock_guard<std::mutex> hold(reach_->lock);
    runner = reach_->activity_runner;
  }
  return RunOn(std::move(runner), std::move(task), bound);
}

// static
bool WholeRunFixture::RunOn(base::scoped_refptr<base::SequencedTaskRunner> runner,
                            base::OnceClosure task, base::TimeDelta bound) {
  if (!runner) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  runner->PostTask(FROM_HERE, base::BindOnce(
                                  [](base::OnceClosure task, std::shared_ptr<std::atomic<bool>> done) {
                                    std::move(task).Run();
                                    *done = true;
                                  },
                                  std::move(task), done));
  return WaitFor([done] { return done->load(); }, bound);
}

std::vector<std::string> WholeRunFixture::Journal() const {
  return journal_ ? CopyJournal(journal_.get()) : std::vector<std::string>();
}

bool WholeRunFixture::JournalHas(const std::string& entry) const {
  const std::vector<std::string> journal = Journal();
  return std::find(journal.begin(), journal.end(), entry) != journal.end();
}

// static
bool WholeRunFixture::WaitFor(const std::function<bool()>& condition, base::TimeDelta bound) {
  return WholeRunHome::WaitFor(condition, bound);
}

bool WholeRunFixture::WaitForNoHttpTransfers(base::TimeDelta bound) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(bound.InMilliseconds());
  const auto left = [deadline] {
    return base::Milliseconds(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now())
               .count()));
  };
  // The registrations go out once the push connection logged in, each as a one-shot
  // request of the push client's thread.
  const bool registered =
      !push_ || WaitFor([this] { return push_->push_service()->registrations().size() >= 2; },
                        left());
  return WaitFor([] { return ThreadNames().count("cURLThread") == 0; }, left()) && registered;
}

// static
std::multiset<std::string> WholeRunFixture::ThreadNames() { return WholeRunHome::ThreadNames(); }

}  // namespace test
}  // namespace vocari_client
