#include "internal/net/curl/curl_util.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"

namespace vocari_client {
namespace net {
namespace {

std::string Visible(std::string s) {
  for (char& c : s) {
    if (c == '\0') c = '|';
  }
  return s;
}

// Runs |f| over an exact-size heap copy, so a read past the end is an ASan error.
template <typename F>
auto OnExactCopy(const std::string& input, F f) {
  std::unique_ptr<char[]> copy(new char[input.size() + (input.empty() ? 1 : 0)]);
  if (!input.empty()) memcpy(copy.get(), input.data(), input.size());
  return f(copy.get(), input.size());
}

TEST(CurlUtilTest, FindEndOfHeaders) {
  const struct Case {
    std::string input;
    size_t end;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", 25},
      {"HTTP/1.1 200 OK\nA: b\n\nbody", 22},
      {"HTTP/1.1 200 OK\r\n\n", 18},
      {"HTTP/1.1 200 OK\n\r\n", 18},
      {"HTTP/1.1 200 OK\r\n\r\r\n", std::string::npos},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", std::string::npos},
      {"\n\n", 2},
      {"\n", std::string::npos},
      {"", std::string::npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Visible(c.input));
    EXPECT_EQ(OnExactCopy(c.input, FindEndOfHeaders), c.end);
  }
}

TEST(CurlUtilTest, AssembleRawHeaders) {
  const struct Case {
    std::string input;
    const char* expected;  // '|' is NUL.
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", "HTTP/1.1 200 OK|A: b||"},
      // "http" found at offsets 0 to 4 only.
      {"xHTTP/1.1 200 OK\n\n", "HTTP/1.1 200 OK||"},
      {"xxxxhttp/1.1 200 OK\n\n", "http/1.1 200 OK||"},
      {"xxxxxHTTP/1.1 200 OK\n\n", "xxxxxHTTP/1.1 200 OK||"},
      // Texts of 0 to 3 bytes.
      {"", "||"},
      {"H", "H||"},
      {"HT\n", "HT||"},
      {"HTT", "HTT||"},
      {"HTTP", "HTTP||"},
      // NULs vanish; runs of CR and LF split lines and leave no empty ones.
      {std::string("HTTP/1.1 200 OK\r\nA: \0b\r\n\r\n", 26), "HTTP/1.1 200 OK|A: b||"},
      {"HTTP/1.1 200 OK\r\r\n\n\nA: b\r\n\r\nC: d\n", "HTTP/1.1 200 OK|A: b|C: d||"},
      // Continuations fold into a continuable line with one blank.
      {"HTTP/1.1 200 OK\nA: b\n \t c\n\td\nE: f\n", "HTTP/1.1 200 OK|A: b c d|E: f||"},
      // After a line that cannot be continued, a blank starts a new line.
      {"HTTP/1.1 200 OK\nnocolon\n x\n: empty\n y\n", "HTTP/1.1 200 OK|nocolon| x|: empty| y||"},
      {"HTTP/1.1 200 OK\n  \n", "HTTP/1.1 200 OK|  ||"},
      // No end marker at all: the block is normalized as it stands.
      {"HTTP/1.1 200 OK\r\nA: b", "HTTP/1.1 200 OK|A: b||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Visible(c.input));
    EXPECT_EQ(Visible(OnExactCopy(c.input, AssembleRawHeaders)), c.expected);
  }
}

TEST(CurlUtilTest, ParseResponseHeaderText) {
  const struct Case {
    std::string input;
    bool ok;
    const char* expected;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", true,
       "HTTP/1.1 200 OK|Content-Type: text/plain||"},
      {"HTTP/2 200 \r\ncontent-length: 3\r\n\r\n", true, "HTTP/2.0 200|content-length: 3||"},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, "HTTP/1.1 204 No Content||"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Visible(c.input));
    base::test::ScopedLogCapture log;
    std::string text = c.input;
    EXPECT_EQ(ParseResponseHeaderText(&text), c.ok);
    EXPECT_EQ(Visible(text), c.expected);
    EXPECT_EQ(log.Contains("Failed to find end of headers marker. Ignoring response headers"),
              !c.ok);
  }
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
