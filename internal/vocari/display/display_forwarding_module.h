// The action module that forwards display client operations to the host's display
// client. Owned by the display delegate; the manager registers it with the activity
// manager when a display delegate exists.
//
// Nothing beyond the module interface is declared so far; the module is filled in
// here later.
#ifndef INTERNAL_VOCARI_DISPLAY_DISPLAY_FORWARDING_MODULE_H_
#define INTERNAL_VOCARI_DISPLAY_DISPLAY_FORWARDING_MODULE_H_

#include "internal/vocari/action/action.h"

namespace vocari_client {

class DisplayForwardingModule : public ActionModule {};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_DISPLAY_DISPLAY_FORWARDING_MODULE_H_
