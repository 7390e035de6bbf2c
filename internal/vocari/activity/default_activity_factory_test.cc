// Every slot of the default activity factory yields its class, built over the real
// turn components.
#include "internal/vocari/activity/default_activity_factory.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/sonderclient/proto/synthesizer.pb.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/activity/call_activity.h"
#include "internal/vocari/activity/execute_action_activity.h"
#include "internal/vocari/activity/media_alarm_activity.h"
#include "internal/vocari/activity/sonder_request_activity.h"
#include "internal/vocari/activity/speaker_id_enrollment_activity.h"
#include "internal/vocari/activity/speech/sonder_client_config_builder.h"
#include "internal/vocari/activity/speech/vocari_input_builder.h"
#include "internal/vocari/activity/speech_recognition_activity.h"
#include "internal/vocari/activity/streaming_tts_activity.h"
#include "internal/vocari/activity/testing/speech_activity_test_support.h"
#include "internal/vocari/activity/timer_alarm_activity.h"
#include "internal/vocari/activity/tts_activity.h"
#include "internal/vocari/activity/voiceless_activity.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/scheduler/time_event.h"
#include "internal/vocari/speech/speech_activity_request.h"

namespace vocari_client {
namespace {

// Checks the factory through one table in which a row pairs an expected name with a lambda that
// calls a factory operation and an instance of this cast check. The loop at the end runs the rows
// in order, creating an activity, testing it and destroying it before the next. Twelve rows cover
// eleven operations, because the alarm operation has one row for each of its two outcomes. The
// cast also accepts a subclass of T and gives false for null, so the name comparison in the loop
// adds a second, separate check.
template <typename T>
bool Is(const Activity* activity) {
  return dynamic_cast<const T*>(activity) != nullptr;
}

// The test calls no Start, Stop or Abort. It covers construction, type, name and destruction only,
// which is why several rows can pass null pointers and null callbacks.
TEST(DefaultActivityFactoryTest, EverySlotYieldsItsClass) {
  // Declared first so that it is destroyed last. ExecuteActionActivity, for one, asks for the
  // current sequence's task runner in its constructor, so a task environment must exist before the
  // rows run.
  base::test::TaskEnvironment task_env;
  base::test::ScopedLogCapture log(false);
  test::SpeechActivityEnvironment env(&task_env);
  DefaultActivityFactory factory;
  test::TurnEnvironment& turn = env.turn;
  // A named variable because the alarm operation takes the duration by pointer. It lives outside
  // the lambdas, so the pointer stays valid for as long as either alarm activity exists. 60000 ms
  // is one minute.
  const int64_t ring_ms = 60000;
  vocari::SonderClientConfig client_config;
  client_config.is_valid = true;
  // A lambda and not a single object, because the speech recognition row and both voiceless rows
  // each take ownership of a builder. Every call makes a new one.
  auto input_builder = [&] {
    return std::make_unique<VocariInputBuilder>(env.manager_config, turn.action_processor.get(),
                                                turn.conversation_context.get(),
                                                turn.audio_output_manager.get(), nullptr,
                                                &turn.runtime);
  };
  // The two events drive the two alarm rows. This one sets the media flag; the timer event leaves
  // the flag at its default and sets only its type and id.
  TimeEvent media_event;
  media_event.id = "media";
  media_event.alarm_schedule.media_alarm = true;
  TimeEvent timer_event;
  timer_event.id = "timer";
  timer_event.type = TimeEventType::TIMER;

  // |create| returns the base type so that operations with narrower return types fit the same
  // table. |name| serves twice, as the trace label and as the expected activity->name().
  struct Slot {
    const char* name;
    std::function<std::unique_ptr<Activity>()> create;
    std::function<bool(const Activity*)> check;
  };
  // The names must match what the activities report, not their class names: ExecuteActionActivity,
  // for example, has kName "ExecuteAction", without the suffix. The lambdas capture the locals
  // above by reference and run only in the loop below.
  const std::vector<Slot> slots = {
      {"ExecuteAction",
       [&] {
         // The null context is harmless here because it is only moved on in Start. The null
         // callback is too: the activity is destroyed unanswered, and its destructor tests the
         // callback before running it.
         return factory.CreateExecuteActionActivity(turn.action_processor.get(), "test.ACTION",
                                                    nullptr, ActionDoneCallback());
       },
       Is<ExecuteActionActivity>},
      {"HomeAutomation",
       [&] {
         return factory.CreateHomeAutomationActivity(env.manager_config, env.transport_factory.get(),
                                                     base::OnceCallback<void(const std::string&)>(),
                                                     {"token"}, "");
       },
       Is<HomeAutomationActivity>},
      {"SpeechRecognitionActivity",
       [&]() -> std::unique_ptr<Activity> {
         // The lambda's explicit return type converts the unique_ptr<SpeechActivity> to the base
         // pointer the table expects. The call and enrollment rows do the same for their own
         // narrower types.
         return factory.CreateSpeechRecognitionActivity(
             env.controller.weak_factory.GetWeakPtr(), env.config_builder.get(),
             SpeechActivityRequest(), input_builder(), turn.audio_output_manager.get(),
             &turn.runtime, turn.tts_queue_cache.get(), &turn.users, env.session_factory.get());
       },
       Is<SpeechRecognitionActivity>},
      {"MediaAlarmActivity",
       [&] {
         return factory.CreateAlarmActivity(media_event, &ring_ms, turn.resource_manager.get(),
                                            turn.audio_output_manager.get(), &turn.runtime,
                                            env.controller.weak_factory.GetWeakPtr(), nullptr,
                                            task_env.GetMainThreadTaskRunner());
       },
       Is<MediaAlarmActivity>},
      {"TimerAlarmActivity",
       [&] {
         // Apart from the event, the arguments equal those of the media row, so the different
         // class can only come from the event.
         return factory.CreateAlarmActivity(timer_event, &ring_ms, turn.resource_manager.get(),
                                            turn.audio_output_manager.get(), &turn.runtime,
                                            env.controller.weak_factory.GetWeakPtr(), nullptr,
                                            task_env.GetMainThreadTaskRunner());
       },
       Is<TimerAlarmActivity>},
      {"StreamingTtsActivity",
       [&] {
         return factory.CreateStreamingTtsActivity(
             env.manager_config, client_config, speech::sonder::TtsServiceRequest(),
             env.transport_factory.get(), turn.audio_output_manager.get(), &turn.metrics,
             turn.resource_manager.get(), base::OnceCallback<void(bool)>());
       },
       Is<StreamingTtsActivity>},
      {"TtsActivity",
       [&] {
         return factory.CreateTtsActivity("audio", turn.audio_output_manager.get(), &turn.runtime,
                                          base::OnceCallback<void(bool)>());
       },
       Is<TtsActivity>},
      {"UserInitiatedVoicelessActivity",
       [&] {
         // The two empty strings after the config builder are the application id override and the
         // trigger application id override. The one after the input builder is the client
         // discourse context, and the braces are an empty list of extra requests.
         return factory.CreateUserInitiatedVoicelessActivity(
             env.controller.weak_factory.GetWeakPtr(), SpeechActivityRequest(),
             env.config_builder.get(), "", "", input_builder(), "", {}, &turn.metrics,
             turn.tts_queue_cache.get(), env.session_factory.get(), env.manager.get(),
             base::OnceClosure(), base::OnceCallback<void(bool)>());
       },
       Is<UserInitiatedVoicelessActivity>},
      {"VoicelessActivity",
       [&] {
         // The nullptr stands in the TTS queue cache position, where the row above passes a real
         // cache. This operation takes no discourse context or metrics manager.
         return factory.CreateVoicelessActivity(
             env.controller.weak_factory.GetWeakPtr(), SpeechActivityRequest(),
             env.config_builder.get(), "", "", input_builder(), {}, nullptr,
             env.session_factory.get(), env.manager.get(), base::OnceClosure(),
             base::OnceCallback<void(bool)>());
       },
       Is<VoicelessActivity>},
      {"CallActivity",
       [&]() -> std::unique_ptr<Activity> {
         // There is no communication manager here, so the row depends on CallActivity being built
         // and destroyed without using one.
         return factory.CreateCallActivity(nullptr, base::OnceClosure());
       },
       Is<CallActivity>},
      {"SonderRequest",
       [&] {
         return factory.CreateSonderRequestActivity(client_config, env.transport_factory.get(), "",
                                                    2, ActivityFactory::SonderRequestCallback());
       },
       Is<SonderRequestActivity>},
      {"SpeakerIdEnrollmentActivity",
       [&]() -> std::unique_ptr<Activity> {
         return factory.CreateSpeakerIdEnrollmentActivity(
             env.controller.weak_factory.GetWeakPtr(), &turn.runtime, &turn.users,
             env.manager_config, SpeakerIdEnrollmentConfig(),
             ActivityFactory::EnrollmentStatusCallback());
       },
       Is<SpeakerIdEnrollmentActivity>},
  };
  for (const Slot& slot : slots) {
    // Adds the row's name to any failure message in this iteration; the checks below sit on the
    // same lines for every row and could not be told apart otherwise.
    SCOPED_TRACE(slot.name);
    std::unique_ptr<Activity> activity = slot.create();
    // Fatal on purpose, since the name check below dereferences the pointer. A null result ends
    // the whole test and the remaining rows do not run, whereas a wrong type or name is recorded
    // and the loop goes on.
    ASSERT_TRUE(activity);
    EXPECT_TRUE(slot.check(activity.get()));
    EXPECT_EQ(activity->name(), slot.name);
  }
}

}  // namespace
}  // namespace vocari_client
