/*
 * Plays scripted blocks through AlsaAudioOutput and compares what reaches the device with what the
 * delegate supplied. The usual path is Start, a wait for a logged event, Stop, then a look at the
 * event log and at the file the device wrote. Delegate calls arrive on several threads, so the log
 * sits behind a mutex and doubles as the signal that tests wait on. Stop comes before the
 * comparisons because it ends the stream's thread and closes the device, after which log and file
 * no longer change. Held done callbacks let a test finish a block after Stop or after the stream
 * is gone.
 */
#include "contrib/platform/audio/output/audio_output_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "contrib/platform/audio/output/audio_output_provider_impl.h"
#include "contrib/platform/audio/output/volume_control_impl.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "contrib/platform/file_provider.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Type = OutputStreamType;

// An upper bound for a failing run; a passing wait returns as soon as its event is logged.
constexpr auto kWait = std::chrono::seconds(20);

// Plays a script: each FillBuffer writes the next block of bytes into the destination
// and reports the next count ("fill:<capacity>" in the log). With |hold| set, it keeps
// done instead of running it. Past the script it reports 0 bytes.
class TestDelegate : public AudioOutput::Delegate {
 public:
  // The count is kept apart from the bytes so that a script can misreport, such as 1920 bytes
  // written with 5920 or -8 reported.
  struct Block {
    std::vector<uint8_t> bytes;
    int32_t reported;
  };

  explicit TestDelegate(std::vector<Block> script = {}, bool hold = false)
      : script_(std::move(script)), hold_(hold) {}

  // The fill event is logged last, after done has run or been stored. A done that ends the stream
  // therefore puts "end" before the "fill" of the same call, and in hold mode a test that has seen
  // "fill" can count on the callback, destination and capacity being set.
  void FillBuffer(uint8_t* destination, int32_t capacity, int64_t timestamp,
                  DoneCallback done) override {
    EXPECT_EQ(timestamp, 0);
    int32_t reported = 0;
    {
      // The lock is dropped before done runs below. Done may call OnEndOfStream on this same
      // thread, which logs and takes this non-recursive mutex again, so holding it would deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      if (next_ < script_.size()) {
        const Block& block = script_[next_++];
        EXPECT_LE(block.bytes.size(), static_cast<size_t>(capacity));
        std::memcpy(destination, block.bytes.data(), block.bytes.size());
        reported = block.reported;
      }
    }
    if (hold_) {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = std::move(done);
      destination_ = destination;
      capacity_ = capacity;
    } else {
      done.RunOnce(reported);
    }
    Log("fill:" + std::to_string(capacity));
  }
  void OnEndOfStream() override { Log("end"); }
  void OnError(int32_t code) override { Log("error:" + std::to_string(code)); }
  void OnStopped() override { Log("stopped"); }

  // Searches the whole log, so an event logged before the call counts and no wakeup can be missed.
  // It cannot tell a second "fill" from the first. Returns false when the time runs out.
  bool WaitFor(const std::string& event) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Hands the callback over to the caller, which from then on decides when it runs and how long
  // the state behind it stays alive.
  DoneCallback TakeHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(held_);
  }
  // Read without the lock. Callers first see the fill event through WaitFor, and the mutex used
  // there orders the write in FillBuffer before this read.
  uint8_t* destination() { return destination_; }
  int32_t capacity() { return capacity_; }

 private:
  void Log(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  const std::vector<Block> script_;
  size_t next_ = 0;
  const bool hold_;
  DoneCallback held_;
  uint8_t* destination_ = nullptr;
  int32_t capacity_ = 0;
};

class AlsaAudioOutputTest : public ::testing::Test {
 protected:
  AlsaAudioOutputTest() : platform_(dir_.path() + "/") { test::UseAlsaTestHome(); }

  std::string OutPath(const std::string& name) { return dir_.Append(name); }
  std::vector<uint8_t> ReadOut(const std::string& name) {
    std::vector<uint8_t> bytes;
    speech::audio::test::ReadFileBytes(OutPath(name), &bytes);
    return bytes;
  }
  // Call this before constructing a VolumeControlImpl, which reads the file only in its
  // constructor.
  void SetSystemVolumeFile(const std::string& text) {
    ASSERT_TRUE(platform_.GetFileProvider()->WriteFile("vocari/volume/system", text));
  }

  // Must stay ahead of platform_: members are initialised in declaration order, and platform_ is
  // built from this directory's path.
  speech::audio::test::ScopedTestDir dir_;
  test::TestPlatformApi platform_;
};

// Gives the samples' in-memory bytes in host order, the form in which the delegate copies them to
// the destination.
template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& samples) {
  std::vector<uint8_t> bytes(samples.size() * sizeof(T));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// |count| samples of a ramp over most of the range, with full-scale samples at the
// start.
template <typename T>
std::vector<T> Ramp(size_t count, double full_scale, size_t offset) {
  std::vector<T> samples(count);
  for (size_t i = 0; i < count; ++i) {
    // The level rises in steps of 0.02 and wraps after 101 samples: index 0 gives -1, 50 gives 0,
    // 100 gives 1 and 101 gives -1 again. A different offset shifts the ramp, so a repeated or
    // swapped block shows up in the comparison.
    const double level = ((i + offset) % 101) / 50.0 - 1.0;  // [-1, 1].
    samples[i] = static_cast<T>(level * full_scale);
  }
  // Needs a count of at least two. The negative peak is -full_scale, so -32767 rather than -32768
  // for 16-bit samples.
  samples[0] = static_cast<T>(full_scale);
  samples[1] = static_cast<T>(-full_scale);
  return samples;
}

// Computes the expected output. Floats are multiplied in float and clamped to [-1, 1], ignoring
// low and high. Integers are multiplied in double, since float cannot hold 2147483647 exactly,
// then clamped before the cast, because converting an out-of-range double is undefined. The cast
// truncates toward zero: 32767 at gain 0.0316228 is 1036.18 and becomes 1036.
template <typename T>
std::vector<uint8_t> Scaled(const std::vector<T>& samples, float gain, double low,
                            double high) {
  std::vector<T> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::is_floating_point<T>::value) {
      out[i] = static_cast<T>(std::min(std::max(static_cast<float>(samples[i]) * gain, -1.0f), 1.0f));
    } else {
      out[i] = static_cast<T>(std::min(std::max(samples[i] * static_cast<double>(gain), low), high));
    }
  }
  return Bytes(out);
}

// The expected gains fit 10^(3 * (volume - 1)): volume 1 gives 1 and volume 0.5 gives 10^-1.5,
// about 0.0316. TTS is used because its stream volume is the system volume itself.
TEST_F(AlsaAudioOutputTest, WrittenFramesAreTheDelegateSamplesTimesTheGain) {
  struct Case {
    OutputStreamEncoding encoding;
    const char* volume;  // System volume file; TTS streams play at it.
    float gain;
  } const cases[] = {
      {STREAM_PCM_S16, "1", 1.0f},
      {STREAM_PCM_S16, "0.5", static_cast<float>(std::pow(10.0, -1.5))},
      {STREAM_PCM_S32, "1", 1.0f},
      {STREAM_PCM_S32, "0.5", static_cast<float>(std::pow(10.0, -1.5))},
      {STREAM_PCM_F32, "1", 1.0f},
      {STREAM_PCM_F32, "0.5", static_cast<float>(std::pow(10.0, -1.5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.encoding << " at " << c.volume);
    SetSystemVolumeFile(c.volume);
    VolumeControlImpl volume(&platform_);
    const std::string name = "gain_" + std::to_string(c.encoding) + "_" + c.volume + ".raw";
    // Two full 10 ms blocks of 48 kHz stereo.
    std::vector<TestDelegate::Block> script;
    std::vector<uint8_t> expected;
    // 10 ms at 48 kHz is 480 frames, or 960 stereo samples: 1920 bytes at 16 bits and 3840 at 32.
    // The block index serves as ramp offset, so the two blocks differ.
    for (size_t b = 0; b < 2; ++b) {
      if (c.encoding == STREAM_PCM_S16) {
        auto s = Ramp<int16_t>(960, 32767, b);
        script.push_back({Bytes(s), 1920});
        auto e = Scaled(s, c.gain, -32768, 32767);
        expected.insert(expected.end(), e.begin(), e.end());
      } else if (c.encoding == STREAM_PCM_S32) {
        auto s = Ramp<int32_t>(960, 2147483647.0, b);
        script.push_back({Bytes(s), 3840});
        auto e = Scaled(s, c.gain, -2147483648.0, 2147483647.0);
        expected.insert(expected.end(), e.begin(), e.end());
      } else {
        auto s = Ramp<float>(960, 1.0, b);
        script.push_back({Bytes(s), 3840});
        auto e = Scaled(s, c.gain, -1, 1);
        expected.insert(expected.end(), e.begin(), e.end());
      }
    }
    // Declared before the stream so that it is destroyed after it; the stream's thread may call
    // the delegate until it is stopped.
    TestDelegate delegate(script);
    AlsaAudioOutput output(test::FilePlaybackDevice(OutPath(name)), Type::TTS,
                           {c.encoding, 48000, 2}, &volume);
    EXPECT_EQ(output.GetType(), Type::TTS);
    output.Start(&delegate);
    ASSERT_TRUE(delegate.WaitFor("end"));
    output.Stop();
    const int32_t capacity = c.encoding == STREAM_PCM_S16 ? 1920 : 3840;
    const std::string fill = "fill:" + std::to_string(capacity);
    // The third call is past the script and reports 0 bytes. Its done logs "end" from inside
    // FillBuffer, ahead of that call's own "fill", and Stop ends the thread before "stopped" is
    // logged.
    EXPECT_THAT(delegate.events(), ElementsAre(fill, fill, "end", fill, "stopped"));
    EXPECT_EQ(ReadOut(name), expected);
  }
}

// The setter accepts 1.5, which a volume file could not supply because ReadVolume rejects values
// above 1. The gain is about 31.62: 2000 would become 63245 and clamps to 32767, while 100 becomes
// 3162 and passes. For floats, 0.5 would become 15.8 and clamps to 1, while 0.01 becomes about
// 0.316.
TEST_F(AlsaAudioOutputTest, GainAboveOneClampsAtFullScale) {
  VolumeControlImpl volume(&platform_);
  volume.SetSystemVolume(1.5f, 1);  // Stored as given: gain 10^1.5.
  const float gain = static_cast<float>(std::pow(10.0, 1.5));
  struct Case {
    OutputStreamEncoding encoding;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  } const cases[] = {
      {STREAM_PCM_S16, Bytes<int16_t>({2000, -2000, 100, -100}),
       Bytes<int16_t>({32767, -32768, static_cast<int16_t>(100 * static_cast<double>(gain)),
                       static_cast<int16_t>(-100 * static_cast<double>(gain))})},
      {STREAM_PCM_F32, Bytes<float>({0.5f, -0.5f, 0.01f, -0.01f}),
       Bytes<float>({1.0f, -1.0f, 0.01f * gain, -0.01f * gain})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    const std::string name = "clamp_" + std::to_string(c.encoding) + ".raw";
    // Four samples are two stereo frames, far less than the block's capacity, so this also plays a
    // short block.
    TestDelegate delegate({{c.in, static_cast<int32_t>(c.in.size())}});
    AlsaAudioOutput output(test::FilePlaybackDevice(OutPath(name)), Type::TTS,
                           {c.encoding, 48000, 2}, &volume);
    output.Start(&delegate);
    ASSERT_TRUE(delegate.WaitFor("end"));
    output.Stop();
    EXPECT_EQ(ReadOut(name), c.out);
  }
}

// Counts are cut to the block and then to whole frames: 1918 bytes hold 479 frames of 4 bytes, so
// 1916 are played, and 5920 is cut to 1920. A count that leaves no whole frame, such as 3, ends
// the stream as 0 does.
TEST_F(AlsaAudioOutputTest, ByteCountsDecideWhatIsPlayed) {
  // Stereo 16-bit at 48 kHz: a 1920-byte block of 4-byte frames.
  struct Case {
    const char* name;
    int32_t reported;
    size_t bytes_played;
    bool ends_at_once;
  } const cases[] = {
      {"partial frame dropped", 1918, 1916, false},
      {"more than the block", 1920 + 4000, 1920, false},
      {"zero ends", 0, 0, true},
      {"less than a frame ends", 3, 0, true},
      {"negative ends", -8, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("count_") + std::to_string(c.reported) + ".raw";
    std::vector<int16_t> samples(960);
    // Distinct values make a shifted or misplaced frame visible, and the null volume control
    // leaves them unscaled for the byte comparison.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i);
    TestDelegate delegate({{Bytes(samples), c.reported}});
    AlsaAudioOutput output(test::FilePlaybackDevice(OutPath(name)), Type::TTS,
                           {STREAM_PCM_S16, 48000, 2}, nullptr);
    output.Start(&delegate);
    ASSERT_TRUE(delegate.WaitFor("end"));
    output.Stop();
    if (c.ends_at_once) {
      // The first done already ends the stream, so there is one fill, logged after "end". In the
      // other cases a second fill, past the script, is what ends it.
      EXPECT_THAT(delegate.events(), ElementsAre("end", "fill:1920", "stopped"));
    } else {
      EXPECT_THAT(delegate.events(),
                  ElementsAre("fill:1920", "end", "fill:1920", "stopped"));
    }
    const std::vector<uint8_t> played = ReadOut(name);
    ASSERT_EQ(played.size(), c.bytes_played);
    // An empty vector may return a null data pointer, which memcmp must not be given even for zero
    // bytes.
    if (!played.empty()) {
      EXPECT_EQ(0, std::memcmp(played.data(), samples.data(), played.size()));
    }
  }
}

// The device is opened as a WAV writer, so the parameters the stream chose can be read back from
// the file's header.
TEST_F(AlsaAudioOutputTest, EncodedFormatOpensAsSixteenBitWithItsRateAndChannels) {
  for (OutputStreamEncoding encoding : {STREAM_MP3, STREAM_OPUS_IN_OGG}) {
    SCOPED_TRACE(encoding);
    const std::string name = "encoded_" + std::to_string(encoding) + ".wav";
    TestDelegate delegate({{std::vector<uint8_t>(440, 1), 440}});
    AlsaAudioOutput output(test::FilePlaybackDevice(OutPath(name), "wav"), Type::MEDIA,
                           {encoding, 22050, 1}, nullptr);
    output.Start(&delegate);
    ASSERT_TRUE(delegate.WaitFor("end"));
    output.Stop();
    // 10 ms of 22.05 kHz mono 16-bit: 220 frames.
    EXPECT_EQ(delegate.events().front(), "fill:440");
    const std::vector<uint8_t> wav = ReadOut(name);
    // A canonical PCM WAV header takes 44 bytes, with format tag, channels, rate and bits per
    // sample at offsets 20, 22, 24 and 34. Tag 1 means PCM.
    ASSERT_GE(wav.size(), 44u);
    uint16_t format_tag, channels, bits;
    uint32_t rate;
    std::memcpy(&format_tag, &wav[20], 2);
    std::memcpy(&channels, &wav[22], 2);
    std::memcpy(&rate, &wav[24], 4);
    std::memcpy(&bits, &wav[34], 2);
    EXPECT_EQ(format_tag, 1);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(rate, 22050u);
    EXPECT_EQ(bits, 16);
  }
}

// OnError arrives inside Start on the calling thread, so the log can be checked at once without
// waiting.
TEST_F(AlsaAudioOutputTest, UnopenableDeviceReportsAnErrorAndStartsNoThread) {
  TestDelegate delegate;
  AlsaAudioOutput output("vocari_no_such_pcm", Type::MEDIA, {STREAM_PCM_S16, 48000, 2},
                         nullptr);
  ::testing::internal::CaptureStderr();
  output.Start(&delegate);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[ERROR:audio_output_stream.cc("));
  EXPECT_THAT(log, HasSubstr("Device could not be opened: vocari_no_such_pcm\n"));
  EXPECT_THAT(delegate.events(), ElementsAre("error:0"));
  // Linux keeps 15 characters of a thread name, hence the shortened "AudioOutputStreamThread".
  EXPECT_FALSE(test::HasThread("AudioOutputStre"));
  // Stop still reports "stopped" after a failed open, because Start was given a delegate.
  output.Stop();
  EXPECT_THAT(delegate.events(), ElementsAre("error:0", "stopped"));
}

// Both the write and the recovery fail, so the error is final. The script holds a second block so
// that a stream that kept feeding would log another fill; the write count also shows that the
// failed write is not repeated.
TEST_F(AlsaAudioOutputTest, FailingWriteReportsAnErrorAndStopsFeeding) {
  test::FakeAlsa fake;
  fake.recover_result = -5;
  fake.writei = [](const void*, unsigned long) -> long { return -5; };
  TestDelegate delegate({{std::vector<uint8_t>(1920), 1920}, {std::vector<uint8_t>(1920), 1920}});
  AlsaAudioOutput output("x", Type::MEDIA, {STREAM_PCM_S16, 48000, 2}, nullptr,
                         fake.NewHandle(AlsaPlatformHandle::Type::PLAYBACK));
  output.Start(&delegate);
  ASSERT_TRUE(delegate.WaitFor("error:0"));
  output.Stop();
  EXPECT_THAT(delegate.events(), ElementsAre("fill:1920", "error:0", "stopped"));
  EXPECT_EQ(fake.count("writei"), 1);
}

// While done is held the stream's thread stays alive with one block in flight and asks for no
// other. Stop must still return and end that thread.
TEST_F(AlsaAudioOutputTest, StopDoesNotWaitForAHeldDoneAndALateDoneDoesNothing) {
  SetSystemVolumeFile("0.5");
  VolumeControlImpl volume(&platform_);
  std::vector<int16_t> samples(960, 1000);
  TestDelegate delegate({{Bytes(samples), 1920}}, /*hold=*/true);
  const std::string name = "held.raw";
  AlsaAudioOutput output(test::FilePlaybackDevice(OutPath(name)), Type::TTS,
                         {STREAM_PCM_S16, 48000, 2}, &volume);
  output.Start(&delegate);
  ASSERT_TRUE(delegate.WaitFor("fill:1920"));
  EXPECT_TRUE(test::HasThread("AudioOutputStre"));
  output.Stop();
  EXPECT_THAT(delegate.events(), ElementsAre("fill:1920", "stopped"));
  EXPECT_FALSE(test::HasThread("AudioOutputStre"));

  // Run from another thread after Stop: no gain, no delegate call, nothing played.
  AudioOutput::Delegate::DoneCallback done = delegate.TakeHeld();
  ASSERT_FALSE(done.is_null());
  std::thread late([&done] { done.RunOnce(1920); });
  late.join();
  std::vector<int16_t> after(960);
  std::memcpy(after.data(), delegate.destination(), 1920);
  // Had the late done applied the gain for volume 0.5, each 1000 would have become 31.
  EXPECT_EQ(after, samples);
  EXPECT_THAT(delegate.events(), ElementsAre("fill:1920", "stopped"));
  EXPECT_TRUE(ReadOut(name).empty());
}

// The stream is destroyed without Stop while the test still owns done, which must keep the block
// alive on its own.
TEST_F(AlsaAudioOutputTest, DoneAfterDestructionStillFindsItsBlock) {
  VolumeControlImpl volume(&platform_);
  TestDelegate delegate({{std::vector<uint8_t>(1920, 7), 1920}}, /*hold=*/true);
  AudioOutput::Delegate::DoneCallback done;
  uint8_t* destination = nullptr;
  int32_t capacity = 0;
  {
    AlsaAudioOutput output(test::FilePlaybackDevice(OutPath("gone.raw")), Type::MEDIA,
                           {STREAM_PCM_S16, 48000, 2}, &volume);
    output.Start(&delegate);
    ASSERT_TRUE(delegate.WaitFor("fill:1920"));
    // Callback, pointer and capacity are taken out before the scope closes and are used after the
    // stream is gone.
    done = delegate.TakeHeld();
    destination = delegate.destination();
    capacity = delegate.capacity();
  }
  // A late writer still owns done, so the destination is alive; the sanitizer build
  // would catch a write into freed memory.
  std::thread late([&] {
    std::memset(destination, 0x11, capacity);
    done.RunOnce(capacity);
  });
  late.join();
  // Neither "end" nor "stopped" may appear: destruction makes no delegate call, and the late done
  // finds the stream stopped.
  EXPECT_THAT(delegate.events(), ElementsAre("fill:1920"));
}

// Leaves frames written, then reports end of stream from inside a done that runs on
// another thread, where the delegate stops the stream itself.
class StopFromEndDelegate : public TestDelegate {
 public:
  // Takes the address of a pointer because the delegate is built before the stream; the test fills
  // the pointer in before Start.
  explicit StopFromEndDelegate(AudioOutput** output) : TestDelegate({}, /*hold=*/true), output_(output) {}
  // Logs first so that "end" precedes "stopped". The base call has released the log mutex by the
  // time Stop runs OnStopped, which takes it again.
  void OnEndOfStream() override {
    TestDelegate::OnEndOfStream();
    (*output_)->Stop();
  }

 private:
  AudioOutput** output_;
};

// Stop runs inside done on the ender thread and waits for the stream's thread there. If done held
// a lock that either one needs, ender.join() would hang rather than an expectation fail.
TEST_F(AlsaAudioOutputTest, StopFromInsideEndOfStreamOnAnotherThreadReturns) {
  AudioOutput* raw = nullptr;
  StopFromEndDelegate delegate(&raw);
  AlsaAudioOutput output(test::FilePlaybackDevice(OutPath("self_stop.raw")), Type::MEDIA,
                         {STREAM_PCM_S16, 48000, 2}, nullptr);
  raw = &output;
  output.Start(&delegate);
  ASSERT_TRUE(delegate.WaitFor("fill:1920"));
  AudioOutput::Delegate::DoneCallback done = delegate.TakeHeld();
  std::thread ender([&done] { done.RunOnce(0); });
  ender.join();
  EXPECT_THAT(delegate.events(), ElementsAre("fill:1920", "end", "stopped"));
}

TEST_F(AlsaAudioOutputTest, ProviderPlaysPcmOnlyAndOwnsTheVolumeControl) {
  AudioOutputProviderImpl provider(test::DeviceNameConfig("null"), &platform_);
  EXPECT_EQ(provider.device_name(), "null");
  EXPECT_EQ(AudioOutputProviderImpl("", &platform_).device_name(), "default");
  EXPECT_THAT(provider.GetSupportedStreamFormats(),
              ElementsAre(STREAM_PCM_S32, STREAM_PCM_S16, STREAM_PCM_F32));
  EXPECT_EQ(provider.GetLoopbackInput(), nullptr);
  EXPECT_FALSE(provider.ReservedQuery());
  ASSERT_NE(provider.GetVolumeControl(), nullptr);
  EXPECT_FLOAT_EQ(provider.GetVolumeControl()->GetSystemVolume(), 0.6f);

  // Counts runs and releases of the callback's data. One release and no run right after
  // registration show that the provider does not keep the callback.
  struct Probe {
    int runs = 0;
    int frees = 0;
  } probe;
  provider.RegisterAudioEmittingStateCallback(AudioOutputProvider::EmittingStateCallback(
      &probe, [](void* data, bool) { ++static_cast<Probe*>(data)->runs; },
      [](void* data) { ++static_cast<Probe*>(data)->frees; }));
  EXPECT_EQ(probe.runs, 0);
  EXPECT_EQ(probe.frees, 1);

  std::unique_ptr<AudioOutput> output =
      provider.CreateAudioOutput(Type::ALARM, {STREAM_PCM_S16, 48000, 2});
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->GetType(), Type::ALARM);
  // Declared after the stream and so destroyed before it, which makes the Stop below necessary: it
  // ends the thread's use of the delegate first.
  TestDelegate delegate({{std::vector<uint8_t>(1920), 1920}});
  output->Start(&delegate);
  ASSERT_TRUE(delegate.WaitFor("end"));
  output->Stop();
}

}  // namespace
}  // namespace vocari
