/*
 * Listens on a loopback port and answers each connection through a caller's handler, either per
 * parsed HTTP request or on the raw byte stream. The Start functions end in Listen, which fills in
 * the object and then starts the thread of Run. Run accepts connections and passes each to Serve
 * or the stream handler, on its own thread or, in concurrent mode, on a new one. Serve alternates
 * ReadRequest with the handler and shares the request records under lock_. Shutdown rests on
 * stopping_ and a wake pipe watched by the polls; the destructor joins the threads before closing
 * what they use.
 */
#include "internal/net/testing/raw_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>

#include "base/posix/eintr_wrapper.h"

namespace vocari_client {
namespace net {
namespace test {
namespace {

// The longest a read loop sleeps before it looks at stopping_ and its deadline again.
constexpr int kPollMs = 50;
// Caps the bytes buffered but not yet parsed. Chunks leave the buffer as they are decoded, so this
// does not cap a whole chunked body.
constexpr size_t kMaxRequestBytes = 64 * 1024 * 1024;
// Bounds a TLS handshake or a read of a record that never completes.
constexpr int kTlsIoTimeoutSeconds = 5;

// Drains the calling thread's OpenSSL error queue, oldest first, joined with "; ". The queue is
// empty afterwards, so a second call returns "".
std::string OpensslErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof(line));
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::unique_ptr<RawHttpServer> RawHttpServer::Start(Handler handler) {
  std::string error;
  return Listen(std::move(handler), nullptr, &error);
}

std::unique_ptr<RawHttpServer> RawHttpServer::StartConcurrent(Handler handler) {
  std::string error;
  return Listen(std::move(handler), nullptr, &error, nullptr, /*concurrent=*/true);
}

// Owns |tls_context| from the call on: it is freed here when the socket fails, and by the server's
// destructor in every later case.
std::unique_ptr<RawHttpServer> RawHttpServer::Listen(Handler handler, ssl_ctx_st* tls_context,
                                                     std::string* error,
                                                     StreamHandler stream_handler,
                                                     bool concurrent) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in |address| is still 0, so bind picks a free one and getsockname reads it back for
  // port_.
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = std::string("listening socket: ") + strerror(errno);
    // Closed only after the message is built, since close may overwrite errno.
    if (fd >= 0) close(fd);
    SSL_CTX_free(tls_context);
    return nullptr;
  }
  std::unique_ptr<RawHttpServer> server(
      new RawHttpServer(fd, ntohs(address.sin_port), std::move(handler)));
  // In place before the thread starts; the server owns it from here.
  server->tls_context_ = tls_context;
  server->stream_handler_ = std::move(stream_handler);
  server->concurrent_ = concurrent;
  // On failure the destructor cleans up: wake_fds_ still holds -1 and thread_ was not started, and
  // it checks for both.
  if (pipe2(server->wake_fds_, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return nullptr;
  }
  // Must stay last: the new thread reads the fields set above without a lock.
  server->thread_ = std::thread(&RawHttpServer::Run, server.get());
  return server;
}

ssl_ctx_st* RawHttpServer::NewTlsContext(const std::string& certificate_path,
                                         const std::string& key_path, std::string* error) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context ||
      SSL_CTX_use_certificate_chain_file(context, certificate_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key_path.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    *error = "TLS credentials: " + OpensslErrors();
    SSL_CTX_free(context);
    return nullptr;
  }
  // OpenSSL writes to the socket with write(): a client that hangs up must not
  // raise SIGPIPE in the test process.
  signal(SIGPIPE, SIG_IGN);
  return context;
}

std::unique_ptr<RawHttpServer> RawHttpServer::StartTls(const std::string& certificate_path,
                                                       const std::string& key_path,
                                                       Handler handler, std::string* error) {
  SSL_CTX* context = NewTlsContext(certificate_path, key_path, error);
  if (!context) return nullptr;
  SSL_CTX_set_alpn_select_cb(
      context,
      [](SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
         unsigned int in_length, void*) {
        // A protocol list in ALPN wire form: a length byte, 8, then the eight characters of
        // "http/1.1". It is static because |*out| may point into it after the callback returns.
        static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, out_length, kHttp11, sizeof(kHttp11), in,
                                  in_length) != OPENSSL_NPN_NEGOTIATED) {
          // A client that offers only "h2", say, still completes its handshake, but with no
          // protocol selected.
          return SSL_TLSEXT_ERR_NOACK;
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return Listen(std::move(handler), context, error);
}

std::unique_ptr<RawHttpServer> RawHttpServer::StartTlsStream(const std::string& certificate_path,
                                                             const std::string& key_path,
                                                             StreamHandler handler,
                                                             std::string* error) {
  SSL_CTX* context = NewTlsContext(certificate_path, key_path, error);
  if (!context) return nullptr;
  return Listen(nullptr, context, error, std::move(handler));
}

std::unique_ptr<RawHttpServer> RawHttpServer::StartStream(StreamHandler handler) {
  std::string error;
  return Listen(nullptr, nullptr, &error, std::move(handler), /*concurrent=*/true);
}

RawHttpServer::RawHttpServer(int listen_fd, int port, Handler handler)
    : listen_fd_(listen_fd), port_(port), handler_(std::move(handler)) {}

RawHttpServer::~RawHttpServer() {
  {
    // Taking the lock keeps a WaitForRequests caller from testing stopping_ just before it is set
    // and then going to sleep just after the notification.
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  requests_changed_.notify_all();
  // This byte is never read, so the pipe stays readable and one write wakes every thread that
  // polls it, now or later.
  if (wake_fds_[1] >= 0) IGNORE_EINTR(write(wake_fds_[1], "x", 1));
  // Run must end first, because it appends to connection_threads_; only then can that vector be
  // walked. The descriptors and the TLS context are released after the last join, as the threads
  // use them until then.
  if (thread_.joinable()) thread_.join();
  for (std::thread& thread : connection_threads_) thread.join();
  close(listen_fd_);
  for (int fd : wake_fds_) {
    if (fd >= 0) close(fd);
  }
  SSL_CTX_free(tls_context_);
}

std::string RawHttpServer::Url(const std::string& path) const {
  return std::string(tls_context_ ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(port_) + path;
}

bool RawHttpServer::WaitForRequests(
    const std::function<bool(const std::vector<Request>&)>& condition, base::TimeDelta timeout) {
  // |condition| runs with lock_ held, so it must look only at the records it is given; calling
  // requests() from it would lock the same mutex twice.
  std::unique_lock<std::mutex> hold(lock_);
  requests_changed_.wait_for(hold, std::chrono::microseconds(timeout.InMicroseconds()),
                             [&] { return stopping_ || condition(requests_); });
  // Evaluated again so that waking for a stop or a timeout counts as success only if the records
  // satisfy the condition.
  return condition(requests_);
}

std::vector<RawHttpServer::Request> RawHttpServer::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

std::string RawHttpServer::HeaderValue(const std::string& head, const std::string& name) {
  const std::string lower = Lower(head);
  // The leading line break ties the match to the start of a header line, so "length" does not
  // match inside "Content-Length" and the request line is never searched. With a repeated header
  // the first one wins.
  const std::string key = "\r\n" + Lower(name) + ":";
  const size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t begin = at + key.size();
  const size_t end = lower.find("\r\n", begin);
  while (begin < end && lower[begin] == ' ') ++begin;
  // Taken from the lower-cased copy, so callers compare with lower-case text, such as "chunked"
  // for a header sent as "Chunked".
  return lower.substr(begin, end - begin);
}

void RawHttpServer::Run() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    // Waits without a time limit; a new connection or the destructor's byte in the wake pipe ends
    // it.
    if (HANDLE_EINTR(poll(fds, 2, -1)) <= 0) continue;
    if (fds[1].revents) break;
    const int fd = HANDLE_EINTR(accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd < 0) continue;
    const int index = connections_++;
    if (concurrent_) {
      // |fd| and |index| are captured by value because the loop moves on to the next connection
      // while this thread runs. The thread closes its own socket, and is joined only in the
      // destructor.
      connection_threads_.emplace_back([this, fd, index] {
        if (stream_handler_) {
          Stream stream(this, fd, nullptr, index);
          stream_handler_(stream);
        } else {
          Serve({fd, nullptr});
        }
        close(fd);
      });
      continue;
    }
    if (!tls_context_) {
      Serve({fd, nullptr});
    } else {
      // SSL_accept, SSL_read and SSL_write block inside OpenSSL, where the wake pipe is not
      // watched. The socket timeouts let a stalled client fail the call instead of holding up this
      // thread and the destructor's join.
      const timeval bound = {kTlsIoTimeoutSeconds, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
      SSL* ssl = SSL_new(tls_context_);
      if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
        if (stream_handler_) {
          Stream stream(this, fd, ssl, index);
          stream_handler_(stream);
        } else {
          Serve({fd, ssl});
        }
        // Sends the close alert without waiting for the client's. It is reached only after a
        // successful handshake.
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      // The error queue belongs to the thread, so what a failed connection left there would
      // otherwise be seen while serving the next one.
      ERR_clear_error();
    }
    close(fd);
  }
}

ssize_t RawHttpServer::Receive(const Peer& peer, char* data, size_t size) {
  if (!peer.ssl) return HANDLE_EINTR(recv(peer.fd, data, size, 0));
  const int n = SSL_read(peer.ssl, data, static_cast<int>(size));
  // End of stream, a timeout and a TLS error all become -1; callers treat any result of 0 or less
  // as the client having gone.
  return n > 0 ? n : -1;
}

ssize_t RawHttpServer::Send(const Peer& peer, const char* data, size_t size) {
  if (!peer.ssl) return HANDLE_EINTR(send(peer.fd, data, size, MSG_NOSIGNAL));
  const int n = SSL_write(peer.ssl, data, static_cast<int>(size));
  return n > 0 ? n : -1;
}

bool RawHttpServer::Stream::ReadSome(std::string* out, size_t max, base::TimeDelta timeout) {
  const base::TimeTicks deadline = base::TimeTicks::Now() + timeout;
  const Peer peer{fd_, ssl_};
  for (;;) {
    if (server_->stopping_) return false;
    // Bytes TLS already decrypted do not show on the socket.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      if (base::TimeTicks::Now() >= deadline) return false;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {server_->wake_fds_[0], POLLIN, 0}};
      if (HANDLE_EINTR(poll(fds, 2, kPollMs)) <= 0) continue;
      if (fds[1].revents) return false;
    }
    char chunk[16 * 1024];
    // With a small |max| the rest stays in the socket or in the TLS layer for the next call.
    const ssize_t n = Receive(peer, chunk, std::min(sizeof(chunk), max));
    if (n <= 0) return false;
    out->append(chunk, static_cast<size_t>(n));
    return true;
  }
}

bool RawHttpServer::Stream::ReadExactly(size_t count, std::string* out, base::TimeDelta timeout) {
  const base::TimeTicks deadline = base::TimeTicks::Now() + timeout;
  // |count| is on top of what |out| already holds: with 4 bytes there and a count of 10, the loop
  // runs until 14. On failure the bytes read so far remain in |out|.
  const size_t target = out->size() + count;
  while (out->size() < target) {
    // One deadline covers all the reads, so a client that sends a byte at a time cannot extend it.
    const base::TimeDelta left = deadline - base::TimeTicks::Now();
    if (left <= base::TimeDelta() || !ReadSome(out, target - out->size(), left)) return false;
  }
  return true;
}

bool RawHttpServer::Stream::Write(const std::string& bytes) {
  const Peer peer{fd_, ssl_};
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (server_->stopping_) return false;
    const ssize_t n = Send(peer, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void RawHttpServer::Stream::Hold(base::TimeDelta timeout) {
  // Only the wake pipe is polled, so data from the client or its hanging up does not end the wait.
  pollfd wake = {server_->wake_fds_[0], POLLIN, 0};
  HANDLE_EINTR(poll(&wake, 1, static_cast<int>(timeout.InMilliseconds())));
}

void RawHttpServer::Serve(const Peer& peer) {
  // Lives as long as the connection: bytes read past the end of one request are the start of the
  // next.
  std::string buffer;
  for (;;) {
    size_t index;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Reserves the record before anything has arrived, so a connection that is idle or closes
      // early leaves an empty one. Records are only ever appended, which keeps |index| valid while
      // other connections add theirs.
      index = requests_.size();
      requests_.emplace_back();
    }
    Request request;
    if (!ReadRequest(peer, &buffer, &request, index)) return;
    bool client_alive = true;
    bool close_asked = false;
    handler_(request, [&](const std::string& bytes) {
      // An empty write only sets the flag; the handler may go on writing, and the connection
      // closes after it returns.
      if (bytes.empty()) close_asked = true;
      size_t sent = 0;
      while (sent < bytes.size() && !stopping_) {
        const ssize_t n = Send(peer, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) {
          client_alive = false;
          return false;
        }
        sent += static_cast<size_t>(n);
      }
      return !stopping_;
    });
    if (!client_alive || close_asked || stopping_) return;
    if (HeaderValue(request.head, "connection") == "close") return;
  }
}

bool RawHttpServer::ReadRequest(const Peer& peer, std::string* buffer, Request* request, size_t index) {
  // Copies the request as read so far into its shared record, then wakes waiters. |request| itself
  // belongs to the serving thread and needs no lock.
  auto publish = [&] {
    {
      std::lock_guard<std::mutex> hold(lock_);
      requests_[index] = *request;
    }
    requests_changed_.notify_all();
  };
  // Reads more into |buffer|; false when the client has gone or the test stops.
  auto fill = [&]() -> bool {
    for (;;) {
      if (stopping_ || buffer->size() > kMaxRequestBytes) return false;
      // Bytes TLS already decrypted do not show on the socket.
      if (!peer.ssl || SSL_pending(peer.ssl) == 0) {
        pollfd fds[2] = {{peer.fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        if (HANDLE_EINTR(poll(fds, 2, kPollMs)) <= 0) continue;
        if (fds[1].revents) return false;
      }
      char chunk[16 * 1024];
      const ssize_t n = Receive(peer, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buffer->append(chunk, static_cast<size_t>(n));
      return true;
    }
  };
  size_t head_end;
  while ((head_end = buffer->find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  // The head keeps the line break of its last header, which HeaderValue needs to find the end of
  // that value. For "GET /a HTTP/1.1", "Host: x" and a blank line, head_end is 24: 26 bytes are
  // kept and 28 are removed from the buffer.
  request->head = buffer->substr(0, head_end + 2);
  buffer->erase(0, head_end + 4);
  const size_t space = request->head.find(' ');
  request->method = request->head.substr(0, space);
  // The target lies between the first two spaces: in "GET /a HTTP/1.1" they are at 3 and 6, so 6 -
  // 3 - 1 = 2 characters, "/a".
  request->target =
      request->head.substr(space + 1, request->head.find(' ', space + 1) - space - 1);
  // Published before the body, so a test can wait for the headers while the upload is still under
  // way.
  publish();
  // As any HTTP/1.1 server: a client that asks waits for this before its body.
  if (HeaderValue(request->head, "expect") == "100-continue") {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (Send(peer, kContinue, sizeof(kContinue) - 1) <= 0) return false;
  }

  if (HeaderValue(request->head, "transfer-encoding") == "chunked") {
    for (;;) {
      size_t line_end;
      while ((line_end = buffer->find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      const size_t size = strtoul(buffer->substr(0, line_end).c_str(), nullptr, 16);
      // Waits for the size line, the data and both line breaks. For a chunk "5", "hello", line_end
      // is 1 and 1 + 2 + 5 + 2 = 10 bytes are needed.
      while (buffer->size() < line_end + 2 + size + 2) {
        if (!fill()) return false;
      }
      const std::string data = buffer->substr(line_end + 2, size);
      buffer->erase(0, line_end + 2 + size + 2);
      // The zero-size chunk has already been removed from the buffer, so the next request starts
      // clean.
      if (size == 0) break;
      request->body += data;
      // The time is when the whole chunk had been read and decoded, so chunks that arrive in one
      // read get nearly equal times.
      request->chunks.emplace_back(base::TimeTicks::Now(), data);
      publish();
    }
  } else {
    // Without a Content-Length header the value is "", which strtoul turns into 0: the body is
    // empty and the request complete at once.
    const size_t length = strtoul(HeaderValue(request->head, "content-length").c_str(), nullptr, 10);
    while (buffer->size() < length) {
      if (!fill()) return false;
    }
    request->body = buffer->substr(0, length);
    buffer->erase(0, length);
  }
  request->complete = true;
  publish();
  return true;
}

// static
void RawHttpServer::ServeTrickle(Stream& stream, base::TimeDelta interval,
                                 base::TimeDelta limit) {
  const base::TimeTicks end = base::TimeTicks::Now() + limit;
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!stream.ReadSome(&head, 64 * 1024, end - base::TimeTicks::Now())) return;
  }
  if (!stream.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n")) return;
  // The limit is checked between bytes, so the last sleep may run past it by up to one |interval|.
  while (base::TimeTicks::Now() < end && stream.Write("t")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(interval.InMilliseconds()));
  }
}

}  // namespace test
}  // namespace net
}  // namespace vocari_client
