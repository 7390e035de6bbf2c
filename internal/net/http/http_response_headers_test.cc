/*
 * Runs tables of cases through header parsing, field lookup, reason phrases and the response code
 * counts. Input is written with visible bars, turned into NUL-separated text by Text, parsed in
 * the constructor and checked through the accessors; Visible turns the stored text back for
 * comparison. The tests build their own headers and share nothing but the process-wide histogram,
 * which parsing in other tests also raises.
 */
#include "internal/net/http/http_response_headers.h"

#include <string>

#include <gtest/gtest.h>

namespace vocari_client {
namespace net {
namespace {

// Header text with '|' standing for NUL.
std::string Text(std::string s) {
  // A literal with real NULs would be cut at the first one when converted to std::string, so the
  // bars are replaced after the conversion.
  for (char& c : s) {
    if (c == '|') c = '\0';
  }
  return s;
}

// The inverse of Text: with bars in place of NULs, the whole text, terminators included, can be
// compared with a C string and read in a failure message.
std::string Visible(std::string s) {
  for (char& c : s) {
    if (c == '\0') c = '|';
  }
  return s;
}

TEST(HttpResponseHeadersTest, StatusLines) {
  // Near twins mark the rules: "HTTP/1.1" without a blank gains "200 OK", "HTTP/1.1 " gains a bare
  // "200", and "HTTP/1.1 OK" loses its text because no digits come first. Blanks around the code
  // and at the end go, those inside the phrase stay. The oversized code is capped at 2147483647,
  // the largest int, but its digits remain in the text.
  const struct Case {
    const char* input;
    const char* normalized;  // '|' is NUL.
    int code;
    int major;
    int minor;
  } cases[] = {
      {"HTTP/0.9 200 OK||", "HTTP/0.9 200 OK||", 200, 0, 9},
      {"HTTP/0.9 200 OK|A: b||", "HTTP/1.0 200 OK|A: b||", 200, 1, 0},
      {"HTTP/1.0 404 Not Found||", "HTTP/1.0 404 Not Found||", 404, 1, 0},
      {"HTTP/1.1 200 OK||", "HTTP/1.1 200 OK||", 200, 1, 1},
      {"http/1.1 204||", "HTTP/1.1 204||", 204, 1, 1},
      {"HTTP/2 200||", "HTTP/2.0 200||", 200, 2, 0},
      {"HTTP/2.0 200||", "HTTP/2.0 200||", 200, 2, 0},
      {"HTTP/3 200||", "HTTP/1.1 200||", 200, 1, 1},
      {"HTTP/3.0 200||", "HTTP/1.1 200||", 200, 1, 1},
      {"HTTP/1.7 200||", "HTTP/1.1 200||", 200, 1, 1},
      {"HTTP/x.1 200||", "HTTP/1.0 200||", 200, 1, 0},
      {"HTTP/1.x 200||", "HTTP/1.0 200||", 200, 1, 0},
      {"FTP/1.1 200||", "HTTP/1.0 200||", 200, 1, 0},
      {"HTTP/ 200||", "HTTP/1.0 200||", 200, 1, 0},
      {"||", "HTTP/1.0 200 OK||", 200, 1, 0},
      {"HTTP/1.1||", "HTTP/1.1 200 OK||", 200, 1, 1},
      {"HTTP/1.1 ||", "HTTP/1.1 200||", 200, 1, 1},
      {"HTTP/1.1 OK||", "HTTP/1.1 200||", 200, 1, 1},
      {"HTTP/1.1    301   Moved  Permanently   ||", "HTTP/1.1 301 Moved  Permanently||", 301,
       1, 1},
      {"HTTP/1.1 99999999999999999 x||", "HTTP/1.1 99999999999999999 x||", 2147483647, 1, 1},
      {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK||", 200, 1, 1},  // No terminating NULs.
      {"HTTP/1.1 200 OK|A: b", "HTTP/1.1 200 OK|A: b||", 200, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto headers = base::MakeRefCounted<HttpResponseHeaders>(Text(c.input));
    EXPECT_EQ(Visible(headers->raw_headers()), c.normalized);
    EXPECT_EQ(headers->response_code(), c.code);
    EXPECT_EQ(headers->http_version_major(), c.major);
    EXPECT_EQ(headers->http_version_minor(), c.minor);
    // For 1.1 the packed number is 1 * 65536 + 1 = 65537; for 0.9 it is 9.
    EXPECT_EQ(headers->http_version(), static_cast<uint32_t>(c.major * 65536 + c.minor));
  }
}

TEST(HttpResponseHeadersTest, Fields) {
  // The malformed lines stand before X-Commas, so finding that field also shows that a dropped
  // line does not stop the parse.
  const std::string text = Text(
      "HTTP/1.1 200 OK|"
      "Cache-Control: a, b|"
      "cache-control: c|"
      "Set-Cookie: x=1, y=2|"
      "set-cookie: z=3|"
      "Date: Tue, 15 Nov 1994 08:12:31 GMT|"
      "X-Quoted: \"p, q\", 'r, s', \"t\\\", u\", v|"
      "Empty:|"
      "X-Spaced :   padded value  \t|"
      "Bad Name: dropped|"
      "Bad@Name: dropped|"
      ": no name|"
      " Leading: blank|"
      "no colon here|"
      "X-Commas: ,, one ,, two ,|"
      "|");
  auto headers = base::MakeRefCounted<HttpResponseHeaders>(text);
  // Commas and blanks at the ends of a value go but inner ones stay: ",, one ,, two ," gives "one
  // ,, two". Commas inside quotes come back unchanged, even after an escaped quote.
  const struct Case {
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"cache-control", true, "a, b, c"},
      {"SET-COOKIE", true, "x=1, y=2, z=3"},
      {"date", true, "Tue, 15 Nov 1994 08:12:31 GMT"},
      {"x-quoted", true, "\"p, q\", 'r, s', \"t\\\", u\", v"},
      {"empty", true, ""},
      {"x-spaced", true, "padded value"},
      {"bad name", false, ""},
      {"bad@name", false, ""},
      {"", false, ""},
      {"leading", false, ""},
      {"x-commas", true, "one ,, two"},
      {"missing", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand so that a failed lookup must clear the output rather than leave it
    // untouched.
    std::string value = "stale";
    EXPECT_EQ(headers->GetNormalizedHeader(c.name, &value), c.found);
    EXPECT_EQ(value, c.value);
  }
}

TEST(HttpResponseHeadersTest, ContentLength) {
  // The two long neighbours straddle the int64 limit: 9223372036854775807 is accepted, one more
  // gives -1 instead of wrapping.
  const struct Case {
    const char* field;  // Null: no content-length line.
    int64_t expected;
  } cases[] = {
      {"Content-Length: 5", 5},
      {"content-length:0", 0},
      {"Content-Length: +5", -1},
      {"Content-Length: -1", -1},
      {"Content-Length: x", -1},
      {"Content-Length: 5x", -1},
      {"Content-Length:", -1},
      {"Content-Length: 9223372036854775807", 9223372036854775807LL},
      {"Content-Length: 9223372036854775808", -1},
      {"Content-Length: 99999999999999999999999", -1},
      {"Content-Length: 7, 8", 7},
      {nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field ? c.field : "(none)");
    std::string text = "HTTP/1.1 200 OK|";
    // A null pointer must not reach the std::string constructor; without a field the text is just
    // the status line and the final bar.
    if (c.field) text += std::string(c.field) + "|";
    text += "|";
    EXPECT_EQ(base::MakeRefCounted<HttpResponseHeaders>(Text(text))->GetContentLength(),
              c.expected);
  }
}

TEST(HttpResponseHeadersTest, ReasonPhrases) {
  const struct Case {
    int code;
    const char* phrase;
  } cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {204, "No Content"},
      {306, ""},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {413, "Request Entity Too Large"},
      {414, "Request-URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, ""},
      {505, "HTTP Version Not Supported"},
      {506, ""},
      {0, ""},
      {-1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetHttpReasonPhrase(c.code), c.phrase) << c.code;
}

TEST(HttpResponseHeadersTest, ResponseCodeHistogram) {
  // 99 and 600 lie just outside the counted range, 100 and 599 on its edges.
  const struct Case {
    int code;
    int bucket;
  } cases[] = {{0, 0}, {99, 0}, {100, 100}, {404, 404}, {599, 599}, {600, 0}, {-5, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(HttpResponseCodeHistogram::BucketFor(c.code), c.bucket) << c.code;
  }
  HttpResponseCodeHistogram* histogram = HttpResponseCodeHistogram::Get();
  // Counts are compared as differences because the histogram outlives a single test.
  const int64_t zero_before = histogram->CountOf(0);
  const int64_t teapot_before = histogram->CountOf(418);
  // Constructing the headers is what records the code, so the objects can be dropped at once. 418
  // has a bucket of its own although it has no reason phrase; 600 falls into bucket 0.
  base::MakeRefCounted<HttpResponseHeaders>(Text("HTTP/1.1 418||"));
  base::MakeRefCounted<HttpResponseHeaders>(Text("HTTP/1.1 600||"));
  EXPECT_EQ(histogram->CountOf(418), teapot_before + 1);
  EXPECT_EQ(histogram->CountOf(0), zero_before + 1);
  EXPECT_EQ(histogram->CountOf(600), histogram->CountOf(0));
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
