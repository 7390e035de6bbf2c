// Test support: a scripted stand-in of the Kestrel push server on 127.0.0.1 over TLS,
// and golden frame bytes for it to send.
//
// The server is the network tests' TLS byte-stream listener: it serves one
// connection at a time on its own thread and runs the test's script for each one;
// the connection closes when the script returns. The frames it writes are encoded by
// hand here, independent of the client's framing code; what it reads it cuts into
// frames here too and parses with the generated messages. Every read is bounded in
// time. Scripts run on the server thread: share results with the test under a lock.
#ifndef INTERNAL_RELAYON_TESTING_KESTREL_TEST_SERVER_H_
#define INTERNAL_RELAYON_TESTING_KESTREL_TEST_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/time/time.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/relayon/testing/kestrel_golden_frames.h"

namespace kestrel_proto {
class LoginRequest;
}  // namespace kestrel_proto

namespace vocari_client {
namespace relayon {
namespace test {

// One client connection as the script sees it.
class KestrelPeer {
 public:
  explicit KestrelPeer(net::test::RawHttpServer::Stream* stream) : stream_(stream) {}

  // 0 for the server's first connection, then 1, 2, ...
  int index() const { return stream_->index(); }
  // Reads the client's version byte and its login frame; false on anything else.
  bool ReadLogin(uint8_t* version, kestrel_proto::LoginRequest* login);
  // Reads one frame; false when the client went away or the time ran out.
  bool ReadFrame(uint8_t* tag, std::string* body);
  bool Write(const std::string& bytes) { return stream_->Write(bytes); }
  // Waits until the client closes the connection (or |timeout| passes).
  void WaitForClose(base::TimeDelta timeout);

 private:
  net::test::RawHttpServer::Stream* const stream_;
};

class KestrelTestServer {
 public:
  using Script = std::function<void(KestrelPeer& peer)>;

  // Null, with the reason in |*error|, when the credentials cannot be loaded or no
  // socket could be bound.
  static std::unique_ptr<KestrelTestServer> Start(const std::string& certificate_path,
                                                  const std::string& key_path, Script script,
                                                  std::string* error);

  int port() const { return server_->port(); }
  int connections() const { return server_->connections(); }

 private:
  explicit KestrelTestServer(std::unique_ptr<net::test::RawHttpServer> server)
      : server_(std::move(server)) {}

  std::unique_ptr<net::test::RawHttpServer> server_;
};

}  // namespace test
}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_TESTING_KESTREL_TEST_SERVER_H_
