// Test support: nginx on loopback with a temporary prefix and configuration, run in
// the foreground ("daemon off") by LocalPeerProcess, with one HTTP/1.1 and one
// HTTP/2 TLS listener on free ports of 127.0.0.1, serving a certificate the test
// issued (say, from a TestCertificateAuthority).
//
// Use from one test thread. The server is stopped (by process id) and its prefix
// removed when the object is destroyed.
#ifndef INTERNAL_NET_TESTING_NGINX_SERVER_H_
#define INTERNAL_NET_TESTING_NGINX_SERVER_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/net/testing/local_peer_process.h"

namespace vocari_client {
namespace net {
namespace test {

class NginxServer {
 public:
  struct Options {
    std::string certificate_path;  // PEM chain served by both listeners.
    std::string key_path;
    // nginx directives placed in both server blocks (locations and the like).
    // "$root" in them is replaced by the document root, which holds the files
    // of |files|.
    std::string server_directives;
    // Files to create in the document root: name → contents.
    std::vector<std::pair<std::string, std::string>> files;
  };

  // Null, with the reason in |*error|, when nginx cannot start.
  static std::unique_ptr<NginxServer> Start(const Options& options, std::string* error);
  ~NginxServer();

  int http1_port() const { return http1_port_; }
  int http2_port() const { return http2_port_; }
  // "https://" + |host| + ":" + the listener's port + |path|.
  std::string Url(bool http2, const std::string& host, const std::string& path) const;
  const std::string& prefix() const { return prefix_; }

 private:
  NginxServer() = default;

  std::string prefix_;
  int http1_port_ = 0;
  int http2_port_ = 0;
  std::unique_ptr<LocalPeerProcess> process_;
};

}  // namespace test
}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_TESTING_NGINX_SERVER_H_
