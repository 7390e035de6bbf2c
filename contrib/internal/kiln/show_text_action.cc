/*
 * Turns a stored text into a two-key JSON event, passes it to the bridge when a listener is there,
 * and then completes through the callback in the same call.
 */
#include "contrib/internal/kiln/show_text_action.h"

#include <utility>

#include "base/json/json_writer.h"
#include "base/values.h"
#include "contrib/core/logging.h"
#include "contrib/internal/kiln/event_delegate_bridge.h"

namespace vocari_client {
namespace kiln {

ShowTextAction::ShowTextAction(std::string text, const EventDelegateBridge* bridge)
    : text_(std::move(text)), bridge_(bridge) {
  CORE_CHECK(bridge_);
}

ShowTextAction::~ShowTextAction() = default;

// static
std::string ShowTextAction::BuildEventJson(const std::string& text) {
  base::Value event(base::Value::Type::DICTIONARY);
  event.SetStringKey("text", text);
  event.SetIntKey("type", 0);
  return base::JSONWriter::WriteWithOptions(event, base::JSONWriter::OPTIONS_SPACED);
}

void ShowTextAction::Execute(ActionDoneCallback done) {
  // The JSON is a temporary that dies with this statement, so the host can only be given a copy of
  // it.
  if (bridge_->HasListener())
    bridge_->SendEvent(VOCARI_EVENT_SHOW_TEXT, BuildEventJson(text_).c_str());
  done.Run(ActionResult{OK, ""});
}

}  // namespace kiln
}  // namespace vocari_client
