// A whole run of the library in process: the manager made through the exported
// factory over the reference platform, real threads throughout.
//
// - A private home (HOME and XDG_CONFIG_HOME) whose ALSA configuration makes "default"
//   a pair of file PCMs over "null": capture reads its infile, a named pipe that the
//   fixture fills with silence at real-time pace; playback writes what it plays to a
//   file. ALSA reads it once per process, so one whole-run test binary uses one home.
// - The configuration directory's "vocari/network_state" reads CONNECTED, so the
//   connection-status checker needs no HTTP poll.
// - The push service (the push stand-ins) and the speech service (the gRPC stand-in,
//   over TLS with the push stand-ins' certificate) on loopback; the configuration's
//   push endpoints and speech address are pointed at them through the collaborator
//   seam. The client-log endpoint is a closed loopback port.
// - The reference platform's auth provider reads no configuration (no client id, so
//   no home-device registration) unless a test hands it one.
// - Reach into the running manager: its registry and its thread, for the services
//   that only the library's own components call.
// - The journal: every creation and destruction step of the manager and the facade,
//   by name.
//
// Everything waits with a bound; nothing sleeps without one.
#ifndef INTERNAL_VOCARI_CONTROLLER_TESTING_WHOLE_RUN_FIXTURE_H_
#define INTERNAL_VOCARI_CONTROLLER_TESTING_WHOLE_RUN_FIXTURE_H_

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "contrib/internal/kiln/kiln_listeners.h"
#include "gtest/gtest.h"

namespace vocari {
class PlatformApi;
namespace test {
class GrpcStandin;
}  // namespace test
}  // namespace vocari

namespace vocari_client {

class LibvocariRuntime;
class UserInfoManager;
class VocariManager;

namespace test {

class PushStandIns;

// Counts the device-state notices the whole-run tests wait for; the rest are
// ignored. Calls arrive on the manager thread; the counts may be read anywhere.
class DeviceStateCounter : public DeviceStateListener {
 public:
  void OnStartFinished() override { ++start_finished; }
  void OnSignedInStateChanged(bool) override {}
  void OnAlarmStartedRinging() override {}
  void OnAlarmStoppedRinging() override {}
  void OnTimerStartedRinging() override { ++timer_started_ringing; }
  void OnTimerStoppedRinging() override { ++timer_stopped_ringing; }
  void OnNotificationSet() override {}
  void OnNotificationsCleared() override {}
  void OnHoldStarted() override {}
  void OnHoldEnded() override {}
  void OnTtsActivityStarted() override {}
  void OnTtsActivityFinished() override {}
  void OnMicMutedChange(bool) override {}
  void OnStopTopInteractionRequested() override {}

  std::atomic<int> start_finished{0};
  std::atomic<int> timer_started_ringing{0};
  std::atomic<int> timer_stopped_ringing{0};
};

class WholeRunFixture : public testing::Test {
 protected:
  WholeRunFixture();
  ~WholeRunFixture() override;

  void SetUp() override;
  void TearDown() override;

  // The reference platform in |root| (empty: the private root, root()), then the
  // manager through NewLibvocariEntrypoint. Fails the test when either cannot be made.
  void CreateManager(const std::string& root = std::string());
  // The manager, then the platform (its capture and playback threads). HTTP
  // requests still in flight end with the manager's threads.
  void DestroyManager();

  // Before CreateManager: the reference auth provider reads |text| as its platform
  // configuration (client id, certificate chain, attestation key).
  void set_auth_config(const std::string& text) { auth_config_ = text; }

  // The running manager's registry, once its start-up made the zero-state manager
  // (after "ZeroStateSuggestionManager" is in the journal); null before, and after
  // DestroyManager.
  LibvocariRuntime* runtime() const;
  // The running manager's user-info manager, from the same moment as runtime().
  UserInfoManager* users() const;
  // Runs |task| on the manager thread and waits at most |bound| for it to end; false
  // when there is no running manager or the bound passed.
  bool RunOnManagerThread(base::OnceClosure task, base::TimeDelta bound = base::Seconds(20));
  // The same on "ActivityThread", once the speech processor has been made.
  bool RunOnActivityThread(base::OnceClosure task, base::TimeDelta bound = base::Seconds(20));

  VocariManager* manager() { return manager_.get(); }
  PushStandIns* push() { return push_.get(); }
  // The speech service; an exchange without a script finishes OK at the half-close.
  vocari::test::GrpcStandin* speech() { return speech_.get(); }
  vocari::PlatformApi* platform() { return platform_.get(); }

  // A copy of the journal; take it while nothing runs (before Start returns its
  // asynchronous steps are still being written) or after DestroyManager.
  std::vector<std::string> Journal() const;
  // Whether the journal holds |entry| now.
  bool JournalHas(const std::string& entry) const;
  // Waits at most |bound| of real time for |condition|.
  static bool WaitFor(const std::function<bool()>& condition,
                      base::TimeDelta bound = base::Seconds(20));

  // The names of this process's threads, as the kernel keeps them (at most 15 bytes).
  static std::multiset<std::string> ThreadNames();

  // Waits at most |bound| until the push client's registrations (the product's
  // handler and the home-automation one) reached the push stand-in and no HTTP
  // transfer thread runs, for tests that compare what a whole start-up sent.
  // False when the bound passed.
  bool WaitForNoHttpTransfers(base::TimeDelta bound = base::Seconds(40));

  const std::string& home() const { return home_; }
  // The file provider's root below the home.
  std::string root() const { return home_ + "/root"; }
  std::string ConfigDir() const;

  // The user configuration the factory receives.
  static std::string ConfigText();

 private:
  static bool RunOn(base::scoped_refptr<base::SequencedTaskRunner> runner, base::OnceClosure task,
                    base::TimeDelta bound);

  std::string home_;
  std::unique_ptr<PushStandIns> push_;
  std::unique_ptr<vocari::test::GrpcStandin> speech_;
  std::unique_ptr<std::vector<std::string>> journal_;
  std::string auth_config_;
  // Filled on the manager thread during start-up; see runtime().
  struct ManagerReach;
  std::unique_ptr<ManagerReach> reach_;
  std::unique_ptr<vocari::PlatformApi> platform_;
  std::unique_ptr<VocariManager> manager_;
  // Called by SetUp: the capture reads a named pipe that a thread of the fixture
  // fills with silence at real-time pace (10 ms blocks) until TearDown, as a device's
  // capture delivers it.
  void PaceCapture();
  // PaceCapture's pipe and feeder.
  int capture_pipe_ = -1;
  std::thread feeder_;
  std::atomic<bool> stop_feeding_{false};
};

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TESTING_WHOLE_RUN_FIXTURE_H_
