// Test support: a media manager on the scripted playback platform whose HTTP factory
// serves one MP3 fixture for every URL, a listener that records every status, and the
// waits that drive playback from the test thread. Use from one test thread, inside a
// test that owns a base::test::TaskEnvironment (listener calls are posted to it).
#ifndef INTERNAL_VOCARI_MEDIA_TESTING_MEDIA_PLAYBACK_HARNESS_H_
#define INTERNAL_VOCARI_MEDIA_TESTING_MEDIA_PLAYBACK_HARNESS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/test/task_environment.h"
#include "contrib/internal/kiln/kiln_listeners.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/media/media_manager_impl.h"
#include "internal/vocari/media/testing/memory_data_source.h"

namespace vocari_client {
namespace media {
namespace test {

class RecordingListener : public vocari_client::PlaybackStateListener {
 public:
  void OnPlaybackStateChanged(const vocari::MediaStatus& status) override {
    std::lock_guard<std::mutex> hold(lock_);
    states_.push_back(status.state);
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

class MediaPlaybackHarness {
 public:
  // |env| is the test's; |mp3| the bytes served for every URL, unless the streams
  // fetch through |stream_factory| (borrowed, may be null).
  MediaPlaybackHarness(base::test::TaskEnvironment* env, const std::string& mp3,
                       net::HttpConnectionFactory* stream_factory = nullptr)
      : env_(env) {
    net::test::ScriptedHttpResponse response = net::test::ScriptedHttpResponse::Complete(
        200, mp3, std::string("HTTP/1.1 200 OK") + '\0' + '\0');
    response.partial_piece_size = 16384;
    http_.set_default_response(response);
    manager_ = std::make_unique<MediaManagerImpl>(&platform_,
                                                  stream_factory ? stream_factory : &http_);
    manager_->AddListener(&listener_);
  }
  // Runs the notifications the manager's destruction posts while the listener lives.
  ~MediaPlaybackHarness() {
    manager_.reset();
    env_->RunUntilIdle();
  }

  MediaManagerImpl* manager() { return manager_.get(); }
  net::test::ScriptedHttpConnectionFactory* http() { return &http_; }
  vocari_client::test::FakeAudioOutputProvider* platform() { return &platform_; }
  RecordingListener* listener() { return &listener_; }

  // The URLs the streams fetched, in order.
  std::vector<std::string> FetchedUrls() const {
    std::vector<std::string> urls;
    for (const auto& request : http_.requests()) urls.push_back(request.url);
    return urls;
  }

  // Runs the test thread's tasks while waiting (30 s at most) for |condition|.
  bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      env_->RunUntilIdle();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    env_->RunUntilIdle();
    return condition();
  }

  // Lets the manager's thread finish what is queued, then the test thread.
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      bool done = false;
      manager_->task_runner()->PostTask(FROM_HERE,
                                        base::BindOnce([](bool* d) { *d = true; }, &done));
      WaitFor([&] { return done; });
    }
    env_->RunUntilIdle();
  }

  bool WaitForState(int state) {
    return WaitFor([&] { return listener_.last().state == state; });
  }

  // Waits for the |count|-th output and plays it to its end, answering fills from the
  // test thread.
  bool PlayOutputToEnd(size_t count) {
    // The output must have been started: a fill before that reaches no stream.
    if (!WaitFor([&] {
          if (platform_.output_count() < count) return false;
          auto record = platform_.records()[count - 1];
          const std::vector<std::string> events = record->events();
          return record->output() && !events.empty() && events.front() == "start";
        })) {
      return false;
    }
    auto record = platform_.records()[count - 1];
    for (int i = 0; i < 10000; ++i) {
      const size_t answered = record->answers().size();
      if (!record->output()) break;
      record->output()->Fill(44100 * 4);
      if (!WaitFor([&] { return record->answers().size() > answered || !record->output(); })) {
        return false;
      }
      if (!record->answers().empty() && record->answers().back() == 0) return true;
    }
    return false;
  }

 private:
  base::test::TaskEnvironment* const env_;
  vocari_client::test::FakeAudioOutputProvider platform_;
  net::test::ScriptedHttpConnectionFactory http_;
  RecordingListener listener_;
  std::unique_ptr<MediaManagerImpl> manager_;
};

}  // namespace test
}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_TESTING_MEDIA_PLAYBACK_HARNESS_H_
