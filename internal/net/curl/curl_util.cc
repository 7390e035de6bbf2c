/*
 * Turns the raw header bytes of one response into NUL-separated text. ParseResponseHeaderText
 * drives the work: FindEndOfHeaders measures the block, AssembleRawHeaders normalizes just those
 * bytes, and HttpResponseHeaders produces the final text. Assembly separates lines with LF until
 * its last step, so NULs in the input never act as separators. The functions share no state.
 */
#include "internal/net/curl/curl_util.h"

#include <algorithm>
#include <cctype>

#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "internal/net/http/http_response_headers.h"

namespace vocari_client {
namespace net {
namespace {

bool IsLWS(char c) { return c == ' ' || c == '\t'; }
bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// A line can be continued when it looks like "name: value" with a non-empty
// name that does not itself start with white space.
bool IsContinuable(const std::string& line) {
  const size_t colon = line.find(':');
  return colon != std::string::npos && colon > 0 && !IsLWS(line[0]);
}

}  // namespace

size_t FindEndOfHeaders(const char* data, size_t length) {
  size_t last_lf = std::string::npos;
  for (size_t i = 0; i < length; ++i) {
    if (data[i] != '\n') continue;
    if (last_lf != std::string::npos &&
        (i - last_lf == 1 || (i - last_lf == 2 && data[i - 1] == '\r'))) {
      // For "a\r\n\r\n" the line feeds sit at 2 and 4 with a CR between them, so the result is 5.
      return i + 1;
    }
    last_lf = i;
  }
  return std::string::npos;
}

std::string AssembleRawHeaders(const char* data, size_t length) {
  // Some servers send a few bytes of junk before the status line.
  size_t begin = 0;
  if (length >= 4) {
    // Keeps data[i + 3] in range: with 5 bytes the last start is 1, which reads up to index 4.
    const size_t last_start = std::min<size_t>(4, length - 4);
    for (size_t i = 0; i <= last_start; ++i) {
      if (tolower(static_cast<unsigned char>(data[i])) == 'h' &&
          tolower(static_cast<unsigned char>(data[i + 1])) == 't' &&
          tolower(static_cast<unsigned char>(data[i + 2])) == 't' &&
          tolower(static_cast<unsigned char>(data[i + 3])) == 'p') {
        begin = i;
        break;
      }
    }
  }

  size_t p = begin;
  while (p < length && !IsLineBreak(data[p])) ++p;
  std::string result(data + begin, p - begin);

  bool previous_continuable = false;
  while (p < length) {
    while (p < length && IsLineBreak(data[p])) ++p;
    if (p >= length) break;
    const size_t line_begin = p;
    while (p < length && !IsLineBreak(data[p])) ++p;
    std::string line(data + line_begin, p - line_begin);
    // The line holds at least one character, so line[0] exists. Folding leaves
    // previous_continuable set, so several continuation lines in a row join the same header.
    if (previous_continuable && IsLWS(line[0])) {
      const size_t text = line.find_first_not_of(" \t");
      result.push_back(' ');
      if (text != std::string::npos) result.append(line, text, std::string::npos);
    } else {
      result.push_back('\n');
      result.append(line);
      previous_continuable = IsContinuable(line);
    }
  }
  result.append("\n\n");
  // Must come before the replacement below, or it would erase the separators as well.
  result.erase(std::remove(result.begin(), result.end(), '\0'), result.end());
  std::replace(result.begin(), result.end(), '\n', '\0');
  return result;
}

bool ParseResponseHeaderText(std::string* header_text) {
  const size_t end = FindEndOfHeaders(header_text->data(), header_text->size());
  if (end == std::string::npos) {
    LOG(WARNING) << "Failed to find end of headers marker. Ignoring response headers";
    header_text->clear();
    return false;
  }
  // Passing end instead of the full size keeps anything after the marker out of the headers.
  const std::string assembled = AssembleRawHeaders(header_text->data(), end);
  *header_text = base::MakeRefCounted<HttpResponseHeaders>(assembled)->raw_headers();
  return true;
}

}  // namespace net
}  // namespace vocari_client
