#include "internal/sonderclient/transport/http_transport.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings/stringprintf.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/time/clock.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/sonderclient/testing/http_standin.h"
#include "internal/sonderclient/testing/recording_stream_handler.h"
#include "shared/utils/log_helpers.h"

namespace vocari {
namespace {

using speech::sonder::SonderRequest;
using speech::sonder::SonderResponse;
using test::HttpStandin;
using test::RecordingStreamHandler;
using vocari_client::net::test::RawHttpServer;
using LinkReply = HttpStandin::LinkReply;

// As 16 hex digits this is 0000019b2474e87b, the second half of each pair id made under this
// clock.
constexpr int64_t kNowMillis = 1765843200123;  // The injected wall clock.

SonderRequest Request(const std::string& service, bool end_of_data = false) {
  SonderRequest request;
  request.set_service(service);
  if (end_of_data) request.set_end_of_data(true);
  return request;
}

SonderResponse Response(speech::sonder::SonderStatus status, const std::string& text = "") {
  SonderResponse response;
  response.set_status(status);
  response.set_response_text(text);
  return response;
}

// The explicit length copies the whole array, so a zero byte in it would not cut the string short.
std::string Preamble() { return std::string(kSonderStreamPreamble, sizeof(kSonderStreamPreamble)); }

LinkReply Body(std::vector<std::string> pieces, int wait_frames = 0) {
  LinkReply reply;
  reply.pieces = std::move(pieces);
  reply.wait_frames = wait_frames;
  return reply;
}

LinkReply Status(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  LinkReply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  return reply;
}

// Members are destroyed in reverse order, so the task environment, declared first, outlives the
// rest. Transports are locals of the tests and are gone before any member they point to.
class HttpTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    standin_ = HttpStandin::Start();
    ASSERT_TRUE(standin_);
    connections_.set_allow_plain_http_for_testing(true);
    clock_.SetNow(base::Time::FromUnixMillis(kNowMillis));
    settings_.clock = &clock_;
  }
  // The switch is not part of the fixture, so a test that turns it on would otherwise leave it on
  // for the next one.
  void TearDown() override { SetPiiLoggingEnabled(false); }

  // The factory is a local, so the returned transport goes on working after its factory is
  // destroyed. The handler, in contrast, must outlive the transport.
  std::unique_ptr<Transport> Open(RecordingStreamHandler* handler = nullptr) {
    HttpTransportFactory factory(&connections_, settings_);
    auto transport = factory.Create(handler ? handler : &handler_, standin_->address(), "unused");
    transport->Start();
    return transport;
  }

  // Waits for at least n events, not exactly n. Tests that care about extra events compare the
  // whole list afterwards.
  bool WaitForEvents(size_t n, RecordingStreamHandler* handler = nullptr) {
    RecordingStreamHandler* h = handler ? handler : &handler_;
    return base::test::RunUntil([&] { return h->events().size() >= n; });
  }

  base::test::TaskEnvironment task_environment_;
  vocari_client::net::CurlHttpConnectionFactory connections_{nullptr};
  base::SimpleTestClock clock_;
  HttpTransportSettings settings_;
  std::unique_ptr<HttpStandin> standin_;
  RecordingStreamHandler handler_;
};

// The downlink reply waits for three frames, so the response event also shows that the whole
// upload arrived.
TEST_F(HttpTransportTest, UploadsPreambleThenOneFramePerRequest) {
  standin_->AddScript({{"down", Body({HttpStandin::Frame(
                                         Response(speech::sonder::SONDER_STATUS_DONE_SUCCESS))},
                                     /*wait_frames=*/3)}});
  auto transport = Open();
  const SonderRequest requests[] = {Request("header"), Request("audio"), Request("end", true)};
  // One request at a time, so that each upload reaches the wire as its own chunk
  // (the HTTP client joins data queued together).
  std::string pair;
  for (size_t i = 0; i < 3; ++i) {
    transport->Send(requests[i]);
    base::test::RunLoop().RunUntilIdle();  // The upload task runs.
    // Waiting for chunk i + 1 before the next Send keeps the chunks apart. The pair id is picked
    // up here because it is unknown until the first link reaches the server.
    ASSERT_TRUE(standin_->WaitFor([&](const HttpStandin& s) {
      const auto pairs = s.pairs();
      if (pairs.empty()) return false;
      pair = pairs[0];
      return s.UplinkFrames(pair).chunks.size() == i + 1;
    }));
  }
  ASSERT_TRUE(WaitForEvents(2));
  EXPECT_EQ(handler_.events(), (std::vector<std::string>{"up", "response:1"}));

  // Uplink and downlink share one id, so two links still count as one pair.
  ASSERT_EQ(standin_->pairs().size(), 1u);
  ASSERT_TRUE(standin_->WaitFor([&](const HttpStandin& s) { return s.UplinkFrames(pair).complete; }));
  const HttpStandin::Upload upload = standin_->UplinkFrames(pair);
  EXPECT_TRUE(upload.preamble_ok);
  ASSERT_EQ(upload.chunks.size(), 3u);
  // The preamble has no chunk of its own: it travels with the first frame and is not repeated
  // before later ones.
  EXPECT_EQ(upload.chunks[0], Preamble() + HttpStandin::Frame(requests[0]));
  EXPECT_EQ(upload.chunks[1], HttpStandin::Frame(requests[1]));
  EXPECT_EQ(upload.chunks[2], HttpStandin::Frame(requests[2]));

  // The pair id: a random half, then the injected clock's milliseconds.
  ASSERT_EQ(pair.size(), 32u);
  EXPECT_EQ(pair.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The first 16 characters are random and can only be checked for being hex digits; the rest is
  // the clock value, padded with zeros to 16 digits.
  EXPECT_EQ(pair.substr(16), base::StringPrintf("%016llx", static_cast<unsigned long long>(kNowMillis)));
  for (const HttpStandin::Link& link : standin_->links()) {
    SCOPED_TRACE(link.type);
    EXPECT_EQ(link.target, "/" + link.type + "?pair=" + pair);
    // An Expect header would make the client wait for the server's go-ahead before sending the
    // body.
    EXPECT_EQ(RawHttpServer::HeaderValue(link.head, "expect"), "");
    // A match of rfind at position 0 means "starts with". Both links are POST requests, the
    // downlink too.
    EXPECT_EQ(link.head.rfind("POST ", 0), 0u);
  }
}

// The plaintext loopback stand-in gets no access token in the first request's body:
// the transport says when its address is plaintext.
TEST_F(HttpTransportTest, PlaintextIsTheHttpScheme) {
  // The scheme is matched without regard to case, and the prefix has to be complete: "http:/" with
  // one slash is not plaintext, nor is an empty address.
  const struct {
    const char* address;
    bool plaintext;
  } cases[] = {
      {"http://127.0.0.1:8080", true},
      {"HTTP://127.0.0.1:8080", true},
      {"https://speech.example", false},
      {"http:/", false},
      {"", false},
  };
  HttpTransportFactory factory(&connections_, settings_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The transport is never started, so nothing connects to these addresses.
    auto transport = factory.Create(&handler_, c.address, "unused");
    EXPECT_EQ(transport->IsPlaintext(), c.plaintext);
  }
}

TEST_F(HttpTransportTest, StagingKeyGoesOnlyToTheSandboxAndNeverToLogs) {
  // Personal data may be logged here, so the key's absence from the log cannot be put down to this
  // switch being off.
  SetPiiLoggingEnabled(true);
  settings_.staging_key = "abc_0123-4567-89ab-cdef";
  const struct {
    const char* sandbox_host;
    bool sky;
  } cases[] = {{"127.0.0.1", true}, {"sandbox.speech.example", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sandbox_host);
    base::test::ScopedLogCapture logs(/*also_print=*/false);
    settings_.sandbox_host = c.sandbox_host;
    const size_t before = standin_->links().size();
    RecordingStreamHandler handler;
    auto transport = Open(&handler);
    // Each transport opens two links, up and down.
    ASSERT_TRUE(standin_->WaitFor([&](const HttpStandin& s) { return s.links().size() >= before + 2; }));
    for (size_t i = before; i < standin_->links().size(); ++i) {
      const HttpStandin::Link link = standin_->links()[i];
      const std::string expected = "/" + link.type + "?" +
                                   (c.sky ? "sky=abc_0123-4567-89ab-cdef&" : "") + "pair=" + link.pair;
      EXPECT_EQ(link.target, expected);
    }
    // Shows that the address was logged at all; without this the two checks below would also pass
    // on an empty log.
    EXPECT_TRUE(logs.Contains("url: " + standin_->address()));
    EXPECT_FALSE(logs.Contains("abc_0123"));
    EXPECT_FALSE(logs.Contains("sky"));
  }
}

TEST_F(HttpTransportTest, FramesSplitAtEveryOffsetAreReassembled) {
  // Frame i is cut at byte i of itself (inside the length too), and the last
  // piece carries two whole frames.
  std::vector<std::string> frames;
  for (int i = 0; i < 24; ++i) {
    frames.push_back(HttpStandin::Frame(
        Response(speech::sonder::SONDER_STATUS_IN_PROGRESS, std::string(12, static_cast<char>('a' + i)))));
  }
  // The texts all have 12 characters, so every frame has the size of the first.
  const size_t frame_size = frames[0].size();
  std::vector<std::string> pieces;
  std::string carry;
  for (size_t i = 0; i + 2 < frames.size(); ++i) {
    // The cut runs from 1 to frame_size - 1, so neither part is ever empty. Frame 0 is cut after 1
    // byte, inside its length; frame 3 after 4, exactly between length and body.
    const size_t cut = 1 + i % (frame_size - 1);
    // Each piece is the rest of the previous frame plus the start of this one. The 24 frames give
    // 22 such pieces, then the last rest, then the final pair.
    pieces.push_back(carry + frames[i].substr(0, cut));
    carry = frames[i].substr(cut);
  }
  pieces.push_back(carry);
  pieces.push_back(frames[frames.size() - 2] + frames.back());
  standin_->AddScript({{"down", Body(pieces, 1)}});
  auto transport = Open();
  transport->Send(Request("header"));
  // The extra event is the "up" that comes before the first response.
  ASSERT_TRUE(WaitForEvents(1 + frames.size()));
  ASSERT_EQ(handler_.responses().size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(handler_.responses()[i].response_text(), std::string(12, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(handler_.error_count(), 0);
}

// Both links offer data, and the first to deliver wins: the uplink is taken for responses, and
// what the downlink sends later is dropped.
TEST_F(HttpTransportTest, DataFirstOnTheUplinkIsAdopted) {
  base::test::ScopedLogCapture logs(/*also_print=*/false);
  LinkReply down = Body({HttpStandin::Frame(Response(speech::sonder::SONDER_STATUS_IN_PROGRESS, "down"))});
  // Without the gate the two replies would race and either link could be adopted.
  down.wait_gate = true;
  standin_->AddScript(
      {{"up", Body({HttpStandin::Frame(Response(speech::sonder::SONDER_STATUS_IN_PROGRESS, "up"))})},
       {"down", down}});
  auto transport = Open();
  transport->Send(Request("header"));
  transport->Send(Request("end", true));
  // The downlink answers only once the uplink's data has reached the transport.
  ASSERT_TRUE(base::test::RunUntil([&] { return handler_.responses().size() == 1; }));
  standin_->OpenGate();
  // Dropped data causes no handler event, so the log line is the only sign that the downlink's
  // reply has arrived. Only then does the response count below prove anything.
  ASSERT_TRUE(base::test::RunUntil(
      [&] { return logs.Contains("Ignoring Sonder response data from incorrect link_type=downlink"); }));
  EXPECT_TRUE(logs.Contains("Assuming Sonder is sending responses on uplink"));
  ASSERT_EQ(handler_.responses().size(), 1u);
  EXPECT_EQ(handler_.responses()[0].response_text(), "up");
}

// A 400 that comes before any response data starts one new attempt with a new pair, provided the
// requests sent so far are still held.
TEST_F(HttpTransportTest, Http400BeforeDataIsRetriedOnce) {
  LinkReply with_body = Status(400, {{"X-Speech-Sonder-Res-Code", "3"}});
  // This text must not be taken for response data, which would rule the retry out.
  with_body.pieces = {"the service's own error text, not a frame"};
  const struct {
    const char* name;
    LinkReply first;
    size_t retained_bound;
    bool retried;
  } cases[] = {
      {"empty body", Status(400), HttpTransportSettings().max_retained_upload_bytes, true},
      {"error text in the body", with_body, HttpTransportSettings().max_retained_upload_bytes,
       true},
      // Requests kept for the retry beyond the bound give the retry up.
      {"uploaded bytes over the retained bound", Status(400), 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture logs(/*also_print=*/false);
    auto standin = HttpStandin::Start();
    // After the swap the old server sits in the local variable and goes away at the end of this
    // pass. Each row thus starts with no recorded pairs and no leftover scripts.
    standin_.swap(standin);
    LinkReply first = c.first;
    first.wait_frames = 2;  // Both requests went up before the answer.
    // Scripts are used up in order: this one answers the first attempt, the next one the retry.
    standin_->AddScript({{"down", first}});
    standin_->AddScript({{"down", Body({HttpStandin::Frame(
                                           Response(speech::sonder::SONDER_STATUS_DONE_SUCCESS))},
                                       2)}});
    // Set for every row, because settings_ is shared between them. The two requests serialize to
    // more than 8 bytes, so the last row goes over its bound.
    settings_.max_retained_upload_bytes = c.retained_bound;
    RecordingStreamHandler handler;
    auto transport = Open(&handler);
    transport->Send(Request("header"));
    transport->Send(Request("audio"));
    ASSERT_TRUE(base::test::RunUntil(
        [&] { return logs.Contains("Try 0: Sonder downlink returned HTTP status 400"); }));
    if (!c.retried) {
      ASSERT_TRUE(base::test::RunUntil([&] { return handler.error_count() > 0; }));
      // The error code stands between "error:" and the bar, and is empty here. There is no "up"
      // event, since a 400 does not count as response data.
      EXPECT_EQ(handler.events(),
                (std::vector<std::string>{"error:|Try 0: Sonder downlink returned HTTP status 400"}));
      EXPECT_EQ(standin_->pairs().size(), 1u);
      continue;
    }
    ASSERT_TRUE(WaitForEvents(3, &handler));
    // The handler hears of the retry but not of the 400 itself as an error.
    EXPECT_EQ(handler.events(), (std::vector<std::string>{"retry", "up", "response:1"}));
    EXPECT_TRUE(logs.Contains("Retrying Sonder request."));

    const std::vector<std::string> pairs = standin_->pairs();
    ASSERT_EQ(pairs.size(), 2u);
    // The clock stands still, so the ids can differ only in their random half.
    EXPECT_NE(pairs[0], pairs[1]);
    const HttpStandin::Upload retry = standin_->UplinkFrames(pairs[1]);
    // The replayed requests are queued together and may share a chunk, so the number of chunks is
    // left open. The parsed frames below are counted exactly.
    ASSERT_GE(retry.chunks.size(), 1u);
    // Everything is uploaded again from the preamble.
    EXPECT_EQ(retry.chunks[0].substr(0, 10), Preamble());
    ASSERT_EQ(retry.frames.size(), 2u);
    EXPECT_EQ(retry.frames[0].service(), "header");
    EXPECT_EQ(retry.frames[1].service(), "audio");
  }
}

// Each row ends in exactly one error, apart from the row with code "-", where the error has to be
// swallowed.
TEST_F(HttpTransportTest, HttpErrorsTable) {
  const std::string in_progress = HttpStandin::Frame(Response(speech::sonder::SONDER_STATUS_IN_PROGRESS));
  LinkReply late_500_on_up = Status(500);
  late_500_on_up.wait_gate = true;
  // Three bytes do not even complete a frame's length, yet they count as data: the row expects
  // "up" and then the error.
  LinkReply dropped = Body({in_progress.substr(0, 3)});
  dropped.drop_connection = true;
  LinkReply error_with_body = Status(500, {{"X-Speech-Sonder-Res-Code", "17"}});
  // The body starts with a valid frame, which must still not be delivered, because the status is
  // 500.
  error_with_body.pieces = {in_progress, "internal error"};
  const struct {
    const char* name;
    std::vector<HttpStandin::Script> scripts;
    bool end_upload;
    std::string code;     // Expected error code ("-" for no error).
    std::string message;  // Expected message, or its start when it ends in "*".
    std::string warning;
    bool connection_up = false;  // Response data arrived before the error.
  } cases[] = {
      {"second 400", {{{"down", Status(400)}}, {{"down", Status(400)}}}, false, "",
       "Try 1: Sonder downlink returned HTTP status 400", "No Sonder error code in http headers."},
      {"500 with the service's code", {{{"down", Status(500, {{"X-Speech-Sonder-Res-Code", "17"}})}}},
       false, "17", "Try 0: Sonder downlink returned HTTP status 500", ""},
      {"500 without a code", {{{"down", Status(500)}}}, false, "",
       "Try 0: Sonder downlink returned HTTP status 500", "No Sonder error code in http headers."},
      {"error on the unused link is ignored",
       {{{"down", Body({in_progress})}, {"up", late_500_on_up}}}, true, "-", "", ""},
      {"dropped connection", {{{"down", dropped}}}, false, "",
       "Sonder downlink request failed with error *", "", true},
      {"500 with error text in the body", {{{"down", error_with_body}}}, false, "17",
       "Try 0: Sonder downlink returned HTTP status 500", ""},
      {"both links end without a frame", {{}}, true, "",
       "Try 0: Sonder closed both links before the exchange completed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture logs(/*also_print=*/false);
    auto standin = HttpStandin::Start();
    standin_.swap(standin);
    for (const auto& script : c.scripts) standin_->AddScript(script);
    RecordingStreamHandler handler;
    auto transport = Open(&handler);
    transport->Send(Request("header"));
    if (c.end_upload) transport->Send(Request("end", true));
    if (c.code == "-") {
      // The uplink's error comes only after the downlink's data was taken.
      ASSERT_TRUE(base::test::RunUntil([&] { return handler.responses().size() == 1; }));
      standin_->OpenGate();
      ASSERT_TRUE(base::test::RunUntil(
          [&] { return logs.Contains("Ignoring HTTP error on unused connection."); }));
      // Gives an error that was already posted the chance to run, so that a count of zero means
      // something.
      base::test::RunLoop().RunUntilIdle();
      EXPECT_EQ(handler.error_count(), 0);
      continue;
    }
    ASSERT_TRUE(base::test::RunUntil([&] { return handler.error_count() > 0; }));
    EXPECT_EQ(handler.error_count(), 1);
    EXPECT_EQ(handler.last_error_code(), c.code);
    // The end of a network error's text is not fixed, so such a row compares only the part before
    // the star.
    if (!c.message.empty() && c.message.back() == '*') {
      EXPECT_EQ(handler.last_error_message().rfind(c.message.substr(0, c.message.size() - 1), 0), 0u)
          << handler.last_error_message();
    } else {
      EXPECT_EQ(handler.last_error_message(), c.message);
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.Contains(c.warning));
    }
    // In the "second 400" row the first event is "retry", and in the other failing rows without
    // data it is the error itself.
    EXPECT_EQ(handler.events().front() == "up", c.connection_up);
    EXPECT_TRUE(handler.responses().empty());
  }
}

// A service that takes the links and never answers: the downlink's own stall bound
// ends the exchange with the network error the handler already takes.
TEST_F(HttpTransportTest, SilentServiceEndsAtTheDownlinkStallBound) {
  LinkReply silent;
  // The gate stays shut for as long as the transport lives, so only the stall timeout can end the
  // exchange.
  silent.wait_gate = true;
  standin_->AddScript({{"down", silent}});
  settings_.downlink_stall_timeout = base::Seconds(1);
  auto transport = Open();
  transport->Send(Request("header"));
  const base::TimeTicks start = base::TimeTicks::Now();
  ASSERT_TRUE(base::test::RunUntil([&] { return handler_.error_count() > 0; }));
  // A loose limit: the timeout is one second, and the rest is slack for slow machines.
  EXPECT_LT(base::TimeTicks::Now() - start, base::Seconds(8));
  EXPECT_EQ(handler_.last_error_code(), "");
  // 28 is libcurl's CURLE_OPERATION_TIMEDOUT; the text after the colon is left open.
  EXPECT_EQ(handler_.last_error_message().rfind("Sonder downlink request failed with error 28: ", 0),
            0u)
      << handler_.last_error_message();
  // The transport goes first, so the reply that the gate lets through has no transport left to
  // reach.
  transport.reset();
  standin_->OpenGate();
}

TEST_F(HttpTransportTest, MalformedStreamsTable) {
  // 1024 is 0x400, so the length 00 00 04 01 in over_cap declares 1025 bytes, one too many.
  settings_.max_frame_bytes = 1024;
  const std::string good = HttpStandin::Frame(Response(speech::sonder::SONDER_STATUS_IN_PROGRESS, "ok"));
  // The length says 3 and 3 bytes follow, but inside them a field claims 5 bytes where only 1 is
  // left. The explicit size 7 keeps the leading zero bytes.
  const std::string bad_frame = std::string("\x00\x00\x00\x03\x0a\x05\x01", 7);
  const std::string over_cap = std::string("\x00\x00\x04\x01", 4) + std::string(100, 'x');
  // Frames before the damage are still delivered. In the first row the good frame after the bad
  // one is not, so the count stays at 1.
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    size_t good_responses;
  } cases[] = {
      {"frame that does not parse; nothing after it counts", {good, bad_frame, good}, 1},
      {"length above the cap", {good, over_cap}, 1},
      {"stream ends inside a frame", {good, good.substr(0, good.size() - 1)}, 1},
      {"stream ends inside a length", {good.substr(0, 2)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto standin = HttpStandin::Start();
    standin_.swap(standin);
    standin_->AddScript({{"down", Body(c.pieces)}});
    RecordingStreamHandler handler;
    auto transport = Open(&handler);
    transport->Send(Request("header"));
    ASSERT_TRUE(base::test::RunUntil([&] { return handler.error_count() > 0; }));
    EXPECT_EQ(handler.responses().size(), c.good_responses);
    EXPECT_EQ(handler.last_error_code(), "");
    EXPECT_EQ(handler.last_error_message(), "Malformed Sonder response");
    // A second report, for instance from the end of the stream, would show up here.
    base::test::RunLoop().RunUntilIdle();
    EXPECT_EQ(handler.error_count(), 1);
  }
}

}  // namespace
}  // namespace vocari
