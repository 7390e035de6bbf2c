/*
 * Compares the JSON text of device commands with documents put together by hand, for alarm and
 * timer parameters, and checks how such a command is packed and sent. Document() supplies the
 * expected text around a list of entries, and the first two tests vary the serialized parameters
 * to see which fields reach that list. The last test starts from a module with a fixed context,
 * unpacks the built action arguments, then sends a command through a fake manager and reads the
 * captured warnings.
 */
#include "internal/vocari/action/time/device_command.h"

#include <string>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "internal/vocari/action/time/time_module_test_support.h"
#include "internal/vocari/config/action_context.h"
#include "shared/proto/alarm_params.pb.h"
#include "shared/proto/device_actions_response_args.pb.h"
#include "shared/proto/timer_params.pb.h"

namespace vocari_client {
namespace {

// The document around |entries|, written out once by hand.
std::string Document(const std::string& module, const std::string& command,
                     const std::string& entries) {
  // The two lists in byte order of their names.
  const std::string by_module = "\"" + module + "\":" + entries;
  const std::string by_entries = "\"entries\":" + entries;
  // Key order matters because the tests compare whole strings. "alarm" sorts before "entries", so
  // its list comes first; "hold" and "timer" sort after it and come second.
  const std::string params = module < "entries" ? by_module + "," + by_entries
                                                : by_entries + "," + by_module;
  const std::string execution = "[{\"command\":\"action.devices.commands." + command +
                                "\",\"params\":{" + params + "}}]";
  // The same execution list stands twice, inside the device and beside the devices list. rawInputs
  // also occurs twice: as an empty list within the input, and as the module name at the top level.
  return "{\"inputs\":[{\"intent\":\"action.devices.EXECUTE\",\"payload\":{\"commands\":[{"
         "\"devices\":[{\"execution\":" +
         execution + "}],\"execution\":" + execution +
         "}]},\"rawInputs\":[]}],\"rawInputs\":\"" + module + "\"}";
}

TEST(DeviceCommandTest, AlarmDocuments) {
  vocari::api::params::AlarmParams dated;
  // The expected entries below have no snooze duration, so this value must not show up in the
  // document.
  dated.set_snooze_duration(600000);
  vocari::api::params::Alarm* alarm = dated.add_alarms();
  alarm->set_id("a1");
  alarm->set_status(vocari::api::params::Alarm::SCHEDULED);
  alarm->set_fire_time(1781517600000);
  // The inner quotes check escaping: each one must come out with a backslash in the JSON text.
  alarm->set_label("Wake \"up\"");
  // The second stays unset here and is still expected as 0 in the output.
  alarm->mutable_time_pattern()->set_hour(6);
  alarm->mutable_time_pattern()->set_minute(5);
  alarm->mutable_date_pattern()->set_year(2026);
  alarm->mutable_date_pattern()->set_month(6);
  alarm->mutable_date_pattern()->set_day(15);

  // The sparse case: no label, date pattern or time pattern is set. Label and date are then absent
  // from the entry, while the time pattern is still written, with three zeros.
  vocari::api::params::AlarmParams recurring;
  alarm = recurring.add_alarms();
  alarm->set_id("a2");
  alarm->set_status(vocari::api::params::Alarm::SNOOZED);
  alarm->set_fire_time(-1);
  for (int day : {1, 3, 5})
    alarm->mutable_recurrence()->add_days_of_week(day);

  struct Case {
    std::string value;
    std::string entries;
  } cases[] = {
      {dated.SerializeAsString(),
       "[{\"date_pattern\":{\"day\":15,\"month\":6,\"year\":2026},\"fire_time\":1781517600000,"
       "\"id\":\"alarm/a1\",\"label\":\"Wake \\\"up\\\"\",\"status\":1,"
       "\"time_pattern\":{\"hour\":6,\"minute\":5,\"second\":0}}]"},
      {recurring.SerializeAsString(),
       "[{\"fire_time\":-1,\"id\":\"alarm/a2\",\"recurrence\":[1,3,5],\"status\":3,"
       "\"time_pattern\":{\"hour\":0,\"minute\":0,\"second\":0}}]"},
      // No alarm, and a value that does not parse.
      {"", "[]"},
      {"\xff\xff", "[]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildDeviceCommandJson("alarm", kAlarmUpdateCommand, c.value),
              Document("alarm", "AlarmUpdate", c.entries));
  }
  // Another module name lists nothing.
  EXPECT_EQ(BuildDeviceCommandJson("hold", kAlarmUpdateCommand, dated.SerializeAsString()),
            Document("hold", "AlarmUpdate", "[]"));
}

TEST(DeviceCommandTest, TimerDocuments) {
  vocari::api::params::TimerParams params;
  vocari::api::params::Timer* running = params.add_timers();
  running->set_id("t1");
  running->set_status(vocari::api::params::Timer::RUNNING);
  running->set_original_duration(300000);
  running->set_fire_time(1600000300000);
  running->set_label("Tea");
  vocari::api::params::Timer* paused = params.add_timers();
  paused->set_id("t2");
  paused->set_status(vocari::api::params::Timer::PAUSED);
  paused->set_original_duration(600000);
  paused->set_remaining_duration(120500);
  // With no status set, the entry is expected to have the shape of a paused one:
  // remaining_duration is written, as 0, and fire_time is left out. The running timer has it the
  // other way round.
  vocari::api::params::Timer* neither = params.add_timers();
  neither->set_id("t3");
  neither->set_original_duration(1000);
  EXPECT_EQ(BuildDeviceCommandJson("timer", kTimerUpdateCommand, params.SerializeAsString()),
            Document("timer", "TimerUpdate",
                     "[{\"fire_time\":1600000300000,\"id\":\"timer/t1\",\"label\":\"Tea\","
                     "\"original_duration\":300000,\"status\":1},"
                     "{\"id\":\"timer/t2\",\"original_duration\":600000,"
                     "\"remaining_duration\":120500,\"status\":2},"
                     "{\"id\":\"timer/t3\",\"original_duration\":1000,"
                     "\"remaining_duration\":0,\"status\":0}]"));
}

// A module whose context is fixed.
class FixedModule : public ActionModule {
 public:
  // The list starts empty, which is why the document expected from this module has [] for both of
  // its lists.
  std::vector<ModuleContext> GetModuleContexts() override { return contexts; }
  std::string GetName() override { return "timer"; }
  std::vector<ActionDescriptor> GetSupportedActions() override { return {}; }
  std::vector<ModuleContext> contexts;
};

TEST(DeviceCommandTest, ContextAndFailedCommand) {
  FixedModule module;
  std::unique_ptr<ActionContext> context = BuildDeviceCommandContext(&module, kTimerUpdateCommand);
  std::string bytes;
  ASSERT_TRUE(context->SerializeArgs(&bytes));
  vocari::api::ClientOp::Args args;
  ASSERT_TRUE(args.ParseFromString(bytes));
  ASSERT_EQ(args.entries_size(), 1);
  EXPECT_EQ(args.entries(0).key(), "device_actions_response");
  vocari::api::client_op::DeviceActionsResponseArgs response;
  ASSERT_TRUE(GetActionArgs(*context, "device_actions_response", &response));
  EXPECT_EQ(response.action_type(), "timer");
  EXPECT_EQ(response.device_action_json(), Document("timer", "TimerUpdate", "[]"));

  test::FakeVocariManagerInternal manager;
  // With an empty message, nothing stands between "error_message=" and the space before
  // "command_name=" in the expected warning.
  manager.set_action_result({UNIMPLEMENTED, ""});
  base::test::ScopedLogCapture log(false);
  SendDeviceCommand(&module, &manager, kTimerTriggerCommand);
  // ASSERT rather than EXPECT, because the next check indexes element 0 and must not run on an
  // empty list.
  ASSERT_EQ(manager.executed().size(), 1u);
  EXPECT_EQ(manager.executed()[0].action_name, "sdk_actions.EXECUTE");
  EXPECT_EQ(log.MessagesAt(base::LOG_WARNING),
            (std::vector<std::string>{"OnActionComplete, error_message= command_name="
                                      "action.devices.commands.TimerTrigger"}));
  manager.set_action_result({OK, ""});
  // Without this, the warning of the failed command would still be in the capture and the last
  // check would fail.
  log.Clear();
  SendDeviceCommand(&module, &manager, kTimerTriggerCommand);
  EXPECT_TRUE(log.MessagesAt(base::LOG_WARNING).empty());
}

}  // namespace
}  // namespace vocari_client
