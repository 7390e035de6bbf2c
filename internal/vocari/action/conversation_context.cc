/*
 * Holds the last service output and answers questions about it for building the next request.
 * SetConversationDelta replaces the output whole, and the getters read its delta through
 * StoredDelta. An ended conversation keeps its output stored, so the getters differ in whether the
 * end flag matters: the token and the carried parameters stop, the state does not.
 */
#include "internal/vocari/action/conversation_context.h"

#include <utility>

#include "base/logging.h"
#include "base/no_destructor.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/vocari/action/action_queue.h"
#include "shared/proto/conversation.pb.h"

namespace vocari_client {

const std::set<std::string>& GetCarriedOverParamKeys() {
  static const base::NoDestructor<std::set<std::string>> keys(
      std::set<std::string>{"vcri.language.params"});
  return *keys;
}

namespace {
// Built while the library loads, before any thread asks for it.
const auto& kCarriedOverParamKeysAtLoad = GetCarriedOverParamKeys();
}  // namespace

ConversationContext::ConversationContext() = default;
ConversationContext::~ConversationContext() = default;

// Dereferences output_ unchecked, so callers test it first.
const vocari::api::ConversationDelta& ConversationContext::StoredDelta() const {
  return output_->conversation_delta();
}

void ConversationContext::SetConversationDelta(
    std::unique_ptr<speech::sonder::VocariOutput> output) {
  base::AutoLock hold(lock_);
  output_ = std::move(output);
  // An unfinished output leaves the counter alone, so the numbers go on rising within a
  // conversation.
  if (!output_ || StoredDelta().conversation_terminated())
    turn_counter_ = 0;
}

int32_t ConversationContext::NextTurnIndex() {
  base::AutoLock hold(lock_);
  // With the counter at 2 this call returns 17 and leaves 3.
  int32_t index = turn_counter_++;
  return index * 8 + 1;
}

bool ConversationContext::IsConversationFinished() {
  base::AutoLock hold(lock_);
  return !output_ || StoredDelta().conversation_terminated();
}

std::string ConversationContext::GetConversationToken() {
  base::AutoLock hold(lock_);
  if (!output_ || StoredDelta().conversation_terminated())
    return std::string();
  return StoredDelta().conversation_key();
}

std::string ConversationContext::GetConversationState() {
  base::AutoLock hold(lock_);
  if (!output_)
    return std::string();
  return StoredDelta().server_state();
}

bool ConversationContext::ShouldOpenMic() {
  base::AutoLock hold(lock_);
  if (!output_)
    return false;
  std::unique_ptr<vocari::api::client_op::MicBehaviorArgs> args =
      GetMicBehaviorArgs(StoredDelta());
  // Null arguments count as a no. The end flag is not consulted, so a final output can still
  // reopen the microphone.
  return args && args->field_3() == 1;
}

void ConversationContext::AddConversationParams(vocari::api::ConversationDelta* delta) {
  base::AutoLock hold(lock_);
  if (!output_ || StoredDelta().conversation_terminated())
    return;
  const std::set<std::string>& keys = GetCarriedOverParamKeys();
  for (const auto& entry : StoredDelta().conversation_params().entries()) {
    // Whole keys are compared and entries appended in stored order, duplicates included; the
    // outgoing field is created only once a match is found.
    if (keys.count(entry.key()))
      *delta->mutable_conversation_params()->add_entries() = entry;
  }
}

std::string ConversationContext::GetStoredText() {
  base::AutoLock hold(lock_);
  return stored_text_;
}

void ConversationContext::Reset() {
  base::AutoLock hold(lock_);
  LOG(INFO) << "Reseting ConversationContext.";
  output_.reset();
  turn_counter_ = 0;
  stored_text_.clear();
}

}  // namespace vocari_client
