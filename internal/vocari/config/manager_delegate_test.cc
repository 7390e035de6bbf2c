/*
 * Checks the printed forms of the time and date values, the empty initial alarm state and the
 * fixed answers of the default delegate.
 */
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "internal/vocari/config/alarm_timer_state.h"
#include "internal/vocari/config/time_of_day.h"
#include "internal/vocari/config/vocari_manager_delegate.h"

namespace vocari_client {
namespace {

template <typename T>
std::string Print(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(SmallValueTypesTest, Printers) {
  EXPECT_EQ(Print(TimeOfDay{7, 5, 0}), "Time of day { hour: 7, minute: 5, second: 0 }");
  // 2019 has no 29 February; the date prints anyway because printing does not validate.
  EXPECT_EQ(Print(Date{2019, 2, 29}), "Date { year: 2019, month: 2, day: 29 }");
  EXPECT_EQ(Print(TimeOfDay{-1, 61, 99}), "Time of day { hour: -1, minute: 61, second: 99 }");
}

TEST(SmallValueTypesTest, AlarmTimerStateStartsEmpty) {
  AlarmTimerState state;
  EXPECT_EQ(state.alarm_id, 0);
  EXPECT_EQ(state.state, 0);
  EXPECT_TRUE(state.recurrence_days.empty());
  EXPECT_EQ(state.fire_time, 0);
  EXPECT_EQ(state.label, "");
}

TEST(DefaultVocariManagerDelegateTest, AnswersAsADeviceWithoutSettings) {
  DefaultVocariManagerDelegate delegate;
  EXPECT_FALSE(delegate.SupportsDeviceSettings());
  EXPECT_EQ(delegate.GetDeviceSetting("do_not_disturb"), 0);
  // The literal is split because a hex escape takes in as many hex digits as follow: joined, "abc"
  // would become part of \x03.
  ActionResult result = delegate.ModifySettings("\x0a\x03" "abc");
  EXPECT_EQ(result.status, 12);
  EXPECT_EQ(result.message, "modify_settings not implemented");
  EXPECT_EQ(delegate.GetHostText(), "");
  // The notifications return nothing to compare, so these calls only show that they can be made
  // and return.
  delegate.OnDeviceStateEvent7();
  delegate.OnDeviceStateEvent8();
  delegate.OnAlarmEvent();
  delegate.OnActionNotification("n1");
  delegate.OnSessionNotification(3);
}

}  // namespace
}  // namespace vocari_client
