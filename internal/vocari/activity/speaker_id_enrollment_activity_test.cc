// The enrollment activity with a scripted enrollment manager, the real utterance
// detector and the activity manager's scheduling core.
#include "internal/vocari/activity/speaker_id_enrollment_activity.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/vocari/activity/activity_manager.h"
#include "internal/vocari/activity/speech/testing/speech_turn_test_support.h"
#include "internal/vocari/activity/testing/activity_manager_test_peer.h"
#include "internal/vocari/activity/testing/speech_activity_test_support.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/speech/speech_activity_request.h"
#include "internal/vocari/users/enrollment/enrollment_manager.h"
#include "internal/vocari/users/enrollment/enrollment_sonder_client_factory.h"
#include "internal/vocari/users/enrollment/enrollment_utterance_detector.h"
#include "shared/utils/power/power_manager.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;

// Add puts each activity into this queue; its size shows whether the activity is still there.
constexpr int32_t kEnrollmentLevel = 0;

// What the scripted managers saw.
struct Script {
  int created = 0;
  std::vector<std::string> calls;
  // Kept so that a test can report states in the manager's place, even after the manager has been
  // deleted.
  EnrollmentManagerFactory::StatusCallback status;
  // The activity's own detector, which tests start and stop to switch listening on and off.
  base::scoped_refptr<EnrollmentUtteranceDetector> detector;
  bool had_client_factory = false;
};

// Records calls and never reports a status by itself. It writes to the fixture's script, so the
// record survives the manager's deletion.
class ScriptedManager : public EnrollmentManager {
 public:
  explicit ScriptedManager(Script* script) : script_(script) {}
  void Start() override { script_->calls.push_back("start"); }
  void Shutdown() override { script_->calls.push_back("shutdown"); }

 private:
  Script* script_;
};

class ScriptedManagerFactory : public EnrollmentManagerFactory {
 public:
  explicit ScriptedManagerFactory(Script* script) : script_(script) {}
  std::unique_ptr<EnrollmentManager> Create(
      base::scoped_refptr<base::SequencedTaskRunner> task_runner,
      std::unique_ptr<EnrollmentSonderClientFactory> client_factory,
      base::scoped_refptr<EnrollmentUtteranceDetector> detector, UserInfoManager* users,
      LibvocariRuntime* runtime, const SpeakerIdEnrollmentConfig& config,
      StatusCallback status) override {
    // Keeps what the tests need later. The client factory is only checked for presence and is
    // destroyed when Create returns.
    ++script_->created;
    script_->had_client_factory = client_factory != nullptr;
    script_->status = std::move(status);
    script_->detector = std::move(detector);
    return std::make_unique<ScriptedManager>(script_);
  }

 private:
  Script* script_;
};

// Start of the detector takes a delegate, but the tests only look at whether the hotword audio was
// consumed, so the results are ignored.
class NoUtterances : public EnrollmentUtteranceDetector::Delegate {
 public:
  void OnEnrollmentUtteranceDetected(std::unique_ptr<speech::audio::AudioBuffer>,
                                     std::vector<std::unique_ptr<speech::audio::AudioBuffer>>) override {}
  void OnEnrollmentUtteranceError() override {}
  base::WeakPtrFactory<NoUtterances> weak_factory{this};
};

SpeakerIdEnrollmentStatus Status(int32_t state) {
  SpeakerIdEnrollmentStatus status;
  status.state = state;
  return status;
}

// Runs the activity inside a real activity manager on the test's main thread. Work posted there
// waits until RunUntilIdle, which lets tests check the state before and after it.
class SpeakerIdEnrollmentActivityTest : public ::testing::Test {
 protected:
  SpeakerIdEnrollmentActivityTest() {
    runtime_.SetMetricsManager(&metrics_);
    users_.tokens = {{"user-0", "token-0"}, {"user-1", "token-1"}};
  }
  // The peer goes first because it was built on the manager's raw pointer. Leftover tasks are then
  // run while the controller, runtime and recorded vectors still exist.
  ~SpeakerIdEnrollmentActivityTest() override {
    peer_.reset();
    manager_.reset();
    env_.RunUntilIdle();
  }

  // The activity manager takes ownership, so the returned pointer is valid only until the activity
  // ends.
  SpeakerIdEnrollmentActivity* Add(const std::string& user_id) {
    SpeakerIdEnrollmentConfig request;
    request.user_id = user_id;
    auto activity = std::make_unique<SpeakerIdEnrollmentActivity>(
        controller_.weak_factory.GetWeakPtr(), &runtime_, &users_, InternalConfig(), request,
        base::BindRepeating(
            [](SpeakerIdEnrollmentActivityTest* test, const SpeakerIdEnrollmentStatus& status) {
              test->statuses_.push_back(status.state);
              // Taken inside the callback: 1 means the activity was still queued when the caller
              // was told.
              test->level_size_at_status_.push_back(test->peer_->QueueSize(kEnrollmentLevel));
              test->status_threads_.push_back(std::this_thread::get_id());
            },
            this),
        std::make_unique<ScriptedManagerFactory>(&script_));
    SpeakerIdEnrollmentActivity* raw = activity.get();
    peer_->Add(kEnrollmentLevel, std::move(activity));
    return raw;
  }

  // Only the presence of audio matters to these tests, not its samples. Without it
  // `preamble_audio` stays null, the case in which the detector is not asked.
  static SpeechActivityRequest Hotword(bool with_preamble) {
    SpeechActivityRequest request;
    if (with_preamble) {
      std::vector<int16_t> samples(1600, 3);
      request.preamble_audio = test::SpeechActivityEnvironment::Audio(samples, 0);
    }
    return request;
  }

  base::test::TaskEnvironment env_;
  base::test::ScopedLogCapture log_{getenv("ACTIVITY_TEST_LOG") != nullptr};
  monitoring::MetricsManager metrics_;
  test::TestLibvocariRuntime runtime_;
  test::FakeUserInfoManager users_;
  test::ScriptedSpeechInputController controller_;
  Script script_;
  std::vector<int32_t> statuses_;
  std::vector<size_t> level_size_at_status_;
  std::vector<std::thread::id> status_threads_;
  PowerManager power_manager_{nullptr};
  // Declared after `env_` and `power_manager_`, which its initializer uses; members are
  // constructed in declaration order.
  std::unique_ptr<ActivityManager> manager_ =
      std::make_unique<ActivityManager>(env_.GetMainThreadTaskRunner(), &power_manager_);
  std::unique_ptr<ActivityManagerTestPeer> peer_ = std::make_unique<ActivityManagerTestPeer>(manager_.get());
};

// Covers both early returns of CreateEnrollmentManager. The first user has no index; the second
// has a token list cut to one entry, too short for its index.
TEST_F(SpeakerIdEnrollmentActivityTest, UnknownUserOrMissingTokenFails) {
  struct Case {
    const char* user;
    bool drop_tokens;
    const char* log;
  };
  const Case cases[] = {
      {"stranger", false, "Could not find user index."},
      {"user-1", true, "Could not find user auth token."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    log_.Clear();
    statuses_.clear();
    // The override is not undone within the loop, so a case that drops tokens has to come last.
    if (c.drop_tokens)
      users_.access_tokens_override = std::vector<std::string>{"token-0"};
    Add(c.user);
    env_.RunUntilIdle();
    EXPECT_EQ(peer_->QueueSize(kEnrollmentLevel), 0u);
    EXPECT_TRUE(log_.Contains(c.log));
    // The activity's FAILURE state, written as a number because its constant is private to the
    // implementation file.
    EXPECT_THAT(statuses_, ElementsAre(7));
    EXPECT_EQ(script_.created, 0);
    // The foreground was refused.
    EXPECT_FALSE(log_.Contains("SpeakerIdEnrollmentActivity is in foreground"));
  }
}

// Follows one enrollment through an intermediate status, the final one and a late one, with the
// test reporting in the manager's place.
TEST_F(SpeakerIdEnrollmentActivityTest, StatusesAreRelayedOnTheActivityThreadUntilDone) {
  Add("user-1");
  env_.RunUntilIdle();
  ASSERT_EQ(script_.created, 1);
  EXPECT_TRUE(script_.had_client_factory);
  EXPECT_THAT(script_.calls, ElementsAre("start"));
  EXPECT_TRUE(log_.Contains("SpeakerIdEnrollmentActivity is in foreground"));

  // A status from another thread arrives on the activity thread.
  std::thread reporter([&] { script_.status.Run(Status(2)); });
  // After the join the status has been reported but its task has not run, as the main thread has
  // not yet processed its queue. The empty list shows that the callback did not run on the
  // reporter thread.
  reporter.join();
  EXPECT_TRUE(statuses_.empty());
  env_.RunUntilIdle();
  EXPECT_THAT(statuses_, ElementsAre(2));
  EXPECT_EQ(status_threads_[0], std::this_thread::get_id());
  // State 2 is neither 6 nor 7, so the activity stays queued.
  EXPECT_EQ(peer_->QueueSize(kEnrollmentLevel), 1u);

  // DONE reaches the caller while the activity is still there, then it ends.
  script_.status.Run(Status(6));
  env_.RunUntilIdle();
  EXPECT_THAT(statuses_, ElementsAre(2, 6));
  // Entry 1 belongs to the second status, 6. It recorded a size of 1, while the check below finds
  // 0: the caller was told first and the activity ended afterwards.
  EXPECT_EQ(level_size_at_status_[1], 1u);
  EXPECT_THAT(script_.calls, ElementsAre("start", "shutdown"));
  EXPECT_EQ(peer_->QueueSize(kEnrollmentLevel), 0u);
  // A late status is dropped.
  script_.status.Run(Status(2));
  env_.RunUntilIdle();
  EXPECT_THAT(statuses_, ElementsAre(2, 6));
}

// Checks the four combinations of listening or not, with and without hotword audio; only listening
// with audio leaves the pipeline where it is.
TEST_F(SpeakerIdEnrollmentActivityTest, HotwordsAreConsumedOnlyWhileTheDetectorListens) {
  SpeakerIdEnrollmentActivity* activity = Add("user-0");
  env_.RunUntilIdle();
  // Set only once the foreground was granted and the factory ran, hence the RunUntilIdle before
  // it.
  ASSERT_TRUE(script_.detector);
  // Not listening: back to hotwording, with or without audio.
  activity->HandleDetectedHotword(Hotword(true));
  activity->HandleDetectedHotword(Hotword(false));
  env_.RunUntilIdle();
  EXPECT_THAT(controller_.calls, ElementsAre("hotwording", "hotwording"));

  NoUtterances delegate;
  script_.detector->Start(delegate.weak_factory.GetWeakPtr());
  // Drops the two earlier entries so that an empty list proves the next hotword was consumed.
  controller_.calls.clear();
  activity->HandleDetectedHotword(Hotword(true));
  env_.RunUntilIdle();
  EXPECT_TRUE(controller_.calls.empty());
  // Without audio the hotword cannot start an utterance.
  activity->HandleDetectedHotword(Hotword(false));
  env_.RunUntilIdle();
  EXPECT_THAT(controller_.calls, ElementsAre("hotwording"));
  script_.detector->Stop();
  // The activity ends here, so the raw pointer must not be used afterwards.
  peer_->Stop(activity, StopReason::OTHER);
  env_.RunUntilIdle();
  // A single "shutdown": Stop resets the manager, so the destructor finds none to shut down again.
  EXPECT_THAT(script_.calls, ElementsAre("start", "shutdown"));
}

// Stop comes before the first RunUntilIdle, so the manager factory has not been called. The
// activity leaves the queue and its caller gets no status, not even FAILURE.
TEST_F(SpeakerIdEnrollmentActivityTest, StopBeforeTheForegroundEndsWithoutAStatus) {
  SpeakerIdEnrollmentActivity* activity = Add("user-0");
  peer_->Stop(activity, StopReason::OTHER);
  env_.RunUntilIdle();
  EXPECT_EQ(peer_->QueueSize(kEnrollmentLevel), 0u);
  EXPECT_TRUE(statuses_.empty());
  EXPECT_EQ(script_.created, 0);
}

}  // namespace
}  // namespace vocari_client
