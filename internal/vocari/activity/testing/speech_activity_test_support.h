// Test support of the activities that talk to the speech service: the real session
// factory, client-configuration builder, TTS module, queue cache and audio output
// manager (over the scripted platform), the gRPC stand-in of the speech service over
// TLS, a scripted speech input controller and the activity manager's scheduling core,
// all on the test thread's real-time task environment (the stand-in runs on real
// threads; every wait is bounded).
#ifndef INTERNAL_VOCARI_ACTIVITY_TESTING_SPEECH_ACTIVITY_TEST_SUPPORT_H_
#define INTERNAL_VOCARI_ACTIVITY_TESTING_SPEECH_ACTIVITY_TEST_SUPPORT_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "base/time/time.h"
#include "internal/sonderclient/testing/tls_grpc_standin.h"
#include "internal/vocari/activity/activity.h"
#include "internal/vocari/activity/speech/testing/speech_turn_test_support.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/speech/speech_activity_request.h"
#include "internal/vocari/speech/speech_input_controller.h"
#include "shared/utils/power/power_manager.h"
#include "internal/sonderclient/proto/sonder.pb.h"

namespace base {
namespace test {
class TaskEnvironment;
}  // namespace test
}  // namespace base

namespace vocari {
class TransportFactory;
}  // namespace vocari

namespace speech {
namespace audio {
class AudioBuffer;
}  // namespace audio
}  // namespace speech

namespace vocari_client {

class ActivityManager;
class ActivityManagerTestPeer;
class AudioFocusHolder;
class CommonClockModule;
class SonderClientConfigBuilder;
class SonderSessionFactory;
class TtsModule;

namespace test {

// A conversation output asking for the microphone again: magic mic or another
// reopen.
speech::sonder::SonderResponse ReopenMicResponse(bool magic_mic);

// Records "hotwording" and "reopen:<resolution>:<user>:<focus|nofocus>" and keeps the
// reopen answer until the test gives it.
class ScriptedSpeechInputController : public SpeechInputController {
 public:
  ScriptedSpeechInputController();
  ~ScriptedSpeechInputController() override;

  void ScheduleReopenMicrophone(std::unique_ptr<AudioFocusHolder> focus,
                                MicReopenResolution resolution, const std::string& user_id,
                                ReopenCallback callback) override;
  void ReturnToHotwordingState() override { calls.push_back("hotwording"); }
  void SetStopwordState(bool enable) override {}

  // Answers the pending reopen; false when there is none.
  bool AnswerReopen(bool success, SpeechActivityRequest request);
  bool has_pending_reopen() const { return static_cast<bool>(pending_reopen_); }

  std::vector<std::string> calls;
  // The focus the last reopen carried.
  std::unique_ptr<AudioFocusHolder> reopen_focus;
  base::WeakPtrFactory<ScriptedSpeechInputController> weak_factory{this};

 private:
  ReopenCallback pending_reopen_;
};

// One speech event as a subscriber saw it, with what the activities mark.
struct SpeechEventSeen {
  std::string source;
  int32_t type = 0;
  int32_t origin = 0;
  int32_t first_value = 0;
  int32_t second_value = 0;
  int32_t third_value = 0;
  int32_t fourth_value = 0;
};

class SpeechActivityEnvironment {
 public:
  // Check ok() (and error) before use: the stand-in may fail to start.
  explicit SpeechActivityEnvironment(base::test::TaskEnvironment* env);
  ~SpeechActivityEnvironment();

  bool ok() const { return standin != nullptr; }

  // Adds |activity| to the scheduling core at |level| and returns it.
  template <typename T>
  T* Add(int32_t level, std::unique_ptr<T> activity) {
    T* raw = activity.get();
    AddActivity(level, std::move(activity));
    return raw;
  }
  void AddActivity(int32_t level, std::unique_ptr<Activity> activity);
  size_t QueueSize(int32_t level);
  Activity* foreground();
  void Stop(Activity* activity, StopReason reason);

  // Runs the loop until |condition| holds, at most |timeout| (a test failure then).
  bool WaitUntil(const std::function<bool()>& condition,
                 base::TimeDelta timeout = base::Seconds(30));
  // Lets posted work settle between this thread and the audio output thread.
  void Settle() { turn.Settle(); }

  std::vector<SpeechEventSeen> TakeSpeechEvents();
  std::vector<int32_t> TakeDeviceStates();
  // 16 kHz mono 16-bit audio.
  static std::unique_ptr<speech::audio::AudioBuffer> Audio(const std::vector<int16_t>& samples,
                                                           int64_t timestamp);
  // A request with a real trigger from |source|.
  static SpeechActivityRequest Trigger(AsrTriggerSource source);

  base::test::TaskEnvironment* const env;
  std::string error;
  std::unique_ptr<vocari::test::TlsGrpcStandin> tls_standin;
  // The stand-in itself; null when it did not start.
  vocari::test::GrpcStandin* standin = nullptr;
  std::unique_ptr<vocari::TransportFactory> transport_factory;
  TurnEnvironment turn;
  FakeVocariManagerInternal manager_internal;
  InternalConfig manager_config;
  std::unique_ptr<SonderClientConfigBuilder> config_builder;
  std::unique_ptr<SonderSessionFactory> session_factory;
  ScriptedSpeechInputController controller;
  PowerManager power_manager{nullptr};
  std::unique_ptr<ActivityManager> manager;
  std::unique_ptr<ActivityManagerTestPeer> peer;

 private:
  class Parts;
  std::unique_ptr<Parts> parts_;
  std::vector<SpeechEventSeen> speech_events_;
  std::vector<int32_t> device_states_;
  std::vector<std::unique_ptr<monitoring::Subscription>> subscriptions_;
};

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_TESTING_SPEECH_ACTIVITY_TEST_SUPPORT_H_
