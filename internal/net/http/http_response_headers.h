// Response headers read from the header text of an HTTP connection (see
// http_connection.h): the normalized status line, the response code, the HTTP
// version and the header fields. GetHttpReasonPhrase gives the reason phrase of a
// status code, and the "Net.HttpResponseCode" counts record every parsed code.
//
// HttpResponseHeaders is immutable after construction and thread-safe reference
// counted, so it may be shared between threads.
#ifndef INTERNAL_NET_HTTP_HTTP_RESPONSE_HEADERS_H_
#define INTERNAL_NET_HTTP_HTTP_RESPONSE_HEADERS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"

namespace vocari_client {
namespace net {

class HttpResponseHeaders : public base::RefCountedThreadSafe<HttpResponseHeaders> {
 public:
  // |header_text|: a status line and header lines, each ended by NUL. The status
  // line is normalized: the version becomes "HTTP/0.9" (only without header
  // lines), "HTTP/2.0", "HTTP/1.1" (any version from 1.1 up other than 2.0) or
  // "HTTP/1.0" (everything else, malformed versions included); a version without
  // a minor number ("HTTP/2") counts as N.0. A missing code becomes 200.
  explicit HttpResponseHeaders(const std::string& header_text);
  HttpResponseHeaders(const HttpResponseHeaders&) = delete;
  HttpResponseHeaders& operator=(const HttpResponseHeaders&) = delete;

  // The values of every |name| field (without case), joined with ", ", each as
  // received. False, with |value| empty, when there is no such field.
  bool GetNormalizedHeader(const std::string& name, std::string* value) const;

  // The first "content-length" value; -1 when missing, empty, signed, not a
  // whole decimal number or beyond int64.
  int64_t GetContentLength() const;

  // -1 is never seen after construction: a status line without a code gives 200.
  int response_code() const { return response_code_; }
  // Major × 65536 + minor.
  uint32_t http_version() const { return http_version_; }
  int http_version_major() const { return static_cast<int>(http_version_ >> 16); }
  int http_version_minor() const { return static_cast<int>(http_version_ & 0xFFFF); }
  // The normalized text: status line, header lines, each ended by NUL, and a
  // final NUL.
  const std::string& raw_headers() const { return raw_headers_; }
  // The normalized status line.
  std::string GetStatusLine() const;

 private:
  friend class base::RefCountedThreadSafe<HttpResponseHeaders>;
  ~HttpResponseHeaders();

  // One header value, or a piece of one (an empty name continues the previous
  // entry). Offsets into |raw_headers_|.
  struct ParsedHeader {
    size_t name_begin = 0;
    size_t name_end = 0;
    size_t value_begin = 0;
    size_t value_end = 0;
    bool is_continuation() const { return name_begin == name_end; }
  };

  void Parse(const std::string& header_text);
  void ParseStatusLine(const std::string& line, bool has_headers);
  void AddHeader(size_t name_begin, size_t name_end, size_t value_begin, size_t value_end);

  std::vector<ParsedHeader> parsed_;
  std::string raw_headers_;
  int response_code_ = -1;
  uint32_t http_version_ = 0;
};

// The reason phrase of |code|, or "" for a code without one (306 included).
std::string GetHttpReasonPhrase(int code);

// "Net.HttpResponseCode": a process-wide count per response code. Buckets are 0
// and 100 to 599; any other code counts as 0. Thread-safe.
class HttpResponseCodeHistogram {
 public:
  static constexpr const char* kName = "Net.HttpResponseCode";
  static HttpResponseCodeHistogram* Get();

  // The bucket |code| is counted in.
  static int BucketFor(int code);
  void Record(int code);
  int64_t CountOf(int bucket) const;

 private:
  // Slot 0 for bucket 0, slot code - 99 for codes 100 to 599.
  static constexpr int kSlots = 501;
  HttpResponseCodeHistogram() = default;
  static int SlotFor(int bucket);

  std::atomic<int64_t> counts_[kSlots] = {};
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_HTTP_HTTP_RESPONSE_HEADERS_H_
