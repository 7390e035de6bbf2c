/*
 * Maps the device operations for stopping, volume, mute and time to short-lived actions that do
 * their work in Execute. CreateAction validates the arguments and picks the action class; the
 * actions borrow the module's collaborators and its event publisher, so these must outlive them.
 * Stop, volume and mute report their own status through the callback, whereas the time query sends
 * its result as a separate reply and reports IGNORE.
 */
#include "internal/vocari/action/device/device_control_module.h"

#include <utility>

#include "base/logging.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "internal/vocari/action/device/client_op_result_reply.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/controller/communication_entrypoint.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/scheduler/alarm_sound_player.h"
#include "shared/proto/device_args.pb.h"

namespace vocari_client {

namespace {

using vocari::api::client_op::UpdateVolumeArgs;

constexpr char kStop[] = "device.STOP";
constexpr char kUpdateVolume[] = "device.UPDATE_VOLUME";
constexpr char kGetDeviceTime[] = "device.GET_DEVICE_TIME";
constexpr char kVolumeArgsKey[] = "device_setting_params";

// Volume commands reach the platform's volume control with this source.
constexpr int kVolumeCommandSource = 1;
// A tenth of the 0..1 volume scale, used as the floor when unmuting.
constexpr float kMinimumUnmutedVolume = 0.1f;
// The values the call controller gets when a stop request ends a call.
constexpr int32_t kStopCallReason = 3;
constexpr int32_t kStopCallDetail = 1;
// The device-state event of a stop request that found nothing to stop.
constexpr int32_t kNothingToStopEvent = 4;

// Stops one thing per request, in a fixed order: the alarm sound first, then an ongoing call. If
// neither is there to stop, it publishes an event instead. The outcome is OK in all three cases.
class StopAction : public Action {
 public:
  StopAction(AlarmSoundPlayer* alarm_sound_player, monitoring::EventPublisher* publisher,
             CommunicationManager* communication_manager)
      : alarm_sound_player_(alarm_sound_player),
        publisher_(publisher),
        communication_manager_(communication_manager) {}

  void Execute(ActionDoneCallback done) override {
    // A true result ends the search. If an alarm sounds during a call, the first stop request
    // silences the alarm and leaves the call running; a second one then reaches the call.
    if (!alarm_sound_player_->Cancel()) {
      // The communication manager may be null; that is treated like having no call, so the event
      // below is published.
      if (communication_manager_ && communication_manager_->HasOngoingCall()) {
        communication_manager_->StopCall(kStopCallReason, kStopCallDetail);
      } else {
        publisher_->Publish(std::make_unique<monitoring::DeviceStateEvent>(kNothingToStopEvent));
      }
    }
    done.Run(ActionResult{OK, ""});
  }

 private:
  AlarmSoundPlayer* const alarm_sound_player_;
  monitoring::EventPublisher* const publisher_;
  CommunicationManager* const communication_manager_;
};

// Handles relative and absolute volume changes. Relative ones start from the level read at
// execution time, not at creation, so changes made in between are taken into account.
class UpdateVolumeAction : public Action {
 public:
  UpdateVolumeAction(const UpdateVolumeArgs& args, AudioOutputManager* audio_output_manager)
      : args_(args), audio_output_manager_(audio_output_manager) {}

  void Execute(ActionDoneCallback done) override {
    // Converts percent to the 0..1 scale: 25 gives 0.25, and a missing percentage gives 0.1. The
    // step is added to or taken from the level, not scaled by it, so 10 percent up from 0.5 is
    // 0.6, not 0.55. An explicit 0 counts as present and gives no change.
    const float step =
        args_.has_volume_percentage() ? args_.volume_percentage() / 100.0f : 0.1f;
    float volume = 0.0f;
    switch (args_.volume_update_type()) {
      case UpdateVolumeArgs::INCREASE_VOLUME:
        LOG(INFO) << "HandleUpdateVolume::INCREASE_VOLUME";
        // Raising the volume also lifts a mute, since a higher level would otherwise stay
        // inaudible. Lowering it leaves the mute state as it is.
        audio_output_manager_->SetSystemMuted(false);
        volume = audio_output_manager_->GetSystemVolume() + step;
        break;
      case UpdateVolumeArgs::DECREASE_VOLUME:
        LOG(INFO) << "HandleUpdateVolume::DECREASE_VOLUME";
        // This may go below zero: 0.05 minus a step of 0.1 is -0.05, which the clamp turns into 0.
        volume = audio_output_manager_->GetSystemVolume() - step;
        break;
      case UpdateVolumeArgs::SET_PERCENTAGE:
        // Unlike the relative changes, an absolute one has no default. The test precedes any call
        // to the audio manager, so a refused request changes neither mute nor level, and the early
        // return keeps done from being run twice.
        if (!args_.has_volume_percentage()) {
          done.Run(ActionResult{INVALID_ARGUMENT,
                                "volume_percentage required for SET_PERCENTAGE."});
          return;
        }
        LOG(INFO) << "HandleUpdateVolume::SET_PERCENTAGE: " << args_.volume_percentage() << "%";
        audio_output_manager_->SetSystemMuted(false);
        volume = args_.volume_percentage() / 100.0f;
        break;
    }
    // The audio output manager clamps the level to 0..1.
    audio_output_manager_->SetSystemVolume(kVolumeCommandSource, volume);
    done.Run(ActionResult{OK, ""});
  }

 private:
  const UpdateVolumeArgs args_;
  AudioOutputManager* const audio_output_manager_;
};

// Switches the mute state independently of the level. Muting sets no volume here, so a later
// unmute can go back to the level that was in force.
class MuteAction : public Action {
 public:
  MuteAction(const UpdateVolumeArgs& args, AudioOutputManager* audio_output_manager)
      : args_(args), audio_output_manager_(audio_output_manager) {}

  void Execute(ActionDoneCallback done) override {
    switch (args_.mute_update_type()) {
      case UpdateVolumeArgs::MUTE:
        LOG(INFO) << "HandleUpdateVolume::MUTE";
        audio_output_manager_->SetSystemMuted(true);
        break;
      case UpdateVolumeArgs::UNMUTE:
        LOG(INFO) << "HandleUpdateVolume::UNMUTE";
        // After unmuting, a level of 0.04 is raised to 0.1, while 0.3 is left as it is.
        audio_output_manager_->SetSystemMuted(false);
        // Unmuting into silence would look like nothing happened.
        if (audio_output_manager_->GetSystemVolume() < kMinimumUnmutedVolume)
          audio_output_manager_->SetSystemVolume(kVolumeCommandSource, kMinimumUnmutedVolume);
        break;
    }
    done.Run(ActionResult{OK, ""});
  }

 private:
  const UpdateVolumeArgs args_;
  AudioOutputManager* const audio_output_manager_;
};

// Reads the clock in Execute rather than at creation, so time spent waiting to run does not make
// the reported time stale.
class GetDeviceTimeAction : public Action {
 public:
  GetDeviceTimeAction(VocariManagerInternal* vocari_manager_internal, int32_t interaction_id,
                      const base::Clock* clock)
      : vocari_manager_internal_(vocari_manager_internal),
        interaction_id_(interaction_id),
        clock_(clock) {}

  void Execute(ActionDoneCallback done) override {
    const base::TimeDelta since_epoch = clock_->Now() - base::Time::UnixEpoch();
    vocari::api::client_op::GetDeviceTimeResult result;
    vocari::api::Timestamp* timestamp = result.mutable_current_time();
    // The time is split into whole seconds and the remaining nanoseconds. For 12.5 seconds after
    // the epoch, seconds is 12 and nanos is 12500000000 % 1000000000 = 500000000. The remainder
    // stays below one billion, so it fits the 32-bit field.
    timestamp->set_seconds(since_epoch.InSeconds());
    timestamp->set_nanos(static_cast<int32_t>(since_epoch.InNanoseconds() % 1000000000));
    // Sent with default options and no completion callback, so this action does not learn whether
    // the send succeeded.
    SendClientOpResultReply(vocari_manager_internal_, interaction_id_, "get_device_time_result",
                            result, "GetDeviceTimeAction");
    done.Run(ActionResult{IGNORE, ""});
  }

 private:
  VocariManagerInternal* const vocari_manager_internal_;
  const int32_t interaction_id_;
  const base::Clock* const clock_;
};

}  // namespace

// The runtime must not be null, as it is used at once to create the publisher. A null clock
// selects the default system clock; passing another one makes the reported time controllable.
DeviceControlModule::DeviceControlModule(LibvocariRuntime* runtime,
                                         AudioOutputManager* audio_output_manager,
                                         AlarmSoundPlayer* alarm_sound_player,
                                         CommunicationManager* communication_manager,
                                         const base::Clock* clock)
    : runtime_(runtime),
      audio_output_manager_(audio_output_manager),
      alarm_sound_player_(alarm_sound_player),
      communication_manager_(communication_manager),
      clock_(clock ? clock : base::DefaultClock::GetInstance()),
      publisher_(runtime->GetMetricsManager()->CreatePublisher<monitoring::DeviceStateEvent>(
          "DeviceControlModule")) {
  // The volume and stop actions use these two without a null test. The communication manager is
  // not checked because StopAction copes without one.
  CHECK(audio_output_manager_);
  CHECK(alarm_sound_player_);
}

DeviceControlModule::~DeviceControlModule() = default;

std::string DeviceControlModule::GetName() {
  return "device";
}

std::vector<ActionDescriptor> DeviceControlModule::GetSupportedActions() {
  return {
      ActionDescriptor(kStop, 1, "", "", false),
      ActionDescriptor(kUpdateVolume, 2, "", "", false),
      ActionDescriptor(kGetDeviceTime, 1, "", "", false),
  };
}

std::unique_ptr<Action> DeviceControlModule::CreateAction(const std::string& action_name,
                                                          const ActionContext& context) {
  if (action_name == kStop)
    return std::make_unique<StopAction>(alarm_sound_player_, publisher_.get(),
                                        communication_manager_);
  // One operation name covers both volume and mute; which field is present decides the action. The
  // volume field is tested first, so if both are set, the mute request is not carried out. With
  // neither set, the request is refused as invalid.
  if (action_name == kUpdateVolume) {
    UpdateVolumeArgs args;
    if (!GetActionArgs(context, kVolumeArgsKey, &args))
      return CreateStatusAction(INVALID_ARGUMENT, "Unable to inflate UpdateVolumeArgs.");
    if (args.has_volume_update_type())
      return std::make_unique<UpdateVolumeAction>(args, audio_output_manager_);
    if (args.has_mute_update_type())
      return std::make_unique<MuteAction>(args, audio_output_manager_);
    return CreateStatusAction(INVALID_ARGUMENT,
                              "volume_update_type or mute_update_type required.");
  }
  // The manager is fetched from the runtime when a time query arrives, not in the constructor.
  if (action_name == kGetDeviceTime)
    return std::make_unique<GetDeviceTimeAction>(runtime_->GetVocariManagerInternal(),
                                                 context.GetInteractionId(), clock_);
  // Other names get an action that reports UNIMPLEMENTED with the name in the message, so this
  // function does not return null for them.
  return CreateStatusAction(UNIMPLEMENTED, "Unsupported action: " + action_name);
}

}  // namespace vocari_client
