// The play-queue provider on the mock-time runner with a scripted connection factory:
// the requests it sends (URLs, headers, bodies) and what it does with each reply.
#include "internal/vocari/media/tunewell/tunewell_media_provider.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "internal/vocari/media/tunewell/tunewell_media_source.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {
namespace media {
namespace {

using net::test::RecordedHttpRequest;
using net::test::ScriptedHttpConnectionFactory;
using net::test::ScriptedHttpResponse;

constexpr char kBase[] = "https://queue.test/musicqueue/v1.0";
// Made of unreserved characters only, so percent-encoding leaves it as it is and the expected URLs
// can be built by plain concatenation.
constexpr char kKey[] = "AIza_test-Key0123456789";
// Expected as the whole value of the Authorization header. The authorization test also searches
// the log for its second half.
constexpr char kToken[] = "playon=first";

std::string Headers(const std::string& extra = "") {
  // The raw header block ends each line with a NUL and the block with one more. The NULs are
  // appended as characters, since a "\0" literal would append nothing.
  std::string text = std::string("HTTP/1.1 200 OK") + '\0';
  if (!extra.empty()) text += extra + '\0';
  return text + '\0';
}

// The default body "{}" suits the poll and the report, whose bodies are not read. As a window it
// is refused for want of "items" and changes nothing.
ScriptedHttpResponse Ok(const std::string& body = "{}", const std::string& extra_header = "") {
  return ScriptedHttpResponse::Complete(200, body, Headers(extra_header));
}

ScriptedHttpResponse Status(int status) {
  return ScriptedHttpResponse::Complete(status, "", std::string("HTTP/1.1 ") +
                                                        std::to_string(status) + " X" + '\0' +
                                                        '\0');
}

struct TestItem {
  std::string id;
  bool can_skip = true;
};

// The path matters: a source fetches its stream URLs for "mplay" and "cwplay" addresses and
// fetches nothing for the "play" one in StreamUrlsOfMplayAndCwplay.
std::string TrackUrl(const std::string& id) { return "https://tracks.test/mplay?id=" + id; }

// An item-window reply over |items| in queue order.
std::string Window(const std::vector<TestItem>& items, bool report_skips = false) {
  base::Value list(base::Value::Type::LIST);
  for (const TestItem& item : items) {
    base::Value entry(base::Value::Type::DICTIONARY);
    entry.SetStringKey("itemId", item.id);
    entry.SetStringKey("trackUrl", TrackUrl(item.id));
    entry.SetStringKey("trackTitle", "Title " + item.id);
    entry.SetBoolKey("canSkip", item.can_skip);
    list.Append(std::move(entry));
  }
  base::Value root(base::Value::Type::DICTIONARY);
  root.SetKey("items", std::move(list));
  // Left out rather than written as false, so the ordinary windows exercise the missing key.
  if (report_skips) root.SetBoolKey("reportSkips", true);
  return base::JSONWriter::Write(root);
}

std::string VersionUrl() {
  return std::string(kBase) + "/version?key=" + kKey + "&updateToken=false";
}

// |id| is inserted as given; a test with reserved characters passes it already encoded.
std::string WindowUrl(const std::string& id, bool is_explicit) {
  return std::string(kBase) + "/itemWindow?key=" + kKey + "&itemId=" + id +
         "&isExplicit=" + (is_explicit ? "true" : "false") +
         "&previousWindowSize=1&upcomingWindowSize=1";
}

std::string ReportUrl() { return std::string(kBase) + "/timePlayed?key=" + kKey; }

std::string HeaderOf(const RecordedHttpRequest& request, const std::string& name) {
  for (const auto& header : request.headers) {
    if (header.first == name) return header.second;
  }
  // Differs from every expected value, so a missing header shows up as a readable mismatch.
  return "<none>";
}

// What GetCurrentSource answered.
struct Answer {
  // Counters rather than flags, so that a second hand-out or a repeated error is noticed.
  int sources = 0;
  int errors = 0;
  std::unique_ptr<MediaSource> source;
  QueueItem item;
};

class TunewellProviderTest : public ::testing::Test {
 protected:
  TunewellProviderTest() {
    options_.music_queue_base_url = kBase;
    options_.music_queue_api_key = kKey;
    // Requests without a scripted reply get this one, for example the re-centring window that some
    // tests leave unscripted.
    http_.set_default_response(Ok());
  }
  ~TunewellProviderTest() override {
    // The provider goes first, so tasks still queued find their weak pointer invalid. The delayed
    // poll is not due at the current mock time, so RunUntilIdle leaves it behind and it has to be
    // cleared.
    provider_.reset();
    runner_->RunUntilIdle();
    runner_->ClearPendingTasks();
  }

  // Starts a queue at item |id| as the manager does: the source is asked for at once.
  // The first two requests are the poll and the window.
  void StartQueue(const std::string& id, ScriptedHttpResponse version,
                  ScriptedHttpResponse window) {
    // Replies are taken in the order of the requests, so these two lines must follow the order in
    // which InitializeOnThread sends them.
    http_.AddResponse(version);
    http_.AddResponse(window);
    provider_ = std::make_unique<TunewellMediaProvider>(&http_, runner_, id, kToken, options_,
                                                        runner_->GetMockClock());
    // Asking before the runner runs puts the callback in place when the window's reply arrives.
    // Asked afterwards, it would wait for some later window or report reply.
    Ask();
    // Runs what is due now, at no cost in mock time, so the poll 60 s ahead stays pending.
    runner_->RunUntilIdle();
  }

  // The provider CHECKs that no source callback is pending, so a test may ask again only after the
  // previous one was served.
  void Ask() {
    provider_->GetCurrentSource(
        base::BindOnce(
            [](Answer* answer, std::unique_ptr<MediaSource> source, const QueueItem& item) {
              ++answer->sources;
              answer->source = std::move(source);
              answer->item = item;
            },
            &answer_),
        base::BindOnce([](Answer* answer) { ++answer->errors; }, &answer_));
  }

  std::vector<std::string> Urls() const {
    std::vector<std::string> urls;
    for (const RecordedHttpRequest& request : http_.requests()) urls.push_back(request.url);
    return urls;
  }

  // Plays the handed-out track to |completed| and answers its report with |reply|.
  void EndTrack(bool completed, ScriptedHttpResponse reply = Ok()) {
    // Only queues the reply and sends the report. The caller must run the runner to have it
    // answered, which lets a test put a skip or a new Ask in between. A track must have been
    // handed out before, since its item is what gets reported.
    http_.AddResponse(reply);
    provider_->ReportTrackEnd(answer_.item, runner_->Now().ToUnixMillis() - 1500, 1200, completed);
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  ScriptedHttpConnectionFactory http_;
  MediaServiceOptions options_;
  std::unique_ptr<TunewellMediaProvider> provider_;
  Answer answer_;
};

TEST_F(TunewellProviderTest, StartsWithPollAndWindowThenHandsOutTheCurrentTrack) {
  StartQueue("b", Ok(), Ok(Window({{"a"}, {"b"}, {"c"}})));
  EXPECT_EQ(Urls(), (std::vector<std::string>{VersionUrl(), WindowUrl("b", false)}));
  for (const RecordedHttpRequest& request : http_.requests()) {
    EXPECT_EQ(request.method, net::HttpConnection::GET);
    EXPECT_EQ(HeaderOf(request, "Authorization"), kToken);
  }
  // Asking again is possible because the first callback was used up. The count stays at 1, as "b"
  // has been neither reported as ended nor replaced.
  Ask();
  runner_->RunUntilIdle();
  ASSERT_EQ(answer_.sources, 1);
  EXPECT_EQ(answer_.item.item_id, "b");
  EXPECT_EQ(answer_.item.metadata.title, "Title b");
  ASSERT_TRUE(answer_.source);
  EXPECT_EQ(answer_.source->GetInfo().url, TrackUrl("b"));
  EXPECT_EQ(answer_.source->GetInfo().track_type, vocari::MEDIA_TRACK_CONTENT);
  EXPECT_NE(answer_.source->http_factory, nullptr);
  EXPECT_NE(answer_.source->http_factory, &http_);  // The queue's own, with authorization.
}

// The manager lets a stream play on after a provider error has destroyed its
// provider; the stream's source keeps the queue's connection factory alive.
TEST_F(TunewellProviderTest, SourceOutlivesItsProvider) {
  StartQueue("a", Ok(), Ok(Window({{"a"}})));
  ASSERT_TRUE(answer_.source);
  provider_.reset();
  // Queued after the provider is gone: the source has to send this request on its own.
  http_.AddResponse(Ok(R"({"urls":["https://c.test/1.mp3"]})"));
  std::vector<std::string> urls;
  answer_.source->GetUrls(base::BindOnce(
      [](std::vector<std::string>* out, const std::vector<std::string>& got) { *out = got; },
      &urls));
  runner_->RunUntilIdle();
  EXPECT_EQ(urls, (std::vector<std::string>{"https://c.test/1.mp3"}));
  EXPECT_EQ(HeaderOf(http_.requests().back(), "Authorization"), kToken);
  // The stream fetches its chunks through the same factory.
  struct NullDelegate : net::HttpConnection::Delegate {
    void OnHeaderResponse(const std::string&) override {}
    void OnPartialResponse(const std::string&) override {}
    void OnCompleteResponse(int, const std::string&, const std::string&) override {}
    void OnNetworkError(int, const std::string&) override {}
    // The delegate lives on the stack, so the connection must be finished with it before the test
    // returns; the flag shows that Close() did this.
    void OnConnectionDestroyed() override { destroyed = true; }
    bool destroyed = false;
  } delegate;
  net::HttpConnection* chunk = answer_.source->http_factory->Create(&delegate);
  ASSERT_TRUE(chunk);
  chunk->Close();
  EXPECT_TRUE(delegate.destroyed);
  EXPECT_EQ(HeaderOf(http_.requests().back(), "Authorization"), kToken);
}

TEST_F(TunewellProviderTest, StaleWindowIsDroppedEvenWhenForbidden) {
  for (int status : {200, 403}) {
    SCOPED_TRACE(status);
    base::test::ScopedLogCapture log(false);
    // Replies wait on a separate runner. StartQueue's RunUntilIdle therefore sends the first
    // window request but leaves it unanswered, which is what makes it outdated once Next sends the
    // second.
    auto answers = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
    http_.set_answer_task_runner(answers);
    StartQueue("a", Ok(), status == 200 ? Ok(Window({{"x"}})) : Status(403));
    // The first window has not come back when a natural end asks for the next one.
    http_.AddResponse(Ok(Window({{"a"}, {"b"}, {"c"}})));
    // Only the item made of the queue id exists and no next item is known, so this asks for the
    // window of "a" and reads it one entry further: "a" is at index 0, the base is 1, and "b"
    // becomes current.
    ASSERT_TRUE(provider_->Next(false));
    answers->RunUntilIdle();
    runner_->RunUntilIdle();
    EXPECT_EQ(log.CountContaining("Aborting outdated request!"), 1);
    // In the 403 round the outdated reply would fail the queue if its status were looked at before
    // its number.
    EXPECT_EQ(answer_.errors, 0);
    // The second reply, read with use_next_as_base, makes "b" current.
    ASSERT_EQ(answer_.sources, 1);
    EXPECT_EQ(answer_.item.item_id, "b");
    answers->RunUntilIdle();  // The re-centring request's answer.
    runner_->RunUntilIdle();
    // Puts the shared fixture back for the next round, whose provider must start with empty
    // answers and its own reply runner.
    http_.set_answer_task_runner(nullptr);
    provider_.reset();
    answer_ = Answer();
  }
}

TEST_F(TunewellProviderTest, SkipLimitAndOutstandingSkips) {
  base::test::ScopedLogCapture log(false);
  StartQueue("a", Ok(), Ok(Window({{"a", false}, {"b"}, {"c"}})));
  ASSERT_EQ(answer_.sources, 1);

  // "canSkip" false: a user's skip is refused, a natural end is not.
  EXPECT_FALSE(provider_->Next(true));
  EXPECT_EQ(log.CountContaining("Ignoring skip, currently at the skip limit."), 1);
  // Taken before the accepted move, to show below that the two refused calls sent nothing.
  const size_t sent = http_.requests().size();
  http_.AddResponse(Ok(Window({{"a", false}, {"b"}, {"c"}})));
  ASSERT_TRUE(provider_->Next(false));
  // While that window is outstanding, further skips are refused.
  EXPECT_FALSE(provider_->Next(true));
  EXPECT_FALSE(provider_->Previous());
  EXPECT_EQ(log.CountContaining("Ignoring next; skipping: true"), 1);
  EXPECT_EQ(log.CountContaining("Ignoring previous; skipping: true"), 1);
  runner_->RunUntilIdle();
  ASSERT_EQ(http_.requests().size(), sent + 1);
  // A natural end is not explicit and the URL is not marked.
  EXPECT_EQ(http_.requests()[sent].url, WindowUrl("b", false));
  // Accepted again after the reply. A skip marks the new current track's URL: the
  // mark is played when the track report's reply comes before the new window's,
  // which then replaces the item as the service describes it.
  EndTrack(false);
  http_.AddResponse(Ok(Window({{"b"}, {"c"}, {"d"}})));
  ASSERT_TRUE(provider_->Next(true));
  Ask();
  runner_->RunUntilIdle();
  EXPECT_EQ(http_.requests().back().url, WindowUrl("c", true));
  // The second source is "c", not "b": nobody asked for one while "b" was current, and the report
  // of "a" was still due. Its reply, which comes ahead of the window's, finds "c" current with its
  // marked URL.
  ASSERT_EQ(answer_.sources, 2);
  EXPECT_EQ(answer_.item.item_id, "c");
  EXPECT_EQ(answer_.source->GetInfo().url, TrackUrl("c") + "&pt=e");
}

TEST_F(TunewellProviderTest, NextWithoutNextItemUsesNextAsBase) {
  base::test::ScopedLogCapture log(false);
  StartQueue("a", Ok(), Ok(Window({{"a"}})));  // No next item known.
  ASSERT_EQ(answer_.sources, 1);

  // The service answers with "a" still last: nothing after it.
  http_.AddResponse(Ok(Window({{"z"}, {"a"}})));
  ASSERT_TRUE(provider_->Next(true));
  runner_->RunUntilIdle();
  EXPECT_EQ(http_.requests().back().url, WindowUrl("a", true));
  EXPECT_EQ(log.CountContaining("Server did not provide a next track but |use_next_as_base| = True"),
            1);

  // Now it has one: "b" becomes current and the window is re-centred on it.
  http_.AddResponse(Ok(Window({{"a"}, {"b"}})));
  // Answers the re-centring request that the provider posts after moving to "b".
  http_.AddResponse(Ok(Window({{"a"}, {"b"}, {"c"}})));
  ASSERT_TRUE(provider_->Next(true));
  runner_->RunUntilIdle();
  const std::vector<std::string> urls = Urls();
  ASSERT_GE(urls.size(), 2u);
  EXPECT_EQ(urls[urls.size() - 2], WindowUrl("a", true));
  // The re-centring request is not explicit, although the skip that led to it was.
  EXPECT_EQ(urls.back(), WindowUrl("b", false));
  // Once only: the re-centred window finds "b" under its own id, so nothing has changed by then.
  EXPECT_EQ(log.CountContaining("Report status skipped: true item: "), 1);
}

TEST_F(TunewellProviderTest, PreviousRefusedOnReportSkipsAndRestartsWithoutPrevious) {
  base::test::ScopedLogCapture log(false);
  StartQueue("a", Ok(), Ok(Window({{"a"}, {"b"}}, /*report_skips=*/true)));
  // Refused because of "reportSkips" alone, as "a" may be skipped; the log line shows both values.
  EXPECT_FALSE(provider_->Previous());
  EXPECT_EQ(log.CountContaining("Ignoring previous; can_skip: True is_fernhollow: True"), 1);

  // Without "reportSkips" and without a previous item: the current track again, with
  // no request, once its report is answered; skips stay possible.
  http_.AddResponse(Ok(Window({{"a"}, {"b"}})));
  provider_->Next(false);  // Moves to "b" ...
  runner_->RunUntilIdle();
  http_.AddResponse(Ok(Window({{"a"}, {"b"}})));
  provider_->Previous();  // ... and back to "a", whose window has nothing before it.
  runner_->RunUntilIdle();
  EXPECT_EQ(http_.requests().back().url, WindowUrl("a", true));
  // Compared below to show that the restart sends no request.
  const size_t sent = http_.requests().size();
  EXPECT_TRUE(provider_->Previous());
  EXPECT_EQ(log.CountContaining("No previous item, restarting song."), 1);
  EXPECT_EQ(http_.requests().size(), sent);
  // The restart needs both: the report's answer opens the way for the next source, and Ask
  // supplies the callback that receives it.
  EndTrack(false);
  Ask();
  runner_->RunUntilIdle();
  ASSERT_EQ(answer_.sources, 2);
  EXPECT_EQ(answer_.item.item_id, "a");
  // Going back marked the URL of "a", but the window's reply has since replaced the item, so the
  // plain URL is played.
  EXPECT_EQ(answer_.source->GetInfo().url, TrackUrl("a"));
  // Accepted because the restart, unlike a real move, does not set the skipping flag.
  EXPECT_TRUE(provider_->Next(true));
}

TEST_F(TunewellProviderTest, WindowWithoutTheCurrentItemKeepsIt) {
  base::test::ScopedLogCapture log(false);
  StartQueue("a", Ok(), Ok(Window({{"x"}, {"y"}})));
  // The queue-id item stays current. It has no stream, and the refused window does not lead to a
  // hand-out attempt, so no source appears.
  EXPECT_EQ(log.CountContaining("Failed to find item: a"), 1);
  EXPECT_EQ(answer_.sources, 0);
}

TEST_F(TunewellProviderTest, DurationMillis) {
  struct Case {
    const char* text;
    int64_t duration;
  } cases[] = {{"0", 0},          {"-5", 0},           {"abc", 0},         {"2147483647", 0},
               {"99999999999", 0}, {"215000", 215000}, {"2147483646", 2147483646}, {" 7", 0}};
  // An expected 0 means the field kept its default. The two limits are both covered: 2147483646 is
  // the largest value taken, 2147483647 the first refused. " 7" is refused for its space alone.
  for (const Case& c : cases) {
    base::Value entry(base::Value::Type::DICTIONARY);
    entry.SetStringKey("itemId", "a");
    entry.SetStringKey("trackUrl", "u");
    entry.SetStringKey("durationMillis", c.text);
    base::Value::ListStorage items;
    items.push_back(std::move(entry));
    std::unique_ptr<QueueItem> item = ParseTunewellItem(items, 0);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->metadata.duration_ms, c.duration) << c.text;
    // The entry has no "canSkip", and an item without it may be skipped.
    EXPECT_TRUE(item->can_skip);
  }
}

TEST_F(TunewellProviderTest, ItemsNeedAnIdAndATrackUrl) {
  // The required fields missing, empty or of the wrong type, and finally a bare string where a
  // dictionary belongs.
  const char* entries[] = {
      R"({"trackUrl":"u"})",           R"({"itemId":"","trackUrl":"u"})",
      R"({"itemId":7,"trackUrl":"u"})", R"({"itemId":"a"})",
      R"({"itemId":"a","trackUrl":5})", R"("a")",
  };
  for (const char* text : entries) {
    std::optional<base::Value> entry = base::JSONReader::Read(text);
    ASSERT_TRUE(entry) << text;
    base::Value::ListStorage items;
    items.push_back(std::move(*entry));
    EXPECT_FALSE(ParseTunewellItem(items, 0)) << text;
    // With a single entry in the list, -1 and 1 are the nearest positions outside it, the ones a
    // window at the edge of the queue asks for.
    EXPECT_FALSE(ParseTunewellItem(items, -1));
    EXPECT_FALSE(ParseTunewellItem(items, 1));
  }
}

TEST_F(TunewellProviderTest, StreamUrlsOfMplayAndCwplay) {
  // The "cwplay" address gets the API key added and "mplay" does not; with any reply, the "play"
  // address causes no request. The 5 in the first reply is left out without losing its neighbours.
  struct Case {
    std::string track_url;
    std::string fetched;  // "" when nothing is fetched.
    std::string reply;
    std::vector<std::string> urls;
  } cases[] = {
      {"https://t.test/cwplay?id=1", std::string("https://t.test/cwplay?id=1&mse=true&output=json&key=") + kKey,
       R"({"urls":["https://c.test/1.mp3",5,"https://c.test/2.mp3"]})",
       {"https://c.test/1.mp3", "https://c.test/2.mp3"}},
      {"https://t.test/mplay?id=1", "https://t.test/mplay?id=1&mse=true&output=json",
       R"({"urls":["https://c.test/1.mp3"]})", {"https://c.test/1.mp3"}},
      {"https://t.test/play?id=1", "", "", {}},
      {"https://t.test/mplay?id=1", "https://t.test/mplay?id=1&mse=true&output=json",
       R"({"urls":"https://c.test/1.mp3"})", {}},
      {"https://t.test/mplay?id=1", "https://t.test/mplay?id=1&mse=true&output=json", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.track_url);
    // A new factory for each case, so that the request counts below start from zero.
    ScriptedHttpConnectionFactory http;
    http.set_default_response(Ok(c.reply));
    StreamInfo info;
    info.url = c.track_url;
    TunewellMediaSource source(std::make_shared<TunewellHttpConnectionFactory>(&http, kToken), info,
                               kKey);
    // Several cases expect an empty list, which is also the initial value of |urls|, so a separate
    // flag has to prove that the callback ran.
    bool answered = false;
    std::vector<std::string> urls;
    source.GetUrls(base::BindOnce(
        [](bool* answered, std::vector<std::string>* out, const std::vector<std::string>& urls) {
          *answered = true;
          *out = urls;
        },
        &answered, &urls));
    runner_->RunUntilIdle();
    EXPECT_TRUE(answered);
    EXPECT_EQ(urls, c.urls);
    if (c.fetched.empty()) {
      // Not even a connection is created, yet the callback was answered.
      EXPECT_EQ(http.created_count(), 0);
    } else {
      ASSERT_EQ(http.requests().size(), 1u);
      EXPECT_EQ(http.requests()[0].url, c.fetched);
      EXPECT_EQ(HeaderOf(http.requests()[0], "Authorization"), kToken);
    }
  }
}

// Malformed stream-URL replies: each gives its WARNING and an empty list, which the
// media stream reports as a stream error.
TEST_F(TunewellProviderTest, MalformedStreamUrlRepliesGiveNoUrls) {
  std::string deep = R"({"urls":)";
  // 200 lists opened and none closed: the text is malformed however deep the parser is willing to
  // go.
  for (int i = 0; i < 200; ++i) deep += "[";
  std::string garbage(1 << 20, '\0');
  // Repeatable noise of 1 MiB. 31 is odd, so each run of 256 bytes holds every byte value once,
  // NUL and invalid UTF-8 included.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 31 + 5) % 256);
  // The first case drops the last 4 characters, 3"]}, and so ends inside the URL string. The file
  // name in it is what the log is searched for below.
  const std::string full = R"({"urls":["https://c.test/secret-chunk.mp3"]})";
  struct Case {
    std::string body;
    const char* warning;
  } cases[] = {
      {full.substr(0, full.size() - 4), "Failed to parse JSON: [Redacted PII]"},
      {deep, "Failed to parse JSON: [Redacted PII]"},
      {garbage, "Failed to parse JSON: [Redacted PII]"},
      {R"(["https://c.test/1.mp3"])", "Failed to parse JSON: [Redacted PII]"},
      {R"({"urls":{"0":"https://c.test/1.mp3"}})", "Failed to find 'urls' as list."},
      {R"({"url":["https://c.test/1.mp3"]})", "Failed to find 'urls' as list."},
  };
  for (const Case& c : cases) {
    base::test::ScopedLogCapture log(false);
    ScriptedHttpConnectionFactory http;
    http.set_default_response(Ok(c.body));
    StreamInfo info;
    info.url = TrackUrl("x");
    TunewellMediaSource source(std::make_shared<TunewellHttpConnectionFactory>(&http, kToken), info,
                               kKey);
    // Filled beforehand, so an empty list proves that the callback ran and overwrote it.
    std::vector<std::string> urls = {"unset"};
    source.GetUrls(base::BindOnce(
        [](std::vector<std::string>* out, const std::vector<std::string>& got) { *out = got; },
        &urls));
    runner_->RunUntilIdle();
    EXPECT_TRUE(urls.empty());
    EXPECT_EQ(log.CountContaining(c.warning), 1) << c.warning;
    // The reply holds stream URLs, which must not reach the log when it cannot be parsed.
    EXPECT_FALSE(log.Contains("secret-chunk"));
  }
  // Failed replies give an empty list without a warning; a source gone before its reply
  // drops it.
  for (ScriptedHttpResponse reply :
       {Status(500), ScriptedHttpResponse::NetworkError(6, "no route"), Ok("")}) {
    ScriptedHttpConnectionFactory http;
    http.set_default_response(reply);
    StreamInfo info;
    info.url = TrackUrl("x");
    TunewellMediaSource source(std::make_shared<TunewellHttpConnectionFactory>(&http, kToken), info,
                               kKey);
    // Needed because the expected list is empty, which alone would not show that a failed request
    // is answered at all.
    bool answered = false;
    source.GetUrls(base::BindOnce(
        [](bool* answered, const std::vector<std::string>& got) {
          *answered = true;
          EXPECT_TRUE(got.empty());
        },
        &answered));
    runner_->RunUntilIdle();
    EXPECT_TRUE(answered);
  }
  ScriptedHttpConnectionFactory http;
  http.set_default_response(Ok(full));
  StreamInfo info;
  info.url = TrackUrl("x");
  bool answered = false;
  {
    // The inner scope destroys the source while its request is still outstanding; the reply could
    // only arrive in the RunUntilIdle after it.
    TunewellMediaSource source(std::make_shared<TunewellHttpConnectionFactory>(&http, kToken), info,
                               kKey);
    source.GetUrls(base::BindOnce([](bool* answered, const std::vector<std::string>&) {
      *answered = true;
    }, &answered));
  }
  runner_->RunUntilIdle();
  EXPECT_FALSE(answered);
  // The connection was closed along with the abandoned request, not left open.
  EXPECT_EQ(http.closed_count(), 1);
}

TEST_F(TunewellProviderTest, RefreshedAuthorizationAppliesToLaterRequests) {
  base::test::ScopedLogCapture log(false);
  // Answers wait on their own runner, so the window leaves before the poll's reply.
  auto answers = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  http_.set_answer_task_runner(answers);
  StartQueue("a", Ok("{}", "X-Orvn-Updated-Authorization: playon=second"),
             Ok(Window({{"a"}, {"b"}})));
  answers->RunUntilIdle();
  runner_->RunUntilIdle();
  EXPECT_EQ(HeaderOf(http_.requests()[0], "Authorization"), kToken);
  // Sent before the poll's reply brought the new value, so it still carries the old one.
  EXPECT_EQ(HeaderOf(http_.requests()[1], "Authorization"), kToken);
  ASSERT_TRUE(answer_.source);
  // The report is the first request made after the refresh and must carry the new value.
  EndTrack(true);
  answers->RunUntilIdle();
  runner_->RunUntilIdle();
  EXPECT_EQ(HeaderOf(http_.requests().back(), "Authorization"), "playon=second");
  // The source handed out fetches with it too.
  answer_.source->GetUrls(base::BindOnce([](const std::vector<std::string>&) {}));
  answers->RunUntilIdle();
  runner_->RunUntilIdle();
  // The source was handed out by a provider that shares its connection factory, which is how the
  // refreshed value reaches it.
  EXPECT_EQ(http_.requests().back().url, TrackUrl("a") + "&mse=true&output=json");
  EXPECT_EQ(HeaderOf(http_.requests().back(), "Authorization"), "playon=second");
  http_.set_answer_task_runner(nullptr);
  // The log names the header but not its value. The loop below looks for the distinct half of each
  // value, so a line showing only part of one is caught too.
  EXPECT_TRUE(log.Contains("Received 'X-Orvn-Updated-Authorization' = [Redacted PII]"));
  for (const std::string& line : log.messages()) {
    EXPECT_EQ(line.find("second"), std::string::npos) << line;
    EXPECT_EQ(line.find("first"), std::string::npos) << line;
  }
}

TEST_F(TunewellProviderTest, PollRepeatsEveryMinuteAndStopsOnForbidden) {
  StartQueue("a", Ok(), Ok(Window({{"a"}})));
  auto polls = [&] {
    int n = 0;
    // Counts by URL, because windows are recorded in the same list; the comparison adds 1 or 0.
    for (const std::string& url : Urls()) n += url == VersionUrl();
    return n;
  };
  EXPECT_EQ(polls(), 1);
  // One second short of the interval, then exactly on it: this pins the period from both sides.
  runner_->FastForwardBy(base::Seconds(59));
  EXPECT_EQ(polls(), 1);
  runner_->FastForwardBy(base::Seconds(1));
  EXPECT_EQ(polls(), 2);
  // The first source has been handed out, so this leaves a new request waiting, and it is the
  // error callback of this one that runs.
  Ask();
  runner_->RunUntilIdle();
  http_.AddResponse(Status(403));
  runner_->FastForwardBy(base::Seconds(60));
  EXPECT_EQ(polls(), 3);
  EXPECT_EQ(answer_.errors, 1);
  // Time enough for ten more polls, had any been scheduled.
  runner_->FastForwardBy(base::Minutes(10));
  EXPECT_EQ(polls(), 3);
  // After the 403 the provider leaves no delayed task behind.
  EXPECT_FALSE(runner_->HasPendingTask());
}

// A 403 or 404 on any of the three calls fails the queue once; other failures do not.
TEST_F(TunewellProviderTest, ForbiddenOrNotFoundFailsTheQueue) {
  struct Case {
    const char* what;
    int status;
  } cases[] = {{"poll", 403}, {"poll", 404}, {"window", 403}, {"window", 404},
               {"report", 403}, {"report", 404}, {"report", 500}, {"window", 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.status));
    answer_ = Answer();
    const std::string what = c.what;
    // Hands out "a" at once, so in each case the error arrives after a source was delivered and
    // still has to reach the error callback.
    StartQueue("a", Ok(), Ok(Window({{"a"}, {"b"}})));
    if (what == "poll") {
      http_.AddResponse(Status(c.status));
      // The poll and window replies were used up by StartQueue, so the scripted status answers the
      // second poll, due after exactly 60 s.
      runner_->FastForwardBy(base::Seconds(60));
    } else if (what == "window") {
      http_.AddResponse(Status(c.status));
      // "b" is already known as next, so this sends the window request that receives the scripted
      // status.
      provider_->Next(false);
      runner_->RunUntilIdle();
    } else {
      EndTrack(true, Status(c.status));
      runner_->RunUntilIdle();
    }
    // A 500 is survived in both places: the empty window body fails to parse and changes nothing,
    // and the report simply counts as answered.
    EXPECT_EQ(answer_.errors, c.status == 500 ? 0 : 1);
    provider_.reset();
    runner_->ClearPendingTasks();
  }
}

TEST_F(TunewellProviderTest, TrackReportBodyIsByteExact) {
  StartQueue("a", Ok(), Ok(Window({{"a"}, {"b"}})));
  runner_->FastForwardBy(base::Milliseconds(500));
  http_.AddResponse(Ok());
  // No mock time passes before the report is built, so the elapsed time is exactly 8000, while
  // 7500 is passed through as the time played.
  provider_->ReportTrackEnd(answer_.item, runner_->Now().ToUnixMillis() - 8000, 7500, false);
  runner_->RunUntilIdle();
  const RecordedHttpRequest report = http_.requests().back();
  EXPECT_EQ(report.url, ReportUrl());
  EXPECT_EQ(report.method, net::HttpConnection::POST);
  EXPECT_EQ(report.content_type, "application/json");
  EXPECT_EQ(HeaderOf(report, "Authorization"), kToken);
  // The keys come out in alphabetical order, not in the order they were set. "completed" false
  // turns into "skipped" true.
  EXPECT_EQ(report.upload_content,
            std::string(R"({"items":[{"durationPlayedMillis":7500,"itemId":"a","skipped":true,)") +
                R"("timeSincePlaybackMillis":8000,"trackUrl":")" + TrackUrl("a") + R"("}]})");
}

TEST_F(TunewellProviderTest, ItemIdIsPercentEncoded) {
  // Only the URL is encoded. The reply holds the raw id, and that is what it is compared with.
  StartQueue("a&b c", Ok(), Ok(Window({{"a&b c"}})));
  EXPECT_EQ(http_.requests()[1].url, WindowUrl("a%26b%20c", false));
}

// The manager reports the end of the previous list's stream to the new provider
// right after installing it, so that report is answered before the first window. The
// queue id alone has no stream: nothing is handed out until the window comes.
TEST_F(TunewellProviderTest, ReportBeforeTheFirstWindowHandsOutNothing) {
  base::test::ScopedLogCapture log(false);
  // Built here rather than by StartQueue, which would run the initialization first. The posted
  // initialization must still be waiting when the report is sent.
  provider_ = std::make_unique<TunewellMediaProvider>(&http_, runner_, "a", kToken, options_,
                                                      runner_->GetMockClock());
  QueueItem old_item;
  // No stream is added, so the report carries an empty "trackUrl".
  old_item.item_id = "old";
  http_.AddResponse(Ok());                             // The report.
  http_.AddResponse(Ok());                             // The poll.
  http_.AddResponse(Ok(Window({{"a"}, {"b"}})));  // The window.
  // Sends at once while the initialization is only queued, hence the report's place at the head of
  // the scripted replies and of the expected URLs.
  provider_->ReportTrackEnd(old_item, 0, 10, false);
  Ask();
  runner_->RunUntilIdle();
  EXPECT_EQ(Urls(), (std::vector<std::string>{ReportUrl(), VersionUrl(), WindowUrl("a", false)}));
  // All conditions in this line are true, so the missing stream is the only thing that holds the
  // source back here.
  EXPECT_EQ(log.CountContaining("TryPlayingPending(pending_on_source: true is_reported: true "
                                "has_current: true item_updated: true) from 'OnTrackEndResponse'"),
            1);
  ASSERT_EQ(answer_.sources, 1);
  EXPECT_EQ(answer_.item.item_id, "a");
  // The item comes from the window, not from the queue id, which would have no stream.
  ASSERT_EQ(answer_.item.streams.size(), 1u);
  EXPECT_EQ(answer_.source->GetInfo().url, TrackUrl("a"));
}

// Malformed item windows: each gives its WARNING, leaves the queue as it was and
// hands nothing out.
TEST_F(TunewellProviderTest, MalformedWindowsPlayNothing) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  std::string garbage(1 << 20, '\0');
  // Repeatable noise again, with byte values from 0 to 250.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131 + 7) % 251);
  const std::string full = Window({{"a"}, {"b"}});
  struct Case {
    std::string body;
    // In the case logging three Nil the JSON is well formed: the first entry's id is a list and is
    // passed over, the second matches "a" but has an unusable "trackUrl", so no item results. In
    // the last case a bare "a" is not taken for an item with that id.
    std::string warning;  // Or the info line that shows nothing was taken.
  } cases[] = {
      {full.substr(0, full.size() / 2), "Failed to parse ItemWindow JSON:"},
      {"{\"items\":" + deep, "Failed to parse ItemWindow JSON:"},
      {garbage, "Failed to parse ItemWindow JSON:"},
      {"[1,2]", "Failed to parse ItemWindow JSON:"},
      {R"({"items":{"itemId":"a"}})", "Failed to find 'items' as list."},
      {R"({"items":"a"})", "Failed to find 'items' as list."},
      {R"({"items":[{"itemId":["a"]},{"itemId":"a","trackUrl":{}}]})", "ItemWindow: [Nil, Nil, Nil]"},
      {R"({"items":[7,null,"a"]})", "Failed to find item: a"},
  };
  for (const Case& c : cases) {
    base::test::ScopedLogCapture log(false);
    answer_ = Answer();
    // StartQueue also asks for a source, so a callback is waiting in every round and would be
    // served if an item were taken.
    StartQueue("a", Ok(), Ok(c.body));
    EXPECT_EQ(log.CountContaining(c.warning), 1) << c.warning;
    EXPECT_EQ(answer_.sources, 0);
    EXPECT_EQ(answer_.errors, 0);
    // The body is personal data: not in the line without the switch.
    if (c.body.size() > 20) {
      // The first 20 characters serve as a sample of the body; shorter bodies are not checked.
      EXPECT_FALSE(log.Contains(c.body.substr(0, 20)));
    }
    // Ends this round's provider and drops its delayed poll before the next queue starts on the
    // same runner.
    provider_.reset();
    runner_->ClearPendingTasks();
  }
  // An item with a wrong-typed "trackUrl" as the current one leaves no current item.
  base::test::ScopedLogCapture log(false);
  StartQueue("a", Ok(), Ok(R"({"items":[{"itemId":"a","trackUrl":3,"canSkip":"no"}]})"));
  // The id matches, so the window is accepted, but the entry yields no item and there is nothing
  // to hand out.
  EXPECT_EQ(answer_.sources, 0);
}

}  // namespace
}  // namespace media
}  // namespace vocari_client
