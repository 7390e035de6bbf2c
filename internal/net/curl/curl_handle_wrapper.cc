#include "internal/net/curl/curl_handle_wrapper.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/logging.h"
#include "internal/net/certificates/cert_reader.h"

namespace vocari_client {
namespace net {
namespace {

// Replaces the store of the context libcurl is preparing with the process's
// shared root store, so only the library's roots are trusted and the bundle is
// parsed once per process.
CURLcode InstallRootStore(CURL* curl, void* ssl_ctx, void* user_data) {
  X509_STORE* store = AcquireSharedRootStore();
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  X509_STORE_free(store);  // The context holds its own reference.
  return CURLE_OK;
}

// Connection sockets are close-on-exec: a program the host starts must not
// inherit them.
curl_socket_t OpenSocket(void* client, curlsocktype purpose, struct curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl takes these spans in whole seconds; zero would switch them off.
long WholeSeconds(base::TimeDelta span) {
  return static_cast<long>(std::max<int64_t>(1, span.InSeconds()));
}

}  // namespace

long CurlLowSpeedLimit(size_t bytes_per_second) {
  // Zero would switch the rule off; libcurl takes a long.
  return static_cast<long>(
      std::clamp<size_t>(bytes_per_second, 1, std::numeric_limits<long>::max()));
}

std::unique_ptr<CurlHandleWrapper> CurlHandleWrapper::Create(
    bool allow_plain_http, const CurlTransferSettings& settings) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    LOG(ERROR) << "Failed to initialize a CURL handle";
    return nullptr;
  }
  std::unique_ptr<CurlHandleWrapper> wrapper(new CurlHandleWrapper(curl));
  const char* const protocols = allow_plain_http ? "http,https" : "https";

#define VOCARI_SET_OPTION(option, value)                                              \
  do {                                                                                \
    const CURLcode code = curl_easy_setopt(curl, option, value);                      \
    if (code != CURLE_OK) {                                                           \
      LOG(WARNING) << "Setting option " #option " failed with code "                  \
                   << curl_easy_strerror(code);                                       \
      return nullptr;                                                                 \
    }                                                                                 \
  } while (0)

  VOCARI_SET_OPTION(CURLOPT_SSL_VERIFYPEER, 1L);
  VOCARI_SET_OPTION(CURLOPT_SSLCERTTYPE, "PEM");
  VOCARI_SET_OPTION(CURLOPT_SSL_CTX_FUNCTION, &InstallRootStore);
  VOCARI_SET_OPTION(CURLOPT_SSL_CTX_DATA, wrapper.get());
  VOCARI_SET_OPTION(CURLOPT_FOLLOWLOCATION, 1L);
  VOCARI_SET_OPTION(CURLOPT_MAXREDIRS, kMaxRedirects);
  VOCARI_SET_OPTION(CURLOPT_PROTOCOLS_STR, protocols);
  VOCARI_SET_OPTION(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  VOCARI_SET_OPTION(CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  VOCARI_SET_OPTION(CURLOPT_CONNECTTIMEOUT_MS,
                    static_cast<long>(std::max<int64_t>(1, settings.connect_timeout.InMilliseconds())));
  VOCARI_SET_OPTION(CURLOPT_LOW_SPEED_LIMIT, CurlLowSpeedLimit(settings.min_bytes_per_second));
  VOCARI_SET_OPTION(CURLOPT_LOW_SPEED_TIME, WholeSeconds(settings.stall_timeout));
  VOCARI_SET_OPTION(CURLOPT_TCP_KEEPALIVE, 1L);
  VOCARI_SET_OPTION(CURLOPT_TCP_KEEPIDLE, WholeSeconds(settings.keepalive_idle));
  VOCARI_SET_OPTION(CURLOPT_TCP_KEEPINTVL, WholeSeconds(settings.keepalive_interval));
  // A transfer removed while its name lookup runs leaves the lookup thread to end
  // on its own instead of joining it: a name server that never answers would
  // otherwise hold every close, and the handle's teardown with it, for as long as
  // the system resolver waits (seconds per server and try).
  VOCARI_SET_OPTION(CURLOPT_QUICK_EXIT, 1L);
#undef VOCARI_SET_OPTION
  return wrapper;
}

CurlHandleWrapper::~CurlHandleWrapper() { curl_easy_cleanup(curl_); }

}  // namespace net
}  // namespace vocari_client
