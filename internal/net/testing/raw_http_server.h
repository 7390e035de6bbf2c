// Test support: a scripted raw HTTP/1.1 server on 127.0.0.1 (plain), for tests
// that need byte-exact control over what the client receives (interim responses,
// folded or unterminated headers, slow or endless bodies) and a record of what it
// sent (headers, body, chunk arrival times).
//
// One server thread accepts and serves connections one at a time. The handler runs
// on that thread per request and writes the raw response through |write|; it may
// block (for example to pace a body), bounded by the test. Destruction stops the
// thread (closing the listening socket and any connection). Request records are
// read from the test thread.
#ifndef INTERNAL_NET_TESTING_RAW_HTTP_SERVER_H_
#define INTERNAL_NET_TESTING_RAW_HTTP_SERVER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time/time.h"

namespace vocari_client {
namespace net {
namespace test {

class RawHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string head;  // Request line and header lines as received.
    std::string body;  // Decoded body (chunked or Content-Length).
    // For a chunked body: each chunk's data and when it arrived.
    std::vector<std::pair<base::TimeTicks, std::string>> chunks;
    bool complete = false;  // The whole body arrived.
  };
  // Writes raw bytes to the client; false once the client has gone.
  using Writer = std::function<bool(const std::string& bytes)>;
  using Handler = std::function<void(const Request& request, const Writer& write)>;

  // Null when no socket could be bound.
  static std::unique_ptr<RawHttpServer> Start(Handler handler);
  ~RawHttpServer();

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  std::vector<Request> requests() const;
  int connections() const { return connections_.load(); }

  // The lower-case value of header |name| in |head|, or "".
  static std::string HeaderValue(const std::string& head, const std::string& name);

 private:
  RawHttpServer(int listen_fd, int port, Handler handler);
  void Run();
  void Serve(int fd);
  // Reads one request into |request|; false when the client went away first.
  bool ReadRequest(int fd, std::string* buffer, Request* request, size_t index);

  const int listen_fd_;
  const int port_;
  const Handler handler_;
  int wake_fds_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<Request> requests_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace test
}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_TESTING_RAW_HTTP_SERVER_H_
