/*
 * Checks the exact bytes that log lines and failed checks put on standard error, capturing them
 * in-process for ordinary severities and through death tests where the process aborts.
 */
#include "contrib/core/logging.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vocari {
namespace core {
namespace {

using ::testing::HasSubstr;

TEST(CoreLoggingTest, LinePrefix) {
  struct Case {
    const char* file;
    int line;
    int severity;
    const char* expected;
  } cases[] = {
      {"contrib/core/a.cc", 12, kLogInfo, "[INFO:a.cc(12)] text\n"},
      {"/abs/path/b.cc", 3, kLogWarning, "[WARNING:b.cc(3)] text\n"},
      {"c.cc", 40, kLogError, "[ERROR:c.cc(40)] text\n"},
      {"x/d.cc", 1, -1, "[VERBOSE1:d.cc(1)] text\n"},
      {"x/d.cc", 1, -3, "[VERBOSE3:d.cc(1)] text\n"},
      {"x/e.cc", 7, 4, "[UNKNOWN:e.cc(7)] text\n"},
      {"x/e.cc", 7, 100, "[UNKNOWN:e.cc(7)] text\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    // The temporary dies at the end of this statement, which is what writes the line, so the
    // capture below already holds it.
    LogMessage(c.file, c.line, c.severity).stream() << "text";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << c.file;
  }
}

TEST(CoreLoggingDeathTest, FatalLineIsWrittenWholeBeforeAbort) {
  const std::string long_text(20000, 'z');
  // Matching through "|end\n" after 20000 characters shows that the abort cuts nothing off.
  EXPECT_DEATH(
      { LogMessage("dir/fatal_site.cc", 77, kLogFatal).stream() << long_text << "|end"; },
      HasSubstr("[FATAL:fatal_site.cc(77)] " + long_text + "|end\n"));
}

TEST(CoreLoggingDeathTest, FailedCheckPrintsConditionAndMessage) {
  int* missing = nullptr;
  // The check itself puts the space between the condition text and the streamed message.
  EXPECT_DEATH({ CORE_CHECK(missing) << "|missing| is null."; },
               HasSubstr("Failed: missing |missing| is null.\n"));
}

}  // namespace
}  // namespace core
}  // namespace vocari
