/*
 * Runs real exchanges against scripted servers on the loopback interface and checks what the
 * delegate hears, on which thread, and what the server received. The test thread configures and
 * starts a connection, then blocks on a RecordingDelegate that the transfer's worker fills under a
 * lock. Close joins that worker, so tests read the record directly afterwards. The first tests
 * cover ordinary exchanges, pausing and uploads; the later ones use short bounds against peers
 * that stall, flood or drop packets, and check that the exchange ends in time with the right
 * error.
 */
#include "internal/net/curl/curl_http_connection.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/strings/string_util.h"
#include "base/test/thread_names.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/time/time.h"
#include "internal/net/testing/raw_http_server.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {
namespace net {
namespace {

using test::RawHttpServer;

// The longest wait for an expected event, and how long the stalling servers hold a connection. It
// exceeds the elapsed times the tests allow, so an exchange that ends only because the peer let go
// fails its test.
constexpr base::TimeDelta kTimeout = base::Seconds(20);

// Header text reaches the delegate with a NUL after each line. Showing these as bars makes the
// text printable and easy to compare.
std::string Visible(std::string s) {
  for (char& c : s) {
    if (c == '\0') c = '|';
  }
  return s;
}

// Records every delegate call; the test thread waits for the result.
class RecordingDelegate : public HttpConnection::Delegate {
 public:
  // Does not wake waiters, since their conditions look only at the partial data, the status and
  // the error code.
  void OnHeaderResponse(const std::string& headers) override {
    std::lock_guard<std::mutex> hold(lock_);
    header_calls.push_back(headers);
    events.push_back("header");
  }
  void OnPartialResponse(const std::string& data) override {
    // Runs on the transfer's thread before the piece is recorded, so a waiter that
    // sees the piece sees what the hook did too.
    if (on_first_partial) std::exchange(on_first_partial, nullptr)();
    std::lock_guard<std::mutex> hold(lock_);
    partial += data;
    ++partial_calls;
    // A run of pieces counts as one event, so the list shows the order of the kinds of call
    // however libcurl splits the body.
    if (events.empty() || events.back() != "partial") events.push_back("partial");
    changed_.notify_all();
  }
  void OnCompleteResponse(int http_status, const std::string& headers,
                          const std::string& body) override {
    std::lock_guard<std::mutex> hold(lock_);
    status = http_status;
    this->headers = headers;
    this->body = body;
    events.push_back("complete");
    result_thread = std::this_thread::get_id();
    changed_.notify_all();
  }
  void OnNetworkError(int error_code, const std::string& message) override {
    std::lock_guard<std::mutex> hold(lock_);
    this->error_code = error_code;
    error_message = message;
    events.push_back("error");
    result_thread = std::this_thread::get_id();
    changed_.notify_all();
  }
  // Needs no notification: it runs inside Close, so it has happened by the time Close returns.
  void OnConnectionDestroyed() override {
    std::lock_guard<std::mutex> hold(lock_);
    events.push_back("destroyed");
  }

  // A status of -1 and an error code of 0 mean that no result has come yet. The connection's own
  // error code -1 counts as a result because it is not 0. Returns false on time-out.
  bool WaitForResult() {
    return WaitFor([this] { return status != -1 || error_code != 0; });
  }
  bool WaitForPartialBytes(size_t bytes, base::TimeDelta timeout = kTimeout) {
    return WaitFor([&] { return partial.size() >= bytes; }, timeout);
  }
  // The predicate runs with the lock held, so it must read the fields directly; calling
  // PartialSize from it would deadlock. A zero timeout makes this a plain check of the current
  // state.
  template <typename Predicate>
  bool WaitFor(Predicate predicate, base::TimeDelta timeout = kTimeout) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout.InMilliseconds()),
                             predicate);
  }
  // For reading the size while the worker may still be appending.
  size_t PartialSize() {
    std::lock_guard<std::mutex> hold(lock_);
    return partial.size();
  }

  // Set before Start; run once, with the first piece of a partial response.
  std::function<void()> on_first_partial;
  // The callbacks write these under the lock. Tests read them without it only after Close has
  // joined the worker, or when the callback ran on the test's own thread.
  std::vector<std::string> events;
  std::vector<std::string> header_calls;
  std::string partial;
  int partial_calls = 0;
  int status = -1;
  std::string headers;
  std::string body;
  int error_code = 0;
  std::string error_message;
  std::thread::id result_thread;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
};

class CurlHttpConnectionTest : public ::testing::Test {
 protected:
  CurlHttpConnectionTest() : factory_(&power_) { factory_.set_allow_plain_http_for_testing(true); }

  HttpConnection* Create() { return factory_.Create(&delegate_); }

  // The order matters: each of these three holds a pointer to the one before it, so they are built
  // in this order and destroyed in reverse.
  vocari_client::PowerManager power_manager_{nullptr};
  vocari_client::PowerTaskRunnerFactory power_{&power_manager_};
  CurlHttpConnectionFactory factory_;
  RecordingDelegate delegate_;
};

// Every case gets its own server and delegate, so the first recorded request and all recorded
// calls belong to that case.
TEST_F(CurlHttpConnectionTest, MethodsAndStatuses) {
  const struct Case {
    HttpConnection::Method method;
    const char* response;
    int status;
    const char* body;
    // Whether OnHeaderResponse is expected. It is true just for the cases whose response carries
    // body bytes; for the others the headers come only with the complete response.
    bool header_call;
  } cases[] = {
      {HttpConnection::GET, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true},
      {HttpConnection::POST, "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201, "ok", true},
      {HttpConnection::HEAD, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, "", false},
      {HttpConnection::GET, "HTTP/1.1 204 No Content\r\n\r\n", 204, "", false},
      {HttpConnection::GET, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 404, "nope", true},
      {HttpConnection::GET, "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", 500, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    auto server = RawHttpServer::Start(
        [&](const RawHttpServer::Request&, const RawHttpServer::Writer& write) {
          write(c.response);
        });
    ASSERT_TRUE(server);
    RecordingDelegate delegate;
    HttpConnection* connection = factory_.Create(&delegate);
    connection->SetRequest(server->Url("/path?q=1"), c.method);
    connection->AddHeader("X-Test", "yes");
    if (c.method == HttpConnection::POST) connection->SetUploadContent("payload", "text/plain");
    connection->EnableHeaderResponse();
    connection->Start();
    ASSERT_TRUE(delegate.WaitForResult());
    // The result of a started transfer must come from the worker, not from the thread that called
    // Start.
    EXPECT_NE(delegate.result_thread, std::this_thread::get_id());
    connection->Close();
    EXPECT_EQ(delegate.status, c.status);
    EXPECT_EQ(delegate.body, c.body);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // for the 404 case the headers must begin with "HTTP/1.1 404".
    EXPECT_EQ(delegate.headers.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u)
        << Visible(delegate.headers);
    EXPECT_EQ(delegate.header_calls.size(), c.header_call ? 1u : 0u);
    EXPECT_EQ(delegate.events.back(), "destroyed");

    const auto requests = server->requests();
    ASSERT_GE(requests.size(), 1u);
    const RawHttpServer::Request& r = requests[0];
    EXPECT_EQ(r.method, c.method == HttpConnection::POST ? "POST"
                        : c.method == HttpConnection::HEAD ? "HEAD" : "GET");
    EXPECT_EQ(r.target, "/path?q=1");
    EXPECT_EQ(RawHttpServer::HeaderValue(r.head, "x-test"), "yes");
    EXPECT_EQ(RawHttpServer::HeaderValue(r.head, "user-agent"),
              base::ToLowerASCII(kUserAgentStr));
    if (c.method == HttpConnection::POST) {
      EXPECT_EQ(r.body, "payload");
      EXPECT_EQ(RawHttpServer::HeaderValue(r.head, "content-type"), "text/plain");
    }
  }
}

// The client receives three header blocks: the 302, the interim 100 and the final 200. The
// delegate must see the last one alone, with the folded line joined to the one before it.
TEST_F(CurlHttpConnectionTest, OnlyTheLastHeaderBlockIsKept) {
  auto server = RawHttpServer::Start(
      [](const RawHttpServer::Request& request, const RawHttpServer::Writer& write) {
        if (request.target == "/start") {
          write("HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n");
          return;
        }
        // An interim response precedes the real one on the same request, so its block has to be
        // dropped without ending the exchange.
        write("HTTP/1.1 100 Continue\r\n\r\n");
        write(
            "HTTP/1.1 200 OK\r\nX-Folded: a\r\n  b\r\nContent-Length: 2\r\n\r\nok");
      });
  ASSERT_TRUE(server);
  HttpConnection* connection = Create();
  connection->SetRequest(server->Url("/start"), HttpConnection::GET);
  connection->Start();
  ASSERT_TRUE(delegate_.WaitForResult());
  connection->Close();
  EXPECT_EQ(delegate_.status, 200);
  // Each of the three lines ends in one separator and a further one closes the block, hence the
  // two bars at the end. The fold "a", line break, "  b" has become "a b".
  EXPECT_EQ(Visible(delegate_.headers),
            "HTTP/1.1 200 OK|X-Folded: a b|Content-Length: 2||");
  EXPECT_EQ(delegate_.body, "ok");
}

// The 3 MiB body goes out as 48 pieces of 64 KiB, so plenty is left to hold back when the first
// delivery pauses the transfer.
TEST_F(CurlHttpConnectionTest, PartialResponsesInOrderWithEmptyFinalBody) {
  const std::string body(3 * 1024 * 1024, 'p');
  auto server = RawHttpServer::Start(
      [&](const RawHttpServer::Request&, const RawHttpServer::Writer& write) {
        write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        for (size_t i = 0; i < body.size(); i += 64 * 1024) {
          std::string piece = body.substr(i, 64 * 1024);
          // Marks each piece by its position: piece 0 starts with a, piece 25 with z and piece 27
          // with b. A lost or repeated piece shifts the letters checked at the end.
          piece[0] = static_cast<char>('a' + (i / (64 * 1024)) % 26);
          // A failed write means that the client has gone, so the handler stops instead of sending
          // the rest.
          if (!write(piece)) return;
        }
      });
  ASSERT_TRUE(server);
  HttpConnection* connection = Create();
  connection->SetRequest(server->Url("/big"), HttpConnection::GET);
  connection->EnablePartialResponse();
  connection->EnableHeaderResponse();
  // Paused from within the first piece's delivery: no piece can be on its way then,
  // so exactly that piece has arrived while the flow is held until Resume.
  delegate_.on_first_partial = [connection] { connection->Pause(); };
  connection->Start();
  ASSERT_TRUE(delegate_.WaitForPartialBytes(1));
  const size_t held = delegate_.PartialSize();
  // If the whole body had already arrived, the check that nothing more comes during the pause
  // would prove nothing.
  ASSERT_LT(held, body.size());
  // The count above is exact whatever the load; this span only gives a pause that
  // does not hold the time to show it.
  EXPECT_FALSE(delegate_.WaitForPartialBytes(held + 1, base::Milliseconds(300)));
  EXPECT_EQ(delegate_.PartialSize(), held);
  connection->Resume();
  ASSERT_TRUE(delegate_.WaitForResult());
  connection->Close();
  EXPECT_EQ(delegate_.status, 200);
  // Bytes delivered in pieces must not be handed over again with the complete response.
  EXPECT_TRUE(delegate_.body.empty());
  ASSERT_EQ(delegate_.partial.size(), body.size());
  for (size_t i = 0; i < body.size(); i += 64 * 1024) {
    EXPECT_EQ(delegate_.partial[i], static_cast<char>('a' + (i / (64 * 1024)) % 26)) << i;
  }
  // The headers must arrive once and before any body data.
  EXPECT_EQ(delegate_.events.front(), "header");
  EXPECT_EQ(delegate_.header_calls.size(), 1u);
}

TEST_F(CurlHttpConnectionTest, ChunkedUpload) {
  auto server = RawHttpServer::Start(
      [](const RawHttpServer::Request& request, const RawHttpServer::Writer& write) {
        write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.body.size()) +
              "\r\n\r\n" + request.body);
      });
  ASSERT_TRUE(server);
  HttpConnection* connection = Create();
  connection->SetRequest(server->Url("/upload"), HttpConnection::POST);
  connection->SetChunkedUploadContentType("audio/x-flac");
  connection->Start();
  // The transfer has sent the head and asks for data before there is any.
  ASSERT_TRUE(server->WaitForRequests(
      [](const std::vector<RawHttpServer::Request>& r) { return !r.empty() && !r[0].head.empty(); },
      kTimeout));
  constexpr int kChunks = 20;
  std::string sent;
  std::vector<base::TimeTicks> sent_at;
  // Each chunk goes while the transfer waits for data, once the one before arrived.
  for (int i = 0; i < kChunks; ++i) {
    // The length grows with the index, from 6 bytes for chunk 0 to 1907 for chunk 19, and each
    // chunk names its number, so a lost or swapped one changes the echoed body.
    const std::string chunk = "chunk" + std::to_string(i) + std::string(100 * i, 'x');
    sent += chunk;
    sent_at.push_back(base::TimeTicks::Now());
    connection->UploadData(chunk, i == kChunks - 1);
    // Waiting for arrival keeps two chunks from being sent as one. The later check that the server
    // saw as many chunks as were uploaded depends on it.
    ASSERT_TRUE(server->WaitForRequests(
        [i](const std::vector<RawHttpServer::Request>& r) {
          return static_cast<int>(r[0].chunks.size()) > i;
        },
        kTimeout));
  }
  // The comparisons of the body below show that this data is dropped and not sent.
  connection->UploadData("ignored", true);  // After the last chunk.
  ASSERT_TRUE(delegate_.WaitForResult());
  connection->Close();
  EXPECT_EQ(delegate_.status, 200);
  EXPECT_EQ(delegate_.body, sent);
  const auto requests = server->requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, sent);
  EXPECT_EQ(RawHttpServer::HeaderValue(requests[0].head, "content-type"), "audio/x-flac");
  EXPECT_EQ(RawHttpServer::HeaderValue(requests[0].head, "transfer-encoding"), "chunked");
  // Each chunk woke the waiting transfer. Were each to wait out the transfer's
  // one-second poll instead, the chunks would take well over ten seconds in all.
  ASSERT_EQ(requests[0].chunks.size(), sent_at.size());
  base::TimeDelta in_transit;
  for (size_t i = 0; i < sent_at.size(); ++i) in_transit += requests[0].chunks[i].first - sent_at[i];
  EXPECT_LT(in_transit, base::Seconds(10));
}

TEST_F(CurlHttpConnectionTest, InterleavedPauseUploadResumeLosesNothing) {
  // The server echoes the upload back while it arrives, in a streamed response.
  auto server = RawHttpServer::Start(
      [](const RawHttpServer::Request& request, const RawHttpServer::Writer& write) {
        write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.body.size()) +
              "\r\n\r\n");
        // Pieces of 1000 bytes do not line up with the uploaded chunks of 997. The 199,400 bytes
        // go back in 200 writes, the last of 400 bytes.
        for (size_t i = 0; i < request.body.size(); i += 1000) {
          if (!write(request.body.substr(i, 1000))) return;
        }
      });
  ASSERT_TRUE(server);
  HttpConnection* connection = Create();
  connection->SetRequest(server->Url("/echo"), HttpConnection::POST);
  connection->SetChunkedUploadContentType("application/octet-stream");
  connection->EnablePartialResponse();
  connection->Start();
  std::string sent;
  for (int i = 0; i < 200; ++i) {
    const std::string chunk(997, static_cast<char>('A' + i % 26));
    sent += chunk;
    // On 67 of the 200 rounds the chunk is queued between Pause and Resume, so the worker may find
    // a paused transfer and new data together and must lose neither.
    if (i % 3 == 0) connection->Pause();
    connection->UploadData(chunk, i == 199);
    if (i % 3 == 0) connection->Resume();
  }
  ASSERT_TRUE(delegate_.WaitForResult());
  connection->Close();
  EXPECT_EQ(delegate_.status, 200);
  EXPECT_EQ(delegate_.partial.size(), sent.size());
  // Compared as a boolean so that a failure does not print both strings of nearly 200,000 bytes;
  // the size check above already reports a difference in length.
  EXPECT_TRUE(delegate_.partial == sent);
}

TEST_F(CurlHttpConnectionTest, CloseRightAfterStartReportsOnlyDestruction) {
  // The server answers only once the connection is closed, if ever.
  base::WaitableEvent closed;
  auto server = RawHttpServer::Start(
      [&closed](const RawHttpServer::Request&, const RawHttpServer::Writer& write) {
        // The event is declared before the server and so outlives this handler. The time limit
        // lets the handler finish even if the test stops before it signals.
        closed.TimedWait(kTimeout);
        write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      });
  ASSERT_TRUE(server);
  HttpConnection* connection = Create();
  connection->SetRequest(server->Url("/slow"), HttpConnection::GET);
  connection->Start();
  const base::TimeTicks before = base::TimeTicks::Now();
  connection->Close();
  // Far below the wait for an answer that never comes.
  EXPECT_LT(base::TimeTicks::Now() - before, base::Seconds(10));
  // Lets the handler return at once instead of waiting out its 20 seconds.
  closed.Signal();
  // An exchange closed before its result reports neither completion nor error.
  EXPECT_EQ(delegate_.events, std::vector<std::string>{"destroyed"});
}

TEST_F(CurlHttpConnectionTest, StartFailureIsReportedOnTheCallersThread) {
  base::test::ScopedLogCapture log;
  HttpConnection* connection = Create();
  // Beyond libcurl's 8 MB limit on option strings.
  connection->SetRequest("http://127.0.0.1/" + std::string(9 * 1024 * 1024, 'a'),
                         HttpConnection::GET);
  connection->Start();
  // No wait is needed: the failure is reported inside Start, on this thread. The code is -1
  // because the failure comes from the set-up, not from a transfer.
  EXPECT_EQ(delegate_.error_code, -1);
  EXPECT_EQ(delegate_.result_thread, std::this_thread::get_id());
  // The log quotes the failing call as written in the connection's source, so rewording that call
  // means changing this text too.
  EXPECT_TRUE(log.Contains("curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str()) failed."));
  // Later calls do nothing.
  connection->SetRequest("http://127.0.0.1/", HttpConnection::GET);
  connection->AddHeader("A", "b");
  connection->Start();
  connection->UploadData("x", true);
  connection->Close();
  // The set-up failure is reported once, and the connection still has to be closed to be
  // destroyed.
  EXPECT_EQ(delegate_.events, (std::vector<std::string>{"error", "destroyed"}));
}

TEST_F(CurlHttpConnectionTest, PlainHttpOnlyWithTheTestSetting) {
  auto server = RawHttpServer::Start(
      [](const RawHttpServer::Request&, const RawHttpServer::Writer& write) {
        write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      });
  ASSERT_TRUE(server);
  // This factory keeps the default, which refuses plain http, unlike the fixture's own.
  CurlHttpConnectionFactory production(&power_);
  HttpConnection* connection = production.Create(&delegate_);
  connection->SetRequest(server->Url("/"), HttpConnection::GET);
  connection->Start();
  ASSERT_TRUE(delegate_.WaitForResult());
  connection->Close();
  EXPECT_EQ(delegate_.error_code, CURLE_UNSUPPORTED_PROTOCOL);
  // No connection reached the server, so the scheme is refused before any network traffic.
  EXPECT_EQ(server->connections(), 0);
}

// The server redirects every request, so only the client's limit can end the exchange.
TEST_F(CurlHttpConnectionTest, RedirectLoopEndsAtTheBound) {
  auto server = RawHttpServer::Start(
      [](const RawHttpServer::Request& request, const RawHttpServer::Writer& write) {
        write("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
      });
  ASSERT_TRUE(server);
  HttpConnection* connection = Create();
  connection->SetRequest(server->Url("/loop"), HttpConnection::GET);
  connection->Start();
  ASSERT_TRUE(delegate_.WaitForResult());
  connection->Close();
  EXPECT_EQ(delegate_.error_code, CURLE_TOO_MANY_REDIRECTS);
  int completed = 0;
  for (const auto& r : server->requests()) completed += r.complete ? 1 : 0;
  // The original request comes on top of the redirects that were followed: a limit of n gives n +
  // 1 requests. Only complete ones are counted.
  EXPECT_EQ(completed, CurlHandleWrapper::kMaxRedirects + 1);
}

// ---- Peers that misbehave ----

// Short bounds, so that each fault ends well inside the test's own limits.
CurlTransferSettings ShortBounds() {
  CurlTransferSettings settings;
  // The waits allow 8 seconds or less in all, so these bounds leave room for a slow machine while
  // staying well below the peers' hold time.
  settings.connect_timeout = base::Milliseconds(500);
  settings.stall_timeout = base::Seconds(1);
  settings.max_body_bytes = 1024 * 1024;
  settings.max_header_bytes = 64 * 1024;
  settings.max_pending_upload_bytes = 1024 * 1024;
  return settings;
}

// Reads one request head; false when the client went first.
bool ReadHead(RawHttpServer::Stream& stream) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!stream.ReadSome(&head, 64 * 1024, kTimeout)) return false;
  }
  return true;
}

void AnswerOk(RawHttpServer::Stream& stream) {
  if (ReadHead(stream)) stream.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

// Connections made here take the short bounds from the factory unless a test gives them limits of
// their own.
class CurlFaultTest : public ::testing::Test {
 protected:
  CurlFaultTest() : factory_(&power_, ShortBounds()) {
    factory_.set_allow_plain_http_for_testing(true);
  }

  // After a fault the same factory serves the next exchange as usual.
  void ExpectNextExchangeWorks(const std::string& url) {
    // A separate delegate keeps the record of the exchange that failed apart from this one.
    RecordingDelegate delegate;
    HttpConnection* connection = factory_.Create(&delegate);
    connection->SetRequest(url, HttpConnection::GET);
    connection->Start();
    ASSERT_TRUE(delegate.WaitForResult());
    connection->Close();
    EXPECT_EQ(delegate.status, 200);
    EXPECT_EQ(delegate.body, "ok");
  }

  vocari_client::PowerManager power_manager_{nullptr};
  vocari_client::PowerTaskRunnerFactory power_{&power_manager_};
  CurlHttpConnectionFactory factory_;
};

// Each fault plays on the server's first connection; later ones are answered.
TEST_F(CurlFaultTest, FaultyPeerEndsTheExchangeWithAnErrorWithinItsBound) {
  // The peer reading the upload stops after this much.
  constexpr size_t kReadBeforeStalling = 4 * 1024 * 1024;
  // Shared between the server's handler, which reports how much it has read, and the test thread,
  // which paces its uploads by it.
  std::mutex upload_lock;
  std::condition_variable upload_read;
  size_t upload_bytes = 0;
  const struct Case {
    const char* name;
    std::function<void(RawHttpServer::Stream&)> fault;
    bool chunked_upload;
    int error_code;
    const char* message;  // Part of the error text for the connection's own bounds.
    // Points a TLS client at the raw server, which accepts but never answers the handshake.
    // libcurl counts the handshake as part of connecting, so the connect bound applies.
    bool https = false;
  } cases[] = {
      {"accepts and never starts the TLS handshake",
       [](RawHttpServer::Stream& s) { s.Hold(kTimeout); }, false, CURLE_OPERATION_TIMEDOUT, "",
       true},
      {"accepts and never answers",
       [](RawHttpServer::Stream& s) {
         if (ReadHead(s)) s.Hold(kTimeout);
       },
       false, CURLE_OPERATION_TIMEDOUT, ""},
      {"answers headers, then stalls mid-body",
       [](RawHttpServer::Stream& s) {
         // Promises 1000 bytes and sends 4. The socket then stays open, so the client sees silence
         // and not an early end.
         if (ReadHead(s)) s.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npart");
         s.Hold(kTimeout);
       },
       false, CURLE_OPERATION_TIMEDOUT, ""},
      {"stops reading mid-upload",
       [&](RawHttpServer::Stream& s) {
         std::string received;
         while (received.size() < kReadBeforeStalling &&
                s.ReadSome(&received, 64 * 1024, kTimeout)) {
           std::lock_guard<std::mutex> hold(upload_lock);
           // Each read lets the test thread queue more, so the upload keeps moving until the peer
           // stops reading.
           upload_bytes = received.size();
           upload_read.notify_all();
         }
         // Holds the socket open without reading, so that the buffers between the two sides fill
         // and further data piles up in the connection.
         s.Hold(kTimeout);
       },
       true, -1, "Upload stalled"},
      {"sends a body without end",
       [](RawHttpServer::Stream& s) {
         // Without a length the body runs until the peer closes, so nothing but the size bound can
         // end it. At 64 KiB a piece, the 17th passes the 1 MiB limit.
         if (!ReadHead(s) || !s.Write("HTTP/1.1 200 OK\r\n\r\n")) return;
         const std::string piece(64 * 1024, 'b');
         // The write fails once the client has closed its side, which ends the handler.
         while (s.Write(piece)) {
         }
       },
       false, -1, "Response body exceeds"},
      {"sends headers without end",
       [](RawHttpServer::Stream& s) {
         if (!ReadHead(s) || !s.Write("HTTP/1.1 200 OK\r\n")) return;
         // Each line is 1010 bytes long, so the 65th takes the block past the 64 KiB header bound.
         const std::string line = "X-More: " + std::string(1000, 'h') + "\r\n";
         while (s.Write(line)) {
         }
       },
       false, -1, "Response headers exceed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first connection meets the fault, which lets the follow-up exchange use the same
    // server.
    auto server = RawHttpServer::StartStream([&c](RawHttpServer::Stream& s) {
      if (s.index() == 0) {
        c.fault(s);
      } else {
        AnswerOk(s);
      }
    });
    ASSERT_TRUE(server);
    RecordingDelegate delegate;
    HttpConnection* connection = factory_.Create(&delegate);
    const std::string url =
        c.https ? "https://127.0.0.1:" + std::to_string(server->port()) + "/fault"
                : server->Url("/fault");
    connection->SetRequest(url, c.chunked_upload ? HttpConnection::POST : HttpConnection::GET);
    if (c.chunked_upload) {
      // Not "100-continue": its wait would be a silence longer than the stall bound.
      connection->AddHeader("Expect", "");
      connection->SetChunkedUploadContentType("application/octet-stream");
    }
    const base::TimeTicks start = base::TimeTicks::Now();
    connection->Start();
    if (c.chunked_upload) {
      // Written as fast as the peer reads: past the held bound while it reads, and
      // refused only once it has stopped.
      const std::string chunk(64 * 1024, 'u');
      size_t sent = 0;
      // The zero timeout only checks whether the failure has been reported. The count caps the
      // upload at 128 MiB, so a connection that never refuses data cannot keep the loop going for
      // ever.
      for (int i = 0; i < 2048 && !delegate.WaitFor([&] { return delegate.error_code != 0; },
                                                     base::TimeDelta());
           ++i) {
        connection->UploadData(chunk, false);
        sent += chunk.size();
        std::unique_lock<std::mutex> hold(upload_lock);
        // While the peer reads, the test waits until at most 512 KiB are outstanding. One more
        // chunk makes 576 KiB, still under the 1 MiB held bound, so a slow reader alone does not
        // trip it. Once the peer has read 4 MiB the condition stays true, and the chunks pile up
        // until the upload is refused.
        upload_read.wait_for(hold, std::chrono::seconds(10), [&] {
          return upload_bytes >= kReadBeforeStalling || upload_bytes + 512 * 1024 >= sent;
        });
      }
      // The total sent is at least four times the held bound, which shows that the bound limits
      // the data waiting and not the size of the upload.
      EXPECT_GE(sent, kReadBeforeStalling);
    }
    ASSERT_TRUE(delegate.WaitForResult());
    // The peers that stall hold on for 20 seconds, so ending this early shows that the client's
    // own bound acted.
    EXPECT_LT(base::TimeTicks::Now() - start, base::Seconds(8));
    connection->Close();
    EXPECT_EQ(delegate.error_code, c.error_code) << delegate.error_message;
    EXPECT_NE(delegate.error_message.find(c.message), std::string::npos)
        << delegate.error_message;
    // A fault is reported once, and no complete response comes with it.
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"error", "destroyed"}));
    // The worker must have ended by the time Close returns.
    EXPECT_EQ(base::test::ThreadNames().count("cURLThread"), 0u);
    ExpectNextExchangeWorks(server->Url("/next"));
  }
}

// A connection's own stall bound replaces the factory's (here far longer).
TEST(CurlLimitsTest, ConnectionsOwnStallBoundHolds) {
  vocari_client::PowerManager power_manager(nullptr);
  vocari_client::PowerTaskRunnerFactory power(&power_manager);
  // Uses the default settings, so that only the limit set on the connection below is short.
  CurlHttpConnectionFactory factory(&power);
  factory.set_allow_plain_http_for_testing(true);
  auto server = RawHttpServer::StartStream([](RawHttpServer::Stream& s) {
    if (ReadHead(s)) s.Hold(kTimeout);
  });
  ASSERT_TRUE(server);
  RecordingDelegate delegate;
  HttpConnection* connection = factory.Create(&delegate);
  connection->SetRequest(server->Url("/silent"), HttpConnection::GET);
  HttpConnection::Limits limits;
  limits.stall_timeout = base::Seconds(1);
  // Limits belong to the set-up and have to be given before Start.
  connection->SetLimits(limits);
  const base::TimeTicks start = base::TimeTicks::Now();
  connection->Start();
  ASSERT_TRUE(delegate.WaitForResult());
  EXPECT_LT(base::TimeTicks::Now() - start, base::Seconds(8));
  connection->Close();
  EXPECT_EQ(delegate.error_code, CURLE_OPERATION_TIMEDOUT);
}

// A stream that asks for a rate floor ends when its peer keeps it alive with a
// trickle, within the stall span.
TEST_F(CurlFaultTest, ConnectionsOwnRateFloorEndsATrickle) {
  // Twenty bytes a second; bounded, so without the floor the exchange ends when the
  // peer gives up.
  auto server = RawHttpServer::StartStream([](RawHttpServer::Stream& s) {
    RawHttpServer::ServeTrickle(s, base::Milliseconds(50), base::Seconds(6));
  });
  ASSERT_TRUE(server);
  RecordingDelegate delegate;
  HttpConnection* connection = factory_.Create(&delegate);
  connection->SetRequest(server->Url("/trickle"), HttpConnection::GET);
  HttpConnection::Limits limits;
  // The peer's twenty bytes a second are far below this floor, though they would keep a check for
  // pure silence from ever tripping.
  limits.min_bytes_per_second = 1000;
  connection->SetLimits(limits);
  const base::TimeTicks start = base::TimeTicks::Now();
  connection->Start();
  ASSERT_TRUE(delegate.WaitForResult());
  // The peer trickles for 6 seconds, so ending within 5 means that the floor ended the exchange
  // and not the peer.
  EXPECT_LT(base::TimeTicks::Now() - start, base::Seconds(5));
  connection->Close();
  EXPECT_EQ(delegate.error_code, CURLE_OPERATION_TIMEDOUT) << delegate.error_message;
}

// A listener whose accept queue is full drops further SYNs, as a host that has
// gone from the network does: the connect bound ends the wait.
TEST_F(CurlFaultTest, ConnectToAPeerThatDropsSynsEndsAtTheConnectBound) {
  // The address below leaves the port at 0, so bind picks a free one and getsockname then reads it
  // back for the URL.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // On Linux a backlog of 0 still lets one finished connection wait, so one filler takes that
  // place and the second makes sure that the queue is full.
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Never accepted: these fill the queue.
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because connect would otherwise hang on the very packets the listener drops.
    // Its result does not matter here.
    fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  RecordingDelegate delegate;
  HttpConnection* connection = factory_.Create(&delegate);
  connection->SetRequest("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/",
                         HttpConnection::GET);
  const base::TimeTicks start = base::TimeTicks::Now();
  connection->Start();
  ASSERT_TRUE(delegate.WaitForResult());
  // The kernel alone would keep repeating the SYN for more than a minute by default, so only the
  // connect bound can end the wait this soon.
  EXPECT_LT(base::TimeTicks::Now() - start, base::Seconds(8));
  connection->Close();
  EXPECT_EQ(delegate.error_code, CURLE_OPERATION_TIMEDOUT) << delegate.error_message;
  EXPECT_EQ(base::test::ThreadNames().count("cURLThread"), 0u);
  for (int fd : fillers) close(fd);
  close(listener);

  // The full listener never answers, so the check that the factory still works needs a new server.
  auto server = RawHttpServer::StartStream(&AnswerOk);
  ASSERT_TRUE(server);
  ExpectNextExchangeWorks(server->Url("/next"));
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
