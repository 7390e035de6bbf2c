/*
 * Sends real lines through the logging macros and checks their text, severity, prefix and
 * destination. A ScopedLogCapture yields the message alone, while a handler installed by a test
 * sees the whole line with its prefix and closing newline. Lines that end the process, or that
 * depend on the destination, are read from the stderr of a death-test child. The minimum level,
 * verbose settings, prefix items and handler outlive the test that sets them, so a test that
 * changes them in the parent process puts them back before it returns.
 */
#include "base/logging.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iomanip>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"

namespace base {
namespace {

using ::testing::HasSubstr;

// Negative severities are verbose levels, so -3 reads VERBOSE3, and 4, one past FATAL, falls back
// to UNKNOWN.
TEST(LoggingTest, SeverityNames) {
  struct Case {
    LogSeverity severity;
    const char* name;
  } cases[] = {{-3, "VERBOSE3"}, {-1, "VERBOSE1"}, {0, "INFO"},   {1, "WARNING"},
               {2, "ERROR"},     {3, "FATAL"},     {4, "UNKNOWN"}};
  for (const Case& c : cases) EXPECT_EQ(LogSeverityName(c.severity), c.name);
}

TEST(LoggingTest, SinkReceivesFormattedLineAndMessageStart) {
  test::ScopedLogCapture capture(/*also_print=*/false);
  LOG(WARNING) << "hello " << 42;
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, LOG_WARNING);
  EXPECT_EQ(lines[0].file, "logging_test.cc");
  EXPECT_EQ(lines[0].message, "hello 42");
}

TEST(LoggingTest, PrefixNamesSeverityFileAndLine) {
  // Static, so that the handler lambda can write to it without a capture.
  static std::string last;
  LogMessageHandlerFunction previous = GetLogMessageHandler();
  SetLogMessageHandler([](LogSeverity, const char*, int, size_t, const std::string& s) {
    last = s;
    return true;
  });
  // Keep the next two statements on adjacent lines: __LINE__ - 1 must name the line that holds
  // LOG.
  LOG(ERROR) << "x";
  const int line = __LINE__ - 1;
  SetLogMessageHandler(previous);
  // The leading colon needs some item ahead of the severity; with no items the prefix would open
  // with "[ERROR:" and this would not match.
  EXPECT_THAT(last, HasSubstr(":ERROR:logging_test.cc(" + std::to_string(line) + ")] x\n"));
}

TEST(LoggingTest, PlogAppendsErrnoText) {
  test::ScopedLogCapture capture(false);
  // Set after the capture is built and directly before PLOG, because a library call in between
  // could overwrite errno.
  errno = ENOENT;
  PLOG(ERROR) << "open failed";
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_THAT(capture.messages()[0], HasSubstr("open failed: No such file or directory (2)"));
}

TEST(LoggingTest, MinLevelDropsLowerSeverities) {
  test::ScopedLogCapture capture(false);
  SetMinLogLevel(LOG_ERROR);
  LOG(WARNING) << "dropped";
  LOG(ERROR) << "kept";
  SetMinLogLevel(LOG_INFO);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"kept"});
}

TEST(LoggingTest, VlogPerFilePatterns) {
  test::ScopedLogCapture capture(false);
  SetVlogLevel(0);
  SetVModule("");
  VLOG(1) << "off";
  // The second pattern covers this file up to level 2, so VLOG(2) passes and VLOG(3) does not; the
  // entry for "other" has no effect here.
  SetVModule("other=3,logging_te*=2");
  EXPECT_TRUE(VLOG_IS_ON(2));
  EXPECT_FALSE(VLOG_IS_ON(3));
  VLOG(2) << "on";
  VLOG(3) << "still off";
  SetVModule("base/logging_test=1");  // Path patterns match a path suffix.
  EXPECT_TRUE(VLOG_IS_ON(1));
  SetVModule("");
  SetVlogLevel(1);
  VLOG(1) << "global";
  SetVlogLevel(0);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"on", "global"}));
  ASSERT_EQ(capture.lines().size(), 2u);
  // VLOG(n) is recorded with severity -n, so the line from VLOG(2) carries -2.
  EXPECT_EQ(capture.lines()[0].severity, -2);
}

TEST(LoggingTest, GlobPatterns) {
  EXPECT_TRUE(MatchVlogPattern("socket_posix", "socket_*"));
  EXPECT_TRUE(MatchVlogPattern("abc", "a?c"));
  // A pattern must cover the whole name: "a?c" uses up "abc" and leaves the "d" unmatched.
  EXPECT_FALSE(MatchVlogPattern("abcd", "a?c"));
}

TEST(LoggingTest, ChecksThatHoldPrintNothing) {
  test::ScopedLogCapture capture(false);
  CHECK(true) << "never";
  CHECK_EQ(1, 1);
  CHECK_LT(1, 2);
  DCHECK_GE(2, 2);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(LoggingDeathTest, CheckPrintsConditionAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int socket = 3;
  // CHECK puts ". " between the condition and the streamed text, whereas the comparison macros
  // append the text straight after the values, as in "(3 vs. 9)why".
  EXPECT_DEATH(CHECK(socket == 4) << "extra", "Check failed: socket == 4\\. extra");
  EXPECT_DEATH(CHECK_EQ(socket, 4), "Check failed: socket == 4 \\(3 vs\\. 4\\)");
  EXPECT_DEATH(CHECK_GT(socket, 9) << "why", "Check failed: socket > 9 \\(3 vs\\. 9\\)why");
  EXPECT_DEATH(LOG(FATAL) << "boom", ":FATAL:logging_test.cc\\([0-9]+\\)\\] boom");
  EXPECT_DEATH(NOTREACHED(), "Not implemented reached in .*TestBody");
}

TEST(LoggingTest, NotImplementedLogsSignatureAtError) {
  test::ScopedLogCapture capture(false);
  NOTIMPLEMENTED();
  ASSERT_EQ(capture.MessagesAt(LOG_ERROR).size(), 1u);
  // The signature is that of TestBody, the virtual method that TEST generates, hence "virtual
  // void".
  EXPECT_THAT(capture.messages()[0], HasSubstr("Not implemented reached in virtual void"));
}

TEST(LoggingTest, LineItemsShapeThePrefix) {
  static std::string last;
  LogMessageHandlerFunction previous = GetLogMessageHandler();
  SetLogMessageHandler([](LogSeverity, const char*, int, size_t, const std::string& s) {
    last = s;
    return true;
  });
  struct Case {
    bool pid, tid, stamp, ticks;
    const char* pattern;  // Extended regular expression of the prefix.
  } const cases[] = {
      {false, false, false, false, "^\\[INFO:logging_test\\.cc\\([0-9]+\\)\\] x\n$"},
      {true, true, false, false, "^\\[[0-9]+:[0-9]+:INFO:logging_test\\.cc"},
      {false, false, true, false, "^\\[[0-9]{4}/[0-9]{6}\\.[0-9]{6}:INFO:"},
      {true, false, true, true, "^\\[[0-9]+:[0-9]{4}/[0-9]{6}\\.[0-9]{6}:[0-9]+:INFO:"},
  };
  for (const Case& c : cases) {
    // The arguments follow the order of the items in the prefix, so the last case gives process
    // id, stamp, ticks and then the severity.
    SetLogItems(c.pid, c.tid, c.stamp, c.ticks);
    LOG(INFO) << "x";
    EXPECT_THAT(last, ::testing::ContainsRegex(c.pattern)) << last;
  }
  // PrefixIdsFollowAFork expects both ids in the prefix, so this combination has to be back in
  // place whatever order the tests run in.
  SetLogItems(true, true, false, false);
  SetLogMessageHandler(previous);
}

// Stream settings of one line never carry over into the next, and a line of any
// length arrives whole after a longer or shorter one.
TEST(LoggingTest, EachLineStartsFromAFreshStream) {
  test::ScopedLogCapture capture(false);
  const std::string long_text(100000, 'L');
  LOG(INFO) << std::hex << std::uppercase << std::showbase << 255;
  LOG(INFO) << 255;
  LOG(INFO) << std::setprecision(2) << std::fixed << 3.14159;
  LOG(INFO) << 3.14159;
  // The width applies to the 7 alone, giving "7****" before the bar. Fill and alignment would
  // persist in a reused stream, so the next line's "  7" shows that both were reset.
  LOG(INFO) << std::setfill('*') << std::setw(5) << std::left << 7 << '|';
  LOG(INFO) << std::setw(3) << 7;
  LOG(INFO) << long_text;
  LOG(INFO) << "short";
  LOG(INFO) << std::boolalpha << true;
  LOG(INFO) << true;
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"0XFF", "255", "3.14", "3.14159", "7****|", "  7",
                                      long_text, "short", "true", "1"}));
}

// Used as an operand of an outer LOG, so that its own line starts and finishes while the outer one
// is still being built.
std::string LogsWhileFormatted(const std::string& text) {
  LOG(WARNING) << "inner " << text;
  return text;
}

// A line logged while another is being built (from inside an operator<< or the sink)
// leaves the other intact.
TEST(LoggingTest, LineLoggedWhileAnotherIsBuiltLeavesItIntact) {
  test::ScopedLogCapture capture(false);
  // The outer line is finished only at the end of the full statement, so both inner lines reach
  // the capture first, in left-to-right order.
  LOG(INFO) << "outer " << LogsWhileFormatted("a") << " " << LogsWhileFormatted("b") << " end";
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "inner a");
  EXPECT_EQ(lines[1].message, "inner b");
  EXPECT_EQ(lines[2].message, "outer a b end");
  EXPECT_EQ(lines[2].severity, LOG_INFO);
}

// The stamp is the local wall-clock time of the line, to the microsecond.
TEST(LoggingTest, TimestampIsTheLocalTimeOfTheLine) {
  static std::string last;
  LogMessageHandlerFunction previous = GetLogMessageHandler();
  SetLogMessageHandler([](LogSeverity, const char*, int, size_t, const std::string& s) {
    last = s;
    return true;
  });
  SetLogItems(false, false, true, false);
  // Builds the expected prefix, "[MMDD/HHMMSS.uuuuuu:", which is 20 characters long.
  auto stamp_of = [](const struct timeval& when) {
    struct tm local;
    localtime_r(&when.tv_sec, &local);
    char text[32];
    snprintf(text, sizeof(text), "[%02d%02d/%02d%02d%02d.%06ld:", local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<long>(when.tv_usec));
    return std::string(text);
  };
  // Two lines, the second once the clock's second has turned, so a date kept from the
  // first would show.
  for (int i = 0; i < 2; ++i) {
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    LOG(INFO) << "x";
    gettimeofday(&after, nullptr);
    const std::string stamp = last.substr(0, stamp_of(before).size());
    if (before.tv_sec == after.tv_sec) {
      // The fields are zero-padded and of fixed width, so within one second comparing the strings
      // compares the times.
      EXPECT_LE(stamp_of(before), stamp);
      EXPECT_LE(stamp, stamp_of(after));
    } else {
      // The second turned between the two readings, so only the first 12 characters,
      // "[MMDD/HHMMSS", are compared, and either second is accepted.
      EXPECT_TRUE(stamp.compare(0, 12, stamp_of(before), 0, 12) == 0 ||
                  stamp.compare(0, 12, stamp_of(after), 0, 12) == 0)
          << stamp;
    }
    struct timeval now = after;
    // Only the first pass waits, polling every millisecond until the clock shows a new second.
    while (i == 0 && now.tv_sec == after.tv_sec) {
      usleep(1000);
      gettimeofday(&now, nullptr);
    }
  }
  SetLogItems(true, true, false, false);
  SetLogMessageHandler(previous);
}

TEST(LoggingDeathTest, DestinationNoneStillPrintsFatal) {
  // The blocks run in child processes, so the parent's logging destination stays as it was.
  EXPECT_EXIT(
      {
        SetLoggingDestination(LoggingDestination::kNone);
        LOG(ERROR) << "quiet line";
        LOG(FATAL) << "loud line";
      },
      ::testing::KilledBySignal(SIGABRT), "loud line");
  // The pattern allows no "q" ahead of "heard line", so the test fails if "quiet line" is printed.
  // The explicit fflush is there because _exit does not flush stdio buffers.
  EXPECT_EXIT(
      {
        SetLoggingDestination(LoggingDestination::kNone);
        LOG(ERROR) << "quiet line";
        SetLoggingDestination(LoggingDestination::kStderr);
        LOG(ERROR) << "heard line";
        fflush(stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^[^q]*heard line");
}

TEST(LoggingDeathTest, PrefixIdsFollowAFork) {
  static std::string last;
  LogMessageHandlerFunction previous = GetLogMessageHandler();
  SetLogMessageHandler([](LogSeverity, const char*, int, size_t, const std::string& s) {
    last = s;
    return true;
  });
  LOG(INFO) << "parent";  // Fills the caches in the parent.
  const std::string parent_prefix = "[" + std::to_string(getpid()) + ":";
  EXPECT_EQ(last.rfind(parent_prefix, 0), 0u) << last;
  // With gtest's fast style the child is a fork and inherits whatever the parent's line cached. It
  // writes to its own copy of last, so the result comes back as the exit code.
  EXPECT_EXIT(
      {
        LOG(INFO) << "child";
        const std::string id = std::to_string(getpid());
        // The child is single-threaded: its thread id is its process id.
        _exit(last.rfind("[" + id + ":" + id + ":", 0) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  SetLogMessageHandler(previous);
}

}  // namespace
}  // namespace base
