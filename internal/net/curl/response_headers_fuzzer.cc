// Response header blocks as the server sends them, through the normaliser every HTTP
// response passes (libcurl's raw lines to the connection's header text) and the
// header parser. Normalised text must come out of a second pass unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/memory/ref_counted.h"
#include "internal/net/curl/curl_util.h"
#include "internal/net/http/http_response_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vocari_client::net::HttpResponseHeaders;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!vocari_client::net::ParseResponseHeaderText(&text)) return 0;
  auto headers = base::MakeRefCounted<HttpResponseHeaders>(text);
  std::string value;
  headers->GetNormalizedHeader("content-type", &value);
  headers->GetNormalizedHeader("x-goog-upload-status", &value);
  headers->GetContentLength();
  headers->GetStatusLine();
  auto again = base::MakeRefCounted<HttpResponseHeaders>(headers->raw_headers());
  if (again->raw_headers() != headers->raw_headers()) __builtin_trap();
  return 0;
}
