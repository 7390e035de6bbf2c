// The action of the "ui.SHOW_TEXT" client operation: hands the text to the host as
// event 15 with the JSON object {"text": <text>, "type": 0} and reports OK at once,
// whether or not a host listener is there.
//
// Owned by the action queue; the bridge is borrowed and outlives it. Runs on the
// action queue's thread, so the host's listener is called there, and the result is
// reported only after the listener returns.
#ifndef CONTRIB_INTERNAL_KILN_SHOW_TEXT_ACTION_H_
#define CONTRIB_INTERNAL_KILN_SHOW_TEXT_ACTION_H_

#include <string>

#include "internal/vocari/action/action.h"

namespace vocari_client {
namespace kiln {

class EventDelegateBridge;

class ShowTextAction : public Action {
 public:
  // |bridge| must not be null.
  ShowTextAction(std::string text, const EventDelegateBridge* bridge);
  ~ShowTextAction() override;

  // Sends the event, then calls |done| with {OK, ""} before returning.
  void Execute(ActionDoneCallback done) override;

  // The event text for |text|: {"text": <text>, "type": 0}.
  static std::string BuildEventJson(const std::string& text);

 private:
  const std::string text_;
  const EventDelegateBridge* const bridge_;
};

}  // namespace kiln
}  // namespace vocari_client

#endif  // CONTRIB_INTERNAL_KILN_SHOW_TEXT_ACTION_H_
