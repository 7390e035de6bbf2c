/*
 * Turns an alarm or timer module's serialized context into a nested JSON command and runs it as a
 * manager action. SendDeviceCommand asks BuildDeviceCommandContext for the action's argument,
 * which takes a snapshot of the module's contexts and passes the first value to
 * BuildDeviceCommandJson. From there the tree is built inside out: a child dictionary or list is
 * filled first, then moved into its parent. Nothing is kept between calls, so each command carries
 * the whole list again instead of a change to it.
 */
#include "internal/vocari/action/time/device_command.h"

#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/json/json_writer.h"
#include "base/logging.h"
#include "base/values.h"
#include "internal/vocari/action/action.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "shared/proto/alarm_params.pb.h"
#include "shared/proto/device_actions_response_args.pb.h"
#include "shared/proto/timer_params.pb.h"

namespace vocari_client {

// An update and a trigger command for the same module differ only in this name; the entries are
// built the same way for both.
const char kAlarmUpdateCommand[] = "action.devices.commands.AlarmUpdate";
const char kAlarmTriggerCommand[] = "action.devices.commands.AlarmTrigger";
const char kTimerUpdateCommand[] = "action.devices.commands.TimerUpdate";
const char kTimerTriggerCommand[] = "action.devices.commands.TimerTrigger";

namespace {

// The explicit type matters: a default-constructed base::Value is of type NONE, and setting a key
// on it fails a CHECK.
base::Value Dict() {
  return base::Value(base::Value::Type::DICTIONARY);
}

base::Value List() {
  return base::Value(base::Value::Type::LIST);
}

// The "alarm/" prefix keeps alarm ids apart from timer ids, so id "7" is written as "alarm/7".
base::Value AlarmEntry(const vocari::api::params::Alarm& alarm) {
  base::Value entry = Dict();
  entry.SetStringKey("id", "alarm/" + alarm.id());
  entry.SetIntKey("status", alarm.status());
  // base::Value integers are plain ints, so a wider time is written as a double, which is exact
  // for whole numbers up to 2^53.
  entry.SetDoubleKey("fire_time", static_cast<double>(alarm.fire_time()));
  if (alarm.has_label())
    entry.SetStringKey("label", alarm.label());
  base::Value time = Dict();
  time.SetIntKey("hour", alarm.time_pattern().hour());
  time.SetIntKey("minute", alarm.time_pattern().minute());
  time.SetIntKey("second", alarm.time_pattern().second());
  entry.SetKey("time_pattern", std::move(time));
  // An entry has either "date_pattern" or "recurrence", never both, and a date wins. Without a
  // date, days 1 and 3 give "recurrence":[1,3], and an alarm with no days still gets an empty
  // list.
  if (alarm.has_date_pattern()) {
    base::Value date = Dict();
    date.SetIntKey("month", alarm.date_pattern().month());
    date.SetIntKey("day", alarm.date_pattern().day());
    date.SetIntKey("year", alarm.date_pattern().year());
    entry.SetKey("date_pattern", std::move(date));
  } else {
    base::Value days = List();
    for (int32_t day : alarm.recurrence().days_of_week())
      days.Append(base::Value(day));
    entry.SetKey("recurrence", std::move(days));
  }
  return entry;
}

base::Value TimerEntry(const vocari::api::params::Timer& timer) {
  base::Value entry = Dict();
  entry.SetStringKey("id", "timer/" + timer.id());
  entry.SetIntKey("status", timer.status());
  if (timer.has_label())
    entry.SetStringKey("label", timer.label());
  entry.SetDoubleKey("original_duration", static_cast<double>(timer.original_duration()));
  // Just one of the two keys is written, and the remaining duration wins: with remaining_duration
  // 120 and a fire_time both set, only "remaining_duration":120 goes out. A timer with neither
  // reports 0, so a reader always finds one of them.
  if (timer.has_remaining_duration())
    entry.SetDoubleKey("remaining_duration", static_cast<double>(timer.remaining_duration()));
  else if (timer.has_fire_time())
    entry.SetDoubleKey("fire_time", static_cast<double>(timer.fire_time()));
  else
    entry.SetDoubleKey("remaining_duration", 0.0);
  return entry;
}

base::Value Entries(const std::string& module_name, const std::string& context_value) {
  base::Value entries = List();
  if (module_name == "alarm") {
    vocari::api::params::AlarmParams params;
    // The loop runs only after a full parse, so entries read before a parse error are dropped
    // instead of being sent as a partial list.
    if (params.ParseFromString(context_value)) {
      for (const vocari::api::params::Alarm& alarm : params.alarms())
        entries.Append(AlarmEntry(alarm));
    }
  } else if (module_name == "timer") {
    vocari::api::params::TimerParams params;
    if (params.ParseFromString(context_value)) {
      for (const vocari::api::params::Timer& timer : params.timers())
        entries.Append(TimerEntry(timer));
    }
  }
  return entries;
}

base::Value Execution(const std::string& module_name, const std::string& command_name,
                      const std::string& context_value) {
  base::Value params = Dict();
  params.SetKey(module_name, Entries(module_name, context_value));
  // The same list goes under the module's name and under "entries". It is built anew because
  // base::Value is move-only and SetKey takes over the first one.
  params.SetKey("entries", Entries(module_name, context_value));
  base::Value command = Dict();
  command.SetStringKey("command", command_name);
  command.SetKey("params", std::move(params));
  base::Value execution = List();
  execution.Append(std::move(command));
  return execution;
}

void OnActionComplete(const std::string& command_name, const ActionResult& result) {
  if (result.status != OK) {
    LOG(WARNING) << "OnActionComplete, error_message=" << result.message
                 << " command_name=" << command_name;
  }
}

}  // namespace

std::string BuildDeviceCommandJson(const std::string& module_name,
                                   const std::string& command_name,
                                   const std::string& context_value) {
  base::Value device = Dict();
  device.SetKey("execution", Execution(module_name, command_name, context_value));
  base::Value devices = List();
  devices.Append(std::move(device));
  base::Value command = Dict();
  command.SetKey("devices", std::move(devices));
  // The execution block appears both inside the device and beside "devices"; the earlier one was
  // moved away, so this call parses the context again.
  command.SetKey("execution", Execution(module_name, command_name, context_value));
  base::Value commands = List();
  commands.Append(std::move(command));
  base::Value payload = Dict();
  payload.SetKey("commands", std::move(commands));
  base::Value input = Dict();
  input.SetStringKey("intent", "action.devices.EXECUTE");
  input.SetKey("rawInputs", List());
  input.SetKey("payload", std::move(payload));
  base::Value inputs = List();
  inputs.Append(std::move(input));
  base::Value document = Dict();
  // At the top level "rawInputs" is a string holding the module name, while the key of the same
  // name inside the input is an empty list.
  document.SetStringKey("rawInputs", module_name);
  document.SetKey("inputs", std::move(inputs));
  return base::JSONWriter::Write(document);
}

std::unique_ptr<ActionContext> BuildDeviceCommandContext(ActionModule* module,
                                                         const std::string& command_name) {
  // One local copy serves both the emptiness check and the index below, so the two cannot
  // disagree. A module without contexts still yields a command.
  const std::vector<ModuleContext> contexts = module->GetModuleContexts();
  const std::string name = module->GetName();
  vocari::api::client_op::DeviceActionsResponseArgs args;
  args.set_action_type(name);
  args.set_device_action_json(
      BuildDeviceCommandJson(name, command_name, contexts.empty() ? "" : contexts[0].value));
  return ActionContext::Builder().AddArg("device_actions_response", args).Build();
}

void SendDeviceCommand(ActionModule* module, VocariManagerInternal* vocari_manager_internal,
                       const std::string& command_name) {
  std::unique_ptr<ActionContext> context = BuildDeviceCommandContext(module, command_name);
  // The bound callback stores its own copy of the command name, so it can run after the caller's
  // string is gone. The context is owned here and destroyed on return.
  vocari_manager_internal->ExecuteAction(
      "sdk_actions.EXECUTE", *context, base::BindRepeating(&OnActionComplete, command_name));
}

}  // namespace vocari_client
