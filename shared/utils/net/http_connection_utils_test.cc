/*
 * Checks one-shot HTTP requests, the cancel closure that SendHttpRequest returns, and the
 * connection wrapper beneath the owner's callbacks. The fixture tests use a scripted factory: a
 * test sets up an answer, sends, then runs the main loop so that the callback can arrive. The
 * later one-shot tests run the curl connection against a local raw server and count threads named
 * cURLThread to tell whether a transfer is still alive. Callbacks write through raw pointers into
 * fixture members or test locals, so the loop has to run before results are read and those targets
 * have to outlive it.
 */
#include "shared/utils/net/http_connection_utils.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "base/test/thread_names.h"
#include "base/threading/thread.h"
#include "base/threading/thread_task_runner_handle.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "internal/net/testing/raw_http_server.h"
#include "shared/utils/net/http_connection_wrapper.h"

namespace vocari {
namespace {

using vocari_client::net::HttpConnection;
using vocari_client::net::test::RecordedHttpRequest;
using vocari_client::net::test::ScriptedHttpConnectionFactory;
using vocari_client::net::test::ScriptedHttpResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Holds the main-thread task environment and the place where answers land. env_ is declared first,
// so it is destroyed last, after the factory and the stored response.
class HttpConnectionUtilsTest : public ::testing::Test {
 protected:
  // Builds a fresh callback per request, because a OnceCallback can be run a single time. The
  // callbacks share response_ and calls_, so a later answer overwrites the earlier one while the
  // count keeps growing.
  HttpResponseCallback Store() {
    return base::BindOnce(
        [](std::optional<HttpResponse>* out, int* calls, HttpResponse r) {
          *out = std::move(r);
          // Counting, rather than setting a flag, makes a callback that runs twice show up as a
          // wrong total.
          ++*calls;
        },
        &response_, &calls_);
  }

  base::test::TaskEnvironment env_;
  ScriptedHttpConnectionFactory factory_;
  // Empty until a first answer arrives, which lets a test tell "no callback yet" from a response
  // with default values.
  std::optional<HttpResponse> response_;
  int calls_ = 0;
};

// Table test of how request fields turn into what the connection is given. The headers are
// compared as a vector, so their order counts too: length first, then authorization, then the
// extra ones as the caller listed them.
TEST_F(HttpConnectionUtilsTest, RequestIsSentAsDescribed) {
  const struct Case {
    const char* name;
    // Both -1 and 0 are expected to give no Content-length header; 5 gives "5".
    int32_t content_length;
    // An empty token goes through the bearer function yet adds no Authorization header, unlike
    // "t", which gives "Bearer t".
    const char* token;  // Null: SendHttpRequest.
    Headers extra;
    std::string body;
    Headers expected_headers;
    bool expect_content;
  } cases[] = {
      {"plain get", -1, nullptr, {}, "", {}, false},
      {"zero length", 0, nullptr, {}, "", {}, false},
      {"length and body", 5, nullptr, {}, "hello", {{"Content-length", "5"}}, true},
      {"empty token", -1, "", {}, "", {}, false},
      {"token", -1, "t", {}, "", {{"Authorization", "Bearer t"}}, false},
      {"extra headers in order",
       7,
       "tok",
       {{"X-B", "2"}, {"X-A", "1"}},
       "payload",
       {{"Content-length", "7"}, {"Authorization", "Bearer tok"}, {"X-B", "2"}, {"X-A", "1"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A factory per case keeps the recorded list to that case's single request. It shadows
    // nothing: the fixture's factory_ is left alone here.
    ScriptedHttpConnectionFactory factory;
    HttpRequest request;
    request.factory = &factory;
    request.url = "https://example.test/path";
    // Derived from the body, so the "zero length" case is a GET and "hello" is a POST.
    request.method = c.body.empty() ? HttpConnection::GET : HttpConnection::POST;
    request.content_length = c.content_length;
    // Set in every case, even without a body, so that the check below proves the type is dropped
    // when there is no content to upload.
    request.content_type = "text/plain";
    request.body = c.body;
    request.headers = c.extra;
    if (c.token) {
      SendHttpRequestWithBearerToken(request, c.token, Store());
    } else {
      SendHttpRequest(request, Store());
    }
    // The request must have been answered and closed before the records are copied and the local
    // factory goes away.
    env_.RunUntilIdle();
    const std::vector<RecordedHttpRequest> requests = factory.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, request.url);
    EXPECT_EQ(requests[0].method, request.method);
    EXPECT_EQ(requests[0].headers, c.expected_headers);
    EXPECT_EQ(requests[0].upload_content, c.expect_content ? c.body : "");
    EXPECT_EQ(requests[0].content_type, c.expect_content ? "text/plain" : "");
    EXPECT_TRUE(requests[0].started);
    EXPECT_TRUE(requests[0].closed);
  }
  // One callback for each of the six cases, counted across the whole loop because Store binds the
  // fixture's calls_.
  EXPECT_EQ(calls_, 6);
}

TEST_F(HttpConnectionUtilsTest, ResponsesAndErrors) {
  HttpRequest request;
  request.factory = &factory_;
  request.url = "https://example.test/";

  // Traced line by line: the status line and "bad" have no colon and are skipped, "Time: 10:20:30"
  // splits into four parts and is skipped, "X : y" is trimmed to X and y, and the second A
  // replaces b with c.
  factory_.AddResponse(ScriptedHttpResponse::Complete(
      404, "not here", "HTTP/1.1 404\nA: b\n  Time: 10:20:30 \nX : y\nbad\nA: c\n"));
  SendHttpRequest(request, Store());
  env_.RunUntilIdle();
  ASSERT_TRUE(response_);
  // An HTTP error status is still a completed exchange: 404 arrives with network error code 0 and
  // its body intact.
  EXPECT_EQ(response_->network_error_code, 0);
  EXPECT_EQ(response_->http_status, 404);
  EXPECT_EQ(response_->body, "not here");
  // A value holding ":" splits into more parts and is left out; a later name wins.
  EXPECT_EQ(response_->headers, (std::map<std::string, std::string>{{"A", "c"}, {"X", "y"}}));

  // The library's own header text ends lines with NUL: no fields in the map.
  factory_.AddResponse(ScriptedHttpResponse::Complete(200, "", std::string("HTTP/1.1 200 OK\0A: b\0\0", 23)));
  // The explicit length 23 keeps the embedded NULs: 15 characters of status line, a NUL, 4 for "A:
  // b", two more NULs and the literal's own terminator. Without it the string would end after
  // "OK".
  SendHttpRequest(request, Store());
  env_.RunUntilIdle();
  EXPECT_EQ(response_->http_status, 200);
  // The text holds one colon, the one after A, so it splits into exactly two parts and passes as a
  // field.
  EXPECT_EQ(response_->headers.size(), 1u);  // The whole text as one "name: value".

  factory_.AddResponse(ScriptedHttpResponse::NetworkError(7, "Couldn't connect to server"));
  SendHttpRequest(request, Store());
  env_.RunUntilIdle();
  EXPECT_EQ(response_->network_error_code, 7);
  // With no HTTP exchange the status is -1, and the body carries the error message instead of
  // content.
  EXPECT_EQ(response_->http_status, -1);
  EXPECT_TRUE(response_->headers.empty());
  EXPECT_EQ(response_->body, "Couldn't connect to server");
  // Three requests on one factory gave three callbacks and three closed connections, so neither
  // errors nor odd headers leave a connection open.
  EXPECT_EQ(calls_, 3);
  EXPECT_EQ(factory_.closed_count(), 3);
}

TEST_F(HttpConnectionUtilsTest, CallbackRunsOnCallersThreadWhenAnswerComesFromAnother) {
  base::Thread worker("Worker");
  ASSERT_TRUE(worker.Start());
  // Makes the scripted connection report from the worker, as a connection with its own transfer
  // thread would.
  factory_.set_answer_task_runner(worker.task_runner());
  factory_.set_default_response(ScriptedHttpResponse::Complete(200, "ok"));
  HttpRequest request;
  request.factory = &factory_;
  request.url = "https://example.test/";
  auto main_runner = base::ThreadTaskRunnerHandle::Get();
  bool on_main = false;
  SendHttpRequest(request, base::BindOnce(
                               [](base::scoped_refptr<base::SingleThreadTaskRunner> runner,
                                  bool* on_main, int* calls, HttpResponse r) {
                                 *on_main = runner->BelongsToCurrentThread();
                                 // Incremented after on_main is written, since the wait below ends
                                 // as soon as the count reaches 1.
                                 ++*calls;
                               },
                               main_runner, &on_main, &calls_));
  // Waits for the count instead of for an idle loop: the main queue can be empty while the worker
  // has not yet produced its answer.
  ASSERT_TRUE(base::test::RunUntil([&] { return calls_ == 1; }));
  EXPECT_TRUE(on_main);
  worker.Stop();
}

// Keeps just the codes, in arrival order. The header and partial callbacks keep their empty
// defaults, and the default OnCompleteResponseWithBody forwards to OnCompleteResponse here.
class RecordingOwner : public HttpConnectionWrapper::Delegate {
 public:
  void OnCompleteResponse(HttpConnectionWrapper* wrapper, int http_status,
                          const std::string& headers, const std::string& body) override {
    completes.push_back(http_status);
  }
  void OnNetworkError(HttpConnectionWrapper* wrapper, int error_code,
                      const std::string& message) override {
    errors.push_back(error_code);
  }
  std::vector<int> completes;
  std::vector<int> errors;
};

// Covers the gap between a result being posted and being delivered. The owner is declared before
// the wrapper because the wrapper borrows it.
TEST_F(HttpConnectionUtilsTest, DestroyedWrapperNeverSeesQueuedResult) {
  RecordingOwner owner;
  factory_.set_default_response(ScriptedHttpResponse::Complete(200, "ok"));
  auto wrapper = std::make_unique<HttpConnectionWrapper>(3, &owner, &factory_,
                                                         base::ThreadTaskRunnerHandle::Get());
  EXPECT_EQ(wrapper->id(), 3);
  wrapper->connection()->SetRequest("https://example.test/", HttpConnection::GET);
  wrapper->connection()->Start();  // The relayed result is now queued.
  // Closes the connection and invalidates the weak pointer the queued task is bound to, so that
  // task does nothing when the loop reaches it.
  wrapper.reset();
  env_.RunUntilIdle();  // Also deletes the relay (LSan checks it is not leaked).
  EXPECT_TRUE(owner.completes.empty());
  EXPECT_EQ(factory_.closed_count(), 1);

  // The same with the wrapper alive: the owner sees the result on its runner.
  wrapper = std::make_unique<HttpConnectionWrapper>(4, &owner, &factory_,
                                                    base::ThreadTaskRunnerHandle::Get());
  wrapper->connection()->Start();
  EXPECT_TRUE(owner.completes.empty());  // Never inside the call.
  env_.RunUntilIdle();
  EXPECT_EQ(owner.completes, std::vector<int>{200});
  // Destroying the wrapper posts the relay's deletion, so the loop runs once more to carry that
  // out.
  wrapper.reset();
  env_.RunUntilIdle();
}

// A request whose thread ends before the answer: with the real connection, the
// transfer's worker must be gone when the thread's Stop returns, and the callback
// never runs. A worker left behind would outlive its owner and could still be in
// OpenSSL when the process exits.
TEST(OneShotHttpRequestTest, EndingTheCallingThreadClosesAnUnansweredRequest) {
  using vocari_client::net::test::RawHttpServer;
  // Declared before the server so that it outlives the handler, which reads it by reference from a
  // server thread.
  std::atomic<bool> release{false};
  auto server = RawHttpServer::Start(
      [&](const RawHttpServer::Request&, const RawHttpServer::Writer& write) {
        // Hold the request unanswered until the test is done with it (bounded).
        for (int i = 0; i < 1000 && !release; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
  ASSERT_TRUE(server);
  // A baseline of zero means that a transfer thread counted later belongs to this test.
  ASSERT_EQ(base::test::ThreadNames().count("cURLThread"), 0u);

  vocari_client::net::CurlHttpConnectionFactory factory(nullptr);
  factory.set_allow_plain_http_for_testing(true);
  std::atomic<int> calls{0};
  base::Thread requester("Requester");
  ASSERT_TRUE(requester.Start());
  // The request is sent from the requester thread, which makes that thread the one the callback
  // would run on. The HttpRequest is a local of the task and is gone while the transfer is still
  // waiting.
  requester.task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                   [](vocari_client::net::HttpConnectionFactory* f,
                                                      std::string url, std::atomic<int>* calls) {
                                                     HttpRequest request;
                                                     request.factory = f;
                                                     request.url = url;
                                                     SendHttpRequest(
                                                         request,
                                                         base::BindOnce(
                                                             [](std::atomic<int>* c, HttpResponse) {
                                                               ++*c;
                                                             },
                                                             calls));
                                                   },
                                                   &factory, server->Url("/held"), &calls));
  // Stopping the requester before the request reached the server would prove nothing about a
  // transfer in progress.
  ASSERT_TRUE(server->WaitForRequests(
      [](const std::vector<RawHttpServer::Request>& r) { return !r.empty(); }, base::Seconds(10)));
  EXPECT_EQ(base::test::ThreadNames().count("cURLThread"), 1u);

  // Returns after the thread has ended; the count of zero right after it shows the transfer thread
  // was not left to finish later.
  requester.Stop();
  EXPECT_EQ(base::test::ThreadNames().count("cURLThread"), 0u);
  EXPECT_EQ(calls, 0);
  // Lets the handler leave its loop now. If an earlier assertion returns first, the loop still
  // ends after 1000 waits of 10 ms, about ten seconds.
  release = true;
}

// The cancel closure ends a hung request for real: its transfer thread is gone when
// the closure returns, the callback never runs, and the next request on the same
// factory is answered. Once a request has been answered its closure does nothing.
TEST(OneShotHttpRequestTest, CancelEndsAHungRequest) {
  using vocari_client::net::test::RawHttpServer;
  base::test::TaskEnvironment env;
  // Signalled from the server's side and waited for on the test thread, hence an event instead of
  // a plain flag.
  base::WaitableEvent hung;
  auto server = RawHttpServer::StartStream([&hung](RawHttpServer::Stream& s) {
    std::string head;
    // The request head may arrive in pieces, so reading goes on until the blank line that ends it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!s.ReadSome(&head, 4096, base::Seconds(10))) return;
    }
    if (head.find("/hung") != std::string::npos) {
      // Signalled once the whole head is in, so the cancel below hits a request that is waiting
      // for its answer.
      hung.Signal();
      s.Hold(base::Seconds(10));
    } else {
      s.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  ASSERT_TRUE(server);
  vocari_client::net::CurlHttpConnectionFactory factory(nullptr);
  factory.set_allow_plain_http_for_testing(true);
  int calls = 0;
  std::string body;
  auto store = [&] {
    return base::BindOnce(
        [](int* calls, std::string* body, HttpResponse r) {
          ++*calls;
          *body = r.body;
        },
        &calls, &body);
  };
  HttpRequest request;
  request.factory = &factory;
  request.url = server->Url("/hung");
  // The closure is kept here to cancel with. Other tests discard it and still get their answers,
  // so dropping it does not end a request.
  base::OnceClosure cancel = SendHttpRequest(request, store());
  ASSERT_TRUE(hung.TimedWait(base::Seconds(10)));
  EXPECT_EQ(base::test::ThreadNames().count("cURLThread"), 1u);
  std::move(cancel).Run();
  EXPECT_EQ(base::test::ThreadNames().count("cURLThread"), 0u);
  // Gives any callback queued before the cancel its chance to run, which would show in the count.
  env.RunUntilIdle();
  EXPECT_EQ(calls, 0);

  request.url = server->Url("/next");
  cancel = SendHttpRequest(request, store());
  ASSERT_TRUE(base::test::RunUntil([&] { return calls == 1; }));
  EXPECT_EQ(body, "ok");
  std::move(cancel).Run();  // Answered already: nothing to end.
  EXPECT_EQ(calls, 1);
}

// The request's own bounds reach its connection: a reply too long or too slow ends
// as a network error.
TEST(OneShotHttpRequestTest, RequestBoundsEndAsNetworkErrors) {
  using vocari_client::net::test::RawHttpServer;
  base::test::TaskEnvironment env;
  auto server = RawHttpServer::StartStream([](RawHttpServer::Stream& s) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!s.ReadSome(&head, 4096, base::Seconds(10))) return;
    }
    // Sends 100 bytes at 200 ms each, about 20 seconds in all, far beyond the 500 ms limit of its
    // case. The loop also ends when a write fails, which is how the client's hang-up is noticed.
    if (head.find("/slow") != std::string::npos) {
      // A trickle: never a stall, yet never done.
      s.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
      for (int i = 0; i < 100 && s.Write("x"); ++i) s.Hold(base::Milliseconds(200));
      return;
    }
    s.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  ASSERT_TRUE(server);
  vocari_client::net::CurlHttpConnectionFactory factory(nullptr);
  factory.set_allow_plain_http_for_testing(true);
  // The "/short" body "ok" is two bytes long: a limit of 1 fails with -1 and a limit of 2
  // succeeds, so the limit is inclusive.
  const struct Case {
    const char* path;
    size_t max_response_bytes;
    base::TimeDelta timeout;
    int error_code;
  } cases[] = {
      {"/slow", kDefaultMaxResponseBytes, base::Milliseconds(500), 28},  // Timed out.
      {"/short", 1, kDefaultHttpRequestTimeout, -1},
      {"/short", 2, kDefaultHttpRequestTimeout, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.max_response_bytes));
    HttpRequest request;
    request.factory = &factory;
    request.url = server->Url(c.path);
    request.max_response_bytes = c.max_response_bytes;
    request.timeout = c.timeout;
    std::optional<HttpResponse> response;
    const base::TimeTicks start = base::TimeTicks::Now();
    SendHttpRequest(request, base::BindOnce([](std::optional<HttpResponse>* out,
                                               HttpResponse r) { *out = std::move(r); },
                                            &response));
    ASSERT_TRUE(base::test::RunUntil([&] { return response.has_value(); }));
    // Well under the 20 seconds the trickle would take, so passing means the timeout cut it short.
    EXPECT_LT(base::TimeTicks::Now() - start, base::Seconds(8));
    EXPECT_EQ(response->network_error_code, c.error_code) << response->body;
    // A failed request reports -1 even though the server had already sent a 200 status line.
    EXPECT_EQ(response->http_status, c.error_code ? -1 : 200);
  }
}

// The headers go in as b, a and come out as a, b, because the map sorts by name. A blank line
// parts them from the body, and no newline follows the body.
TEST_F(HttpConnectionUtilsTest, StreamOutput) {
  HttpResponse response;
  response.http_status = 200;
  response.headers = {{"b", "2"}, {"a", "1"}};
  response.body = "body";
  std::ostringstream out;
  out << response;
  EXPECT_EQ(out.str(), "HTTP status: 200\nheaders:\na: 1\nb: 2\n\nresponse:\nbody");
}

}  // namespace
}  // namespace vocari
