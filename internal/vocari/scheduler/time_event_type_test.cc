/*
 * Runs the printer over a table of raw integers: the five enumerators must give their names, and
 * the neighbours just outside the range, 5 and -1, an empty string.
 */
#include "internal/vocari/scheduler/time_event_type.h"

#include <sstream>

#include "gtest/gtest.h"

namespace vocari_client {
namespace {

TEST(TimeEventTypeTest, PrintsNamesAndNothingOutOfRange) {
  struct Case {
    int32_t value;
    const char* text;
  } cases[] = {
      {0, "NONE"}, {1, "ALARM"}, {2, "HOLD"}, {3, "TIMER"}, {4, "GENERIC_ACTION"},
      {5, ""},     {-1, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    out << static_cast<TimeEventType>(c.value);
    EXPECT_EQ(out.str(), c.text) << c.value;
  }
}

}  // namespace
}  // namespace vocari_client
