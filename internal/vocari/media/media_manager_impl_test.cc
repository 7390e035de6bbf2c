/*
 * Drives the manager from the test thread against a fake audio output and scripted HTTP answers,
 * and checks the order of provider calls and listener states. The scripted provider writes its
 * calls to a shared log that outlives it, so even its deletion can be checked. The fixture adds
 * its listener on the test thread, so notifications wait there until WaitFor or Settle runs that
 * thread's tasks. PlayToEnd acts as the audio device by requesting fills until the stream has no
 * more to give. The last test covers the entrypoint, whose listener is called on the manager's
 * thread instead.
 */
#include "internal/vocari/media/media_manager_impl.h"

#include <fstream>
#include <sstream>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/location.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/media/testing/memory_data_source.h"

namespace vocari_client {
namespace media {
namespace {

using net::test::ScriptedHttpConnectionFactory;
using net::test::ScriptedHttpResponse;
using vocari_client::test::FakeAudioOutputProvider;

// Built from iterators, so NUL bytes inside the MP3 data are kept.
std::string FixtureBytes(const std::string& name) {
  const std::vector<uint8_t> bytes =
      test::ReadFile(std::string(VOCARI_MP3_FIXTURE_DIR) + "/" + name);
  return std::string(bytes.begin(), bytes.end());
}

// Thread-safe list of what happened, in order.
class EventLog {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(event);
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  size_t size() const { return events().size(); }
  // Counts over a copy from events(), which takes the lock itself; locking here as well would
  // deadlock, as std::mutex is not recursive.
  int Count(const std::string& event) const {
    int n = 0;
    for (const std::string& e : events()) n += e == event;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    events_.clear();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex lock_;
  std::vector<std::string> events_;
};

// Gives one URL, answered inside the call. The manager reads the inherited http_factory when it
// creates the stream, so the constructor sets it.
class FixedSource : public MediaSource {
 public:
  FixedSource(const std::string& url, net::HttpConnectionFactory* factory) : url_(url) {
    http_factory = factory;
  }
  void GetUrls(UrlsCallback done) override { std::move(done).Run({url_}); }
  StreamInfo GetInfo() override {
    StreamInfo info;
    // The manager copies this into its status, where the first test looks for it.
    info.track_type = vocari::MEDIA_TRACK_CONTENT;
    info.url = url_;
    return info;
  }

 private:
  std::string url_;
};

// A provider over a fixed list of item ids; every call is logged ("state:<n>" for the
// statuses it is told).
class ScriptedProvider : public MediaProvider {
 public:
  // kAtOnce answers inside GetCurrentSource, kLater in a task of its own, and kFail runs the error
  // callback inside the call.
  enum class Answer { kAtOnce, kLater, kFail };

  ScriptedProvider(std::vector<std::string> ids, std::shared_ptr<EventLog> log,
                   net::HttpConnectionFactory* factory, Answer answer = Answer::kAtOnce)
      : ids_(std::move(ids)), log_(std::move(log)), factory_(factory), answer_(answer) {}
  // Runs in a later task on the manager's thread; sharing ownership of the log keeps it valid
  // here.
  ~ScriptedProvider() override { log_->Add("deleted"); }

  bool Next(bool from_skip) override {
    log_->Add(std::string("Next(") + (from_skip ? "skip" : "auto") + ")");
    // May step past the last id: in a list a, b, two advances give index 2, which GetCurrentSource
    // answers with the end of the list.
    ++index_;
    return true;
  }
  bool Previous() override {
    log_->Add("Previous");
    // Refuses at the first item; index_ is unsigned and would wrap below 0.
    if (index_ == 0) return false;
    --index_;
    return true;
  }
  void GetCurrentSource(SourceCallback on_source, base::OnceClosure on_error) override {
    log_->Add("GetCurrentSource");
    if (answer_ == Answer::kFail) {
      std::move(on_error).Run();
      return;
    }
    std::unique_ptr<MediaSource> source;
    QueueItem item;
    // Past the end the source stays null, which tells the manager that the list is over. Otherwise
    // id "a" gets the title "Title a".
    if (index_ < ids_.size()) {
      item.item_id = ids_[index_];
      item.metadata.title = "Title " + ids_[index_];
      source = std::make_unique<FixedSource>("https://media.test/" + ids_[index_] + ".mp3",
                                             factory_);
    }
    if (answer_ == Answer::kLater) {
      // Posts to the sequence that asked, the manager's thread, so the answer arrives after
      // GetCurrentSource has returned.
      base::SequencedTaskRunnerHandle::Get()->PostTask(
          FROM_HERE, base::BindOnce(std::move(on_source), std::move(source), item));
      return;
    }
    std::move(on_source).Run(std::move(source), item);
  }
  void SetAuthTokens(const std::vector<vocari::AuthToken>& tokens) override {
    log_->Add("SetAuthTokens:" + std::to_string(tokens.size()));
  }
  void OnNewTrack(const QueueItem& item, int64_t start_ms) override {
    log_->Add("OnNewTrack:" + item.item_id);
  }
  void ReportTrackEnd(const QueueItem& item, int64_t start_ms, int64_t played_ms,
                      bool completed) override {
    // ":cut" covers a skipped stream as well as a failed one.
    log_->Add("ReportTrackEnd:" + item.item_id + (completed ? ":completed" : ":cut"));
  }
  void OnPlaybackStateChanged(const vocari::MediaStatus& status) override {
    // In the expected logs 1 is NEW_TRACK and 2 is PLAYING.
    log_->Add("state:" + std::to_string(status.state));
  }

 private:
  std::vector<std::string> ids_;
  std::shared_ptr<EventLog> log_;
  net::HttpConnectionFactory* factory_;
  Answer answer_;
  size_t index_ = 0;
};

class RecordingListener : public vocari_client::PlaybackStateListener {
 public:
  void OnPlaybackStateChanged(const vocari::MediaStatus& status) override {
    std::lock_guard<std::mutex> hold(lock_);
    states_.push_back(status.state);
    // Kept whole, so tests can check title, duration and track type as well as the state.
    last_ = status;
  }
  std::vector<int> states() const {
    std::lock_guard<std::mutex> hold(lock_);
    return states_;
  }
  vocari::MediaStatus last() const {
    std::lock_guard<std::mutex> hold(lock_);
    return last_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<int> states_;
  vocari::MediaStatus last_;
};

// Time stands still, so each item starts at 1000 seconds after the epoch, which the provider is
// given as 1000000 ms.
class FixedClock : public base::Clock {
 public:
  base::Time Now() const override { return base::Time::UnixEpoch() + base::Seconds(1000); }
};

class MediaManagerImplTest : public ::testing::Test {
 protected:
  MediaManagerImplTest() {
    ScriptedHttpResponse response =
        ScriptedHttpResponse::Complete(200, FixtureBytes("cbr2.mp3"),
                                       std::string("HTTP/1.1 200 OK") + '\0' + '\0');
    response.partial_piece_size = 16384;
    // Requests get this same MP3 whatever item they are for, unless a test queues a response of
    // its own.
    http_.set_default_response(response);
    manager_ = std::make_unique<MediaManagerImpl>(&platform_, &http_, &clock_);
    // Called on the test thread, so the first IDLE is recorded before a test body begins and
    // counts in the numbers passed to WaitForStates.
    manager_->AddListener(&listener_);
  }

  // Joins the manager's thread while the listener, clock and fakes it borrows still exist.
  ~MediaManagerImplTest() override { manager_.reset(); }

  // Runs the test thread's tasks (listener notifications) while waiting for the
  // manager's thread.
  bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      env_.RunUntilIdle();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look after the deadline, so something that arrived during the final sleep still
    // counts.
    env_.RunUntilIdle();
    return condition();
  }

  // Lets the manager's thread finish what is queued, then the test thread.
  void Settle() {
    // A queued task may post another, such as a done report or a provider's deletion, which lands
    // behind the marker. Each further round waits for one more such step.
    for (int i = 0; i < 3; ++i) {
      bool done = false;
      manager_->task_runner()->PostTask(FROM_HERE, base::BindOnce([](bool* d) { *d = true; }, &done));
      WaitFor([&] { return done; });
    }
    env_.RunUntilIdle();
  }

  std::unique_ptr<ScriptedProvider> Provider(std::vector<std::string> ids,
                                             ScriptedProvider::Answer answer =
                                                 ScriptedProvider::Answer::kAtOnce) {
    return std::make_unique<ScriptedProvider>(std::move(ids), log_, &http_, answer);
  }

  // Plays the latest output to its end, answering fills from the test thread.
  bool PlayToEnd() {
    auto record = platform_.last();
    if (!record) return false;
    // A fill before the output has started reaches no stream and is never answered.
    if (!WaitFor([&] {
          const std::vector<std::string> events = record->events();
          return !record->output() || (!events.empty() && events.front() == "start");
        })) {
      return false;
    }
    // The bound keeps a stream that never reports its end from looping forever.
    for (int i = 0; i < 10000; ++i) {
      // Counted before the fill, so the wait below recognizes the new answer.
      const size_t answered = record->answers().size();
      if (!record->output()) break;
      record->output()->Fill(44100 * 4);
      // The output may disappear while the fill is pending, and then no answer would come.
      if (!WaitFor([&] { return record->answers().size() > answered || !record->output(); })) {
        return false;
      }
      // An answer of 0 means the stream has no audio left; this is the only successful way out.
      if (!record->answers().empty() && record->answers().back() == 0) return true;
    }
    return false;
  }

  bool WaitForStates(size_t count) {
    // Counts from the fixture's first IDLE: 3 means IDLE, NEW_TRACK and PLAYING. More may have
    // arrived already, hence the >=.
    return WaitFor([&] { return listener_.states().size() >= count; });
  }

  // Declared first, so it exists before the listener is added and is destroyed after the manager,
  // which is declared last.
  base::test::TaskEnvironment env_;
  FakeAudioOutputProvider platform_;
  ScriptedHttpConnectionFactory http_;
  FixedClock clock_;
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  RecordingListener listener_;
  std::unique_ptr<MediaManagerImpl> manager_;
};

TEST_F(MediaManagerImplTest, ListenerGetsTheCurrentStatusFirst) {
  ASSERT_EQ(listener_.states(), (std::vector<int>{vocari::IDLE}));
  RecordingListener late;
  manager_->Start(Provider({"a"}));
  // Waits for PLAYING, so the late listener has something other than IDLE to be told.
  ASSERT_TRUE(WaitForStates(3));
  manager_->AddListener(&late);  // On the test thread: the current status at once.
  EXPECT_EQ(late.states(), (std::vector<int>{vocari::PLAYING}));
  EXPECT_EQ(late.last().metadata.title, "Title a");
  EXPECT_EQ(late.last().metadata.duration_ms, 2000);  // The stream's, the item has none.
  EXPECT_EQ(late.last().track_type, vocari::MEDIA_TRACK_CONTENT);
  manager_->Pause();
  // The pause is posted to the manager's thread and its status comes back to this one, so the test
  // must run tasks to receive it.
  ASSERT_TRUE(WaitFor([&] { return late.states().size() == 2; }));
  EXPECT_EQ(late.states().back(), vocari::PAUSED);
}

TEST_F(MediaManagerImplTest, ThreadIsNamed) {
  std::string name;
  manager_->task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                   [](std::string* out) {
                                                     // The path names whichever thread opens it, so it
                                                     // has to be read inside the posted task.
                                                     std::ifstream comm("/proc/thread-self/comm");
                                                     std::getline(comm, *out);
                                                   },
                                                   &name));
  ASSERT_TRUE(WaitFor([&] { return !name.empty(); }));
  // The kernel's 15 characters of the longer name.
  EXPECT_EQ(name, "MediaManagerImp");
}

// The status sequences a listener and the provider see, for the main paths.
TEST_F(MediaManagerImplTest, PlaysAListToItsEnd) {
  manager_->Start(Provider({"a", "b"}));
  // Playback of a has begun; each PlayToEnd then finishes one item, and the next one adds two
  // states, making 5.
  ASSERT_TRUE(WaitForStates(3));
  ASSERT_TRUE(PlayToEnd());
  ASSERT_TRUE(WaitForStates(5));
  ASSERT_TRUE(PlayToEnd());
  ASSERT_TRUE(WaitForStates(6));
  // The provider is deleted in a later task than the one that sends the last IDLE, so "deleted"
  // may still be missing before this.
  Settle();
  EXPECT_EQ(listener_.states(),
            (std::vector<int>{vocari::IDLE, vocari::NEW_TRACK, vocari::PLAYING, vocari::NEW_TRACK,
                              vocari::PLAYING, vocari::IDLE}));
  // The listener's final IDLE has no "state:0" here, because the provider is taken out before that
  // status is sent.
  EXPECT_EQ(log_->events(),
            (std::vector<std::string>{"SetAuthTokens:0", "GetCurrentSource", "OnNewTrack:a",
                                      "state:1", "state:2", "ReportTrackEnd:a:completed",
                                      "Next(auto)", "GetCurrentSource", "OnNewTrack:b", "state:1",
                                      "state:2", "ReportTrackEnd:b:completed", "Next(auto)",
                                      "GetCurrentSource", "deleted"}));
  EXPECT_EQ(manager_->GetMediaStatus().state, vocari::IDLE);
}

TEST_F(MediaManagerImplTest, NextWhilePlayingCutsTheTrack) {
  manager_->Start(Provider({"a", "b"}, ScriptedProvider::Answer::kLater));
  ASSERT_TRUE(WaitForStates(3));
  // The provider hears a state before the listeners do, so everything logged for the start of a is
  // already there to be cleared.
  log_->Clear();
  manager_->Next();
  ASSERT_TRUE(WaitForStates(5));
  Settle();
  // One "Next(skip)" and no "Next(auto)": the stopped stream's report asks for a source without
  // advancing again.
  EXPECT_EQ(log_->events(),
            (std::vector<std::string>{"Next(skip)", "ReportTrackEnd:a:cut", "GetCurrentSource",
                                      "OnNewTrack:b", "state:1", "state:2"}));
  EXPECT_EQ(listener_.last().metadata.title, "Title b");
}

TEST_F(MediaManagerImplTest, StreamErrorReportsAndAdvances) {
  // Serves only the first request; the second item falls back to the fixture's MP3.
  http_.AddResponse(ScriptedHttpResponse::Complete(404, "gone",
                                                   std::string("HTTP/1.1 404 Not Found") + '\0' + '\0'));
  base::test::ScopedLogCapture capture;
  manager_->Start(Provider({"a", "b"}));
  ASSERT_TRUE(WaitForStates(5));
  Settle();
  // Item a goes from NEW_TRACK straight to ERROR without PLAYING, and the list moves on to b by
  // itself.
  EXPECT_EQ(listener_.states(),
            (std::vector<int>{vocari::IDLE, vocari::NEW_TRACK, vocari::ERROR, vocari::NEW_TRACK,
                              vocari::PLAYING}));
  EXPECT_EQ(capture.CountContaining("A stream error occurred."), 1);
  EXPECT_EQ(log_->Count("ReportTrackEnd:a:cut"), 1);
  EXPECT_EQ(log_->Count("Next(auto)"), 1);
}

TEST_F(MediaManagerImplTest, ProviderErrorEndsTheList) {
  base::test::ScopedLogCapture capture;
  manager_->Start(Provider({"a"}, ScriptedProvider::Answer::kFail));
  ASSERT_TRUE(WaitForStates(2));
  Settle();
  // No NEW_TRACK appears, as no source ever came, and no IDLE follows the error.
  EXPECT_EQ(listener_.states(), (std::vector<int>{vocari::IDLE, vocari::ERROR}));
  EXPECT_EQ(capture.CountContaining("A provider error occurred."), 1);
  EXPECT_EQ(log_->Count("deleted"), 1);
  // The failed provider is gone by now, so both calls find no list and only log a warning.
  manager_->Next();
  manager_->Previous();
  Settle();
  EXPECT_EQ(capture.CountContaining("Next: Ignoring; no queue exists."), 1);
  EXPECT_EQ(capture.CountContaining("Previous: Ignoring; no queue exists."), 1);
}

TEST_F(MediaManagerImplTest, TransportWithoutStreamReportsNothing) {
  manager_->Resume();
  manager_->Pause();
  manager_->PlayPause();
  manager_->OnSpeechTurnStarted();
  manager_->OnSpeechTurnEnded();
  // The five calls above are only posted; once they have run, the list of states must still be the
  // fixture's single IDLE.
  Settle();
  EXPECT_EQ(listener_.states(), (std::vector<int>{vocari::IDLE}));
}

TEST_F(MediaManagerImplTest, SpeechTurns) {
  struct Row {
    const char* name;
    bool pause_during_turn;
    // The states expected from the start of the turn onwards, without those from starting the
    // list.
    std::vector<int> states_after_start;
  };
  const Row rows[] = {
      {"resumes after the turn", false, {vocari::PAUSED, vocari::PLAYING}},
      {"stays paused when the user paused", true, {vocari::PAUSED, vocari::PAUSED}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    manager_->Start(Provider({"a"}));
    // Looks at the last state rather than a count, since the listener keeps its states from one
    // row to the next.
    ASSERT_TRUE(WaitFor([&] {
      return !listener_.states().empty() && listener_.states().back() == vocari::PLAYING;
    }));
    const size_t before = listener_.states().size();
    manager_->OnSpeechTurnStarted();
    // Reports a second PAUSED and clears the manager's memory that it was playing, so the end of
    // the turn resumes nothing.
    if (row.pause_during_turn) manager_->Pause();
    manager_->OnSpeechTurnEnded();
    Settle();
    std::vector<int> states = listener_.states();
    EXPECT_EQ(std::vector<int>(states.begin() + before, states.end()), row.states_after_start);
    EXPECT_EQ(manager_->GetMediaStatus().state,
              row.pause_during_turn ? vocari::PAUSED : vocari::PLAYING);
    // Needed between rows: the first row ends in PLAYING, and the next row's wait would otherwise
    // succeed before its own stream exists.
    manager_->StopAndClearPlaylist();
    Settle();
  }
}

TEST_F(MediaManagerImplTest, ExternalPlaybackState) {
  vocari::MediaStatus external;
  external.state = vocari::PLAYING;
  external.metadata.title = "Host song";
  external.position_ms = 1234;
  manager_->SetExternalPlaybackState(external);
  ASSERT_TRUE(WaitForStates(3));
  // The second IDLE comes from the clearing that precedes an external status.
  EXPECT_EQ(listener_.states(), (std::vector<int>{vocari::IDLE, vocari::IDLE, vocari::PLAYING}));
  // Set by the manager; the test left the track type alone.
  EXPECT_EQ(listener_.last().track_type, vocari::MEDIA_TRACK_CONTENT);
  EXPECT_EQ(listener_.last().metadata.title, "Host song");
  EXPECT_EQ(manager_->GetMediaStatus().position_ms, 1234);
  // A new list drops it.
  manager_->Start(Provider({"a"}));
  // The new list adds NEW_TRACK and PLAYING to the three states so far.
  ASSERT_TRUE(WaitForStates(5));
  EXPECT_EQ(manager_->GetMediaStatus().metadata.title, "Title a");
}

TEST_F(MediaManagerImplTest, ClearThenNewListInOneBurstPlaysTheNewItemOnce) {
  manager_->Start(Provider({"a"}));
  ASSERT_TRUE(WaitForStates(3));
  log_->Clear();
  // Both posted before the first runs: the cleared stream's done report arrives after
  // the new list's first stream exists.
  manager_->StopAndClearPlaylist();
  manager_->Start(Provider({"b"}));
  Settle();
  ASSERT_TRUE(WaitFor([&] { return log_->Count("OnNewTrack:b") >= 1; }));
  Settle();
  // If the stale report were taken for b's, b would be stopped short and a second source
  // requested.
  EXPECT_EQ(log_->Count("OnNewTrack:b"), 1);
  EXPECT_EQ(log_->Count("GetCurrentSource"), 1);
  // The first provider was taken out before its stream stopped, and the report that follows is
  // dropped, so neither provider hears of a's end.
  EXPECT_EQ(log_->Count("ReportTrackEnd:a:cut"), 0);
  EXPECT_EQ(manager_->GetMediaStatus().metadata.title, "Title b");
  // Its output starts once the short item is decoded.
  ASSERT_TRUE(WaitFor([&] { return platform_.output_count() == 2; }));
  ASSERT_TRUE(PlayToEnd());
  ASSERT_TRUE(WaitFor([&] { return listener_.states().back() == vocari::IDLE; }));
}

TEST_F(MediaManagerImplTest, ProviderEndingTheListInsideItsOwnCall) {
  // An empty list: the provider answers "no source" inside GetCurrentSource.
  manager_->Start(Provider({}));
  ASSERT_TRUE(WaitForStates(2));
  Settle();
  EXPECT_EQ(listener_.states(), (std::vector<int>{vocari::IDLE, vocari::IDLE}));
  // The provider is logged as deleted only after its call, although the list ended inside that
  // call.
  EXPECT_EQ(log_->events(),
            (std::vector<std::string>{"SetAuthTokens:0", "GetCurrentSource", "deleted"}));
}

TEST_F(MediaManagerImplTest, TokensReachTheProvider) {
  // Both calls are posted in this order, so the tokens are stored before there is a provider to
  // take them.
  manager_->OnNewAuthTokens({{"u1", "t1"}, {"u2", "t2"}});
  manager_->Start(Provider({}));
  Settle();
  EXPECT_EQ(log_->events().front(), "SetAuthTokens:2");
}

TEST_F(MediaManagerImplTest, FallbackRunsOutsideTheStatusLock) {
  std::vector<std::string> got;
  MediaManagerImpl* manager = manager_.get();
  manager_->SetPlayMediaArgsFallback(base::BindRepeating(
      [](MediaManagerImpl* m, std::vector<std::string>* out, const std::string& bytes) {
        // Reading the status from the fallback must not deadlock.
        out->push_back(bytes + ":" + std::to_string(m->GetMediaStatus().state));
      },
      manager, &got));
  // The explicit length keeps the NUL in the middle; without it the string would be "ar". The
  // fallback runs on this thread before the call returns, so no wait is needed.
  manager_->RunPlayMediaArgsFallback(std::string("ar\0gs", 5));
  EXPECT_EQ(got, (std::vector<std::string>{std::string("ar\0gs", 5) + ":0"}));
}

TEST_F(MediaManagerImplTest, SecondFallbackIsFatal) {
  manager_->SetPlayMediaArgsFallback(base::BindRepeating([](const std::string&) {}));
  // The trailing underscore matches the check on the stored member, not the message of the earlier
  // check for an empty callback. The death happens in a child process, so this manager lives on.
  EXPECT_DEATH(manager_->SetPlayMediaArgsFallback(base::BindRepeating([](const std::string&) {})),
               "play_media_args_fallback_");
}

TEST(MediaManagerEntrypointTest, PostsPublicCallsToTheManagerThread) {
  base::test::TaskEnvironment env;
  FakeAudioOutputProvider platform;
  ScriptedHttpConnectionFactory http;
  auto entrypoint = std::make_unique<MediaManagerEntrypoint>(&platform, &http);
  RecordingListener listener;
  entrypoint->AddListener(&listener);
  // There is no list, so this logs a warning and adds no state.
  entrypoint->Next();
  entrypoint->StopAndClearPlaylist();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Sleeping is enough here, because the states do not pass through this thread's tasks.
  while (listener.states().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Added on the manager's thread: the current status, then the clearing's IDLE, both
  // delivered on that thread.
  EXPECT_EQ(listener.states(), (std::vector<int>{vocari::IDLE, vocari::IDLE}));
  EXPECT_NE(entrypoint->GetMediaManager(), nullptr);
  // Destroying the manager clears the playlist again and sends another IDLE, so it has to come
  // after the check above and while the listener still exists.
  entrypoint.reset();
}

}  // namespace
}  // namespace media
}  // namespace vocari_client
