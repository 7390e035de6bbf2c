// Remembers, across the turns of one multi-turn conversation, the latest output
// the speech service sent, and derives from it what the next request needs: the
// conversation token and state, the carried-over parameters, whether the
// microphone should reopen, and the numbering of the device's own interactions.
//
// One instance is shared (by plain pointer; its creator owns it) between the
// output handler, the request builder and the manager. Every method may be called
// from any thread: one mutex guards all state for the whole of each call.
#ifndef INTERNAL_VOCARI_ACTION_CONVERSATION_CONTEXT_H_
#define INTERNAL_VOCARI_ACTION_CONVERSATION_CONTEXT_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/synchronization/lock.h"

namespace speech {
namespace sonder {
class VocariOutput;
}  // namespace sonder
}  // namespace speech

namespace vocari {
namespace api {
class ConversationDelta;
}  // namespace api
}  // namespace vocari

namespace vocari_client {

// The conversation parameter keys that go out again with the next request of a
// running conversation: {"vcri.language.params"}. Built once, never destroyed.
const std::set<std::string>& GetCarriedOverParamKeys();

class ConversationContext {
 public:
  ConversationContext();
  ConversationContext(const ConversationContext&) = delete;
  ConversationContext& operator=(const ConversationContext&) = delete;
  ~ConversationContext();

  // Replaces the stored output. None, or one whose delta ends the conversation,
  // restarts the turn numbering.
  void SetConversationDelta(std::unique_ptr<speech::sonder::VocariOutput> output);
  // 1, 9, 17, ... : the counter times 8 plus 1, counting up.
  int32_t NextTurnIndex();
  // True when nothing is stored or the stored delta ends the conversation.
  bool IsConversationFinished();
  // Empty once the conversation has ended.
  std::string GetConversationToken();
  // Also returned after the conversation has ended.
  std::string GetConversationState();
  // Whether the stored response asks for the microphone to reopen.
  bool ShouldOpenMic();
  // Appends the carried-over parameters of a running conversation to |delta|.
  void AddConversationParams(vocari::api::ConversationDelta* delta);
  std::string GetStoredText();
  // Forgets the conversation (the manager's soft reset).
  void Reset();

 private:
  // The stored delta, or the empty one. Called with |lock_| held.
  const vocari::api::ConversationDelta& StoredDelta() const;

  base::Lock lock_;
  std::unique_ptr<speech::sonder::VocariOutput> output_;
  int32_t turn_counter_ = 0;
  // Nothing writes it yet; Reset empties it.
  std::string stored_text_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_CONVERSATION_CONTEXT_H_
