// The manager implementation on a mock-time runner standing in for the manager
// thread: what the operations without start-up collaborators store, the soft reset's
// module order, and the factory reset's wait for the registration handler.
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "gtest/gtest.h"
#include "internal/vocari/controller/communication_entrypoint.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/controller/testing/manager_test_support.h"
#include "internal/vocari/controller/testing/null_vocari_manager.h"
#include "internal/vocari/controller/tidewire/dovecote_tidewire_handler.h"
#include "internal/vocari/controller/vocari_manager.h"
#include "internal/vocari/controller/vocari_manager_impl.h"

namespace vocari_client {
namespace {

using test::NullManager;

// Drives VocariManagerImpl on a mock-time runner that is current for the test's own thread, so
// posted tasks and delays advance only when a test moves the runner. The doubles sit at the
// manager's edges: they append to a shared log, count requests or hold back a completion callback,
// and the tests compare what was gathered. The fixture makes the manager by hand and frees it in
// its destructor, because a factory reset may delete it first; a test that lets the reset finish
// has to null impl_ afterwards.
class SoftResetModule : public ActionModule {
 public:
  SoftResetModule(std::string name, std::vector<std::string>* log)
      : name_(std::move(name)), log_(log) {}
  std::string GetName() override { return name_; }
  std::vector<ActionDescriptor> GetSupportedActions() override { return {}; }
  void OnSoftReset() override { log_->push_back(name_); }

 private:
  const std::string name_;
  std::vector<std::string>* const log_;
};

class CallController : public CommunicationManager {
 public:
  void SetPaused(bool) override {}
  bool HasOngoingCall() override { return false; }
  void StopCall(int32_t, int32_t) override {}
  void UpdateAuthTokens(const std::vector<vocari::AuthToken>&) override {}
};

class Communication : public CommunicationEntrypoint {
 public:
  CommunicationManager* GetCallController() override {
    // Counted so the test can tell that the controller is fetched once, while the entrypoint is
    // being set. The pointer stays valid as long as this object, which holds the controller by
    // value.
    ++asked;
    return &controller;
  }
  void SetDeviceConfig(const std::string&) override {}
  void SetAudioInputSettings(const AudioInputSettings&) override {}
  void SetDebugAudioInput(vocari::AudioInput*) override {}
  CallController controller;
  int asked = 0;
};

class StateDelegate : public GlintApiDelegate {
 public:
  bool GetState() override { return true; }
};

class HeldDovecote : public DovecoteTidewireHandler {
 public:
  void UnlinkUsersAndUnregister(const std::vector<vocari::AuthToken>& tokens, bool factory_reset,
                                base::OnceClosure done) override {
    ++calls;
    factory_reset_flag = factory_reset;
    // Kept, not run: the reset stays pending until the test runs the closure or the manager's own
    // timeout passes.
    done_ = std::move(done);
  }
  int calls = 0;
  bool factory_reset_flag = false;
  base::OnceClosure done_;
};

class VocariManagerImplTest : public testing::Test {
 protected:
  VocariManagerImplTest() {
    impl_ = new VocariManagerImpl(logging_manager_.get(), &platform_, &manager_, &internal_,
                                  nullptr, nullptr, nullptr, config_);
  }
  ~VocariManagerImplTest() override {
    // The manager goes before the fakes it points to, which are destroyed after this body.
    // Deleting null does nothing, which covers the tests whose factory reset has already freed it.
    delete impl_;
    // Tasks still queued run here, with the manager gone and the fakes still alive.
    runner_->FastForwardUntilNoTasksRemain();
  }

  base::test::ScopedLogCapture capture_{/*also_print=*/false};
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  const UserConfig config_ = test::TestUserConfig();
  std::unique_ptr<LoggingManager> logging_manager_ = test::TestLoggingManager(config_);
  test::TestManagerPlatform platform_;
  NullManager manager_;
  test::FakeVocariManagerInternal internal_;
  VocariManagerImpl* impl_ = nullptr;  // Deleted by the test or by its factory reset.
};

TEST_F(VocariManagerImplTest, StoresWhatNeedsNoStartUpCollaborator) {
  struct Case {
    bool enabled;
    int32_t duration_ms;
  } cases[] = {{true, 90000}, {false, 0}, {true, 90000}};
  // On, off, on: the third row shows that switching off does not stick. The value is in
  // milliseconds, so 90 seconds while enabled and 0 otherwise.
  for (const Case& c : cases) {
    impl_->EnableAudioFeebackDataLogging(c.enabled);
    EXPECT_EQ(impl_->audio_feedback_data_duration_ms_for_testing(), c.duration_ms);
  }

  // "a" is added twice and removed once, yet only "b" remains: removal leaves no second copy
  // behind.
  impl_->AddExtraExperimentIds({"a", "b", "a"});
  impl_->RemoveExtraExperimentIds({"a"});
  EXPECT_EQ(impl_->pending_experiment_ids_for_testing(), std::vector<std::string>{"b"});

  Communication communication;
  impl_->SetCommunicationEntrypoint(&communication);
  EXPECT_EQ(communication.asked, 1);
  EXPECT_EQ(impl_->call_controller_for_testing(), &communication.controller);

  // False without a delegate; StateDelegate answers true, so the later reading can only come from
  // it.
  EXPECT_FALSE(impl_->GetGlintApiDelegateState());
  StateDelegate delegate;
  impl_->SetGlintApiDelegate(&delegate);
  EXPECT_TRUE(impl_->GetGlintApiDelegateState());

  uint8_t state = 9;
  int32_t level = 9;
  EXPECT_FALSE(impl_->GetSystemProviderState(&state, &level));  // No system provider.
}

TEST_F(VocariManagerImplTest, SoftResetReachesBuiltInModulesOnlyInListOrder) {
  std::vector<std::string> log;
  impl_->AddBuiltInModuleForTesting(std::make_unique<SoftResetModule>("tts", &log));
  impl_->AddBuiltInModuleForTesting(std::make_unique<SoftResetModule>("alarm", &log));
  // Shares the log with the built-in modules, so a soft reset that reached it would show up as a
  // third entry.
  SoftResetModule host("host", &log);
  impl_->RegisterActionModule(&host);
  impl_->PerformSoftReset();
  EXPECT_EQ(log, (std::vector<std::string>{"tts", "alarm"}));
}

TEST_F(VocariManagerImplTest, FactoryResetWaitsForTheUnregistrationBeforeWiping) {
  auto owned = std::make_unique<HeldDovecote>();
  // The manager takes ownership below; this pointer is good only until the reset deletes the
  // manager.
  HeldDovecote* dovecote = owned.get();
  impl_->SetDovecoteHandlerForTesting(std::move(owned));
  // One planted file makes the wipe visible: the count is 1 while the reset waits and 0
  // afterwards.
  ASSERT_TRUE(platform_.GetFileProvider()->WriteFile("vocari/libvocari_id", "id"));
  base::WeakPtr<VocariManagerImpl> weak = impl_->GetWeakPtr();
  bool deleted = false;
  impl_->FactoryReset(base::BindOnce([](bool* deleted) { *deleted = true; }, &deleted));

  // Nothing earlier-made reaches the manager any more, yet it still exists.
  EXPECT_FALSE(weak);
  EXPECT_EQ(dovecote->calls, 1);
  EXPECT_TRUE(dovecote->factory_reset_flag);
  // Two seconds is short of the five-second timeout, so only the held callback can be what the
  // reset is waiting for.
  runner_->FastForwardBy(base::Seconds(2));
  EXPECT_FALSE(deleted);
  EXPECT_TRUE(platform_.wipes().empty());
  EXPECT_EQ(platform_.CountFiles(), 1);

  std::move(dovecote->done_).Run();  // The requests ended.
  runner_->RunUntilIdle();
  EXPECT_TRUE(deleted);
  impl_ = nullptr;
  // Keys are wiped before files. Only the prefix up to "@" is compared, as the rest of each entry
  // varies.
  ASSERT_EQ(platform_.wipes().size(), 2u);
  EXPECT_EQ(platform_.wipes()[0].substr(0, 5), "keys@");
  EXPECT_EQ(platform_.wipes()[1].substr(0, 6), "files@");
  EXPECT_EQ(platform_.CountFiles(), 0);
  EXPECT_EQ(capture_.CountContaining("Completed deletion of data."), 1);
}

TEST_F(VocariManagerImplTest, FactoryResetGivesUpWaitingAfterTheTimeout) {
  auto owned = std::make_unique<HeldDovecote>();
  impl_->SetDovecoteHandlerForTesting(std::move(owned));
  bool deleted = false;
  impl_->FactoryReset(base::BindOnce([](bool* deleted) { *deleted = true; }, &deleted));
  // The held callback never runs in this test. 4999 ms leaves the reset waiting and one more makes
  // 5000, which pins the timeout to the millisecond; the same two wipes then follow.
  runner_->FastForwardBy(base::Milliseconds(4999));
  EXPECT_FALSE(deleted);
  runner_->FastForwardBy(base::Milliseconds(1));
  EXPECT_TRUE(deleted);
  impl_ = nullptr;
  EXPECT_EQ(platform_.wipes().size(), 2u);
}

}  // namespace
}  // namespace vocari_client
