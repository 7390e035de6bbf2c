// One libcurl easy handle set up the way every HTTP connection of the library
// uses it: peer verification against the library's own root store (installed by
// the TLS-context callback, never the system store), redirects followed up to a
// bound, only https (plain http only where a test setting allows it), and
// connection sockets opened close-on-exec, every wait on the peer bounded
// (connect, TCP keep-alive, a stall in both directions), and a name lookup still
// running at cleanup left behind rather than waited for.
//
// Owned by one connection; used on one thread at a time.
#ifndef INTERNAL_NET_CURL_CURL_HANDLE_WRAPPER_H_
#define INTERNAL_NET_CURL_CURL_HANDLE_WRAPPER_H_

#include <curl/curl.h>

#include <cstddef>
#include <memory>

#include "base/time/time.h"

namespace vocari_client {
namespace net {

// Bounds every transfer of the library's HTTP connections puts on its peer. The
// defaults suit a device on Wi-Fi: long enough for a slow link, short enough that
// a dead peer or a roam ends the exchange with an error its user retries.
struct CurlTransferSettings {
  // Name resolution, TCP connect and TLS handshake together.
  base::TimeDelta connect_timeout = base::Seconds(30);
  // A rate below |min_bytes_per_second| in both directions together for this long
  // ends a transfer (whole seconds, at least one). libcurl judges the rate over its
  // last five seconds, so a stall right after a burst trips up to five seconds
  // later. A download held by Pause is not a stall. Streams stay open for as long
  // as bytes flow; only requests that ask for it get a total bound.
  base::TimeDelta stall_timeout = base::Seconds(60);
  // One byte a second: only a link on which nothing moves at all stalls, since a
  // connection may be quiet by design; a stream that should carry more raises it
  // for itself (HttpConnection::Limits).
  size_t min_bytes_per_second = 1;
  // TCP keep-alive: the first probe after this much idle time, then one probe
  // every |keepalive_interval| (whole seconds, at least one).
  base::TimeDelta keepalive_idle = base::Seconds(30);
  base::TimeDelta keepalive_interval = base::Seconds(10);
  // The longest response body a connection collects when its user sets none.
  size_t max_body_bytes = 16 * 1024 * 1024;
  // The longest response header block (all lines of one response).
  size_t max_header_bytes = 256 * 1024;
  // Chunked upload bytes handed over and not yet taken by the transfer; more
  // means the peer stopped reading, and the exchange fails.
  size_t max_pending_upload_bytes = 4 * 1024 * 1024;
};

// |bytes_per_second| as libcurl's low-speed limit: at least one (zero would switch
// the rule off), at most what a long holds.
long CurlLowSpeedLimit(size_t bytes_per_second);

class CurlHandleWrapper {
 public:
  // Redirects followed at most.
  static constexpr long kMaxRedirects = 30;

  // Null, with the Part's log line, when the handle or an option fails.
  // |allow_plain_http| admits "http" besides "https"; only tests set it.
  static std::unique_ptr<CurlHandleWrapper> Create(
      bool allow_plain_http = false,
      const CurlTransferSettings& settings = CurlTransferSettings());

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
