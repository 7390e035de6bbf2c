// The device command of the alarm and timer modules: the module's current list,
// written as one JSON document and handed to the host's device-action handler for
// the module's name through the action "sdk_actions.EXECUTE".
//
//   {"inputs":[{"intent":"action.devices.EXECUTE","payload":{"commands":[
//     {"devices":[{"execution":EXECUTION}],"execution":EXECUTION}]},"rawInputs":[]}],
//    "rawInputs":"<module>"}
//   EXECUTION = [{"command":"<name>","params":{"<module>":ENTRIES,"entries":ENTRIES}}]
//
// ENTRIES is built from the value of the module's first context: one object per
// alarm ("alarm") or timer ("timer"); an empty list for a value that does not parse
// or another module. Written compactly with dictionary keys in byte order; times and
// durations are JSON numbers written as doubles. Free functions; any thread.
#ifndef INTERNAL_VOCARI_ACTION_TIME_DEVICE_COMMAND_H_
#define INTERNAL_VOCARI_ACTION_TIME_DEVICE_COMMAND_H_

#include <memory>
#include <string>

namespace vocari_client {

class ActionContext;
class ActionModule;
class VocariManagerInternal;

extern const char kAlarmUpdateCommand[];
extern const char kAlarmTriggerCommand[];
extern const char kTimerUpdateCommand[];
extern const char kTimerTriggerCommand[];

// The JSON document of |command_name| for |module_name| over |context_value|.
std::string BuildDeviceCommandJson(const std::string& module_name,
                                   const std::string& command_name,
                                   const std::string& context_value);

// The context of "sdk_actions.EXECUTE": one argument "device_actions_response" whose
// `action_type` is |module|'s name and whose payload is the document above.
std::unique_ptr<ActionContext> BuildDeviceCommandContext(ActionModule* module,
                                                         const std::string& command_name);

// Runs the command through the manager; a result other than OK is only logged
// ("OnActionComplete, error_message=").
void SendDeviceCommand(ActionModule* module, VocariManagerInternal* vocari_manager_internal,
                       const std::string& command_name);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_TIME_DEVICE_COMMAND_H_
