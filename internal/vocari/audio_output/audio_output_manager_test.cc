/*
 * Exercises the manager over fake platform bundles: focus arbitration, volume clamping, the owner
 * registry with its cancellation, the choice of an undecoded stream and the fatal check when
 * neither side plays an encoding. The manager does much of its work on its own thread, so a test
 * first posts a marker behind that work and waits for it, and only then reads the recorded calls
 * or completions. Tests that need a platform with other encodings derive from the fixture with a
 * different list or build a second manager of their own. The last two tests differ: one reads the
 * in-memory source directly, the other puts the reference volume control under the manager.
 */
#include "internal/vocari/audio_output/audio_output_manager.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "contrib/platform/audio/output/audio_output_provider_impl.h"
#include "contrib/platform/audio/output/volume_control_impl.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Type = OutputStreamType;

// Runs everything posted to |runner| so far; false when it did not finish in time.
bool Flush(const base::scoped_refptr<base::SingleThreadTaskRunner>& runner) {
  base::WaitableEvent done;
  // The runner works through its tasks in posting order, so the signal proves that everything
  // queued earlier has run. Tasks which that work posted in turn may still be waiting behind the
  // marker.
  runner->PostTask(FROM_HERE, base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&done)));
  // The limit turns a stuck manager thread into a failed expectation instead of a test that hangs.
  return done.TimedWait(base::Seconds(30));
}

// Collects completions from the manager thread.
class DoneLog {
 public:
  // The callback holds a bare pointer to this log, so the log has to outlive every playback it was
  // given to. The tests flush the manager thread before the log leaves scope.
  AudioOutputStream::DoneCallback Callback() {
    return base::BindOnce(&DoneLog::Add, base::Unretained(this));
  }
  std::vector<bool> results() {
    // Returns a copy made under the lock, so the test thread can compare it while the manager
    // thread is still free to append.
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  void Add(bool completed) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(completed);
  }
  std::mutex mutex_;
  std::vector<bool> results_;
};

class AudioOutputManagerTest : public ::testing::Test {
 protected:
  // The default platform lists PCM alone, so it plays no compressed encoding undecoded. Derived
  // fixtures pass another list.
  explicit AudioOutputManagerTest(std::vector<vocari::OutputStreamEncoding> supported = {
                                      vocari::STREAM_PCM_S32, vocari::STREAM_PCM_S16,
                                      vocari::STREAM_PCM_F32})
      : provider_(std::move(supported)), platform_(&provider_) {
    manager_ = std::make_unique<AudioOutputManager>(&platform_);
  }

  // The qualified name is needed: inside the class, plain Flush finds this member and hides the
  // free function.
  bool Flush() { return vocari_client::Flush(manager_->task_runner()); }
  // Enough rounds for a fill to reach the stream, its read answer to come back, the
  // reply to reach the platform and the platform's end to return.
  bool Settle() {
    // One flush covers only what was queued when it began. Each hop of a fill posts the next one,
    // so a single round would stop partway along the chain.
    for (int i = 0; i < 6; ++i) {
      if (!Flush()) return false;
    }
    return true;
  }
  // The log grows until ClearCalls, so a test that does not clear it sees its earlier calls again
  // in each later expectation.
  std::vector<std::string> Calls() { return provider_.volume_control()->calls(); }

  // Declaration order matters: the manager is destroyed first and stops its thread while the
  // platform and provider it borrows still exist.
  test::FakeAudioOutputProvider provider_;
  test::FakePlatformApi platform_;
  std::unique_ptr<AudioOutputManager> manager_;
};

TEST_F(AudioOutputManagerTest, StartsItsThread) {
  // Linux keeps at most 15 characters of a thread name, so the 24-character name is looked up as
  // "AudioOutputMana".
  EXPECT_TRUE(vocari::test::HasThread(std::string(AudioOutputManager::kThreadName).substr(0, 15)));
  // MEDIA has its permanent count from the start, yet nothing is reported: only a change of the
  // focused type reaches the volume control.
  EXPECT_THAT(Calls(), IsEmpty());
}

// Each step builds on the counts left by the steps before it, so rows cannot be reordered or
// removed on their own. TTS goes through 1, 0, -1, 0, 1, 0, and only the moves into and out of 1
// shift the focus. MEDIA goes from 1 to 2 and back without a call.
TEST_F(AudioOutputManagerTest, FocusTable) {
  enum Op { REQUEST, RELEASE };
  struct Step {
    Op op;
    Type type;
    std::vector<std::string> calls;  // SetAudioFocus calls this step makes.
  };
  const Step steps[] = {
      {REQUEST, Type::MEDIA, {}},               // MEDIA already holds focus.
      {REQUEST, Type::TTS, {"focus:TTS"}},
      {REQUEST, Type::ALARM, {}},               // Under TTS.
      {RELEASE, Type::TTS, {"focus:ALARM"}},
      {RELEASE, Type::ALARM, {"focus:MEDIA"}},
      {RELEASE, Type::MEDIA, {}},               // MEDIA back to its permanent 1.
      {RELEASE, Type::TTS, {}},                 // Never requested again: TTS at -1.
      {REQUEST, Type::TTS, {}},                 // -1 -> 0: still no focus.
      {REQUEST, Type::TTS, {"focus:TTS"}},
      {RELEASE, Type::TTS, {"focus:MEDIA"}},
      {REQUEST, static_cast<Type>(7), {"focus:"}},  // Unknown values rank by value.
      {RELEASE, static_cast<Type>(7), {"focus:MEDIA"}},
  };
  int index = 0;
  for (const Step& step : steps) {
    // Cleared for each step, so that a row lists only the calls it causes itself.
    provider_.volume_control()->ClearCalls();
    // Half of the steps run on the manager thread itself, the rest are re-posted.
    auto run = [&] {
      if (step.op == REQUEST) {
        manager_->RequestFocusForStream(step.type);
      } else {
        manager_->ReleaseFocusForStream(step.type);
      }
    };
    // The increment comes after the test, so the first step runs on this thread, the second on the
    // manager thread, and the failure message counts steps from 1.
    if (index++ % 2) {
      // The lambda refers to locals of this iteration, which still exist when it runs because the
      // flush below waits for it.
      manager_->task_runner()->PostTask(FROM_HERE, base::BindOnce(run));
    } else {
      run();
    }
    ASSERT_TRUE(Flush());
    EXPECT_THAT(Calls(), ElementsAreArray(step.calls)) << "step " << index;
  }
}

// Every call is re-posted on its own, so 20 pairs must give 40 alternating focus calls. Merging a
// request with its release would lose entries, and swapping them would change the sequence.
TEST_F(AudioOutputManagerTest, RequestAndReleaseFromAnotherThreadKeepTheirOrder) {
  base::test::ScopedLogCapture log;
  for (int i = 0; i < 20; ++i) {
    manager_->RequestFocusForStream(Type::TTS);
    manager_->ReleaseFocusForStream(Type::TTS);
  }
  ASSERT_TRUE(Flush());
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    expected.push_back("focus:TTS");
    expected.push_back("focus:MEDIA");
  }
  EXPECT_THAT(Calls(), ElementsAreArray(expected));
  EXPECT_EQ(log.CountContaining("Request focus for TTS"), 20);
  EXPECT_EQ(log.CountContaining("Release focus for TTS"), 20);
}

// Covers both ways to destroy a holder: on the manager thread, where release and closures run in
// one go, and on another thread, where the closures run at once and the release is posted.
TEST_F(AudioOutputManagerTest, HolderReleasesThenRunsItsClosuresInOrderOnTheDestroyingThread) {
  auto holder = manager_->RequestFocus(Type::ALARM);
  std::vector<std::thread::id> threads;
  test::RecordingVolumeControl* volume = provider_.volume_control();
  // The closures write into the volume control's own call log, so one list shows their order
  // relative to the focus release.
  for (int i = 1; i <= 3; ++i) {
    holder->AddReleaseClosure(base::BindOnce(
        [](test::RecordingVolumeControl* v, std::vector<std::thread::id>* t, int n) {
          v->Note("closure:" + std::to_string(n));
          t->push_back(std::this_thread::get_id());
        },
        volume, &threads, i));
  }
  holder->AddReleaseClosure(base::OnceClosure());  // Ignored.
  ASSERT_TRUE(Flush());
  EXPECT_THAT(Calls(), ElementsAre("focus:ALARM"));

  // Destroyed on the manager thread, the release is immediate and comes first.
  std::thread::id manager_thread;
  manager_->task_runner()->PostTask(FROM_HERE, base::BindOnce([&] {
    manager_thread = std::this_thread::get_id();
    holder.reset();
  }));
  ASSERT_TRUE(Flush());
  EXPECT_THAT(Calls(), ElementsAre("focus:ALARM", "focus:MEDIA", "closure:1", "closure:2",
                                   "closure:3"));
  EXPECT_THAT(threads, ElementsAre(manager_thread, manager_thread, manager_thread));

  // Destroyed here: the closures run here, the release on the manager thread.
  holder = manager_->RequestFocus(Type::TTS);
  threads.clear();
  holder->AddReleaseClosure(base::BindOnce(
      [](std::vector<std::thread::id>* t) { t->push_back(std::this_thread::get_id()); },
      &threads));
  // The closure has run by the time reset returns, so its thread can be checked without a flush.
  // The release is still only posted, and its effect is checked after the flush.
  holder.reset();
  EXPECT_THAT(threads, ElementsAre(std::this_thread::get_id()));
  ASSERT_TRUE(Flush());
  EXPECT_THAT(Calls(), ElementsAre("focus:ALARM", "focus:MEDIA", "closure:1", "closure:2",
                                   "closure:3", "focus:TTS", "focus:MEDIA"));
}

TEST_F(AudioOutputManagerTest, SystemVolumeIsClampedAndTheFlagPassesThrough) {
  const float kInf = std::numeric_limits<float>::infinity();
  // NaN fails every ordered comparison, so it counts as not above 0 and comes out as 0. The bounds
  // themselves and 0.5 pass unchanged, which makes exact comparison possible.
  const struct {
    int source;
    float volume;
    float expected;
  } cases[] = {{1, 1.5f, 1.0f},
               {1, -0.2f, 0.0f},
               {0, std::numeric_limits<float>::quiet_NaN(), 0.0f},
               {1, kInf, 1.0f},
               {0, -kInf, 0.0f},
               {1, 0.5f, 0.5f},
               {0, 0.0f, 0.0f},
               {1, 1.0f, 1.0f}};
  for (const auto& c : cases) {
    provider_.volume_control()->ClearCalls();
    manager_->SetSystemVolume(c.source, c.volume);
    const auto volumes = provider_.volume_control()->system_volumes();
    // Exactly one entry shows that the call was forwarded once, and makes the indexing below
    // valid.
    ASSERT_EQ(volumes.size(), 1u) << c.volume;
    EXPECT_EQ(volumes[0].first, c.expected) << c.volume;
    EXPECT_FALSE(std::isnan(volumes[0].first));
    EXPECT_EQ(volumes[0].second, c.source);
    EXPECT_EQ(manager_->GetSystemVolume(), c.expected);
  }
  EXPECT_FLOAT_EQ(manager_->GetAlarmVolume(), 0.7f);
  manager_->SetSystemMuted(true);
  EXPECT_TRUE(manager_->IsSystemMuted());
}

TEST_F(AudioOutputManagerTest, CancelStreamsCancelsEveryOwnerOfTheType) {
  // MP3 is not played by this platform; the passthrough streams come from a second
  // manager over a platform that plays it.
  test::FakeAudioOutputProvider mp3_provider({vocari::STREAM_MP3});
  test::FakePlatformApi mp3_platform(&mp3_provider);
  AudioOutputManager manager(&mp3_platform);
  DoneLog done;
  auto first = manager.CreateStream(OutputStreamOptions(Type::TTS, vocari::STREAM_MP3));
  auto second = manager.CreateStream(OutputStreamOptions(Type::TTS, vocari::STREAM_MP3));
  auto media = manager.CreateStream(OutputStreamOptions(Type::MEDIA, vocari::STREAM_MP3));
  // Both Play tasks are queued ahead of the cancellation, so each stream already has a completion
  // to answer when Cancel reaches it.
  first->Play("aaaa", done.Callback());
  second->Play("bbbb", done.Callback());
  EXPECT_TRUE(manager.HasActiveStream(Type::TTS));
  EXPECT_TRUE(manager.HasActiveStream(Type::MEDIA));
  EXPECT_FALSE(manager.HasActiveStream(Type::ALARM));

  // The owners leave the registry before this returns, so HasActiveStream can be checked at once.
  // The cancellation itself is posted to the manager thread, so the two false results are read
  // after a flush.
  manager.CancelStreams(Type::TTS);
  EXPECT_FALSE(manager.HasActiveStream(Type::TTS));
  EXPECT_TRUE(manager.HasActiveStream(Type::MEDIA));
  ASSERT_TRUE(vocari_client::Flush(manager.task_runner()));
  EXPECT_THAT(done.results(), ElementsAre(false, false));

  // These destructors unregister owners that are already gone, which must leave the MEDIA entry in
  // place.
  first.reset();  // Nothing left to remove.
  second.reset();
  EXPECT_TRUE(manager.HasActiveStream(Type::MEDIA));
  media.reset();
  EXPECT_FALSE(manager.HasActiveStream(Type::MEDIA));
  ASSERT_TRUE(vocari_client::Flush(manager.task_runner()));
  for (const auto& record : mp3_provider.records()) EXPECT_TRUE(record->destroyed());
}

TEST_F(AudioOutputManagerTest, PlayPostedJustBeforeDestructionStillReachesTheStream) {
  test::FakeAudioOutputProvider mp3_provider({vocari::STREAM_MP3});
  test::FakePlatformApi mp3_platform(&mp3_provider);
  AudioOutputManager manager(&mp3_platform);
  DoneLog done;
  auto owner = manager.CreateStream(OutputStreamOptions(Type::TTS, vocari::STREAM_MP3));
  owner->Play("data", done.Callback());
  // The deletion is queued behind Play, so Play still finds its stream. Deleting the stream before
  // playback has ended then answers the completion with false.
  owner.reset();
  ASSERT_TRUE(vocari_client::Flush(manager.task_runner()));
  EXPECT_EQ(mp3_provider.output_count(), 1u);  // Play ran before the deletion.
  EXPECT_THAT(done.results(), ElementsAre(false));
  // A second round lets anything posted by the deletion itself run before the output is checked.
  ASSERT_TRUE(vocari_client::Flush(manager.task_runner()));
  EXPECT_TRUE(mp3_provider.last()->destroyed());
}

class PassthroughSelectionTest : public AudioOutputManagerTest {
 protected:
  PassthroughSelectionTest() : AudioOutputManagerTest({vocari::STREAM_OPUS_IN_OGG}) {}
};

TEST_F(PassthroughSelectionTest, SynchronousRequestFallsBackToAPassthroughStream) {
  base::test::ScopedLogCapture log;
  OutputStreamOptions options(Type::TTS, vocari::STREAM_OPUS_IN_OGG);
  // The request cannot be met for a stream the platform decodes itself; it is logged and the
  // stream is created all the same, not refused.
  options.synchronous_playback = true;
  options.start_time_us = 5;
  auto owner = manager_->CreateStream(std::move(options));
  EXPECT_EQ(log.CountContaining("Synchronous playback is not supported for external decoding. "
                                "Falling back to non-synchronous playback."),
            1);
  DoneLog done;
  owner->Play(std::string(10, 'x'), done.Callback());
  ASSERT_TRUE(Flush());
  ASSERT_EQ(provider_.output_count(), 1u);
  // The record stays readable after its output is gone, which the last check of this test needs.
  auto record = provider_.last();
  EXPECT_EQ(record->format().encoding, vocari::STREAM_OPUS_IN_OGG);  // Undecoded.
  EXPECT_TRUE(log.Contains("Starting AudioOutput for type=TTS encoding=STREAM_OPUS_IN_OGG"));

  // Fills from the platform's own thread: 8, 2, then the end.
  for (int i = 0; i < 3; ++i) {
    record->output()->FillFromThread(8);
    ASSERT_TRUE(Settle());
  }
  EXPECT_THAT(record->answers(), ElementsAre(8, 2, 0));
  EXPECT_THAT(done.results(), ElementsAre(true));
  owner.reset();
  ASSERT_TRUE(Flush());
  EXPECT_TRUE(record->destroyed());
}

// The threadsafe style runs the binary afresh for each death statement instead of continuing from
// a bare fork, which suits code that starts threads.
TEST(AudioOutputManagerDeathTest, EncodingNobodyPlaysIsFatal) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The second case is fatal although the platform lists the encoding: PCM is never passed through
  // undecoded, and the manager has no decoding stream for it either.
  const struct {
    std::vector<vocari::OutputStreamEncoding> platform;
    vocari::OutputStreamEncoding requested;
  } cases[] = {
      {{vocari::STREAM_PCM_S32, vocari::STREAM_PCM_S16, vocari::STREAM_PCM_F32},
       vocari::STREAM_MP3},
      {{vocari::STREAM_PCM_S16}, vocari::STREAM_PCM_S16},
      // Duplicates and unknown values select nothing.
      {{vocari::STREAM_PCM_S16, static_cast<vocari::OutputStreamEncoding>(99),
        static_cast<vocari::OutputStreamEncoding>(99)},
       vocari::STREAM_MP3},
  };
  for (const auto& c : cases) {
    // The manager is built inside the statement, so its thread starts in the child process. The
    // expected text is the member name in the stream owner's check for a null stream.
    EXPECT_DEATH(
        {
          test::FakeAudioOutputProvider provider(c.platform);
          test::FakePlatformApi platform(&provider);
          AudioOutputManager manager(&platform);
          manager.CreateStream(OutputStreamOptions(Type::TTS, c.requested));
        },
        HasSubstr("stream_"));
  }
}

TEST(StringAudioDataSourceTest, AnswersWhatIsLeftThenZero) {
  auto source = base::MakeRefCounted<StringAudioDataSource>("0123456789");
  std::vector<int> answers;
  std::string read;
  for (int i = 0; i < 4; ++i) {
    uint8_t buffer[8] = {};
    source->Read(8, buffer, base::BindOnce([](std::vector<int>* a, int n) { a->push_back(n); },
                                           &answers));
    // Only the answered count is appended. The second read fills 2 of the 8 bytes, and the rest
    // are still the buffer's initial zeros.
    read.append(reinterpret_cast<const char*>(buffer), answers.back());
  }
  EXPECT_THAT(answers, ElementsAre(8, 2, 0, 0));
  EXPECT_EQ(read, "0123456789");
  uint8_t unused = 0;
  source->Read(0, &unused, base::BindOnce([](std::vector<int>* a, int n) { a->push_back(n); },
                                          &answers));
  EXPECT_EQ(answers.back(), 0);
}

// The reference volume control under the manager's focus.
TEST(AudioOutputManagerReferenceTest, TtsFocusPlaysMediaAtATenth) {
  speech::audio::test::ScopedTestDir dir;
  vocari::test::TestPlatformApi files(dir.path() + "/");
  vocari::AudioOutputProviderImpl provider("", &files);
  test::FakePlatformApi platform(&provider);
  AudioOutputManager manager(&platform);
  // The cast holds because this provider is the reference one, not the fake.
  auto* volume = static_cast<vocari::VolumeControlImpl*>(provider.GetVolumeControl());
  EXPECT_FLOAT_EQ(volume->GetStreamTypeVolume(Type::MEDIA), 0.6f);
  auto holder = manager.RequestFocus(Type::TTS);
  ASSERT_TRUE(Flush(manager.task_runner()));
  // While TTS has the focus, MEDIA is scaled to a tenth, 0.6 * 0.1 = 0.06, and TTS keeps its full
  // 0.6.
  EXPECT_FLOAT_EQ(volume->GetStreamTypeVolume(Type::MEDIA), 0.06f);
  EXPECT_FLOAT_EQ(volume->GetStreamTypeVolume(Type::TTS), 0.6f);
  holder.reset();
  ASSERT_TRUE(Flush(manager.task_runner()));
  EXPECT_FLOAT_EQ(volume->GetStreamTypeVolume(Type::MEDIA), 0.6f);
}

}  // namespace
}  // namespace vocari_client
