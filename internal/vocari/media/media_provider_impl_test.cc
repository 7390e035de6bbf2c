// The list provider playing through a real media manager on the scripted platform,
// and its progress syncs.
#include "internal/net/testing/closing_count_factory.h"
#include "internal/vocari/media/media_provider_impl.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/vocari/media/proto/progress_sync.pb.h"
#include "internal/vocari/media/testing/media_playback_harness.h"
#include "internal/vocari/media/testing/media_test_server.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {
namespace media {
namespace {

using indexing::speech::ProgressSyncRequest;
using net::test::RecordedHttpRequest;
using net::test::ScriptedHttpConnectionFactory;
using net::test::ScriptedHttpResponse;

// Whatever follows this prefix in a sync URL is the base64 message; the fixture configures the
// provider with it and DecodeSync strips it again.
constexpr char kSyncPrefix[] = "https://sync.test/async/pcps?async=sm:au707363204,pb:";

// EveryStreamEndSendsASync expects about 2000 ms for a stream played to its end, so a clip of
// another length would break that test.
std::string Fixture() {
  const std::vector<uint8_t> bytes =
      test::ReadFile(std::string(VOCARI_MP3_FIXTURE_DIR) + "/cbr2.mp3");
  return std::string(bytes.begin(), bytes.end());
}

std::string Url(const std::string& name) { return "https://media.test/" + name + ".mp3"; }

// An item whose streams are the named URLs, the first a TTS intro when |intro|.
QueueItem Item(const std::string& id, const std::vector<std::string>& streams,
               bool intro = false, int updates = 1) {
  QueueItem item;
  item.item_id = id;
  item.metadata.title = "Title " + id;
  for (size_t i = 0; i < streams.size(); ++i) {
    StreamInfo stream;
    stream.track_type = intro && i == 0 ? vocari::MEDIA_TRACK_TTS : vocari::MEDIA_TRACK_CONTENT;
    stream.url = Url(streams[i]);
    item.streams.push_back(stream);
  }
  ProgressSyncRequest request;
  request.set_feed_id("News:feed");
  // Any |updates| other than 1 builds a message that parses but that SyncProgress refuses to send.
  for (int i = 0; i < updates; ++i) request.add_update()->set_item_id(id);
  // The name comes from the generated message, not from kProgressSyncRequestType, so a constant
  // that differs from the proto's real name makes the sync tests fail.
  item.progress_type = request.GetTypeName();
  item.progress_data = request.SerializeAsString();
  return item;
}

// The progress message of a sync request URL; false when it is not one.
bool DecodeSync(const std::string& url, const std::string& prefix, ProgressSyncRequest* out) {
  // A URL shorter than the prefix compares unequal too, so the substr below never starts past the
  // end.
  if (url.compare(0, prefix.size(), prefix) != 0) return false;
  std::string bytes;
  // The text is decoded without undoing any percent-escapes, so this also checks that the base64
  // went into the URL raw.
  return base::Base64Decode(url.substr(prefix.size()), &bytes) && out->ParseFromString(bytes);
}

// Names are compared exactly, case included. The placeholder tells a missing header from an empty
// one in a failure message.
std::string HeaderOf(const RecordedHttpRequest& request, const std::string& name) {
  for (const auto& header : request.headers) {
    if (header.first == name) return header.second;
  }
  return "<none>";
}

using net::test::ClosingCountFactory;

// Sync requests go through sync_http_, apart from the media fetches that the harness records, so
// each kind can be checked without filtering out the other.
class MediaProviderImplTest : public ::testing::Test {
 protected:
  MediaProviderImplTest() : harness_(std::make_unique<test::MediaPlaybackHarness>(&env_, Fixture())) {
    options_.progress_sync_url = kSyncPrefix;
    // The body must not be empty, or the provider would log each sync as failed. The NULs are
    // appended one at a time because a literal turned into a std::string would be cut at its first
    // NUL.
    sync_http_.set_default_response(
        ScriptedHttpResponse::Complete(200, "ok", std::string("HTTP/1.1 200 OK") + '\0' + '\0'));
  }

  // The manager takes the provider over, so tests that use this see its work only through the
  // harness and sync_http_.
  void Start(std::vector<QueueItem> items, int32_t start_index = 0) {
    harness_->manager()->Start(
        std::make_unique<MediaProviderImpl>(&sync_http_, std::move(items), start_index, options_));
  }

  // Tests that call this must sign in with the token "t", which is checked on every request. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  std::vector<ProgressSyncRequest> Syncs() {
    std::vector<ProgressSyncRequest> syncs;
    for (const RecordedHttpRequest& request : sync_http_.requests()) {
      ProgressSyncRequest sync;
      EXPECT_TRUE(DecodeSync(request.url, kSyncPrefix, &sync)) << request.url;
      EXPECT_EQ(HeaderOf(request, "Authorization"), "Bearer t");
      EXPECT_EQ(request.method, net::HttpConnection::GET);
      syncs.push_back(sync);
    }
    return syncs;
  }

  // Declared before harness_, which gets its address in the constructor and must be destroyed
  // before it.
  base::test::TaskEnvironment env_;
  std::unique_ptr<test::MediaPlaybackHarness> harness_;
  ScriptedHttpConnectionFactory sync_http_;
  MediaServiceOptions options_;
};

// The edge cases of list playback: what the streams fetched, in order, and whether the
// list ended.
TEST_F(MediaProviderImplTest, PlaysStreamsInOrder) {
  enum Op { kEnd, kSkip, kPrevious };
  struct Case {
    const char* what;
    int32_t start_index;
    std::vector<Op> ops;  // Each applied to the stream playing then.
    std::vector<std::string> fetched;
    bool ends;
  } cases[] = {
      {"natural ends play every stream", 0, {kEnd, kEnd, kEnd, kEnd},
       {"intro", "s1", "s2", "s"}, true},
      {"a skip during the intro goes to item 2", 0, {kSkip, kEnd}, {"intro", "s"}, true},
      {"Previous at item 1 restarts it", 0, {kEnd, kPrevious}, {"intro", "s1", "intro"}, false},
      {"start at item 2", 1, {kEnd}, {"s"}, true},
      {"a start beyond the list plays nothing", 5, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Resetting first destroys the old harness before the new one is built on the same env_; the
    // assignment alone would have both alive for a moment.
    harness_.reset();
    harness_ = std::make_unique<test::MediaPlaybackHarness>(&env_, Fixture());
    test::MediaPlaybackHarness& harness = *harness_;
    harness.manager()->Start(std::make_unique<MediaProviderImpl>(
        &sync_http_, std::vector<QueueItem>{Item("1", {"intro", "s1", "s2"}, true), Item("2", {"s"})},
        c.start_index, options_));
    // Counts the outputs already acted on, so each operation waits for a fresh one. In the
    // Previous case, output 1 (intro) is played to its end, then Previous is called once output 2
    // (s1) exists, and the intro is fetched again as the third URL.
    size_t outputs = 0;
    for (Op op : c.ops) {
      ASSERT_TRUE(harness.WaitFor([&] { return harness.platform()->output_count() > outputs; }));
      ++outputs;
      switch (op) {
        case kEnd:
          ASSERT_TRUE(harness.PlayOutputToEnd(outputs));
          break;
        case kSkip:
          harness.manager()->Next();
          break;
        case kPrevious:
          harness.manager()->Previous();
          break;
      }
    }
    std::vector<std::string> expected;
    for (const std::string& name : c.fetched) expected.push_back(Url(name));
    // Accepts more fetches than expected, so a surplus one fails the exact comparison below
    // instead of timing out here.
    ASSERT_TRUE(harness.WaitFor([&] {
      return harness.FetchedUrls().size() >= expected.size() &&
             (!c.ends || harness.listener()->last().state == vocari::IDLE);
    }));
    harness.Settle();
    EXPECT_EQ(harness.FetchedUrls(), expected);
    // Compared in both directions: the list must end where the case says so and must still be
    // active in the Previous case.
    EXPECT_EQ(harness.listener()->last().state == vocari::IDLE, c.ends);
  }
}

TEST_F(MediaProviderImplTest, GetCurrentSourceOutsideTheList) {
  // For a list of two, these are one below the first index, the first index past the end and one
  // far beyond it.
  for (int32_t start : {-1, 2, 7}) {
    MediaProviderImpl provider(&sync_http_, {Item("1", {"a"}), Item("2", {"b"})}, start, options_);
    // A plain local is enough for the callback to write to, because the provider answers before
    // GetCurrentSource returns; no task loop is run before the check.
    bool answered = false;
    provider.GetCurrentSource(
        base::BindOnce(
            [](bool* answered, std::unique_ptr<MediaSource> source, const QueueItem& item) {
              *answered = true;
              EXPECT_FALSE(source);
              EXPECT_TRUE(item.item_id.empty());
            },
            &answered),
        base::BindOnce([] { ADD_FAILURE() << "on_error"; }));
    EXPECT_TRUE(answered) << start;
  }
  // Next never goes past one beyond the end; Previous never below 0.
  MediaProviderImpl provider(&sync_http_, {Item("1", {"a"})}, 0, options_);
  // The first call moves from 0 to 1, the size of the list, and the other two leave it there.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(provider.Next(true));
  EXPECT_EQ(provider.index(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(provider.Previous());
  EXPECT_EQ(provider.index(), 0);
}

TEST_F(MediaProviderImplTest, PauseSendsTheCurrentPosition) {
  // Without a token the pause would send nothing; "t" is the value Syncs looks for.
  harness_->manager()->OnNewAuthTokens({{"user", "t"}});
  Start({Item("1", {"s"})});
  ASSERT_TRUE(harness_->WaitForState(vocari::PLAYING));
  // Audio has to be taken before the pause, or the position could still be 0 and the last check
  // would fail.
  harness_->platform()->last()->output()->Fill(44100 * 4);
  harness_->manager()->Pause();
  ASSERT_TRUE(harness_->WaitForState(vocari::PAUSED));
  harness_->Settle();
  const std::vector<ProgressSyncRequest> syncs = Syncs();
  ASSERT_EQ(syncs.size(), 1u);
  ASSERT_EQ(syncs[0].update_size(), 1);
  EXPECT_EQ(syncs[0].feed_id(), "News:feed");
  EXPECT_EQ(syncs[0].update(0).item_id(), "1");
  // Presence is checked apart from the value, since an update that never had the field set would
  // also read as false.
  EXPECT_TRUE(syncs[0].update(0).has_completed());
  EXPECT_FALSE(syncs[0].update(0).completed());
  // The position sent must be the one the listener was told, not one measured again later.
  EXPECT_EQ(syncs[0].update(0).position_ms(), harness_->listener()->last().position_ms);
  EXPECT_GT(syncs[0].update(0).position_ms(), 0);
}

TEST_F(MediaProviderImplTest, NothingSentWithoutOneUserOrWithTwoUpdates) {
  // Each row breaks just one condition of SyncProgress: the number of tokens or the number of
  // updates is not 1.
  struct Case {
    const char* what;
    std::vector<vocari::AuthToken> tokens;
    int updates;
  } cases[] = {
      {"two users", {{"a", "t"}, {"b", "u"}}, 1},
      {"no user", {}, 1},
      {"two updates", {{"a", "t"}}, 2},
      {"no update", {{"a", "t"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MediaProviderImpl provider(&sync_http_, {Item("1", {"s"}, false, c.updates)}, 0, options_);
    provider.SetAuthTokens(c.tokens);
    vocari::MediaStatus paused;
    paused.state = vocari::PAUSED;
    // Both ways into SyncProgress are tried, the pause here and the track end below.
    provider.OnPlaybackStateChanged(paused);
    provider.ReportTrackEnd(provider.items()[0], 0, 10, true);
  }
  // A wrong type name or data that does not parse.
  MediaProviderImpl provider(&sync_http_, {Item("1", {"s"}), Item("2", {"s"})}, 0, options_);
  provider.SetAuthTokens({{"a", "t"}});
  // Starts from a copy of an item that would be sent, with one user signed in, so only the changed
  // field can stop the sync.
  QueueItem other_type = provider.items()[0];
  other_type.progress_type = "indexing.speech.Other";
  provider.ReportTrackEnd(other_type, 0, 10, true);
  QueueItem bad_data = provider.items()[0];
  // Both bytes have the high bit set, which in protobuf's varint encoding means that more bytes
  // follow, so the field tag is cut off and parsing fails.
  bad_data.progress_data = "\xff\xff";
  provider.ReportTrackEnd(bad_data, 0, 10, true);
  // Runs whatever was posted, so that a request started from a task would be counted too.
  env_.RunUntilIdle();
  EXPECT_EQ(sync_http_.created_count(), 0);
}

TEST_F(MediaProviderImplTest, EveryStreamEndSendsASync) {
  harness_->manager()->OnNewAuthTokens({{"user", "t"}});
  Start({Item("1", {"intro", "s1"}, true)});
  // Outputs are numbered from 1 here: 1 is the intro and 2 is s1, both from the same item.
  ASSERT_TRUE(harness_->PlayOutputToEnd(1));
  ASSERT_TRUE(harness_->PlayOutputToEnd(2));
  ASSERT_TRUE(harness_->WaitForState(vocari::IDLE));
  harness_->Settle();
  const std::vector<ProgressSyncRequest> syncs = Syncs();
  ASSERT_EQ(syncs.size(), 2u);
  for (const ProgressSyncRequest& sync : syncs) {
    ASSERT_EQ(sync.update_size(), 1);
    // Completed refers to the stream that ended, so the intro's sync already carries it although
    // s1 is still to come.
    EXPECT_TRUE(sync.update(0).completed());
    // The second sync is near 2000 as well, not 4000: the position starts again with each stream
    // and is not summed over the item.
    EXPECT_NEAR(sync.update(0).position_ms(), 2000, 100);
  }
}

TEST_F(MediaProviderImplTest, FailedSyncIsOneWarning) {
  for (bool pii : {false, true}) {
    SCOPED_TRACE(pii);
    // The flag is global and outlasts the provider, so it has to be put back after the loop.
    vocari::SetPiiLoggingEnabled(pii);
    base::test::ScopedLogCapture log(false);
    ScriptedHttpConnectionFactory http;
    http.set_default_response(ScriptedHttpResponse::Complete(
        500, "secret body", std::string("HTTP/1.1 500 X") + '\0' + '\0'));
    MediaProviderImpl provider(&http, {Item("1", {"s"})}, 0, options_);
    provider.SetAuthTokens({{"a", "t"}});
    provider.SyncProgress(provider.items()[0], 5, false);
    env_.RunUntilIdle();
    // Error code 0 beside status 500 shows that the transport worked and the status alone made
    // this a failure.
    EXPECT_EQ(log.CountContaining("Failed to sync progress error_code: 0 http_status: 500"), 1);
    EXPECT_EQ(log.CountContaining("Failed to sync progress response: secret body"), pii ? 1 : 0);
    // Searches for the body without the message text, so a line of any other wording that leaked
    // it would be caught while the flag is off.
    EXPECT_EQ(log.CountContaining("secret body"), pii ? 1 : 0);
  }
  // The cases below count on this: with the flag on, a failure logs a second line that also
  // contains "Failed to sync progress", and the count would be 2.
  vocari::SetPiiLoggingEnabled(false);
  // Transport errors and empty bodies fail too; a 200 with a body does not.
  struct Case {
    ScriptedHttpResponse response;
    bool warns;
  } cases[] = {
      {ScriptedHttpResponse::NetworkError(7, "refused"), true},
      {ScriptedHttpResponse::Complete(200, "", std::string("HTTP/1.1 200 OK") + '\0' + '\0'),
       true},
      {ScriptedHttpResponse::Complete(200, "{}", std::string("HTTP/1.1 200 OK") + '\0' + '\0'),
       false},
  };
  for (const Case& c : cases) {
    base::test::ScopedLogCapture log(false);
    ScriptedHttpConnectionFactory http;
    http.set_default_response(c.response);
    MediaProviderImpl provider(&http, {Item("1", {"s"})}, 0, options_);
    provider.SetAuthTokens({{"a", "t"}});
    provider.SyncProgress(provider.items()[0], 5, true);
    // The reply has to be handled before the count, or the case that expects no warning would pass
    // without testing anything.
    env_.RunUntilIdle();
    EXPECT_EQ(log.CountContaining("Failed to sync progress"), c.warns ? 1 : 0);
  }
}

// The sync over the real wire: a TLS stand-in on loopback checks the request line and
// the headers, and the "pb:" text decodes to the paused position.
TEST_F(MediaProviderImplTest, SyncOverTls) {
  std::string error;
  // No media is played from this server; it lends its authority, which signs the sync server's
  // certificate, and its connection factory.
  auto media = test::MediaTestServer::Start({}, "64k", &error);
  ASSERT_TRUE(media) << error;
  net::test::TestCertificate certificate;
  // The certificate has to name the loopback address, because a TLS client checks it against the
  // host it connects to.
  ASSERT_TRUE(media->authority()->IssueServerCertificate(
      {"127.0.0.1"}, net::test::TestKeyType::kEcP256, &certificate, &error))
      << error;
  auto server = net::test::RawHttpServer::StartTls(
      certificate.certificate_path, certificate.key_path,
      [](const net::test::RawHttpServer::Request& request,
         const net::test::RawHttpServer::Writer& write) {
        // The length matches the two bytes of "ok", and a body is needed for the provider to count
        // the reply as a success.
        write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      },
      &error);
  ASSERT_TRUE(server) << error;
  MediaServiceOptions options;
  options.progress_sync_url = server->Url("/async/pcps?async=sm:au707363204,pb:");
  base::test::ScopedLogCapture log(false);
  // Wraps the real factory so that the end of the test can tell when the connection was closed.
  ClosingCountFactory factory(media->http_factory());
  // An ampersand would split a query string if it stood there as it is; inside the base64 text it
  // must arrive intact.
  MediaProviderImpl provider(&factory, {Item("guid&1", {"s"})}, 0, options);
  provider.SetAuthTokens({{"a", "t"}});
  vocari::MediaStatus paused;
  paused.state = vocari::PAUSED;
  paused.position_ms = 4321;
  provider.OnPlaybackStateChanged(paused);
  ASSERT_TRUE(server->WaitForRequests(
      [](const std::vector<net::test::RawHttpServer::Request>& r) {
        // A request can be listed before it has been read to its end, so being non-empty is not
        // enough.
        return !r.empty() && r[0].complete;
      },
      base::Seconds(20)));
  const net::test::RawHttpServer::Request request = server->requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(net::test::RawHttpServer::HeaderValue(request.head, "authorization"), "bearer t");
  ProgressSyncRequest sync;
  // The request line carries only the path and query, so the prefix here has no scheme or host,
  // unlike kSyncPrefix.
  ASSERT_TRUE(DecodeSync(request.target, "/async/pcps?async=sm:au707363204,pb:", &sync))
      << request.target;
  ASSERT_EQ(sync.update_size(), 1);
  EXPECT_EQ(sync.update(0).item_id(), "guid&1");
  EXPECT_EQ(sync.update(0).position_ms(), 4321);
  EXPECT_FALSE(sync.update(0).completed());
  // The reply comes back on this thread, is taken as a success, and the request ends.
  ASSERT_TRUE(harness_->WaitFor([&] { return factory.closed() == 1; }));
  // Means something only after the wait above; checked earlier, zero warnings could just mean that
  // the reply had not arrived.
  EXPECT_EQ(log.CountContaining("Failed to sync progress"), 0);
}

}  // namespace
}  // namespace media
}  // namespace vocari_client
