// One libcurl easy handle set up the way every HTTP connection of the library
// uses it: peer verification against the library's own root store (installed by
// the TLS-context callback, never the system store), redirects followed up to a
// bound, only https (plain http only where a test setting allows it), and
// connection sockets opened close-on-exec.
//
// Owned by one connection; used on one thread at a time.
#ifndef INTERNAL_NET_CURL_CURL_HANDLE_WRAPPER_H_
#define INTERNAL_NET_CURL_CURL_HANDLE_WRAPPER_H_

#include <curl/curl.h>

#include <memory>

namespace vocari_client {
namespace net {

class CurlHandleWrapper {
 public:
  // Redirects followed at most.
  static constexpr long kMaxRedirects = 30;

  // Null, with the Part's log line, when the handle or an option fails.
  // |allow_plain_http| admits "http" besides "https"; only tests set it.
  static std::unique_ptr<CurlHandleWrapper> Create(bool allow_plain_http = false);

  CurlHandleWrapper(const CurlHandleWrapper&) = delete;
  CurlHandleWrapper& operator=(const CurlHandleWrapper&) = delete;
  ~CurlHandleWrapper();

  CURL* handle() const { return curl_; }

 private:
  explicit CurlHandleWrapper(CURL* curl) : curl_(curl) {}

  CURL* const curl_;
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_CURL_CURL_HANDLE_WRAPPER_H_
