/*
 * Tracks the ringing alarm and the alarm options under one lock and leaves the sound itself to the
 * activity manager. Starting an alarm stores a copy of the event, asks for the sound and, for a
 * labelled event, sends a request to have the label spoken. Cancelling clears the stored event and
 * then ends the activity. Option updates move to the sequence the player was created on, while the
 * getters read on the caller's thread.
 */
#include "internal/vocari/scheduler/alarm_sound_player.h"

#include <string>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "contrib/platform/portable_callback.h"
#include "internal/vocari/activity/alarm_activity_control.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "internal/vocari/scheduler/time_event.h"
#include "shared/proto/client_input.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/utils/voiceless_options.h"

namespace vocari_client {

// static
std::unique_ptr<AlarmSoundPlayer> AlarmSoundPlayer::Create(
    const AlarmOptions& options, VocariManagerInternal* vocari_manager_internal,
    AlarmActivityControl* activity_manager) {
  // The player is bound to the sequence that calls Create, so that call must come from one that
  // has a task runner.
  return std::unique_ptr<AlarmSoundPlayer>(
      new AlarmSoundPlayer(options, vocari_manager_internal, activity_manager,
                           base::SequencedTaskRunnerHandle::Get()));
}

AlarmSoundPlayer::AlarmSoundPlayer(const AlarmOptions& options,
                                   VocariManagerInternal* vocari_manager_internal,
                                   AlarmActivityControl* activity_manager,
                                   base::scoped_refptr<base::SequencedTaskRunner> task_runner)
    : vocari_manager_internal_(vocari_manager_internal),
      activity_manager_(activity_manager),
      task_runner_(std::move(task_runner)),
      alarm_options_(options) {
  // Made once here so that UpdateAlarmOptions can copy it on any thread without touching the
  // factory.
  weak_this_ = weak_factory_.GetWeakPtr();
}

AlarmSoundPlayer::~AlarmSoundPlayer() = default;

void AlarmSoundPlayer::StartAlarm(const TimeEvent& event) {
  bool has_label;
  {
    // Held only for the stored state and released before calling out, so the activity manager may
    // call back into this class without deadlock.
    base::AutoLock hold(lock_);
    ringing_event_ = std::make_unique<TimeEvent>(event);
    has_label = !event.label.empty();
  }
  activity_manager_->StartAlarmSound(event);
  if (!has_label)
    return;
  // The label itself travels with the ringing event that the activity manager has
  // handed to the conversation; the input only asks for the announcement.
  vocari::api::Interaction interaction;
  interaction.mutable_client_interaction()->mutable_client_input()->set_input_name(
      "vcri.input.GENERATE_LABEL_TTS");
  std::string bytes;
  interaction.SerializeToString(&bytes);
  vocari_manager_internal_->SendVoicelessInteraction(bytes, "alarm label announcement",
                                                     vocari::VoicelessOptions(),
                                                     vocari::PortableCallback<bool>());
}

bool AlarmSoundPlayer::Cancel() {
  {
    base::AutoLock hold(lock_);
    // Clearing the event under the lock lets just one of several concurrent calls cancel the
    // activity. The others return false.
    if (!ringing_event_)
      return false;
    ringing_event_.reset();
  }
  LOG(INFO) << "CANCELLING";
  activity_manager_->CancelTimerAlarmActivity();
  return true;
}

int64_t AlarmSoundPlayer::GetSnoozeDuration() {
  base::AutoLock hold(lock_);
  return alarm_options_.snooze_duration_ms;
}

std::unique_ptr<TimeEvent> AlarmSoundPlayer::GetRingingEvent() {
  base::AutoLock hold(lock_);
  if (!ringing_event_)
    return nullptr;
  // Returns a copy, so the caller's event stays valid after a cancel.
  return std::make_unique<TimeEvent>(*ringing_event_);
}

void AlarmSoundPlayer::UpdateAlarmOptions(const AlarmOptions& options) {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    // The weak pointer drops the update if the player is destroyed before the task runs.
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("UpdateAlarmOptions"),
                           base::BindOnce(&AlarmSoundPlayer::UpdateAlarmOptions, weak_this_,
                                          options));
    return;
  }
  base::AutoLock hold(lock_);
  alarm_options_ = options;
}

}  // namespace vocari_client
