/*
 * Checks the data source against scripted responses, where pauses, resumes and answers can be
 * counted exactly, then against a real server and finally against a peer that trickles bytes. The
 * Open helper starts a source and collects its answers in an Opened record. The bound callbacks
 * hold a raw pointer to that record, so each test declares it before the source and it is
 * destroyed after it. Scripted tests queue the response first, open the source, then run the task
 * environment to deliver it.
 */
#include "internal/vocari/media/http_data_source.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/vocari/media/testing/media_test_server.h"

namespace vocari_client {
namespace media {
namespace {

using net::test::ScriptedHttpConnectionFactory;
using net::test::ScriptedHttpResponse;

// Builds a raw header block in which each line ends in a NUL and one more NUL closes the block.
// Empty fields are left out, as an empty line would itself look like the end of the block.
std::string Headers(const std::string& fields) {
  std::string text = std::string("HTTP/1.1 200 OK") + '\0';
  if (!fields.empty()) text += fields + '\0';
  return text + '\0';
}

// Opens a source and records its answers.
struct Opened {
  int opens = 0;
  // Stays -1 until the open callback runs. The source answers 0 for an unknown length, so the two
  // cases remain distinct.
  int32_t content_length = -1;
  int errors = 0;
};

std::unique_ptr<HttpDataSource> Open(net::HttpConnectionFactory* factory, const std::string& url,
                                     Opened* opened) {
  auto source = std::make_unique<HttpDataSource>(factory, url);
  source->Open(base::BindOnce(
                   [](Opened* o, int32_t length) {
                     ++o->opens;
                     o->content_length = length;
                   },
                   opened),
               base::BindOnce([](Opened* o) { ++o->errors; }, opened));
  return source;
}

class HttpDataSourceTest : public ::testing::Test {
 protected:
  // One synchronous-or-later read; -1 while unanswered.
  int Read(HttpDataSource* source, uint8_t* buffer, int size) {
    int answer = -1;
    source->Read(buffer, size, base::BindOnce([](int* out, int n) { *out = n; }, &answer));
    return answer;
  }

  base::test::TaskEnvironment env_;
  ScriptedHttpConnectionFactory factory_;
};

TEST_F(HttpDataSourceTest, PausesWhenAheadAndResumesFromTheLimitOn) {
  // 40000 bytes is well over the 16384-byte limit, so the source has to pause before the first
  // read.
  std::string body(40000, 0);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  factory_.AddResponse(ScriptedHttpResponse::Complete(200, body, Headers("Content-Length: 40000")));
  Opened opened;
  auto source = Open(&factory_, "https://media.test/a.mp3", &opened);
  env_.RunUntilIdle();
  EXPECT_EQ(opened.opens, 1);
  EXPECT_EQ(opened.content_length, 40000);
  ASSERT_EQ(factory_.requests().size(), 1u);
  EXPECT_EQ(factory_.requests()[0].url, "https://media.test/a.mp3");
  EXPECT_EQ(factory_.requests()[0].method, net::HttpConnection::GET);
  EXPECT_EQ(factory_.requests()[0].pauses, 1);
  EXPECT_EQ(factory_.requests()[0].resumes, 0);

  std::string received;
  uint8_t buffer[512];
  for (int i = 1;; ++i) {
    const int n = Read(source.get(), buffer, sizeof(buffer));
    ASSERT_GE(n, 0);
    if (n == 0) break;
    received.append(reinterpret_cast<char*>(buffer), n);
    const size_t left = body.size() - received.size();
    // Resumed by the read that brings the buffer to the limit or below, and by every
    // later read.
    const int expected_resumes = left <= HttpDataSource::kBufferLimit
                                     ? i - static_cast<int>((body.size() - HttpDataSource::kBufferLimit + 511) / 512) + 1
                                     : 0;
    EXPECT_EQ(factory_.requests()[0].resumes, expected_resumes) << "read " << i;
  }
  EXPECT_EQ(received, body);
  // Reading never adds a pause: only arriving data can, and all of it had arrived before the loop.
  EXPECT_EQ(factory_.requests()[0].pauses, 1);
}

TEST_F(HttpDataSourceTest, ReadPendingAtCompletionGetsZero) {
  factory_.AddResponse(ScriptedHttpResponse::Complete(200, "abc", Headers("")));
  Opened opened;
  auto source = Open(&factory_, "https://media.test/a.mp3", &opened);
  // Issued before anything arrived; its answer issues the next read at once, which is
  // still pending when the completion arrives.
  uint8_t buffer[16];
  std::vector<int> answers;
  HttpDataSource* raw = source.get();
  source->Read(buffer, 16, base::BindOnce(
                               [](HttpDataSource* s, uint8_t* b, std::vector<int>* out, int n) {
                                 // The source has let go of the first callback by the time it
                                 // runs, so this nested Read passes the check that no other read
                                 // is pending.
                                 out->push_back(n);
                                 s->Read(b, 16, base::BindOnce(
                                                    [](std::vector<int>* o, int m) {
                                                      o->push_back(m);
                                                    },
                                                    out));
                               },
                               raw, buffer, &answers));
  EXPECT_TRUE(answers.empty());
  env_.RunUntilIdle();
  // The first read gets the three bytes of "abc" although it asked for 16, and the nested one gets
  // 0 from the completion.
  EXPECT_EQ(answers, (std::vector<int>{3, 0}));
  EXPECT_EQ(opened.content_length, 0);
}

struct OpenCase {
  const char* name;
  ScriptedHttpResponse response;
  // The length the open callback should report, or -1 when it should not run at all.
  int32_t content_length;
  int errors;
  // Text expected exactly once in the log, or null when the case checks no log line.
  const char* line;
};

TEST_F(HttpDataSourceTest, OpenAnswers) {
  // 5368709120 is above the int32 maximum of 2147483647, so the 5 GB case reports 0 like an
  // unknown length. The 404 case gets both answers: its headers open the source with length 7, and
  // its completion then reports the error. The network error comes before any headers, so the
  // length stays -1.
  const OpenCase cases[] = {
      {"no Content-Length", ScriptedHttpResponse::Complete(200, "data", Headers("")), 0, 0,
       nullptr},
      {"bodyless 200", ScriptedHttpResponse::Complete(200, "", ""), 0, 0, nullptr},
      {"5 GB", ScriptedHttpResponse::Complete(200, "data", Headers("Content-Length: 5368709120")),
       0, 0, nullptr},
      {"404 after headers",
       ScriptedHttpResponse::Complete(404, "missing", Headers("Content-Length: 7")), 7, 1,
       "OnCompleteResponse(http_status: 404)"},
      {"network error", ScriptedHttpResponse::NetworkError(7, "refused"), -1, 1,
       "OnNetworkError(error_code:7, message: refused)"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the lines of earlier cases out of the count.
    base::test::ScopedLogCapture capture;
    factory_.AddResponse(c.response);
    Opened opened;
    auto source = Open(&factory_, "https://media.test/x.mp3", &opened);
    env_.RunUntilIdle();
    EXPECT_EQ(opened.content_length, c.content_length);
    EXPECT_EQ(opened.opens, c.content_length >= 0 ? 1 : 0);
    EXPECT_EQ(opened.errors, c.errors);
    if (c.line) {
      EXPECT_EQ(capture.CountContaining(c.line), 1);
    }
  }
}

// Against nginx over TLS.
class HttpDataSourceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    // 5 MiB is 320 times the buffer limit, far more than the source may hold unread at once.
    file_.resize(5 * 1024 * 1024);
    for (char& c : file_) c = static_cast<char>(rng());
    std::string error;
    server_ = test::MediaTestServer::Start({{"big.bin", file_}, {"small.bin", file_.substr(0, 300000)}},
                                           "256k", &error);
    ASSERT_TRUE(server_) << error;
  }

  // Reads |url| to its end in 512-byte reads, each issued after the last answer.
  std::string ReadAll(const std::string& url, Opened* opened) {
    auto source = Open(server_->http_factory(), url, opened);
    std::string received;
    std::vector<uint8_t> buffer(512);
    bool done = false;
    while (!done && opened->errors == 0) {
      int answer = -1;
      source->Read(buffer.data(), 512, base::BindOnce([](int* out, int n) { *out = n; }, &answer));
      // Still -1 when the buffer was empty and the end not yet reached; only then is there
      // something to wait for.
      if (answer < 0) {
        // A failed transfer does not answer the read, so the wait must watch the error count too.
        // In that case the answer stays -1, neither branch below applies and the loop condition
        // ends the reading.
        EXPECT_TRUE(base::test::RunUntil([&] { return answer >= 0 || opened->errors > 0; }));
      }
      if (answer == 0) done = true;
      if (answer > 0) received.append(reinterpret_cast<char*>(buffer.data()), answer);
    }
    return received;
  }

  base::test::TaskEnvironment env_{base::test::TaskEnvironment::MainThreadType::IO};
  std::string file_;
  std::unique_ptr<test::MediaTestServer> server_;
};

TEST_F(HttpDataSourceServerTest, LargeFileArrivesWholeAndInOrder) {
  Opened opened;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 5 MiB each.
  EXPECT_TRUE(ReadAll(server_->Url("/big.bin"), &opened) == file_);
  EXPECT_EQ(opened.content_length, static_cast<int32_t>(file_.size()));
  EXPECT_EQ(opened.errors, 0);
}

TEST_F(HttpDataSourceServerTest, RateLimitedBodyStillArrivesWhole) {
  Opened opened;
  EXPECT_TRUE(ReadAll(server_->Url("/slow/small.bin"), &opened) == file_.substr(0, 300000));
  EXPECT_EQ(opened.errors, 0);
}

TEST_F(HttpDataSourceServerTest, FailuresReachTheErrorCallback) {
  base::test::ScopedLogCapture capture;
  // The two URLs fail along different paths: the missing file completes with status 404, while the
  // file: URL is refused as a network error. The log counts below tell them apart.
  const std::string urls[] = {server_->Url("/missing.mp3"), "file:///etc/hostname"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Opened opened;
    auto source = Open(server_->http_factory(), url, &opened);
    EXPECT_TRUE(base::test::RunUntil([&] { return opened.errors > 0; }));
    EXPECT_EQ(opened.errors, 1);
  }
  EXPECT_EQ(capture.CountContaining("OnCompleteResponse(http_status: 404)"), 1);
  EXPECT_EQ(capture.CountContaining("OnNetworkError(error_code:"), 1);
}

// A peer that holds the stream with a trickle ends it with the error callback
// within the stall span, instead of holding playback for as long as it likes.
TEST(HttpDataSourceTrickleTest, ATrickleEndsTheStreamWithAnError) {
  base::test::TaskEnvironment env{base::test::TaskEnvironment::MainThreadType::IO};
  // Twenty bytes a second; bounded, so without the floor the stream ends when the
  // peer gives up.
  auto server = net::test::RawHttpServer::StartStream([](net::test::RawHttpServer::Stream& s) {
    net::test::RawHttpServer::ServeTrickle(s, base::Milliseconds(50), base::Seconds(6));
  });
  ASSERT_TRUE(server);
  PowerManager power_manager(nullptr);
  PowerTaskRunnerFactory power(&power_manager);
  net::CurlTransferSettings settings;
  // Twenty bytes a second is far below the source's default floor of 1024, so the client should
  // give up after about this one second.
  settings.stall_timeout = base::Seconds(1);
  net::CurlHttpConnectionFactory factory(&power, settings);
  factory.set_allow_plain_http_for_testing(true);
  base::test::ScopedLogCapture capture;
  Opened opened;
  const base::TimeTicks start = base::TimeTicks::Now();
  auto source = Open(&factory, server->Url("/a.mp3"), &opened);
  // The 20-second wait outlasts the 6-second trickle. The 5-second bound below is what separates
  // an end forced by the floor from one that comes only when the peer stops.
  ASSERT_TRUE(base::test::RunUntil([&] { return opened.errors > 0; }, base::Seconds(20)));
  EXPECT_LT(base::TimeTicks::Now() - start, base::Seconds(5));
  // 28 is curl's code for a timed-out operation, which is also how it reports a transfer below its
  // speed limit.
  EXPECT_EQ(capture.CountContaining("OnNetworkError(error_code:28,"), 1);
}

}  // namespace
}  // namespace media
}  // namespace vocari_client
