// Test support: starts `openssl s_server` on a free port of 127.0.0.1.
//
// With |quiet| (the default) the server sends what arrives on its stdin to the
// client and writes what the client sends to its stdout, and nothing else; when
// stdin ends it sends its close alert. Without |quiet| it also prints the
// negotiated cipher ("CIPHER is ...") to stdout.
#ifndef INTERNAL_NET_TESTING_OPENSSL_SERVER_H_
#define INTERNAL_NET_TESTING_OPENSSL_SERVER_H_

#include <memory>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "internal/net/testing/local_peer_process.h"

namespace vocari_client {
namespace net {
namespace test {

struct OpensslServerOptions {
  std::string certificate_path;
  std::string key_path;
  // Further s_server arguments, e.g. {"-cipher", "AES128-GCM-SHA256", "-no_tls1_3"}.
  std::vector<std::string> extra_args;
  bool quiet = true;
  // As in LocalPeerProcess::Options: stdin from a file, or a pipe fed with
  // |stdin_data| and held open; stdout to a file, or captured.
  std::string stdin_path;
  std::string stdin_data;
  std::string stdout_path;
  base::TimeDelta start_timeout = base::Seconds(10);
};

// Starts the server and waits until it accepts connections, retrying with
// another port if the chosen one was taken meanwhile. Null, with |*error|, on
// failure.
std::unique_ptr<LocalPeerProcess> StartOpensslServer(const OpensslServerOptions& options,
                                                     std::string* error);

}  // namespace test
}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_TESTING_OPENSSL_SERVER_H_
