// A short file through the media manager, the media stream and the reference ALSA
// playback into a file PCM at system volume 1: the file holds exactly the reference
// decode.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/location.h"
#include "base/test/task_environment.h"
#include "contrib/platform/audio/output/audio_output_provider_impl.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "contrib/platform/file_provider.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "internal/vocari/media/media_manager_impl.h"
#include "internal/vocari/media/testing/memory_data_source.h"
#include "internal/vocari/media/testing/mpg123_reference.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace media {
namespace {

// Offers one item and then the end of the list: a call to Next, whether from a user or after a
// finished stream, sets done_, and GetCurrentSource then answers a null source, which makes the
// manager close the list. Previous is refused, and the remaining calls are ignored.
class OneItemProvider : public MediaProvider {
 public:
  explicit OneItemProvider(net::HttpConnectionFactory* factory) : factory_(factory) {}
  bool Next(bool from_skip) override {
    done_ = true;
    return true;
  }
  bool Previous() override { return false; }
  void GetCurrentSource(SourceCallback on_source, base::OnceClosure on_error) override {
    if (done_) {
      std::move(on_source).Run(nullptr, QueueItem());
      return;
    }
    // Answers its URL inside the call. The bytes behind that URL come from the scripted connection
    // factory, not from the network.
    class Source : public MediaSource {
     public:
      void GetUrls(UrlsCallback done) override {
        std::move(done).Run({"https://media.test/cbr2.mp3"});
      }
      StreamInfo GetInfo() override { return StreamInfo(); }
    };
    auto source = std::make_unique<Source>();
    // The manager creates the stream with this member of the source, so it must be set before the
    // source is handed over.
    source->http_factory = factory_;
    QueueItem item;
    item.item_id = "cbr2";
    std::move(on_source).Run(std::move(source), item);
  }
  void SetAuthTokens(const std::vector<vocari::AuthToken>&) override {}
  void OnNewTrack(const QueueItem&, int64_t) override {}
  void ReportTrackEnd(const QueueItem&, int64_t, int64_t, bool) override {}
  void OnPlaybackStateChanged(const vocari::MediaStatus&) override {}

 private:
  net::HttpConnectionFactory* factory_;
  bool done_ = false;
};

class StateListener : public vocari_client::PlaybackStateListener {
 public:
  void OnPlaybackStateChanged(const vocari::MediaStatus& status) override {
    // The manager's thread appends here while the test thread polls states(), which therefore
    // returns a copy.
    std::lock_guard<std::mutex> hold(lock_);
    states_.push_back(status.state);
  }
  std::vector<int> states() {
    std::lock_guard<std::mutex> hold(lock_);
    return states_;
  }

 private:
  std::mutex lock_;
  std::vector<int> states_;
};

TEST(MediaEndToEndTest, ShortFileReachesTheFilePcmUnchanged) {
  vocari::test::UseAlsaTestHome();
  base::test::TaskEnvironment env;
  speech::audio::test::ScopedTestDir dir;
  vocari::test::TestPlatformApi platform(dir.path() + "/");
  // Written before the output provider is created. The comparison at the end is byte for byte, so
  // it holds only while no volume scaling changes the samples.
  ASSERT_TRUE(platform.GetFileProvider()->WriteFile("vocari/volume/system", "1"));
  const std::string out_path = dir.Append("played.raw");
  auto output_provider = std::make_unique<vocari::AudioOutputProviderImpl>(
      vocari::test::DeviceNameConfig(vocari::test::FilePlaybackDevice(out_path)), &platform);

  const std::vector<uint8_t> file =
      test::ReadFile(std::string(VOCARI_MP3_FIXTURE_DIR) + "/cbr2.mp3");
  ASSERT_FALSE(file.empty());
  net::test::ScriptedHttpConnectionFactory http;
  // The two NULs are appended as characters, because a literal converted to std::string would end
  // at the first of them.
  net::test::ScriptedHttpResponse response = net::test::ScriptedHttpResponse::Complete(
      200, std::string(file.begin(), file.end()), std::string("HTTP/1.1 200 OK") + '\0' + '\0');
  response.partial_piece_size = 16384;
  http.set_default_response(response);

  StateListener listener;
  {
    MediaManagerImpl manager(output_provider.get(), &http);
    // Added from the manager's thread, so the states arrive there and this thread can simply sleep
    // and poll. The task is posted before Start posts its own, so the first state is the IDLE from
    // before the list.
    manager.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(&MediaManagerImpl::AddListener, base::Unretained(&manager),
                                  base::Unretained(&listener)));
    manager.Start(std::make_unique<OneItemProvider>(&http));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The four states are IDLE, NEW_TRACK, PLAYING and IDLE. Without the count the loop would end
    // at the first IDLE, before anything has played.
    while (std::chrono::steady_clock::now() < deadline &&
           (listener.states().size() < 4 || listener.states().back() != vocari::IDLE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The last IDLE comes from the manager's destruction, which clears the playlist.
  EXPECT_EQ(listener.states(), (std::vector<int>{vocari::IDLE, vocari::NEW_TRACK,
                                                 vocari::PLAYING, vocari::IDLE, vocari::IDLE}));
  // The manager borrowed this provider, so it may go only after the inner scope has destroyed the
  // manager.
  output_provider.reset();

  const test::Reference ref = test::DecodeReference(file);
  ASSERT_EQ(ref.error, 0);
  std::vector<uint8_t> played;
  ASSERT_TRUE(speech::audio::test::ReadFileBytes(out_path, &played));
  EXPECT_EQ(played.size(), ref.pcm.size());
  // Compared as a bool, so a mismatch does not print the buffers; the size check above already
  // shows a length difference in numbers.
  EXPECT_TRUE(played == ref.pcm);
}

}  // namespace
}  // namespace media
}  // namespace vocari_client
