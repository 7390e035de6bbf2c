/*
 * Turns the persistent-display switch into a repeating request for suggestions. UpdateConfig
 * starts or stops the polling; the direct call at the start and the timer's ticks both end in
 * Poll, which serializes one interaction and hands it to the runtime's internal manager. The
 * polling flag and the timer change together, and a null timer marks a fake, on which the public
 * methods do nothing.
 */
#include "internal/vocari/controller/zero_state_suggestion_manager/zero_state_suggestion_manager.h"

#include <string>
#include <utility>

#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/timer/timer.h"
#include "contrib/platform/portable_callback.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "internal/vocari/users/user_info_manager.h"
#include "shared/proto/client_input.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/utils/voiceless_options.h"

namespace vocari_client {

namespace {

constexpr char kZeroStateInputName[] = "ui.GET_ZERO_STATE_SUGGESTIONS";
constexpr char kDescription[] = "persistent_weather_display";

}  // namespace

ZeroStateSuggestionManager::ZeroStateSuggestionManager(
    LibvocariRuntime* runtime, UserInfoManager* user_info_manager,
    base::scoped_refptr<base::SequencedTaskRunner> task_runner)
    : runtime_(runtime),
      user_info_manager_(user_info_manager),
      task_runner_(std::move(task_runner)),
      timer_(std::make_unique<base::RepeatingTimer>()) {
  if (task_runner_) timer_->SetTaskRunner(task_runner_);
}

ZeroStateSuggestionManager::ZeroStateSuggestionManager() : task_runner_() {}

ZeroStateSuggestionManager::~ZeroStateSuggestionManager() {
  if (!timer_) return;  // A fake: nothing was ever started.
  StopPolling();
  timer_.reset();
}

void ZeroStateSuggestionManager::StartPersistentInfoPolling() {
  if (!timer_) return;
  // Without this guard a repeated enabling update would restart the timer and send an extra
  // request: enabled again at minute 10, the next tick would move from minute 30 to minute 40.
  if (polling_) {
    LOG(WARNING) << "Persistent Display Polling already Started";
    return;
  }
  LOG(INFO) << "Persistent Display Polling Start";
  polling_ = true;
  // The timer calls back on a bare this, which holds because this object owns the timer and stops
  // it on destruction.
  timer_->Start(FROM_HERE_WITH_EXPLICIT_FUNCTION("StartPersistentInfoPolling"), kPollingPeriod,
                this, &ZeroStateSuggestionManager::Poll);
  // The timer's first tick comes only after a full period, so this call makes the immediate
  // request.
  Poll();
}

void ZeroStateSuggestionManager::UpdateConfig(const InternalConfig& config) {
  if (!timer_) return;
  if (config.persistent_display_enabled) {
    StartPersistentInfoPolling();
    return;
  }
  StopPolling();
}

void ZeroStateSuggestionManager::StopPolling() {
  LOG(INFO) << "Persistent Display Polling Stop";
  polling_ = false;
  timer_->Stop();
}

void ZeroStateSuggestionManager::Poll() {
  // Skips this tick only: the timer runs on, so somebody who signs in later is served at the next
  // tick.
  if (!user_info_manager_ || !user_info_manager_->HasUsers()) return;

  vocari::api::Interaction interaction;
  interaction.mutable_client_interaction()->mutable_client_input()->set_input_name(
      kZeroStateInputName);
  std::string serialized;
  interaction.SerializeToString(&serialized);
  // The callback is empty, so the outcome does not come back here; this class asks again only at
  // the next tick.
  runtime_->GetVocariManagerInternal()->SendVoicelessInteraction(
      serialized, kDescription, vocari::VoicelessOptions(), vocari::PortableCallback<bool>());
}

}  // namespace vocari_client
