/*
 * Turns timer requests into events on a shared scheduler, rings them when they fire, and keeps
 * storage, the display and the device informed. The module holds no timer list of its own:
 * ConvertTimer builds a scheduler event from a record, and GetModuleContexts turns the scheduler's
 * events, plus whatever timer is ringing, back into records for saving and reporting. Creates and
 * updates are deferred to a handle, while the other actions finish inside HandleAction. After
 * changing the scheduler, the order is save, notify the listener, then send the device command.
 * Callbacks that can outlive the module reach it through a liveness token or a weak pointer.
 */
#include "internal/vocari/action/time/timer_module.h"

#include <limits>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "base/time/clock.h"
#include "base/time/local_midnight.h"
#include "internal/vocari/action/module_persist_store.h"
#include "internal/vocari/action/time/device_command.h"
#include "internal/vocari/display/display_delegate.h"
#include "internal/vocari/scheduler/alarm_sound_player.h"
#include "internal/vocari/scheduler/time_event.h"
#include "internal/vocari/scheduler/time_event_scheduler.h"
#include "shared/proto/display_protocol.pb.h"
#include "shared/proto/timer_params.pb.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {
namespace {

using vocari::api::params::Timer;
using vocari::api::params::TimerParams;

// Labels the module context and is also what GetName returns. A store that files by that name
// would no longer find saved timers if it changed.
constexpr char kModuleName[] = "timer";
// Applies to paused timers only and is measured from their last update; see ReapTimers.
constexpr base::TimeDelta kReapAfter = base::TimeDelta::FromHours(12);
constexpr base::TimeDelta kOneDay = base::TimeDelta::FromDays(1);

// seconds × 1000 + nanos / 10^6, saturating at the 64-bit limits.
int64_t TimestampMillis(int64_t seconds, int32_t nanos) {
  int64_t ms;
  // The builtin returns true on overflow, and the sign of seconds then picks the limit. Plain
  // signed multiplication would be undefined for such values.
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms))
    return seconds > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  // Division drops the part below a millisecond, towards zero: 1,999,999 nanos give 1.
  const int64_t extra = nanos / 1000000;
  int64_t sum;
  if (__builtin_add_overflow(ms, extra, &sum))
    return extra > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

}  // namespace

// The deferred work of "timer.CREATE_TIMER" and "timer.UPDATE_TIMER". Owned by the
// legacy action; reaches the module only through its liveness token.
class TimerModule::PendingTimerUpdate : public LegacyActionHandle {
 public:
  PendingTimerUpdate(base::scoped_refptr<Liveness> liveness, const TimerParams& params,
                     std::string ringing_id, bool update_only, ActionDoneCallback done)
      : liveness_(std::move(liveness)),
        params_(params),
        ringing_id_(std::move(ringing_id)),
        update_only_(update_only),
        done_(std::move(done)) {}

  // The module's Cancel: reports CANCELLED once, unless the update already ran.
  void Interrupt() override {
    // Run and Interrupt share this flag, so whichever comes first makes the only report and the
    // other does nothing.
    if (ran_)
      return;
    // Set before the callback runs, so a callback that calls back into this handle cannot cause a
    // second report.
    ran_ = true;
    done_.Run(ActionResult{CANCELLED, ""});
  }

  void Run() override {
    if (ran_)
      return;
    ran_ = true;
    // This value stands if the token no longer reaches the module and the lambda is not run, so
    // the caller still gets an answer.
    ActionResult result{CANCELLED, ""};
    liveness_->Run([&](TimerModule* module) {
      result = module->RunPendingUpdate(params_, ringing_id_, update_only_);
    });
    // Reported outside the token's lock: the report may start the next action.
    done_.Run(result);
  }

 private:
  const base::scoped_refptr<Liveness> liveness_;
  // A copy, because the params parsed in HandleAction are gone by the time the handle runs.
  const TimerParams params_;
  // Empty when nothing was ringing at the time of the request.
  const std::string ringing_id_;
  const bool update_only_;
  ActionDoneCallback done_;
  bool ran_ = false;
};

TimerModule::TimerModule(TimeEventScheduler* scheduler,
                         AlarmSoundPlayer* alarm_sound_player,
                         ModulePersistStore* persist_store,
                         VocariManagerInternal* vocari_manager_internal,
                         const base::Clock* clock)
    : scheduler_(scheduler),
      alarm_sound_player_(alarm_sound_player),
      persist_store_(persist_store),
      vocari_manager_internal_(vocari_manager_internal),
      clock_(clock ? clock : base::DefaultClock::GetInstance()),
      liveness_(base::MakeRefCounted<Liveness>(this)) {
  // Runs in the body, once the clock and the token exist: converting a stored timer reads the
  // clock and binds the token into its callback.
  Restore();
  ScheduleNextReaping();
}

TimerModule::~TimerModule() {
  // Events left in the scheduler still hold callbacks bound to this token; clearing it keeps them
  // from reaching a destroyed module.
  liveness_->Clear();
}

void TimerModule::SetTimerStateListener(DisplayDelegate* listener) {
  // The new listener gets the current state at once and need not wait for the next change. Passing
  // null detaches it, and the notification below then returns early.
  timer_state_listener_.store(listener);
  NotifyTimerStateListener();
}

std::vector<ModuleContext> TimerModule::GetModuleContexts() {
  std::unique_ptr<TimeEvent> ringing = alarm_sound_player_->GetRingingEvent();
  const std::vector<TimeEvent> events = scheduler_->GetEventsOfType(TimeEventType::TIMER);
  if (!ringing && events.empty())
    return {};
  TimerParams params;
  // The sound player is shared with alarms, so the ringing event may not be a timer and its type
  // has to be checked.
  if (ringing && ringing->type == TimeEventType::TIMER)
    *params.add_timers() = ToTimer(*ringing, true);
  for (const TimeEvent& event : events) {
    // A ringing timer may still be in the scheduler. Without this check it would be listed twice,
    // once as FIRED and once as RUNNING.
    if (ringing && event == *ringing)
      continue;
    *params.add_timers() = ToTimer(event, false);
  }
  return {ModuleContext::FromMessage(kModuleName, params)};
}

std::string TimerModule::GetName() {
  return kModuleName;
}

// Each name here has a branch in HandleAction. A new action needs both, or it ends there as
// UNIMPLEMENTED.
std::vector<ActionDescriptor> TimerModule::GetSupportedActions() {
  return {
      ActionDescriptor("timer.CREATE_TIMER", 1, "", "", false),
      ActionDescriptor("timer.UPDATE_TIMER", 1, "", "", false),
      ActionDescriptor("timer.REMOVE_TIMER", 1, "", "", false),
      ActionDescriptor("timer.RING_TIMER", 2, "", "", false),
      ActionDescriptor("timer.STOP_TIMER", 1, "", "", false),
  };
}

std::unique_ptr<LegacyActionHandle> TimerModule::HandleAction(const std::string& action_name,
                                                              const ActionContext& context,
                                                              bool has_tts,
                                                              ReadyForTtsCallback ready_for_tts,
                                                              ActionDoneCallback done) {
  // Handled before the arguments are parsed, since stopping needs none.
  if (action_name == "timer.STOP_TIMER") {
    alarm_sound_player_->Cancel();
    done.Run(ActionResult{OK, ""});
    return nullptr;
  }
  TimerParams params;
  // Comes before the name is checked, so an unknown action without timer params reports
  // INVALID_ARGUMENT, not UNIMPLEMENTED.
  if (!GetActionArgs(context, "timer_params", &params)) {
    done.Run(ActionResult{INVALID_ARGUMENT, "No timers in arguments"});
    return nullptr;
  }
  if (action_name == "timer.CREATE_TIMER" || action_name == "timer.UPDATE_TIMER") {
    if (ready_for_tts)
      ready_for_tts.Run();
    // Whatever rings stops now, before the deferred update runs.
    const std::unique_ptr<TimeEvent> ringing = alarm_sound_player_->GetRingingEvent();
    // The ringing event is fetched before this call because RunPendingUpdate needs its id, and the
    // player is silenced here.
    alarm_sound_player_->Cancel();
    return std::make_unique<PendingTimerUpdate>(liveness_, params,
                                                ringing ? ringing->id : std::string(),
                                                action_name == "timer.UPDATE_TIMER",
                                                std::move(done));
  }
  ActionResult result;
  if (action_name == "timer.REMOVE_TIMER") {
    result = RemoveTimers(params);
  } else if (action_name == "timer.RING_TIMER") {
    result = RingTimer(params);
  } else {
    LOG(WARNING) << "Unable to handle action: " << action_name;
    result = ActionResult{UNIMPLEMENTED, "Unknown action: " + action_name};
  }
  done.Run(result);
  return nullptr;
}

// Timers survive a soft reset: nothing is removed, and the current state is only saved and
// published again.
void TimerModule::OnSoftReset() {
  persist_store_->Save(this);
  NotifyTimerStateListener();
  SendTimerUpdate();
}

void TimerModule::OnTimerFired(const TimeEvent& event) {
  alarm_sound_player_->Cancel();
  // Started before the listener is notified, so that the snapshot GetModuleContexts takes can find
  // this event ringing and mark it FIRED.
  alarm_sound_player_->StartAlarm(event);
  NotifyTimerStateListener();
  SendDeviceCommand(this, vocari_manager_internal_, kTimerTriggerCommand);
}

ActionResult TimerModule::ConvertTimer(const Timer& timer, TimeEvent* event) {
  // A record needs an id, an original duration and at least one of remaining duration or fire
  // time. On failure the output event is left as it was.
  if (!timer.has_id() || !timer.has_original_duration() ||
      (!timer.has_remaining_duration() && !timer.has_fire_time())) {
    return ActionResult{INVALID_ARGUMENT, "Invalid timer"};
  }
  const base::Time now = clock_->Now();
  const base::TimeDelta original = base::TimeDelta::FromMilliseconds(timer.original_duration());
  const base::TimeDelta remaining = timer.has_remaining_duration()
                                        ? base::TimeDelta::FromMilliseconds(
                                              timer.remaining_duration())
                                        : base::TimeDelta();
  // A stored update time is kept, so a paused timer's age towards reaping carries over a restart.
  // As an example, 5 seconds and 250,000,000 nanos become 5250 ms. Without one, the age starts
  // now.
  const base::Time last_updated =
      timer.has_last_updated()
          ? TimeFromUnixMillis(
                TimestampMillis(timer.last_updated().seconds(), timer.last_updated().nanos()))
          : now;
  // A paused timer has no deadline, so it gets neither a fire time nor a callback.
  if (timer.status() == Timer::PAUSED) {
    *event = TimeEvent(timer.id(), timer.label(), original, remaining, last_updated);
    return ActionResult{OK, ""};
  }
  // The absolute time wins because it keeps the deadline over a restart. A 300 s timer started at
  // 1000 s is stored with fire time 1300 s; restored at 1100 s it still fires at 1300 s, where
  // adding the full duration to now would give 1400 s.
  const base::Time fire_time =
      timer.has_fire_time() ? TimeFromUnixMillis(timer.fire_time()) : now + remaining;
  // Binds the token and not the module, since the scheduler may keep this callback longer than the
  // module lives.
  TimeEventCallback callback = base::BindRepeating(
      [](const base::scoped_refptr<Liveness>& liveness, const TimeEvent& fired) {
        liveness->Run([&fired](TimerModule* module) { module->OnTimerFired(fired); });
      },
      liveness_);
  *event = TimeEvent(timer.id(), fire_time, timer.label(), original, last_updated,
                     std::move(callback));
  return ActionResult{OK, ""};
}

// static
Timer TimerModule::ToTimer(const TimeEvent& event, bool ringing) {
  Timer timer;
  timer.set_id(event.id);
  timer.set_original_duration(event.original_duration.InMilliseconds());
  const int64_t updated_ms = event.last_updated.ToUnixMillis();
  // Splits milliseconds so that TimestampMillis can join them again: 5250 gives 5 seconds and 250
  // × 1,000,000 nanos. The remainder is below 1000, so the product fits in 32 bits.
  timer.mutable_last_updated()->set_seconds(updated_ms / 1000);
  timer.mutable_last_updated()->set_nanos(static_cast<int32_t>(updated_ms % 1000) * 1000000);
  // Active timers carry a fire time and paused ones a remaining duration, so either kind meets
  // ConvertTimer's requirements when read back. ConvertTimer singles out only PAUSED, so a FIRED
  // record takes the same path as a RUNNING one.
  if (event.active) {
    timer.set_status(ringing ? Timer::FIRED : Timer::RUNNING);
    timer.set_fire_time(event.fire_time.ToUnixMillis());
  } else {
    timer.set_status(Timer::PAUSED);
    timer.set_remaining_duration(event.remaining_duration.InMilliseconds());
  }
  if (!event.label.empty())
    timer.set_label(event.label);
  return timer;
}

void TimerModule::Restore() {
  TimerParams params;
  // If the store fails, the scheduler stays untouched and no update is posted.
  if (!persist_store_->Restore(this, &params))
    return;
  // Results are ignored on purpose of the loop going on: one record that cannot be converted does
  // not keep the others from being scheduled.
  for (const Timer& timer : params.timers())
    ScheduleTimer(timer, false);
  // Posted because the constructor is still running and the command is sent with a pointer to this
  // module. The weak pointer drops the task if the module goes first. The constructing thread
  // needs a current task runner.
  base::SequencedTaskRunnerHandle::Get()->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("TimerModule"),
      base::BindOnce(&TimerModule::SendTimerUpdate, weak_factory_.GetWeakPtr()));
}

ActionResult TimerModule::ScheduleTimer(const Timer& timer, bool update_only) {
  TimeEvent event;
  ActionResult result = ConvertTimer(timer, &event);
  if (result.status != OK)
    return result;
  // The scheduler is reached only with a converted event, so a malformed record cannot disturb a
  // timer already stored under its id.
  if (!scheduler_->AddOrUpdateEvent(event, update_only))
    return ActionResult{INTERNAL_ERROR, "Failed to schedule timer"};
  return ActionResult{OK, ""};
}

ActionResult TimerModule::RunPendingUpdate(const TimerParams& params,
                                           const std::string& ringing_id, bool update_only) {
  ActionResult result{OK, ""};
  // If an update names timers a and b while a was ringing, a is scheduled with update_only false
  // and b with true.
  for (const Timer& timer : params.timers()) {
    // The timer that was ringing is gone from the scheduler; an update brings it back.
    const bool own_update_only =
        (!ringing_id.empty() && timer.id() == ringing_id) ? false : update_only;
    ActionResult step = ScheduleTimer(timer, own_update_only);
    // Keeps the first error but goes on with the rest. Steps of OK, INVALID_ARGUMENT and
    // INTERNAL_ERROR report INVALID_ARGUMENT, and the first timer stays scheduled.
    if (result.status == OK && step.status != OK)
      result = step;
  }
  // Done even after an error, because other timers in the same request may have changed.
  persist_store_->Save(this);
  NotifyTimerStateListener();
  SendTimerUpdate();
  return result;
}

ActionResult TimerModule::RemoveTimers(const TimerParams& params) {
  // Silences whatever is ringing, even if the request does not name it.
  alarm_sound_player_->Cancel();
  for (const Timer& timer : params.timers()) {
    if (!timer.has_id())
      continue;
    // An id the scheduler does not remove affects only the log line; the action still reports OK.
    const bool removed = scheduler_->RemoveEvent(timer.id());
    // Timer ids are logged only when logging of personal data is switched on.
    if (vocari::IsPiiLoggingEnabled()) {
      LOG(INFO) << "Remove timer: " << timer.id() << " was "
                << (removed ? "successful!" : "not successful...");
    }
  }
  persist_store_->Save(this);
  NotifyTimerStateListener();
  SendTimerUpdate();
  return ActionResult{OK, ""};
}

ActionResult TimerModule::RingTimer(const TimerParams& params) {
  // Both an empty list and a list of several timers are refused before the player is touched.
  if (params.timers_size() != 1)
    return ActionResult{INVALID_ARGUMENT, "TimerParams should have 1 timer"};
  TimeEvent event;
  ActionResult result = ConvertTimer(params.timers(0), &event);
  if (result.status != OK)
    return result;
  // The event goes straight to the player and is not added to the scheduler, so this path neither
  // saves nor notifies.
  alarm_sound_player_->StartAlarm(event);
  return ActionResult{OK, ""};
}

void TimerModule::NotifyTimerStateListener() {
  // Loaded once into a local, so the null check and the call use the same pointer even if the
  // listener is replaced meanwhile.
  DisplayDelegate* listener = timer_state_listener_.load();
  if (!listener)
    return;
  vocari::display::VocariEvent_TimersUpdateEvent event;
  const std::vector<ModuleContext> contexts = GetModuleContexts();
  // The context value is a serialized TimerParams, so the display gets the same snapshot that is
  // saved. With no timers the event goes out empty, which tells the display that none are left.
  if (!contexts.empty())
    event.mutable_timer_params()->ParseFromString(contexts[0].value);
  listener->SendTimersUpdate(event);
}

void TimerModule::SendTimerUpdate() {
  SendDeviceCommand(this, vocari_manager_internal_, kTimerUpdateCommand);
}

void TimerModule::ScheduleNextReaping() {
  // Today's local midnight plus 24 hours: at 22:30 the delay is normally 1.5 hours. The timer is
  // armed for one run, and ReapTimers arms it again.
  const base::Time next = base::LocalMidnight(clock_->Now()) + kOneDay;
  reap_timer_.Start(FROM_HERE_WITH_EXPLICIT_FUNCTION("ScheduleNextReaping"),
                    next - clock_->Now(),
                    base::BindOnce(
                        [](const base::scoped_refptr<Liveness>& liveness) {
                          liveness->Run([](TimerModule* module) { module->ReapTimers(); });
                        },
                        liveness_));
}

void TimerModule::ReapTimers() {
  const std::vector<TimeEvent> events = scheduler_->GetEventsOfType(TimeEventType::TIMER);
  if (!events.empty()) {
    // Walks a local copy of the events, so removing one from the scheduler does not disturb the
    // loop.
    for (const TimeEvent& event : events) {
      const base::TimeDelta elapsed = clock_->Now() - event.last_updated;
      // The comparison is strict and spares active timers. A timer paused 13 hours ago is removed,
      // one paused exactly 12 hours ago stays, and so does a running one last updated 20 hours
      // ago.
      const bool reap = elapsed > kReapAfter && !event.active;
      if (vocari::IsPiiLoggingEnabled()) {
        LOG(INFO) << (reap ? "SHOULD" : "SHOULD NOT") << " REAP: " << event
                  << " last_updated: " << elapsed.InMilliseconds() << "ms";
      }
      if (reap)
        scheduler_->RemoveEvent(event.id);
    }
    persist_store_->Save(this);
    NotifyTimerStateListener();
    SendTimerUpdate();
  }
  // Outside the condition, so the daily check continues even when there were no timers today.
  ScheduleNextReaping();
}

}  // namespace vocari_client
