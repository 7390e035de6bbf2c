// The play queue over the real wire: a TLS stand-in of the REST API on loopback (its
// certificate from the test CA that the HTTP layer trusts), the MP3 chunks from nginx,
// and a real media manager on the scripted platform.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/vocari/media/testing/media_playback_harness.h"
#include "internal/vocari/media/testing/media_test_server.h"
#include "internal/vocari/media/tunewell/tunewell_media_provider.h"

namespace vocari_client {
namespace media {
namespace {

using net::test::RawHttpServer;

// Holds no character that needs percent-escaping, so the expected request targets below can embed
// it unchanged.
constexpr char kKey[] = "AIza_wire-Key";

std::string FixtureBytes(const std::string& name) {
  const std::vector<uint8_t> bytes =
      test::ReadFile(std::string(VOCARI_MP3_FIXTURE_DIR) + "/" + name);
  return std::string(bytes.begin(), bytes.end());
}

// |extra| is spliced in ahead of Content-Length, so it must be empty or whole header lines that
// each end in \r\n. The length comes from |body|: "{}" yields Content-Length: 2.
std::string Reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Maps exact "METHOD target" strings to raw replies in |replies_|, which the API server's handler
// reads and Script() fills, both under |lock_|. A test scripts its replies before starting the
// manager, then inspects the recorded requests.
class TunewellWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Started before the API server because its certificate authority signs that server's
    // certificate, and its HTTP factory later serves both the harness and the provider.
    media_ = test::MediaTestServer::Start(
        {{"c1.mp3", FixtureBytes("cbr2.mp3")}, {"c2.mp3", FixtureBytes("intro.mp3")}}, "64k",
        &error);
    ASSERT_TRUE(media_) << error;
    net::test::TestCertificate certificate;
    ASSERT_TRUE(media_->authority()->IssueServerCertificate(
        {"127.0.0.1"}, net::test::TestKeyType::kEcP256, &certificate, &error))
        << error;
    api_ = RawHttpServer::StartTls(
        certificate.certificate_path, certificate.key_path,
        [this](const RawHttpServer::Request& request, const RawHttpServer::Writer& write) {
          // The lookup compares the whole target, query order included. An unscripted request gets
          // a 500 instead of hanging, so a wrongly built URL shows up as a failed request.
          std::lock_guard<std::mutex> hold(lock_);
          auto it = replies_.find(request.method + " " + request.target);
          write(it == replies_.end() ? Reply(500, "{\"unexpected\":true}") : it->second);
        },
        &error);
    ASSERT_TRUE(api_) << error;
    // The URL can be taken only from the running server, so the options are completed after
    // StartTls().
    options_.music_queue_base_url = api_->Url("/musicqueue/v1.0");
    options_.music_queue_api_key = kKey;
    harness_ = std::make_unique<test::MediaPlaybackHarness>(&env_, "", media_->http_factory());
  }

  void TearDown() override {
    // The harness goes first because it uses the factory from |media_|. The API server is reset
    // here explicitly because its handler uses |replies_| and |lock_|, which are declared after
    // |api_| and would otherwise be destroyed before it.
    harness_.reset();
    api_.reset();
    media_.reset();
  }

  // A reply is not used up: each repeat of the request gets it again, until another call for the
  // same key replaces it.
  void Script(const std::string& method_and_target, const std::string& reply) {
    std::lock_guard<std::mutex> hold(lock_);
    replies_[method_and_target] = reply;
  }

  // Builds the JSON window in the order of |ids|, with each track URL pointing back at the API
  // server. For "a" the title is "Song a" and the URL path /mplay?id=a. The duration is a JSON
  // string, which the provider has to turn into a number.
  std::string Window(const std::vector<std::string>& ids) {
    std::string items;
    for (const std::string& id : ids) {
      if (!items.empty()) items += ",";
      items += R"({"itemId":")" + id + R"(","trackUrl":")" + api_->Url("/mplay?id=" + id) +
               R"(","trackTitle":"Song )" + id + R"(","durationMillis":"2000"})";
    }
    return R"({"items":[)" + items + "]}";
  }

  std::string WindowTarget(const std::string& id) {
    return "GET /musicqueue/v1.0/itemWindow?key=" + std::string(kKey) + "&itemId=" + id +
           "&isExplicit=false&previousWindowSize=1&upcomingWindowSize=1";
  }

  // The recorded request for |method_and_target|; fails the test when there is none.
  RawHttpServer::Request Find(const std::string& method_and_target) {
    // Returns the first match, which matters when a target was requested more than once. The
    // failure for a missing one is non-fatal, so the caller goes on with an empty request.
    for (const RawHttpServer::Request& request : api_->requests()) {
      if (request.method + " " + request.target == method_and_target) return request;
    }
    ADD_FAILURE() << "no request " << method_and_target;
    return RawHttpServer::Request();
  }

  // Each provider starts with the authorization "playon=first"; a later value can come only from a
  // scripted reply header.
  std::unique_ptr<TunewellMediaProvider> Provider(const std::string& item_id) {
    return std::make_unique<TunewellMediaProvider>(media_->http_factory(),
                                                   harness_->manager()->task_runner(), item_id,
                                                   "playon=first", options_);
  }

  base::test::TaskEnvironment env_;
  std::unique_ptr<test::MediaTestServer> media_;
  std::unique_ptr<RawHttpServer> api_;
  std::unique_ptr<test::MediaPlaybackHarness> harness_;
  MediaServiceOptions options_;
  std::mutex lock_;
  std::map<std::string, std::string> replies_;
};

TEST_F(TunewellWireTest, PlaysTwoTracksAndReportsTheFirst) {
  const std::string version =
      "GET /musicqueue/v1.0/version?key=" + std::string(kKey) + "&updateToken=false";
  // This reply header hands the provider a new authorization, and the checks below follow the
  // switch from "playon=first" to "playon=second".
  Script(version, Reply(200, "{}", "X-Orvn-Updated-Authorization: playon=second\r\n"));
  Script(WindowTarget("a"), Reply(200, Window({"a", "b"})));
  Script(WindowTarget("b"), Reply(200, Window({"a", "b"})));
  // The target is the window's track URL plus the suffix that TunewellMediaSource appends. The
  // path holds "mplay" and not "cwplay", so no key parameter is expected. Track "a" resolves to
  // two chunks, "b" to one.
  Script("GET /mplay?id=a&mse=true&output=json",
         Reply(200, R"({"urls":[")" + media_->Url("/c1.mp3") + R"(",")" +
                        media_->Url("/c2.mp3") + R"("]})"));
  Script("GET /mplay?id=b&mse=true&output=json",
         Reply(200, R"({"urls":[")" + media_->Url("/c1.mp3") + R"("]})"));
  const std::string report = "POST /musicqueue/v1.0/timePlayed?key=" + std::string(kKey);
  Script(report, Reply(200, "{}"));

  harness_->manager()->Start(Provider("a"));
  ASSERT_TRUE(harness_->PlayOutputToEnd(1));
  // Reaching "Song b" in the PLAYING state shows that the queue moved on by itself, since the test
  // never calls Next().
  ASSERT_TRUE(harness_->WaitFor([&] {
    return harness_->listener()->last().metadata.title == "Song b" &&
           harness_->listener()->last().state == vocari::PLAYING;
  }));
  EXPECT_EQ(harness_->listener()->last().metadata.duration_ms, 2000);
  // The recorded requests are examined below, so the test first waits up to 20 seconds for the one
  // that resolves "b".
  ASSERT_TRUE(api_->WaitForRequests(
      [&](const std::vector<RawHttpServer::Request>& requests) {
        for (const auto& r : requests) {
          if (r.method + " " + r.target == "GET /mplay?id=b&mse=true&output=json") return true;
        }
        return false;
      },
      base::Seconds(20)));
  harness_->manager()->StopAndClearPlaylist();
  harness_->Settle();

  // The poll itself still carries the first value, because the new one arrives in its reply.
  EXPECT_EQ(RawHttpServer::HeaderValue(Find(version).head, "authorization"), "playon=first");
  // Checks presence alone, so the result does not depend on whether this request left before or
  // after the poll's reply.
  EXPECT_EQ(RawHttpServer::HeaderValue(Find(WindowTarget("a")).head, "authorization").empty(),
            false);
  // Everything sent after the poll's reply carries the refreshed value.
  const RawHttpServer::Request posted = Find(report);
  EXPECT_EQ(RawHttpServer::HeaderValue(posted.head, "authorization"), "playon=second");
  EXPECT_EQ(RawHttpServer::HeaderValue(posted.head, "content-type"), "application/json");
  EXPECT_EQ(RawHttpServer::HeaderValue(Find(WindowTarget("b")).head, "authorization"),
            "playon=second");
  EXPECT_EQ(RawHttpServer::HeaderValue(Find("GET /mplay?id=b&mse=true&output=json").head,
                                       "authorization"),
            "playon=second");
  std::optional<base::Value> body = base::JSONReader::Read(posted.body);
  ASSERT_TRUE(body && body->is_dict()) << posted.body;
  const base::Value* items = body->FindListKey("items");
  ASSERT_TRUE(items && items->GetList().size() == 1) << posted.body;
  const base::Value& item = items->GetList()[0];
  EXPECT_EQ(*item.FindStringKey("itemId"), "a");
  EXPECT_EQ(*item.FindStringKey("trackUrl"), api_->Url("/mplay?id=a"));
  EXPECT_EQ(item.FindBoolKey("skipped"), std::optional<bool>(false));
  // The fallbacks make an absent field fail: 0 is not above 1000 here, and -1 is below 0 on the
  // next line, where 0 itself is allowed.
  EXPECT_GT(item.FindIntKey("durationPlayedMillis").value_or(0), 1000);
  EXPECT_GE(item.FindIntKey("timeSincePlaybackMillis").value_or(-1), 0);
  // Five is the number of keys checked above, so an additional field in the report fails the test.
  EXPECT_EQ(item.GetDict().size(), 5u);
  // The chunks came from nginx in order; "b"'s first chunk after them.
  const std::vector<std::string> served = media_->ServedPaths();
  // Has to be fatal, because the slice below reads three elements. "/c1.mp3" is expected twice
  // since both tracks use it.
  ASSERT_GE(served.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(served.begin(), served.begin() + 3),
            (std::vector<std::string>{"/c1.mp3", "/c2.mp3", "/c1.mp3"}));
}

TEST_F(TunewellWireTest, NotFoundWindowEndsTheQueueWithError) {
  base::test::ScopedLogCapture log(false);
  Script("GET /musicqueue/v1.0/version?key=" + std::string(kKey) + "&updateToken=false",
         Reply(200, "{}"));
  Script(WindowTarget("gone"), Reply(404, "{}"));
  harness_->manager()->Start(Provider("gone"));
  ASSERT_TRUE(harness_->WaitForState(vocari::ERROR));
  harness_->Settle();
  // The exact list rules out any state between IDLE and ERROR, so a failed window must not look
  // like playback that started.
  EXPECT_EQ(harness_->listener()->states(), (std::vector<int>{vocari::IDLE, vocari::ERROR}));
  EXPECT_EQ(log.CountContaining("A provider error occurred."), 1);
  // After the error the queue is gone, so Next() must be ignored with a log line rather than start
  // another fetch.
  harness_->manager()->Next();
  harness_->Settle();
  EXPECT_EQ(log.CountContaining("Next: Ignoring; no queue exists."), 1);
  EXPECT_EQ(media_->ServedPaths().size(), 0u);
}

}  // namespace
}  // namespace media
}  // namespace vocari_client
