/*
 * Turns the foreground changes of a call into SetPaused calls on the call controller. Start only
 * asks for the foreground; after that BecomeForeground and Pause may alternate any number of times
 * until EndCall reports the call done.
 */
#include "internal/vocari/activity/call_activity.h"

#include <utility>

#include "base/logging.h"
#include "internal/vocari/controller/communication_entrypoint.h"

namespace vocari_client {

CallActivity::CallActivity(CommunicationManager* communication_manager,
                           base::OnceClosure start_callback)
    : CallActivityBase(kName),
      communication_manager_(communication_manager),
      start_callback_(std::move(start_callback)) {}

CallActivity::~CallActivity() = default;

void CallActivity::Start() { ReadyForForeground(); }

void CallActivity::Stop(StopReason /*reason*/) {
  LOG(ERROR) << "CallActivity must be stopped by vocari_communication_manager.";
}

void CallActivity::BecomeForeground(AnswerCallback done) {
  if (communication_manager_) communication_manager_->SetPaused(false);
  // Running the moved closure leaves the member null, so later resumes skip it.
  if (start_callback_) std::move(start_callback_).Run();
  UnblockBackgroundUI();
  std::move(done).Run(true);
}

void CallActivity::Pause(AnswerCallback done) {
  if (communication_manager_) communication_manager_->SetPaused(true);
  std::move(done).Run(true);
  ReadyForForeground();
}

void CallActivity::EndCall(base::OnceClosure done) {
  // The report is only posted, so |done| runs before the delegate hears of it.
  ReportDone();
  if (done) std::move(done).Run();
}

}  // namespace vocari_client
