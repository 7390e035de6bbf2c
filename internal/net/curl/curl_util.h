// Turns the raw header lines that libcurl hands over into the header text of the
// HTTP connection interface (see internal/net/http/http_connection.h). Plain
// functions over outside bytes: every index is checked against the length; any
// thread.
#ifndef INTERNAL_NET_CURL_CURL_UTIL_H_
#define INTERNAL_NET_CURL_CURL_UTIL_H_

#include <cstddef>
#include <string>

namespace vocari_client {
namespace net {

// The offset just past the end-of-headers marker (a line feed following a line
// feed with at most one carriage return between them), or std::string::npos.
size_t FindEndOfHeaders(const char* data, size_t length);

// Normalizes a header block: skips up to four bytes before an "http" (any case)
// status line, keeps the status line as it is, splits the rest into lines at runs
// of CR and LF, folds continuation lines into the line they continue, removes NUL
// bytes and ends every line with NUL plus one NUL after the last.
std::string AssembleRawHeaders(const char* data, size_t length);

// Replaces |header_text| (the raw lines of one response) with its normalized
// form, the status line rewritten by HttpResponseHeaders. Without an
// end-of-headers marker it logs "Failed to find end of headers marker. Ignoring
// response headers", empties |header_text| and returns false.
bool ParseResponseHeaderText(std::string* header_text);

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_CURL_CURL_UTIL_H_
