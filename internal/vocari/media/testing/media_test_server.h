// Test support: nginx on loopback over TLS, with a throw-away CA that the HTTP layer
// trusts while the server exists, serving given files under "/" and, more slowly,
// under "/slow/" (a limit_rate location). Also a CurlHttpConnectionFactory to reach it.
// Use from one test thread.
#ifndef INTERNAL_VOCARI_MEDIA_TESTING_MEDIA_TEST_SERVER_H_
#define INTERNAL_VOCARI_MEDIA_TESTING_MEDIA_TEST_SERVER_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/testing/nginx_server.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {
namespace media {
namespace test {

class MediaTestServer {
 public:
  // Null, with the reason in |*error|, when the server cannot start. |slow_rate| is the
  // nginx limit_rate value of "/slow/" ("64k").
  static std::unique_ptr<MediaTestServer> Start(
      const std::vector<std::pair<std::string, std::string>>& files, const std::string& slow_rate,
      std::string* error);
  ~MediaTestServer();

  // The paths nginx served, in order (from its access log).
  std::vector<std::string> ServedPaths() const;
  // "https://127.0.0.1:<port>" + |path|.
  std::string Url(const std::string& path) const;
  net::HttpConnectionFactory* http_factory() { return factory_.get(); }
  // The CA the HTTP layer trusts while the server exists: other loopback stand-ins of
  // a test issue their certificates from it.
  net::test::TestCertificateAuthority* authority() { return authority_.get(); }

 private:
  MediaTestServer() = default;

  std::unique_ptr<net::test::TestCertificateAuthority> authority_;
  std::unique_ptr<net::test::NginxServer> nginx_;
  std::unique_ptr<PowerManager> power_manager_;
  std::unique_ptr<PowerTaskRunnerFactory> power_;
  std::unique_ptr<net::CurlHttpConnectionFactory> factory_;
};

}  // namespace test
}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_TESTING_MEDIA_TEST_SERVER_H_
