// The conversation parameters the display forwarding module copies into the client
// operations it forwards: parameter key to the full type name its value must carry.
// Built once, never changed; read from any thread without a lock.
#ifndef INTERNAL_VOCARI_DISPLAY_CONVERSATION_PARAM_TYPES_H_
#define INTERNAL_VOCARI_DISPLAY_CONVERSATION_PARAM_TYPES_H_

#include <map>
#include <string>

namespace vocari_client {

// Ordered by key: walking it visits the keys in byte order.
const std::map<std::string, std::string>& GetConversationParamTypes();

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_DISPLAY_CONVERSATION_PARAM_TYPES_H_
