/*
 * Exercises audio capture end to end, through named ALSA devices or a scripted fake whose reads
 * the test controls. The capture thread calls observers, which turn each call into a short string
 * in a shared log; the test thread waits for enough strings, usually destroys the input, then
 * compares the order. Logs, observers, gates and captured counters are declared ahead of the input
 * they serve, so they outlive its thread. Where the input's lifetime is cut short by an inner
 * scope, the final stop notifications are already in the log when it is read.
 */
#include "contrib/platform/audio/input/audio_input_stream.h"

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "contrib/platform/audio/input/audio_input_provider_impl.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "contrib/platform/utils/config_accessor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vocari {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Upper bound, not a delay: waits end as soon as their condition holds, and a missing event
// becomes a failed assertion instead of a hang.
constexpr auto kWait = std::chrono::seconds(20);

// What every observer saw, in order. Keeps the first kKept events and every
// "stopped" (capture from an unpaced device is fast) and counts them all.
class EventLog {
 public:
  // Tests must wait for fewer data events than this, because further ones are counted but never
  // satisfy WaitForEvents.
  static constexpr size_t kKept = 200;

  // Called from the capture thread and from the test thread, hence the lock. The count rises even
  // when the event is not kept, so count() can exceed the matches in events().
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[event];
    // The length test comes first because size() - 8 would wrap around for shorter strings.
    // "a:stopped" has 9 characters, so its last 8 are compared from index 1.
    const bool stopped = event.size() > 8 && event.compare(event.size() - 8, 8, ":stopped") == 0;
    if (events_.size() < kKept || stopped) events_.push_back(event);
    cv_.notify_all();
  }
  // Waits until at least |count| events were kept.
  bool WaitForEvents(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before sleeping, so events logged earlier count too; on timeout the
    // result is the predicate's final value.
    return cv_.wait_for(lock, kWait, [&] { return events_.size() >= count; });
  }
  // Returns a copy, so a test can walk it while capture goes on adding events.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An event never seen yields 0, because the map lookup inserts a zero entry; that is also why
    // this method is not const.
    return counts_[event];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::map<std::string, int> counts_;
};

// Logs "name:data:<frames>:<first 32-bit sample>", "name:error:<code>", "name:stopped",
// and checks every block's format. Keeps the bytes of the first block it sees.
class TestObserver : public AudioInput::Observer {
 public:
  // The log is borrowed and must outlive the observer.
  TestObserver(std::string name, EventLog* log) : name_(std::move(name)), log_(log) {}

  void OnAudioData(const AudioInputBuffer& block, int64_t timestamp) override {
    PlatformAudioFormat format;
    block.GetFormat(&format);
    EXPECT_EQ(format.sample_rate, 16000);
    EXPECT_EQ(format.encoding, 1);
    EXPECT_EQ(format.num_channels, 2);
    EXPECT_EQ(timestamp, 0);
    int32_t first = 0;
    // Copied rather than cast, since the data is a plain byte pointer. The fakes put a read number
    // in these four bytes, which makes blocks tell themselves apart in the log.
    std::memcpy(&first, block.GetData(), sizeof(first));
    if (first_block_.empty()) {
      // A frame is 2 channels of 4 bytes, so 160 frames give 1280 bytes. The copy is needed
      // because the block belongs to the stream.
      first_block_.assign(block.GetData(), block.GetData() + block.GetFrameCount() * 8);
    }
    log_->Add(name_ + ":data:" + std::to_string(block.GetFrameCount()) + ":" +
              std::to_string(first));
  }
  void OnError(int32_t code) override { log_->Add(name_ + ":error:" + std::to_string(code)); }
  void OnStopped() override { log_->Add(name_ + ":stopped"); }

  // Takes no lock, so read it only once the input is destroyed and its thread can no longer write.
  const std::vector<uint8_t>& first_block() const { return first_block_; }

 private:
  const std::string name_;
  EventLog* const log_;
  std::vector<uint8_t> first_block_;  // Written on the capture thread only.
};

// Holds the fake device's reads until opened, so observers are in place before the
// first block.
class ReadGate {
 public:
  // The gate stays open for good; later reads pass without waiting.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // The wait is bounded and its result ignored, so a test that bails out before Open does not
  // leave the reading thread blocked for ever.
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kWait, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class AlsaAudioInputTest : public ::testing::Test {
 protected:
  void SetUp() override { test::UseAlsaTestHome(); }

  // The input takes a pointer to the accessor, so tests keep the returned value in a local
  // declared before the input.
  ConfigAccessor Config(const std::string& device) {
    return ConfigAccessor(test::DeviceNameConfig(device), "platform_config");
  }
};

TEST_F(AlsaAudioInputTest, NullDeviceDeliversBlocksToObserversInOrderOfAddition) {
  EventLog log;
  TestObserver a("a", &log), b("b", &log);
  const ConfigAccessor config = Config("null");
  {
    AlsaAudioInput input(&config);
    PlatformAudioFormat format;
    input.GetFormat(&format);
    EXPECT_EQ(format.sample_rate, 16000);
    EXPECT_EQ(format.encoding, 1);
    EXPECT_EQ(format.num_channels, 2);
    input.AddObserver(&a);
    input.AddObserver(&b);
    // Forty events leave enough pairs after the first "b" event for the ordering checks below.
    ASSERT_TRUE(log.WaitForEvents(40));
    // Named by the thread itself, before its first read.
    EXPECT_TRUE(test::HasThread("AudioInputStrea"));
  }
  const std::vector<std::string> events = log.events();
  // Blocks read before b was added went to a alone; from b's first block on, every
  // block goes to a, then b.
  size_t i = 0;
  while (i < events.size() && events[i].rfind("b:", 0) != 0) ++i;
  ASSERT_GT(i, 0u);
  // Also keeps the size() - 2 in the loop below from wrapping around.
  ASSERT_LT(i + 20, events.size());
  // Starts at the "a" event paired with b's first block: with a, a, a, b the first b is at 3 and k
  // starts at 2. The bound leaves out the two stop events, and also a lone "a" at the end when the
  // log filled up between the two observers.
  for (size_t k = i - 1; k + 1 < events.size() - 2; k += 2) {
    EXPECT_EQ(events[k].substr(0, 9), "a:data:16") << k;
    EXPECT_EQ(events[k + 1].substr(0, 9), "b:data:16") << k;
  }
  EXPECT_THAT(std::vector<std::string>(events.end() - 2, events.end()),
              ElementsAre("a:stopped", "b:stopped"));
  // Linux limits thread names to 15 characters, so the name is looked up in its cut form. Its
  // absence shows that the destructor waited for the thread to end.
  EXPECT_FALSE(test::HasThread("AudioInputStrea"));
}

TEST_F(AlsaAudioInputTest, FilePcmDeliversTheInfileSamples) {
  // Left sample of frame n is n, right is -n: any block read from the file shows
  // 160 consecutive frames, interleaved and little-endian.
  constexpr int kBlocks = 50;
  std::vector<uint8_t> bytes(kBlocks * 160 * 8);
  for (int32_t n = 0; n < kBlocks * 160; ++n) {
    const int32_t pair[2] = {n, -n};
    std::memcpy(&bytes[n * 8], pair, 8);
  }
  // Written before the input exists, because capture starts with construction.
  ASSERT_TRUE(test::WriteTestCaptureInfile(bytes));
  EventLog log;
  TestObserver a("a", &log);
  const ConfigAccessor config = Config(test::kTestCaptureDevice);
  {
    AlsaAudioInput input(&config);
    input.AddObserver(&a);
    ASSERT_TRUE(log.WaitForEvents(1));
  }
  const std::vector<uint8_t>& block = a.first_block();
  // Must hold before the raw reads below, which would otherwise run past a short block.
  ASSERT_EQ(block.size(), 160u * 8);
  int32_t first;
  std::memcpy(&first, block.data(), 4);
  // The first left sample is the index of the block's first frame. A value of 320 means the third
  // block, found at byte 2560 of the file.
  ASSERT_EQ(first % 160, 0);
  // Keeps the comparison inside the array: the last start accepted is 7840, and 7840 × 8 + 1280 is
  // exactly 64000 bytes.
  ASSERT_LT(first, kBlocks * 160);
  EXPECT_EQ(0, std::memcmp(block.data(), &bytes[first * 8], block.size()));
}

TEST_F(AlsaAudioInputTest, UnopenableDeviceReportsAndStartsNoThread) {
  EventLog log;
  TestObserver a("a", &log);
  const ConfigAccessor config = Config("vocari_no_such_pcm");
  ::testing::internal::CaptureStderr();
  {
    AlsaAudioInput input(&config);
    // Collected right after construction, so the message is known to come from the constructor and
    // not from a later call.
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(stderr_text, HasSubstr("[ERROR:audio_input_stream.cc("));
    EXPECT_THAT(stderr_text, HasSubstr("Input device could not be opened: vocari_no_such_pcm\n"));
    EXPECT_FALSE(test::HasThread("AudioInputStrea"));
    PlatformAudioFormat format;
    input.GetFormat(&format);
    EXPECT_EQ(format.sample_rate, 16000);
    input.AddObserver(&a);
    // No wait is needed: with no capture thread, AddObserver itself reports the error before it
    // returns.
    EXPECT_THAT(log.events(), ElementsAre("a:error:0"));
    input.RemoveObserver(&a);
  }
  // Removal already gave the one stop event; destruction must not notify a removed observer again.
  EXPECT_THAT(log.events(), ElementsAre("a:error:0", "a:stopped"));
}

TEST_F(AlsaAudioInputTest, DuplicateObserverGetsEachBlockTwiceAndLeavesOneEntryAtATime) {
  test::FakeAlsa fake;
  ReadGate gate;
  int sequence = 0;
  // Runs on the capture thread, the only one to touch the sequence number. The number goes into
  // the first sample, so the n-th block is logged as n.
  fake.readi = [&](void* buffer, unsigned long frames) -> long {
    gate.Pass();
    ++sequence;
    std::memcpy(buffer, &sequence, sizeof(sequence));
    return static_cast<long>(frames);
  };
  EventLog log;
  TestObserver a("a", &log), never_added("c", &log);
  const ConfigAccessor config = Config("x");
  {
    AlsaAudioInput input(&config, fake.NewHandle(AlsaPlatformHandle::Type::CAPTURE),
                         AlsaAudioInput::kFailedReadPauseUs, nullptr);
    input.AddObserver(&a);
    input.AddObserver(&a);
    // Opened only after both registrations, so even block 1 is delivered twice.
    gate.Open();
    // Six events are three blocks for two entries of the same observer.
    ASSERT_TRUE(log.WaitForEvents(6));
    input.RemoveObserver(&never_added);
    // Takes out one of the two entries; blocks may still reach the other until the input is
    // destroyed.
    input.RemoveObserver(&a);
  }
  const std::vector<std::string> events = log.events();
  EXPECT_THAT(std::vector<std::string>(events.begin(), events.begin() + 6),
              ElementsAre("a:data:160:1", "a:data:160:1", "a:data:160:2", "a:data:160:2",
                          "a:data:160:3", "a:data:160:3"));
  // One OnStopped for the removal and one for the entry left at destruction; the
  // observer never added hears nothing.
  int stopped = 0;
  for (const std::string& e : events) {
    EXPECT_EQ(e.rfind("c:", 0), std::string::npos);
    stopped += e == "a:stopped";
  }
  EXPECT_EQ(stopped, 2);
  EXPECT_EQ(events.back(), "a:stopped");
}

TEST_F(AlsaAudioInputTest, OverrunIsReportedBeforeTheBlockThatFollowsIt) {
  test::FakeAlsa fake;
  ReadGate gate;
  int call = 0;
  fake.readi = [&](void* buffer, unsigned long frames) -> long {
    gate.Pass();
    // The failed read uses up number 1, so the first block delivered carries 2.
    if (++call == 1) return AlsaPlatformHandle::kBrokenPipe;
    std::memcpy(buffer, &call, sizeof(call));
    return static_cast<long>(frames);
  };
  EventLog log;
  TestObserver a("a", &log), b("b", &log);
  const ConfigAccessor config = Config("x");
  {
    AlsaAudioInput input(&config, fake.NewHandle(AlsaPlatformHandle::Type::CAPTURE),
                         AlsaAudioInput::kFailedReadPauseUs, nullptr);
    input.AddObserver(&a);
    input.AddObserver(&b);
    gate.Open();
    ASSERT_TRUE(log.WaitForEvents(8));
  }
  const std::vector<std::string> events = log.events();
  // The error is held back until the next block arrives, then each observer gets error and block
  // together: a receives both before b receives either. Later blocks alternate as usual.
  EXPECT_THAT(std::vector<std::string>(events.begin(), events.begin() + 8),
              ElementsAre("a:error:1", "a:data:160:2", "b:error:1", "b:data:160:2",
                          "a:data:160:3", "b:data:160:3", "a:data:160:4", "b:data:160:4"));
  EXPECT_THAT(std::vector<std::string>(events.end() - 2, events.end()),
              ElementsAre("a:stopped", "b:stopped"));
  EXPECT_EQ(fake.count("start"), 2);  // Prepare, then the restart after the overrun.
}

TEST_F(AlsaAudioInputTest, FailingReadsReportOnceAndPauseBeforeEachRetry) {
  test::FakeAlsa fake;
  ReadGate gate;
  // Makes recovery fail as well, so the stream takes the failed-read path with error code 0
  // instead of the overrun path with code 1.
  fake.recover_result = -5;
  fake.readi = [&](void*, unsigned long) -> long {
    gate.Pass();
    return -5;
  };
  std::atomic<int> pauses{0};
  EventLog log;
  TestObserver a("a", &log), b("b", &log);
  const ConfigAccessor config = Config("x");
  {
    // A zero pause lets retries follow at once, while the hook still counts each pause.
    AlsaAudioInput input(&config, fake.NewHandle(AlsaPlatformHandle::Type::CAPTURE),
                         /*failed_read_pause_us=*/0, [&pauses] { ++pauses; });
    input.AddObserver(&a);
    input.AddObserver(&b);
    gate.Open();
    ASSERT_TRUE(log.WaitForEvents(10));
  }
  const std::vector<std::string> events = log.events();
  // Stops short of the two closing stop events: with 12 events the last pair checked is 8 and 9.
  for (size_t i = 0; i + 2 < events.size(); i += 2) {
    EXPECT_EQ(events[i], "a:error:0");
    EXPECT_EQ(events[i + 1], "b:error:0");
  }
  // Uses the totals, since the kept events are capped and the loop may fail far more often than
  // that.
  const int errors = log.count("a:error:0");
  EXPECT_EQ(log.count("b:error:0"), errors);
  EXPECT_THAT(std::vector<std::string>(events.end() - 2, events.end()),
              ElementsAre("a:stopped", "b:stopped"));
  // Every failed read paused once, and nothing else did.
  EXPECT_EQ(pauses.load(), errors);
  EXPECT_EQ(fake.count("readi"), errors);
}

TEST_F(AlsaAudioInputTest, DestructionEndsAPauseAtOnce) {
  test::FakeAlsa fake;
  fake.recover_result = -5;
  fake.readi = [](void*, unsigned long) -> long { return -5; };
  std::mutex mutex;
  std::condition_variable cv;
  bool pausing = false;
  const ConfigAccessor config = Config("x");
  // Held by pointer so that destruction can be triggered and timed at a chosen point. The pause is
  // one hour, 3,600,000,000 µs, which needs the LL suffix because it does not fit a 32-bit int.
  auto input = std::make_unique<AlsaAudioInput>(
      &config, fake.NewHandle(AlsaPlatformHandle::Type::CAPTURE),
      /*failed_read_pause_us=*/3600LL * 1000 * 1000, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        pausing = true;
        cv.notify_all();
      });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Without this wait the input could be destroyed before any pause began, and the test would
    // prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return pausing; }));
  }
  const auto start = std::chrono::steady_clock::now();
  input.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The interrupted pause must lead to exit, not to another read.
  EXPECT_EQ(fake.count("readi"), 1);
}

TEST_F(AlsaAudioInputTest, ProviderHandsOutTheStreamAndHasNoClock) {
  ::testing::internal::CaptureStderr();
  AudioInputProviderImpl provider(test::DeviceNameConfig("null"));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(stderr_text, ::testing::Not(HasSubstr("could not be opened")));
  EXPECT_EQ(provider.GetCurrentTimeUs(), 0);
  ASSERT_NE(provider.GetAudioInput(), nullptr);
  // Repeated calls give the same stream, so callers share it and do not own it.
  EXPECT_EQ(provider.GetAudioInput(), provider.GetAudioInput());
  EventLog log;
  TestObserver a("a", &log);
  provider.GetAudioInput()->AddObserver(&a);
  ASSERT_TRUE(log.WaitForEvents(1));
  EXPECT_EQ(log.events().front().substr(0, 10), "a:data:160");
  EXPECT_TRUE(test::HasThread("AudioInputStrea"));
  // Required here: the observer and log are declared after the provider and so die first, while
  // its capture thread is still running.
  provider.GetAudioInput()->RemoveObserver(&a);
}

TEST_F(AlsaAudioInputTest, ProviderWithoutDeviceNameUsesDefault) {
  ::testing::internal::CaptureStderr();
  { AudioInputProviderImpl provider(""); }
  // Holds only where the device named "default" cannot be opened; the message then reveals which
  // name was tried.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Input device could not be opened: default\n"));
}

}  // namespace
}  // namespace vocari
