/*
 * Turns header text into one normalised string, raw_headers_, plus a list of offsets into it,
 * parsed_, from which the getters read. Parse first has ParseStatusLine write the status line,
 * then appends the header lines, and only then walks them so that AddHeader can record name and
 * value ranges. The entries are positions and not copies, so the text must not change once they
 * exist. Each parse also counts its response code in a process-wide histogram.
 */
#include "internal/net/http/http_response_headers.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>


namespace vocari_client {
namespace net {
namespace {

bool IsLWS(char c) { return c == ' ' || c == '\t'; }

// The first string is a range inside a larger buffer and has no terminator of its own, hence the
// explicit length. The casts matter because tolower is undefined for negative char values.
bool EqualsIgnoreCase(const char* a, size_t a_len, const std::string& b) {
  if (a_len != b.size()) return false;
  for (size_t i = 0; i < a_len; ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool StartsWithIgnoreCase(const std::string& text, const char* prefix) {
  const size_t n = strlen(prefix);
  return text.size() >= n && EqualsIgnoreCase(text.data(), n, prefix);
}

// Visible ASCII other than the separators of the HTTP token grammar.
bool IsTokenChar(char c) {
  // Bytes from 0x80 up are rejected on every platform: where char is signed they are negative and
  // fail the first test, elsewhere they fail the second.
  if (c <= 0x20 || c >= 0x7F) return false;
  // strchr would also match the terminating NUL of the list, but a NUL has already been rejected
  // above.
  return strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Fields whose values may contain commas and so are never split.
const char* const kNonCoalescingHeaders[] = {
    "date", "expires", "last-modified", "location", "retry-after", "set-cookie",
    "www-authenticate", "proxy-authenticate", "strict-transport-security",
};

bool IsNonCoalescingHeader(const char* name, size_t length) {
  for (const char* h : kNonCoalescingHeaders) {
    if (EqualsIgnoreCase(name, length, h)) return true;
  }
  return false;
}

}  // namespace

HttpResponseHeaders::HttpResponseHeaders(const std::string& header_text) { Parse(header_text); }

HttpResponseHeaders::~HttpResponseHeaders() = default;

void HttpResponseHeaders::Parse(const std::string& header_text) {
  // Without any NUL, find returns npos and the whole text is the status line. For "HTTP/1.1 200
  // OK" followed by a NUL, status_end is 15 and the header lines begin at 16.
  const size_t status_end = std::min(header_text.find('\0'), header_text.size());
  const std::string status_line = header_text.substr(0, status_end);
  const size_t rest_begin = std::min(status_end + 1, header_text.size());
  const std::string rest = header_text.substr(rest_begin);
  // Header lines follow when anything but terminating NULs remains.
  const bool has_headers = rest.find_first_not_of('\0') != std::string::npos;

  // Has to come first, because it assigns raw_headers_ instead of appending to it.
  ParseStatusLine(status_line, has_headers);
  raw_headers_.push_back('\0');
  // The header lines, without the terminating NULs, then exactly two NULs.
  size_t rest_end = rest.size();
  while (rest_end > 0 && rest[rest_end - 1] == '\0') --rest_end;
  const size_t lines_begin = raw_headers_.size();
  raw_headers_.append(rest, 0, rest_end);
  // After header lines, one NUL ends the last line and one ends the block. Without them, the NUL
  // behind the status line is already there and a single one completes the pair.
  raw_headers_.append(rest_end > 0 ? 2 : 1, '\0');

  // Walk the header lines.
  size_t line_begin = lines_begin;
  while (line_begin < raw_headers_.size()) {
    size_t line_end = raw_headers_.find('\0', line_begin);
    if (line_end == std::string::npos) line_end = raw_headers_.size();
    const size_t colon = raw_headers_.find(':', line_begin);
    // The colon search can run on into a later line, so its result counts only before line_end.
    // Lines that begin with a blank or with the colon are no fields; they stay in the raw text but
    // cannot be looked up.
    if (colon != std::string::npos && colon < line_end && colon > line_begin &&
        !IsLWS(raw_headers_[line_begin])) {
      size_t name_end = colon;
      while (name_end > line_begin && IsLWS(raw_headers_[name_end - 1])) --name_end;
      bool valid_name = name_end > line_begin;
      for (size_t i = line_begin; i < name_end && valid_name; ++i) {
        valid_name = IsTokenChar(raw_headers_[i]);
      }
      if (valid_name) {
        size_t value_begin = colon + 1;
        size_t value_end = line_end;
        while (value_begin < value_end && IsLWS(raw_headers_[value_begin])) ++value_begin;
        while (value_end > value_begin && IsLWS(raw_headers_[value_end - 1])) --value_end;
        AddHeader(line_begin, name_end, value_begin, value_end);
      }
    }
    line_begin = line_end + 1;
  }

  HttpResponseCodeHistogram::Get()->Record(response_code_);
}

void HttpResponseHeaders::ParseStatusLine(const std::string& line, bool has_headers) {
  // The version: "http/" (any case), a digit, and, after a ".", a digit. The
  // version ends at the first blank; one without a "." reads as N.0.
  int major = 1;
  int minor = 0;
  bool valid = false;
  if (StartsWithIgnoreCase(line, "http/")) {
    const size_t version_end = std::min(line.find(' '), line.size());
    // For "HTTP/1.1 200" the version ends at 8 and this yields "1.1". Only one digit on each side
    // is read, so "1.10" also counts as 1.1.
    const std::string version = line.substr(5, version_end - 5);
    const size_t dot = version.find('.');
    if (!version.empty() && isdigit(static_cast<unsigned char>(version[0]))) {
      if (dot == std::string::npos) {
        major = version[0] - '0';
        minor = 0;
        valid = true;
      } else if (dot + 1 < version.size() &&
                 isdigit(static_cast<unsigned char>(version[dot + 1]))) {
        major = version[0] - '0';
        minor = version[dot + 1] - '0';
        valid = true;
      }
    }
  }
  // Whatever was read is reduced to 0.9, 1.0, 1.1 or 2.0: an unreadable version becomes 1.0, while
  // 1.3, 2.1 and 3.0 all become 1.1.
  if (!valid) {
    major = 1;
    minor = 0;
  } else if (major == 0 && minor == 9) {
    // Version 0.9 knows no header fields, so a response that has some is treated as 1.0.
    if (has_headers) minor = 0, major = 1;
  } else if (major == 2 && minor == 0) {
    // Kept.
  } else if (major > 1 || (major == 1 && minor >= 1)) {
    major = 1;
    minor = 1;
  } else {
    major = 1;
    minor = 0;
  }
  // Major in the upper and minor in the lower 16 bits, so 1.1 is 0x10001 and versions compare as
  // plain integers.
  http_version_ = (static_cast<uint32_t>(major) << 16) | static_cast<uint32_t>(minor);
  raw_headers_ = "HTTP/" + std::to_string(major) + "." + std::to_string(minor);

  // The code is looked for after the first blank even when the version was unreadable. A line
  // without a blank counts as a success, so "HTTP/1.1" becomes "HTTP/1.1 200 OK".
  size_t p = line.find(' ');
  if (p == std::string::npos) {
    raw_headers_ += " 200 OK";
    response_code_ = 200;
    return;
  }
  while (p < line.size() && line[p] == ' ') ++p;
  const size_t code_begin = p;
  while (p < line.size() && isdigit(static_cast<unsigned char>(line[p]))) ++p;
  // Text in place of the code is dropped: "HTTP/1.1 OK" becomes "HTTP/1.1 200", which a second
  // pass leaves as it is.
  if (p == code_begin) {
    raw_headers_ += " 200";
    response_code_ = 200;
    return;
  }
  const std::string digits = line.substr(code_begin, p - code_begin);
  raw_headers_ += " " + digits;
  // A run of digits too long for an int saturates.
  int64_t code = 0;
  for (char c : digits) {
    // The code never exceeds the int maximum before the multiplication, so the 64-bit product
    // cannot overflow. The text keeps all the digits even when the number saturates.
    code = std::min<int64_t>(code * 10 + (c - '0'), std::numeric_limits<int>::max());
  }
  response_code_ = static_cast<int>(code);
  while (p < line.size() && line[p] == ' ') ++p;
  size_t reason_end = line.size();
  while (reason_end > p && line[reason_end - 1] == ' ') --reason_end;
  if (reason_end > p) raw_headers_ += " " + line.substr(p, reason_end - p);
}

void HttpResponseHeaders::AddHeader(size_t name_begin, size_t name_end, size_t value_begin,
                                    size_t value_end) {
  // An empty value still gets an entry, so the field is found with an empty result. A value made
  // only of commas gets none, because every piece is empty.
  if (value_begin == value_end ||
      IsNonCoalescingHeader(raw_headers_.data() + name_begin, name_end - name_begin)) {
    parsed_.push_back({name_begin, name_end, value_begin, value_end});
    return;
  }
  // Split at commas outside quotes; a backslash escapes inside quotes.
  bool first = true;
  size_t piece_begin = value_begin;
  char quote = 0;
  // The first piece that is not empty carries the name range; later ones get the empty range 0, 0,
  // which marks them as continuations of the entry before. The value a, "b,c" thus gives two
  // entries, the second being "b,c" with its quotes.
  auto add_piece = [&](size_t begin, size_t end) {
    while (begin < end && IsLWS(raw_headers_[begin])) ++begin;
    while (end > begin && IsLWS(raw_headers_[end - 1])) --end;
    if (begin == end) return;
    if (first) {
      parsed_.push_back({name_begin, name_end, begin, end});
      first = false;
    } else {
      parsed_.push_back({0, 0, begin, end});
    }
  };
  for (size_t i = value_begin; i < value_end; ++i) {
    const char c = raw_headers_[i];
    if (quote) {
      // Skips the escaped character, so that an escaped quote does not end the quoted part.
      if (c == '\\' && i + 1 < value_end) {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      // Single quotes protect commas as double quotes do. A quote that is never closed makes the
      // rest of the value one piece.
      quote = c;
    } else if (c == ',') {
      add_piece(piece_begin, i);
      piece_begin = i + 1;
    }
  }
  // The last piece has no comma behind it and must be added separately.
  add_piece(piece_begin, value_end);
}

bool HttpResponseHeaders::GetNormalizedHeader(const std::string& name, std::string* value) const {
  value->clear();
  bool found = false;
  for (size_t i = 0; i < parsed_.size();) {
    const ParsedHeader& entry = parsed_[i];
    // Finds the end of the group: the named entry at i and the continuations that belong to it.
    size_t next = i + 1;
    while (next < parsed_.size() && parsed_[next].is_continuation()) ++next;
    if (!entry.is_continuation() &&
        EqualsIgnoreCase(raw_headers_.data() + entry.name_begin,
                         entry.name_end - entry.name_begin, name)) {
      if (found) value->append(", ");
      found = true;
      const size_t end = parsed_[next - 1].value_end;
      // Copies the raw text from the first piece to the end of the last, so "a,b" on one line
      // keeps its spacing, while values from separate lines are joined with a comma and a blank.
      value->append(raw_headers_, entry.value_begin, end - entry.value_begin);
    }
    i = next;
  }
  return found;
}

// The first entry with this name decides the result; -1 stands for a missing, empty, non-numeric
// or too large value.
int64_t HttpResponseHeaders::GetContentLength() const {
  for (const ParsedHeader& entry : parsed_) {
    if (entry.is_continuation() ||
        !EqualsIgnoreCase(raw_headers_.data() + entry.name_begin,
                          entry.name_end - entry.name_begin, "content-length")) {
      continue;
    }
    if (entry.value_begin == entry.value_end) return -1;
    int64_t result = 0;
    for (size_t i = entry.value_begin; i < entry.value_end; ++i) {
      const char c = raw_headers_[i];
      if (!isdigit(static_cast<unsigned char>(c))) return -1;
      // Tested before multiplying, as signed overflow is undefined. After 922337203685477580 a
      // final 7 still fits and gives the maximum, while a final 8 returns -1.
      if (result > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return -1;
      result = result * 10 + (c - '0');
    }
    return result;
  }
  return -1;
}

std::string HttpResponseHeaders::GetStatusLine() const {
  return raw_headers_.substr(0, raw_headers_.find('\0'));
}

// A code outside the table, such as 306 or 418, gives an empty string and not an error.
std::string GetHttpReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

HttpResponseCodeHistogram* HttpResponseCodeHistogram::Get() {
  // Never destroyed: records may arrive from any thread until the process ends.
  static HttpResponseCodeHistogram* const histogram = new HttpResponseCodeHistogram();
  return histogram;
}

// Codes outside 100 to 599, saturated ones included, share bucket 0.
int HttpResponseCodeHistogram::BucketFor(int code) {
  return code >= 100 && code <= 599 ? code : 0;
}

// Maps 0 to slot 0, 100 to slot 1 and 599 to slot 500. Going through BucketFor keeps the index
// within these 501 slots for any argument.
int HttpResponseCodeHistogram::SlotFor(int bucket) {
  const int b = BucketFor(bucket);
  return b == 0 ? 0 : b - 99;
}

void HttpResponseCodeHistogram::Record(int code) {
  // Relaxed order is enough because each counter stands alone and no other data is published
  // through it.
  counts_[SlotFor(code)].fetch_add(1, std::memory_order_relaxed);
}

int64_t HttpResponseCodeHistogram::CountOf(int bucket) const {
  return counts_[SlotFor(bucket)].load(std::memory_order_relaxed);
}

}  // namespace net
}  // namespace vocari_client
