/*
 * Builds Mpg123Handle over stub libraries and over the system one, then checks the load result
 * and, for the stubs, the log lines. Loading happens entirely in the constructor, so a test that
 * reads the log must open its capture before it creates the handle. The last test goes through Get
 * instead and so depends on the real library being installed.
 */
#include "internal/vocari/media/mpg123_handle.h"

#include <string>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"

namespace vocari_client {
namespace media {
namespace {

struct LoaderCase {
  const char* name;
  std::string path;
  bool loaded;
  base::LogSeverity severity;
  std::string line;  // Must appear at |severity|.
};

// Where the library's plain offset names take a 32-bit long, the loader asks for its
// "_64" names.
#if defined(__LP64__)
constexpr char kNoFileSizeLine[] = "Cannot load symbol 'mpg123_set_filesize': ";
#else
constexpr char kNoFileSizeLine[] = "Cannot load symbol 'mpg123_set_filesize_64': ";
#endif

TEST(Mpg123HandleTest, LoadingOutcomes) {
  // A library without the feature query still loads, because CheckFeatures lets it pass with a
  // warning. One whose answer is not 1 is refused, and that line is logged at INFO rather than
  // WARNING.
  const LoaderCase cases[] = {
      {"no library", "/nonexistent/dir/libmpg123.so", false, base::LOG_WARNING,
       "Cannot open library: /nonexistent/dir/libmpg123.so"},
      {"no feature query", MPG123_STUB_NOFEATURE, true, base::LOG_WARNING,
       "Feature checking disabled; error: "},
      {"no layer 3", MPG123_STUB_FEATURE0, false, base::LOG_INFO,
       "MPG123_FEATURE_DECODE_LAYER3 is a required feature of mpg123 to enable media support."},
      {"no set_filesize", MPG123_STUB_NOFILESIZE, false, base::LOG_WARNING, kNoFileSizeLine},
      {"complete stand-in", MPG123_STUB_SCRIPTED, true, base::LOG_INFO, ""},
  };
  for (const LoaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture capture;
    Mpg123Handle handle(c.path);
    EXPECT_EQ(handle.IsLoaded(), c.loaded);
    // An empty line marks the case that must log no warning. Skipping the rest also keeps back()
    // below from being called on an empty string.
    if (c.line.empty()) {
      EXPECT_TRUE(capture.MessagesAt(base::LOG_WARNING).empty());
      continue;
    }
    int found = 0;
    for (const std::string& message : capture.MessagesAt(c.severity)) {
      if (message.rfind(c.line, 0) == 0) {
        ++found;
        // The loader's own text follows the prefix.
        if (c.line.back() == ' ') {
          EXPECT_GT(message.size(), c.line.size()) << message;
        }
      }
    }
    EXPECT_EQ(found, 1) << c.line;
  }
}

TEST(Mpg123HandleTest, MissingSymbolStopsLoadingBeforeLaterNames) {
  base::test::ScopedLogCapture capture;
  Mpg123Handle handle(MPG123_STUB_NOFILESIZE);
  EXPECT_FALSE(handle.IsLoaded());
  // Names before the missing one were found, the ones after it not looked up.
  EXPECT_NE(handle.mpg123_param, nullptr);
  // Still the null initialisers: once a lookup fails, look_up returns at once for the remaining
  // names.
  EXPECT_EQ(handle.mpg123_length, nullptr);
  EXPECT_EQ(handle.mpg123_feed, nullptr);
  EXPECT_EQ(capture.CountContaining("Cannot load symbol"), 1);
}

TEST(Mpg123HandleTest, ProcessInstanceFindsTheSystemLibrary) {
  Mpg123Handle* handle = Mpg123Handle::Get();
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(handle->IsLoaded());
  EXPECT_EQ(handle, Mpg123Handle::Get());
  EXPECT_FALSE(handle->ErrorText(kMpg123NeedMore).empty());
}

}  // namespace
}  // namespace media
}  // namespace vocari_client
