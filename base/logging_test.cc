#include "base/logging.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"

namespace base {
namespace {

using ::testing::HasSubstr;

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
  static std::string last;
  LogMessageHandlerFunction previous = GetLogMessageHandler();
  SetLogMessageHandler([](LogSeverity, const char*, int, size_t, const std::string& s) {
    last = s;
    return true;
  });
  LOG(ERROR) << "x";
  const int line = __LINE__ - 1;
  SetLogMessageHandler(previous);
  EXPECT_THAT(last, HasSubstr(":ERROR:logging_test.cc(" + std::to_string(line) + ")] x\n"));
}

TEST(LoggingTest, PlogAppendsErrnoText) {
  test::ScopedLogCapture capture(false);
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
  EXPECT_EQ(capture.lines()[0].severity, -2);
}

TEST(LoggingTest, GlobPatterns) {
  EXPECT_TRUE(MatchVlogPattern("socket_posix", "socket_*"));
  EXPECT_TRUE(MatchVlogPattern("abc", "a?c"));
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
    SetLogItems(c.pid, c.tid, c.stamp, c.ticks);
    LOG(INFO) << "x";
    EXPECT_THAT(last, ::testing::ContainsRegex(c.pattern)) << last;
  }
  SetLogItems(true, true, false, false);
  SetLogMessageHandler(previous);
}

TEST(LoggingDeathTest, DestinationNoneStillPrintsFatal) {
  EXPECT_EXIT(
      {
        SetLoggingDestination(LoggingDestination::kNone);
        LOG(ERROR) << "quiet line";
        LOG(FATAL) << "loud line";
      },
      ::testing::KilledBySignal(SIGABRT), "loud line");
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
