// Test support: a scripted raw HTTP/1.1 server on 127.0.0.1 (plain or TLS), for tests
// that need byte-exact control over what the client receives (interim responses,
// folded or unterminated headers, slow or endless bodies) and a record of what it
// sent (headers, body, chunk arrival times).
//
// One server thread accepts and serves connections one at a time, or, started with
// StartConcurrent, each connection on a thread of its own (for clients that hold
// two requests open at once). In byte-stream mode (StartTlsStream, or StartStream
// over plain TCP) there is no HTTP:
// a stream handler gets each connection's bytes and writes its own, for tests of
// protocols of their own over TLS. The handler runs on the serving thread per
// request and writes the raw response through |write|; it may block (for example to
// pace a body, or to wait with WaitForRequests for another connection's upload),
// bounded by the test. Destruction stops the threads (closing the listening socket
// and any connection). Request records are read from the test thread. In TLS mode
// each connection's handshake and reads are
// bounded in time, so a client that stalls cannot hold the server thread.
#ifndef INTERNAL_NET_TESTING_RAW_HTTP_SERVER_H_
#define INTERNAL_NET_TESTING_RAW_HTTP_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

#include "base/time/time.h"

struct ssl_ctx_st;
struct ssl_st;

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
  // Writes raw bytes to the client; false once the client has gone. Writing ""
  // asks to close the connection once the handler returns (say, mid-reply).
  using Writer = std::function<bool(const std::string& bytes)>;
  using Handler = std::function<void(const Request& request, const Writer& write)>;

  // Null when no socket could be bound.
  static std::unique_ptr<RawHttpServer> Start(Handler handler);
  // The same, serving every connection on its own thread at once.
  static std::unique_ptr<RawHttpServer> StartConcurrent(Handler handler);
  // The same over TLS with the PEM certificate chain and key at the given paths
  // (say, from TestCertificateAuthority). Null, with the reason in |*error|, when
  // the credentials cannot be loaded or no socket could be bound.
  static std::unique_ptr<RawHttpServer> StartTls(const std::string& certificate_path,
                                                 const std::string& key_path, Handler handler,
                                                 std::string* error);

  // One accepted connection in byte-stream mode, lent to the stream handler on the
  // server thread.
  class Stream {
   public:
    // Appends what arrives next (at least one byte, at most |max|) to |out|; false when
    // the client has gone, |timeout| passed first, or the server stops.
    bool ReadSome(std::string* out, size_t max, base::TimeDelta timeout);
    // Appends exactly |count| bytes to |out|; false as ReadSome.
    bool ReadExactly(size_t count, std::string* out, base::TimeDelta timeout);
    // Writes every byte; false once the client has gone or the server stops.
    bool Write(const std::string& bytes);
    // Keeps the connection open without reading or writing (a peer that stalls)
    // until the server stops or |timeout| passes.
    void Hold(base::TimeDelta timeout);
    // 0 for the server's first connection, then 1, 2, ...
    int index() const { return index_; }

   private:
    friend class RawHttpServer;
    Stream(RawHttpServer* server, int fd, ssl_st* ssl, int index)
        : server_(server), fd_(fd), ssl_(ssl), index_(index) {}

    RawHttpServer* const server_;
    const int fd_;
    ssl_st* const ssl_;
    const int index_;
  };
  // Runs on the server thread for each connection; the connection closes (TLS close
  // alert, then the socket) when it returns.
  using StreamHandler = std::function<void(Stream& stream)>;

  // A TLS byte-stream listener with the credentials as StartTls. Null, with the
  // reason in |*error|, as StartTls.
  static std::unique_ptr<RawHttpServer> StartTlsStream(const std::string& certificate_path,
                                                       const std::string& key_path,
                                                       StreamHandler handler,
                                                       std::string* error);
  // A plain byte-stream listener, every connection served on a thread of its own
  // (so a stalled one holds up no other): for peers that misbehave below HTTP, such
  // as one that never answers or stops reading. Null when no socket could be bound.
  static std::unique_ptr<RawHttpServer> StartStream(StreamHandler handler);

  ~RawHttpServer();

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  std::vector<Request> requests() const;
  int connections() const { return connections_.load(); }

  // Waits until |condition| holds for the request records (checked whenever a
  // record changes: a head, a chunk or a complete body arrived). False after
  // |timeout|, or once the server stops. May be called from a handler.
  bool WaitForRequests(const std::function<bool(const std::vector<Request>&)>& condition,
                       base::TimeDelta timeout);

  // The lower-case value of header |name| in |head|, or "".
  static std::string HeaderValue(const std::string& head, const std::string& name);

  // A stream handler's body for a peer that holds an exchange with a trickle: reads
  // the request head, answers 200 with a long declared body, then writes one byte
  // every |interval| until the client goes or |limit| has passed.
  static void ServeTrickle(Stream& stream, base::TimeDelta interval, base::TimeDelta limit);

 private:
  // One accepted connection; |ssl| is null in plain mode.
  struct Peer {
    int fd;
    ssl_st* ssl;
  };

  RawHttpServer(int listen_fd, int port, Handler handler);
  // Binds, then serves on a new thread; takes |tls_context| (may be null).
  static std::unique_ptr<RawHttpServer> Listen(Handler handler, ssl_ctx_st* tls_context,
                                               std::string* error,
                                               StreamHandler stream_handler = nullptr,
                                               bool concurrent = false);
  // The server side TLS context over the PEM files; null with |*error| on failure.
  static ssl_ctx_st* NewTlsContext(const std::string& certificate_path,
                                   const std::string& key_path, std::string* error);
  void Run();
  void Serve(const Peer& peer);
  // Reads one request into |request|; false when the client went away first.
  bool ReadRequest(const Peer& peer, std::string* buffer, Request* request, size_t index);
  static ssize_t Receive(const Peer& peer, char* data, size_t size);
  static ssize_t Send(const Peer& peer, const char* data, size_t size);

  const int listen_fd_;
  const int port_;
  const Handler handler_;
  StreamHandler stream_handler_;  // Set in byte-stream mode, before the thread starts.
  ssl_ctx_st* tls_context_ = nullptr;  // Owned; set in TLS mode.
  int wake_fds_[2] = {-1, -1};
  std::thread thread_;
  bool concurrent_ = false;
  std::vector<std::thread> connection_threads_;  // Server thread only.
  mutable std::mutex lock_;
  std::condition_variable requests_changed_;
  std::vector<Request> requests_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};  // Set under |lock_|, read anywhere.
};

}  // namespace test
}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_TESTING_RAW_HTTP_SERVER_H_
