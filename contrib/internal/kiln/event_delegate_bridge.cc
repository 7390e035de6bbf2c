#include "contrib/internal/kiln/event_delegate_bridge.h"

#include <string.h>

namespace vocari_client {
namespace kiln {

EventDelegateBridge::EventDelegateBridge(KilnEventListener listener) : listener_(listener) {}

EventDelegateBridge::~EventDelegateBridge() = default;

void EventDelegateBridge::SendEvent(int event_code, const char* json) const {
  if (!listener_)
    return;
  listener_(event_code, json ? strdup(json) : nullptr);
}

}  // namespace kiln
}  // namespace vocari_client
