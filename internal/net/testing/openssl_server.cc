/*
 * Turns OpensslServerOptions into an `openssl s_server` command line and runs it through
 * LocalPeerProcess, whose object the caller then owns as the running server.
 */
#include "internal/net/testing/openssl_server.h"

#include <utility>

namespace vocari_client {
namespace net {
namespace test {

std::unique_ptr<LocalPeerProcess> StartOpensslServer(const OpensslServerOptions& options,
                                                     std::string* error) {
  // The port is picked before the server binds it, so another process can take it in between. Each
  // attempt therefore picks afresh, and a failed start is retried whatever its cause.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int port = PickUnusedLoopbackPort();
    if (port <= 0) {
      *error = "no free loopback port";
      return nullptr;
    }
    LocalPeerProcess::Options peer;
    peer.argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                 "-cert", options.certificate_path, "-key", options.key_path};
    peer.argv.insert(peer.argv.end(), options.extra_args.begin(), options.extra_args.end());
    if (options.quiet) peer.argv.push_back("-quiet");
    peer.port = port;
    peer.start_timeout = options.start_timeout;
    peer.stdin_path = options.stdin_path;
    peer.stdin_data = options.stdin_data;
    peer.stdout_path = options.stdout_path;
    std::unique_ptr<LocalPeerProcess> server = LocalPeerProcess::Start(std::move(peer), error);
    if (server) return server;
  }
  return nullptr;
}

}  // namespace test
}  // namespace net
}  // namespace vocari_client
