// For tests that check audio with real command-line tools (espeak-ng, sox, soxi).
#ifndef SPEECH_AUDIO_BASE_TESTING_REQUIRE_TOOLS_H_
#define SPEECH_AUDIO_BASE_TESTING_REQUIRE_TOOLS_H_

#include <gtest/gtest.h>

#include <string>

#include "speech/audio/base/testing/audio_test_tools.h"

// Ends the current test (or its SetUp) unless every named tool is in PATH: skipped
// on a developer's machine without them, failed under CI=true, where a skip would
// count as a pass and a setup that lost a tool would switch the test off unseen.
#define REQUIRE_TOOLS(...)                                                                \
  do {                                                                                    \
    const std::string missing_tools = ::speech::audio::test::MissingTools({__VA_ARGS__}); \
    if (!missing_tools.empty()) {                                                         \
      if (::speech::audio::test::ToolsRequired()) {                                       \
        GTEST_FAIL() << "not in PATH under CI=true: " << missing_tools;                   \
      }                                                                                   \
      GTEST_SKIP() << "not in PATH: " << missing_tools;                                   \
    }                                                                                     \
  } while (0)

#endif  // SPEECH_AUDIO_BASE_TESTING_REQUIRE_TOOLS_H_
