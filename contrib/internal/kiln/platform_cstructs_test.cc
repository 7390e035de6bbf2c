/*
 * Checks that objects keep their behaviour when they are exported as C structs and wrapped back
 * into C++ objects. Fakes stand behind the boundary and append what reaches them to a shared log,
 * which a test compares in exact order, so an additional, absent or reordered call shows.
 * Callbacks built by Counting tally their runs and frees, and global counters tally live fakes, so
 * ownership is checked along with the values. Some tests go through the wrappers and others call
 * the struct's function pointers directly, as a C host would. Where a comment names LSan, no
 * expectation covers the release: only a leak-checking run reports it.
 */
#include "contrib/internal/kiln/platform_cstructs.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "contrib/internal/kiln/cstruct_convention.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vocari {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Calls recorded by the fakes, in order.
using Log = std::vector<std::string>;

// A callback whose data counts its runs and its one free.
struct CallbackCounts {
  // Rises by one on each invocation, whether the callback is single-shot or repeating.
  int runs = 0;
  // Should end at exactly 1 for each callback: 0 means that the data leaked or is still held, and
  // 2 that it was released twice.
  int frees = 0;
  // One entry per run, holding the arguments in order with a semicolon after each, so a run with
  // 0, "jwt-a" and "key-1" gives "0;jwt-a;key-1;" and an empty string still leaves its semicolon.
  std::vector<std::string> values;
};

// The overloads are picked by the callback's declared argument types. Without the bool one, true
// would promote to an integer and print as 1. A raw char pointer would also choose bool, because
// that standard conversion beats building a std::string, so text arguments have to be declared as
// std::string.
std::string ToText(int32_t v) { return std::to_string(v); }
std::string ToText(bool v) { return v ? "true" : "false"; }
std::string ToText(const std::string& v) { return v; }

// Builds a callback that reports into |counts|. The argument types cannot be deduced from the
// parameter, so each caller spells them out. |counts| is borrowed and has to outlive the callback,
// because releasing the callback writes to it even if it has not run.
template <typename... Args>
PortableCallback<Args...> Counting(CallbackCounts* counts) {
  // A heap block of its own for each callback, so that the free function has something real to
  // delete; the counts stay readable after it is gone.
  struct Data {
    CallbackCounts* counts;
  };
  return PortableCallback<Args...>(
      new Data{counts},
      [](void* data, Args... args) {
        CallbackCounts* c = static_cast<Data*>(data)->counts;
        ++c->runs;
        // The comma fold appends the arguments from left to right. With no arguments it does
        // nothing, and an empty string is recorded for the run.
        std::string value;
        ((value += ToText(args) + ";"), ...);
        c->values.push_back(value);
      },
      [](void* data) {
        // The count comes first, since the delete ends the block that holds the pointer to the
        // counts.
        ++static_cast<Data*>(data)->counts->frees;
        delete static_cast<Data*>(data);
      });
}

// Moved only by the constructors and destructors of the file and audio input provider fakes. One
// test expects the absolute value 1, so a fake leaked by an earlier test in the same process would
// make that later test fail; the others compare with a value taken beforehand.
int g_live_providers = 0;  // Fakes alive, to see who deletes them.

// ---- Fakes ----------------------------------------------------------------------------

class FakeFileProvider : public FileProvider {
 public:
  explicit FakeFileProvider(Log* log) : log_(log) { ++g_live_providers; }
  ~FakeFileProvider() override { --g_live_providers; }

  std::string ReadFile(const std::string& path) override {
    log_->push_back("ReadFile " + path);
    // Indexing inserts an empty entry for an unknown path, so a file that was not written reads as
    // an empty string and not as an error.
    return files_[path];
  }
  // The path "refused" is the one that yields false, which lets a test see the result cross. The
  // content is stored in that case too.
  bool WriteFile(const std::string& path, const std::string& content) override {
    log_->push_back("WriteFile " + path);
    files_[path] = content;
    return path != "refused";
  }
  // Plain and secure files share one map. The prefix on the result proves that the call arrived at
  // the secure method and was not routed to ReadFile.
  std::string ReadSecureFile(const std::string& path) override {
    log_->push_back("ReadSecureFile " + path);
    return "secure:" + files_[path];
  }
  bool WriteSecureFile(const std::string& path, const std::string& content) override {
    log_->push_back("WriteSecureFile " + path);
    files_[path] = content;
    return true;
  }
  // Succeeds for one id only, which the log shows as 1000, and leaves |out| alone for the others.
  // The resource is built with an explicit length of 5 because it holds a zero byte: a crossing
  // that measured it as a C string would deliver only the first 3 bytes.
  bool GetResource(int id, std::string* out) override {
    log_->push_back("GetResource " + std::to_string(id));
    if (id != kGeneralError) return false;
    *out = std::string("Ogg\0S", 5);
    return true;
  }
  void DeleteAllData() override {
    log_->push_back("DeleteAllData");
    files_.clear();
  }

 private:
  Log* const log_;
  std::map<std::string, std::string> files_;
};

// Each Create method runs its callback before it returns, so a test can check the results straight
// after the call without waiting.
class FakeAuthProvider : public AuthProvider {
 public:
  explicit FakeAuthProvider(Log* log) : log_(log) {}

  // Nine bytes: six of "client", a zero byte and two of "id". If the length were lost on the way,
  // the caller would see only the first six.
  std::string GetClientId() override { return std::string("client\0id", 9); }
  std::vector<std::string> GetClientCertificateChain() override {
    return {"leaf", "intermediate", "root"};
  }
  std::string GetLeafCertificateThumbprint() override { return "thumb"; }
  void CreateCredentialAttestationJwt(const std::string& content,
                                      const std::vector<Claim>& claims,
                                      AttestationJwtCallback done) override {
    log_->push_back("Attestation " + content + Claims(claims));
    done.RunOnce(kJwtOk, "jwt-a", "key-1");
  }
  void CreateCredentialAssertionJwt(const std::string& key_identifier,
                                    const std::vector<Claim>& claims,
                                    JwtCallback done) override {
    log_->push_back("Assertion " + key_identifier + Claims(claims));
    // The failure path: a status other than kJwtOk with an empty token, which has to arrive as an
    // empty string and not be dropped. The test reads it back as "3;;".
    done.RunOnce(kJwtFailed, "");
  }
  void CreateDeviceAttestationJwt(const std::vector<Claim>& claims, JwtCallback done) override {
    log_->push_back("Device" + Claims(claims));
    done.RunOnce(kJwtOk, "jwt-d");
  }
  void RemoveCredentialKey(const std::string& key_identifier) override {
    log_->push_back("RemoveCredentialKey " + key_identifier);
  }
  void RemoveAllCredentialKeys() override { log_->push_back("RemoveAllCredentialKeys"); }

 private:
  // Writes a space, the name, an equals sign and the value for each claim, in order. An empty
  // value leaves "aud=" and an empty list leaves nothing, so both edge cases can be told apart in
  // the log.
  static std::string Claims(const std::vector<Claim>& claims) {
    std::string text;
    for (const Claim& c : claims) text += " " + c.name + "=" + c.value;
    return text;
  }
  Log* const log_;
};

class FakeMdnsResponder : public MdnsResponder {
 public:
  explicit FakeMdnsResponder(Log* log) : log_(log) {}
  void AddService(const std::string& type, const std::string& name, uint16_t port,
                  const std::string& txt, MdnsResultCallback done) override {
    log_->push_back("AddService " + type + " " + name + " " + std::to_string(port) + " " + txt);
    done.RunOnce(kMdnsSucceeded, "");
  }
  void RemoveService(const std::string& type, const std::string& name) override {
    log_->push_back("RemoveService " + type + " " + name);
  }
  void UpdateTxtRecord(const std::string& type, const std::string& name,
                       const std::string& txt, MdnsResultCallback done) override {
    log_->push_back("UpdateTxtRecord " + type + " " + name + " " + txt);
    kept_ = std::move(done);  // Taken: runs later.
  }
  // Public so that a test can run the callback itself after UpdateTxtRecord has returned, in the
  // role of a responder that answers late.
  MdnsResultCallback kept_;

 private:
  Log* const log_;
};

class FakeNetworkProvider : public NetworkProvider {
 public:
  FakeNetworkProvider(Log* log, MdnsResponder* responder) : log_(log), responder_(responder) {}
  ConnectivityState GetConnectivityState() override { return ConnectivityState::CONNECTED; }
  // Logged so that a test can count how often the fake is really asked, which separates a cached
  // answer from a fresh call.
  MdnsResponder* GetMdnsResponder() override {
    log_->push_back("GetMdnsResponder");
    return responder_;
  }

 private:
  Log* const log_;
  MdnsResponder* const responder_;
};

class FakePowerChild : public SystemProviderChild {
 public:
  explicit FakePowerChild(Log* log) : log_(log) {}
  // Keeps the callback for the test to run later. The returned 4000000000 exceeds the largest
  // signed 32-bit value, 2147483647, so an identifier narrowed to 32 signed bits at the boundary
  // would come back negative.
  int64_t ScheduleWakeUp(int64_t delay_ms, int64_t companion_ms,
                         PortableCallback<> callback) override {
    log_->push_back("ScheduleWakeUp " + std::to_string(delay_ms) + " " +
                    std::to_string(companion_ms));
    wake_up_ = std::move(callback);
    return 4000000000LL;
  }
  void UnusedOperation1() override { log_->push_back("UnusedOperation1"); }
  void AcquirePowerLock() override { log_->push_back("AcquirePowerLock"); }
  void ReleasePowerLock() override { log_->push_back("ReleasePowerLock"); }
  PortableCallback<> wake_up_;

 private:
  Log* const log_;
};

class FakeSystemProvider : public SystemProvider {
 public:
  FakeSystemProvider(Log* log, SystemProviderChild* child) : log_(log), child_(child) {}
  bool IsMicMuted() override { return true; }
  void RegisterMicStateObserver(PortableCallback<> callback) override {
    observers_.push_back(std::move(callback));
  }
  SystemProviderChild* GetPowerDelegate() override {
    log_->push_back("GetPowerDelegate");
    return child_;
  }
  // Reports a state of 2 on purpose: the value is reduced to 0 or 1 on its way across, so the test
  // expects 1, while the level of 77 passes unchanged.
  bool GetBatteryState(BatteryState* battery) override {
    battery->state = 2;
    battery->level = 77;
    return true;
  }
  void SetTimeZoneAndLocale(const std::string& zone, const std::string& locale) override {
    log_->push_back("SetTimeZoneAndLocale " + zone + " " + locale);
  }
  void ProcessAuthData(int mode, const std::string& data,
                       PortableCallback<const std::string&> done) override {
    log_->push_back("ProcessAuthData " + std::to_string(mode) + " " + data);
    done.RunOnce(data + "!");
  }
  // RunRepeating leaves each callback usable, so the same observers answer the next notification.
  // They are released only when observers_ lets them go.
  void NotifyObservers() {
    for (const auto& o : observers_) o.RunRepeating();
  }
  std::vector<PortableCallback<>> observers_;

 private:
  Log* const log_;
  SystemProviderChild* const child_;
};

class FakeVolumeControl : public VolumeControl {
 public:
  explicit FakeVolumeControl(Log* log) : log_(log) {}
  void SetAudioFocus(OutputStreamType type) override {
    log_->push_back("SetAudioFocus " + std::to_string(static_cast<int>(type)));
  }
  float GetSystemVolume() override { return system_; }
  void SetSystemVolume(float volume, int32_t flag) override {
    system_ = volume;
    log_->push_back("SetSystemVolume " + std::to_string(flag));
  }
  float GetAlarmVolume() override { return alarm_; }
  void SetAlarmVolume(float volume, int32_t flag) override {
    alarm_ = volume;
    log_->push_back("SetAlarmVolume " + std::to_string(flag));
  }
  bool IsSystemMuted() override { return muted_; }
  void SetSystemMuted(bool muted) override { muted_ = muted; }
  // Both start values have a fraction below one percent that tells truncation from rounding: 0.999
  // becomes 99 and not 100, and 0.555 becomes 55 and not 56.
  float system_ = 0.999f;
  float alarm_ = 0.555f;
  bool muted_ = false;

 private:
  Log* const log_;
};

// A block of 160 stereo S32 frames.
class FakeBuffer : public AudioInputBuffer {
 public:
  // 160 frames of two 4-byte samples make 1280 bytes. The fill byte 0x5A is 90 in decimal, which
  // is the last number in the recorded data lines.
  FakeBuffer() : bytes_(160 * 8, 0x5A) {}
  void GetFormat(PlatformAudioFormat* format) const override { *format = {16000, 1, 2}; }
  const uint8_t* GetData() const override { return bytes_.data(); }
  uint8_t* GetWritableData() override { return bytes_.data(); }
  int32_t GetFrameCount() const override { return 160; }

 private:
  std::vector<uint8_t> bytes_;
};

// A capture stream the test drives: Deliver hands a block to every observer.
class FakeAudioInput : public AudioInput {
 public:
  // Observers still added when the stream goes are told here, in the order they were added. The
  // loop walks the vector itself, so an observer must not add or remove entries from within
  // OnStopped.
  ~FakeAudioInput() override {
    for (Observer* o : observers_) o->OnStopped();
  }
  void GetFormat(PlatformAudioFormat* format) override { *format = {16000, 1, 2}; }
  void AddObserver(Observer* observer) override { observers_.push_back(observer); }
  // The entry is erased before OnStopped runs, because an observer may end its own life in that
  // call and no stale pointer may stay behind. The return is needed as well: the erase invalidates
  // the iterator. The counter rises even for an unknown observer, so a removals_ of 0 proves that
  // no removal request got this far.
  void RemoveObserver(Observer* observer) override {
    ++removals_;
    for (auto it = observers_.begin(); it != observers_.end(); ++it) {
      if (*it == observer) {
        observers_.erase(it);
        observer->OnStopped();
        return;
      }
    }
  }
  // The block is lent for the duration of the loop. Observers must not be added or removed from
  // within the call, since that would invalidate the iteration.
  void Deliver(const AudioInputBuffer& block, int64_t timestamp) {
    for (Observer* o : observers_) o->OnAudioData(block, timestamp);
  }
  void Error(int32_t code) {
    for (Observer* o : observers_) o->OnError(code);
  }
  std::vector<Observer*> observers_;
  int removals_ = 0;
};

class FakeAudioInputProvider : public AudioInputProvider {
 public:
  // The input is borrowed, not owned, so a test can destroy it while the provider is still alive.
  explicit FakeAudioInputProvider(AudioInput* input) : input_(input) { ++g_live_providers; }
  ~FakeAudioInputProvider() override { --g_live_providers; }
  AudioInput* GetAudioInput() override { return input_; }
  // Two to the power of 40 does not fit in 32 bits, so a narrowed time would arrive as a different
  // number.
  int64_t GetCurrentTimeUs() override { return 1LL << 40; }

 private:
  AudioInput* const input_;
};

// Records what it sees, and copies the block's first bytes.
class RecordingObserver : public AudioInput::Observer {
 public:
  RecordingObserver(std::string name, Log* log) : name_(std::move(name)), log_(log) {}
  void OnAudioData(const AudioInputBuffer& block, int64_t timestamp) override {
    PlatformAudioFormat format{};
    block.GetFormat(&format);
    // For the fake block this gives "a data 160 16000/1/2 @99 90": name, frame count, then rate,
    // encoding and channels, timestamp and first byte. One line thus proves that the format, the
    // count, the time and the samples crossed. All of it is read within the call, while the buffer
    // struct still exists.
    log_->push_back(name_ + " data " + std::to_string(block.GetFrameCount()) + " " +
                    std::to_string(format.sample_rate) + "/" + std::to_string(format.encoding) +
                    "/" + std::to_string(format.num_channels) + " @" +
                    std::to_string(timestamp) + " " + std::to_string(block.GetData()[0]));
  }
  void OnError(int32_t code) override { log_->push_back(name_ + " error " + std::to_string(code)); }
  void OnStopped() override { log_->push_back(name_ + " stopped"); }

 private:
  const std::string name_;
  Log* const log_;
};

class FakeAudioOutput : public AudioOutput {
 public:
  FakeAudioOutput(Log* log, OutputStreamType type) : log_(log), type_(type) {}
  // Deletion goes into the log and not into a counter, so a test can also check when it happens
  // relative to the other calls.
  ~FakeAudioOutput() override { log_->push_back("output deleted"); }
  OutputStreamType GetType() override { return type_; }
  void Start(Delegate* delegate) override {
    delegate_ = delegate;
    log_->push_back("Start");
  }
  // The delegate may delete itself inside OnStopped, so the pointer is cleared right after and not
  // used again. Stopping a second time, or without a Start, does nothing.
  void Stop() override {
    if (delegate_) delegate_->OnStopped();
    delegate_ = nullptr;
  }
  Delegate* delegate_ = nullptr;

 private:
  Log* const log_;
  const OutputStreamType type_;
};

class FakeAudioOutputProvider : public AudioOutputProvider {
 public:
  FakeAudioOutputProvider(Log* log, VolumeControl* volume) : log_(log), volume_(volume) {}
  std::unique_ptr<AudioOutput> CreateAudioOutput(OutputStreamType type,
                                                 const OutputStreamFormat& format) override {
    log_->push_back("CreateAudioOutput " + OutputStreamFormatToString(format));
    // ALARM stands for a stream that cannot be created. The request is logged before the null
    // result, so a test can tell a refusal by the provider from a call that did not reach it.
    if (type == OutputStreamType::ALARM) return nullptr;
    return std::make_unique<FakeAudioOutput>(log_, type);
  }
  std::vector<OutputStreamEncoding> GetSupportedStreamFormats() override {
    return {STREAM_PCM_S32, STREAM_PCM_S16, STREAM_PCM_F32};
  }
  // Null is a legitimate answer here, and the log entry shows whether that null was remembered or
  // asked for again.
  AudioInput* GetLoopbackInput() override {
    log_->push_back("GetLoopbackInput");
    return nullptr;
  }
  bool ReservedQuery() override { return true; }
  VolumeControl* GetVolumeControl() override {
    log_->push_back("GetVolumeControl");
    return volume_available_ ? volume_ : nullptr;
  }
  void RegisterAudioEmittingStateCallback(EmittingStateCallback callback) override {
    emitting_ = std::move(callback);
  }
  // Starts false so that the first request finds no volume control; a test turns it on to see
  // whether the earlier null was wrongly kept.
  bool volume_available_ = false;
  EmittingStateCallback emitting_;

 private:
  Log* const log_;
  VolumeControl* const volume_;
};

// A delegate that writes |fill| bytes and runs done at once, or keeps done.
class FakeDelegate : public AudioOutput::Delegate {
 public:
  explicit FakeDelegate(Log* log) : log_(log) {}
  // The mode decides what becomes of |done|: it runs at once with half the capacity, moves into
  // |kept| for the test to run later, or dies unused with the parameter. One written byte is
  // enough to show that |destination| is the caller's own memory.
  void FillBuffer(uint8_t* destination, int32_t capacity, int64_t timestamp,
                  DoneCallback done) override {
    log_->push_back("FillBuffer " + std::to_string(capacity) + " @" + std::to_string(timestamp));
    destination[0] = 0x42;
    if (mode == kRun) done.RunOnce(capacity / 2);
    if (mode == kKeep) kept = std::move(done);
    // kDrop: |done| goes when this returns.
  }
  void OnEndOfStream() override { log_->push_back("OnEndOfStream"); }
  void OnError(int32_t code) override { log_->push_back("OnError " + std::to_string(code)); }
  void OnStopped() override { log_->push_back("OnStopped"); }

  enum { kRun, kKeep, kDrop } mode = kRun;
  DoneCallback kept;

 private:
  Log* const log_;
};

// ---- Providers round trip: exported around a fake, then wrapped -------------------------

TEST(PlatformCStructsTest, FileProviderRoundTrip) {
  Log log;
  FakeFileProvider fake(&log);
  // The fake lives on the stack and is passed as not owned: ending the wrapper destroys the struct
  // but must leave the fake alone.
  FileProviderWrapper wrapper(MakeFileProviderCStruct(&fake, /*owned=*/false, nullptr));

  // A zero byte in the middle of three shows that content crosses with its length and is not cut
  // at "a".
  const std::string content("a\0b", 3);
  EXPECT_TRUE(wrapper.WriteFile("dir/file", content));
  EXPECT_FALSE(wrapper.WriteFile("refused", "x"));
  EXPECT_EQ(wrapper.ReadFile("dir/file"), content);
  EXPECT_EQ(wrapper.ReadFile("none"), "");
  EXPECT_TRUE(wrapper.WriteSecureFile("s", "k"));
  EXPECT_EQ(wrapper.ReadSecureFile("s"), "secure:k");
  std::string resource = "untouched";
  EXPECT_FALSE(wrapper.GetResource(7, &resource));
  // A failed lookup must not clear the caller's string, even though the struct does call the sink
  // with no bytes in that case, as the next test shows.
  EXPECT_EQ(resource, "untouched");
  EXPECT_TRUE(wrapper.GetResource(FileProvider::kGeneralError, &resource));
  EXPECT_EQ(resource, std::string("Ogg\0S", 5));
  wrapper.DeleteAllData();
  EXPECT_THAT(log, ElementsAre("WriteFile dir/file", "WriteFile refused", "ReadFile dir/file",
                               "ReadFile none", "WriteSecureFile s", "ReadSecureFile s",
                               "GetResource 7", "GetResource 1000", "DeleteAllData"));
}

// Seen from C, the result arrives through a sink function and not an out parameter. The sink runs
// once in both cases, so a caller has to decide by the returned int: for id 7 it gets 0 bytes and
// a return of 0, for id 1000 it gets 5 bytes and a return of 1.
TEST(PlatformCStructsTest, GetResourceCallsTheSinkAlsoOnFalse) {
  Log log;
  FakeFileProvider fake(&log);
  FileProviderCStruct* c = MakeFileProviderCStruct(&fake, false, nullptr);
  struct Sink {
    int calls = 0;
    std::string text;
  };
  for (const int id : {7, 1000}) {
    Sink sink;
    // The lambda captures nothing, so it converts to a plain function pointer; its state travels
    // through the last argument, which comes back as |user|.
    const int32_t found = c->GetResource(
        c, id,
        [](const char* data, size_t size, void* user) {
          auto* s = static_cast<Sink*>(user);
          ++s->calls;
          s->text.assign(data, size);
        },
        &sink);
    EXPECT_EQ(sink.calls, 1) << id;
    EXPECT_EQ(found, id == 1000 ? 1 : 0);
    EXPECT_EQ(sink.text.size(), id == 1000 ? 5u : 0u);
  }
  // No wrapper took this struct, so the test destroys it itself.
  c->destroy(c);
}

TEST(PlatformCStructsTest, AuthProviderRoundTrip) {
  Log log;
  FakeAuthProvider fake(&log);
  AuthProviderWrapper wrapper(MakeAuthProviderCStruct(&fake, false, nullptr));

  EXPECT_EQ(wrapper.GetClientId(), std::string("client\0id", 9));
  EXPECT_THAT(wrapper.GetClientCertificateChain(), ElementsAre("leaf", "intermediate", "root"));
  EXPECT_EQ(wrapper.GetLeafCertificateThumbprint(), "thumb");

  // Three separate tallies, so that a callback handed to the wrong method would show up as a wrong
  // count or a wrong value.
  CallbackCounts attestation, assertion, device;
  wrapper.CreateCredentialAttestationJwt(
      "content", {{"iss", "me"}, {"aud", ""}},
      Counting<int, const std::string&, const std::string&>(&attestation));
  wrapper.CreateCredentialAssertionJwt("key-1", {{"sub", "u"}},
                                       Counting<int, const std::string&>(&assertion));
  wrapper.CreateDeviceAttestationJwt({}, Counting<int, const std::string&>(&device));
  wrapper.RemoveCredentialKey("key-1");
  wrapper.RemoveAllCredentialKeys();

  EXPECT_THAT(attestation.values, ElementsAre("0;jwt-a;key-1;"));
  EXPECT_THAT(assertion.values, ElementsAre("3;;"));
  EXPECT_THAT(device.values, ElementsAre("0;jwt-d;"));
  // The fake ran each callback inside its call, so by now each has also been released, exactly
  // once, although it passed through a struct and back.
  for (const CallbackCounts* c : {&attestation, &assertion, &device}) {
    EXPECT_EQ(c->runs, 1);
    EXPECT_EQ(c->frees, 1);
  }
  EXPECT_THAT(log, ElementsAre("Attestation content iss=me aud=", "Assertion key-1 sub=u",
                               "Device", "RemoveCredentialKey key-1",
                               "RemoveAllCredentialKeys"));
}

TEST(PlatformCStructsTest, VolumeControlCarriesPercents) {
  Log log;
  FakeVolumeControl fake(&log);
  // The raw struct is kept next to the wrapper so that both the integer percents and the floats
  // made from them can be checked. It has to outlive the wrapper, which only borrows it.
  VolumeControlCStruct* c = MakeVolumeControlCStruct(&fake, nullptr);
  {
    VolumeControlWrapper wrapper(c);
    // 0.999 leaves as 99 and arrives as 0.99; 0.555 as 55 and 0.55.
    EXPECT_EQ(c->GetSystemVolume(c), 99);
    EXPECT_EQ(wrapper.GetSystemVolume(), 0.99f);
    EXPECT_EQ(wrapper.GetAlarmVolume(), 0.55f);
    // 0.5 is 50 percent exactly and returns unchanged, whereas 0.999 in the alarm call below is
    // cut to 99 and reaches the fake as 0.99. Setting and reading lose precision in the same way.
    wrapper.SetSystemVolume(0.5f, 1);
    EXPECT_EQ(fake.system_, 0.5f);
    wrapper.SetAlarmVolume(0.999f, 0);
    EXPECT_EQ(fake.alarm_, 0.99f);
    c->SetSystemMuted(c, 2);  // Any non-zero int is true.
    EXPECT_TRUE(fake.muted_);
    EXPECT_TRUE(wrapper.IsSystemMuted());
    wrapper.SetSystemMuted(false);
    EXPECT_FALSE(fake.muted_);
    wrapper.SetAudioFocus(OutputStreamType::TTS);
  }  // A lent struct: the wrapper leaves it to its owner.
  FreeVolumeControlCStruct(c);
  EXPECT_THAT(log, ElementsAre("SetSystemVolume 1", "SetAlarmVolume 0", "SetAudioFocus 2"));
}

TEST(PlatformCStructsTest, NetworkProviderAndMdnsResponderRoundTrip) {
  Log log;
  FakeMdnsResponder responder(&log);
  FakeNetworkProvider fake(&log, &responder);
  // Null is passed for the context and false for ownership: the test keeps the fake, and only the
  // struct goes with the wrapper built around it later.
  NetworkProviderCStruct* c = MakeNetworkProviderCStruct(&fake, false, nullptr);

  // The struct builds a new responder struct on every call.
  MdnsResponderCStruct* first = c->GetMdnsResponder(c);
  MdnsResponderCStruct* second = c->GetMdnsResponder(c);
  EXPECT_NE(first, second);
  // Each direct call handed over a struct of its own, so the caller has to destroy both. The
  // responder behind them survives and is used again below.
  first->destroy(first);
  second->destroy(second);
  // Drops the two entries made by the direct calls, so the single GetMdnsResponder expected at the
  // end counts the wrapper's request alone.
  log.clear();

  NetworkProviderWrapper wrapper(c);
  EXPECT_EQ(wrapper.GetConnectivityState(), ConnectivityState::CONNECTED);
  MdnsResponder* wrapped = wrapper.GetMdnsResponder();
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapper.GetMdnsResponder(), wrapped);  // Asked once.

  CallbackCounts added, updated;
  // The hex escape stops before the k, which is no hex digit, so the record is a byte of value 3
  // followed by the three bytes "k=v". The control byte has to survive the crossing just as text
  // does.
  wrapped->AddService("_ovsetup._udp", "Kitchen", 8009, "\x03k=v",
                      Counting<int32_t, const std::string&>(&added));
  wrapped->UpdateTxtRecord("_ovsetup._udp", "Kitchen", "",
                           Counting<int32_t, const std::string&>(&updated));
  wrapped->RemoveService("_ovsetup._udp", "Kitchen");
  EXPECT_THAT(added.values, ElementsAre("2;;"));
  EXPECT_EQ(added.frees, 1);
  // Taken by the responder: neither run nor freed until it lets it go.
  EXPECT_EQ(updated.runs + updated.frees, 0);
  // The answer arrives after UpdateTxtRecord has returned, so the chain of callback and struct has
  // to stay alive until this run, which then also releases it.
  responder.kept_.RunOnce(kMdnsFailedRetry, "busy");
  EXPECT_THAT(updated.values, ElementsAre("1;busy;"));
  EXPECT_EQ(updated.frees, 1);
  EXPECT_THAT(log, ElementsAre("GetMdnsResponder", "AddService _ovsetup._udp Kitchen 8009 \x03k=v",
                               "UpdateTxtRecord _ovsetup._udp Kitchen ",
                               "RemoveService _ovsetup._udp Kitchen"));
}

TEST(PlatformCStructsTest, SystemProviderAndPowerChildRoundTrip) {
  Log log;
  FakePowerChild child(&log);
  FakeSystemProvider fake(&log, &child);
  SystemProviderWrapper wrapper(MakeSystemProviderCStruct(&fake, false, nullptr));

  EXPECT_TRUE(wrapper.IsMicMuted());
  BatteryState battery;
  EXPECT_TRUE(wrapper.GetBatteryState(&battery));
  EXPECT_EQ(battery.state, 1);  // 2 arrives as 1.
  EXPECT_EQ(battery.level, 77);
  wrapper.SetTimeZoneAndLocale("Europe/Oslo", "nb-NO");
  CallbackCounts processed;
  // The fake appends an exclamation mark, so "data!" shows that the text went in and that the
  // answer is the fake's own and not an echo of the argument.
  wrapper.ProcessAuthData(2, "data", Counting<const std::string&>(&processed));
  EXPECT_THAT(processed.values, ElementsAre("data!;"));
  EXPECT_EQ(processed.frees, 1);

  // The mic observer is repeating: it runs on every notification and is freed once,
  // when the provider lets it go.
  CallbackCounts mic;
  wrapper.RegisterMicStateObserver(Counting<>(&mic));
  fake.NotifyObservers();
  fake.NotifyObservers();
  EXPECT_EQ(mic.runs, 2);
  EXPECT_EQ(mic.frees, 0);
  // Destroying the stored callback is the only thing that releases the repeating registration; the
  // two runs before it left the free count at 0.
  fake.observers_.clear();
  EXPECT_EQ(mic.frees, 1);

  SystemProviderChild* power = wrapper.GetPowerDelegate();
  ASSERT_NE(power, nullptr);
  EXPECT_EQ(wrapper.GetPowerDelegate(), power);  // Asked once.
  CallbackCounts wake;
  EXPECT_EQ(power->ScheduleWakeUp(1500, 200, Counting<>(&wake)), 4000000000LL);
  EXPECT_EQ(wake.runs + wake.frees, 0);
  // Running it from the provider's side both delivers the wake-up and releases the data, because
  // the callback is single-shot.
  child.wake_up_.RunOnce();
  EXPECT_EQ(wake.runs, 1);
  EXPECT_EQ(wake.frees, 1);
  power->UnusedOperation1();
  power->AcquirePowerLock();
  power->ReleasePowerLock();
  // GetPowerDelegate appears once although the wrapper was asked twice, and ScheduleWakeUp carries
  // its two durations in their original order.
  EXPECT_THAT(log, ElementsAre("SetTimeZoneAndLocale Europe/Oslo nb-NO", "ProcessAuthData 2 data",
                               "GetPowerDelegate", "ScheduleWakeUp 1500 200",
                               "UnusedOperation1", "AcquirePowerLock", "ReleasePowerLock"));
}

TEST(PlatformCStructsTest, BatteryStateCrossesAsTwoInts) {
  // The wrapper reduces the state to zero or non-zero, and a negative value counts as non-zero as
  // well: 2 and -1 both become 1.
  struct Case {
    int32_t state;
    uint8_t expected;
  } const kCases[] = {{0, 0}, {1, 1}, {2, 1}, {-1, 1}};
  for (const Case& c : kCases) {
    // A host struct that reports |state|.
    struct HostSystem {
      // Has to stay the first member: the function below receives a pointer to it and casts that
      // back to the whole HostSystem, which only works while both share one address.
      SystemProviderCStruct c;
      int32_t state;
    } host{};
    host.state = c.state;
    // The wrapper destroys its struct when it goes, so this pointer has to be set. It does nothing
    // because |host| is on the stack and has nothing to free. The functions left out are null from
    // the value initialisation, so the test may call only what is filled in here.
    host.c.destroy = [](SystemProviderCStruct*) {};
    host.c.GetBatteryState = [](SystemProviderCStruct* self, int32_t* state, int32_t* level) {
      *state = reinterpret_cast<HostSystem*>(self)->state;
      *level = -5;
      return int32_t{1};
    };
    SystemProviderWrapper wrapper(&host.c);
    BatteryState battery;
    EXPECT_TRUE(wrapper.GetBatteryState(&battery));
    EXPECT_EQ(battery.state, c.expected) << c.state;
    // The level is passed on as it is, without clamping to a percentage, even when negative.
    EXPECT_EQ(battery.level, -5);
  }
}

TEST(PlatformCStructsTest, PowerChildRunsTheHostsCallbackStruct) {
  // ScheduleWakeUp's single-shot callback in the other direction: the host's struct is
  // handed to the library's child, which keeps it as a PortableCallback.
  Log log;
  FakePowerChild child(&log);
  SystemProviderChildCStruct* c = MakeSystemProviderChildCStruct(&child, nullptr);
  CallbackCounts wake;
  // The call below takes this struct over: the test does not destroy it, and the single free is
  // reached through the callback kept by the child.
  CallbackCStruct* host_callback =
      MakeCallbackCStruct(Counting<>(&wake), CallbackKind::kSingleShot, nullptr);
  EXPECT_EQ(c->ScheduleWakeUp(c, 10, 0, host_callback), 4000000000LL);
  // The first run spends the callback and releases the host's struct, so the second has nothing
  // left to run. Both counts stay at 1, where a struct that ran or was destroyed twice would give
  // 2.
  child.wake_up_.RunOnce();
  child.wake_up_.RunOnce();
  EXPECT_EQ(wake.runs, 1);
  EXPECT_EQ(wake.frees, 1);
  c->destroy(c);
}

TEST(PlatformCStructsTest, AudioOutputProviderRoundTrip) {
  Log log;
  FakeVolumeControl volume(&log);
  FakeAudioOutputProvider fake(&log, &volume);
  int context_target = 0;
  // The context pointer is only compared, not used; it serves to show that structs made by this
  // one inherit it.
  AudioOutputProviderCStruct* c = MakeAudioOutputProviderCStruct(&fake, false, &context_target);

  // The volume control is asked until it exists, then cached with the parent's context.
  EXPECT_EQ(c->GetVolumeControl(c), nullptr);
  fake.volume_available_ = true;
  VolumeControlCStruct* volume_struct = c->GetVolumeControl(c);
  ASSERT_NE(volume_struct, nullptr);
  EXPECT_EQ(c->GetVolumeControl(c), volume_struct);
  EXPECT_EQ(volume_struct->header.context, &context_target);
  // The loopback input is asked once, even though there is none.
  EXPECT_EQ(c->GetLoopbackInput(c), nullptr);
  EXPECT_EQ(c->GetLoopbackInput(c), nullptr);
  // Three requests for the volume control give two entries: the first null was not kept, the
  // second answer was. Two requests for the loopback input give one entry, because there the null
  // itself is kept. The two getters therefore differ in what a null means.
  EXPECT_THAT(log, ElementsAre("GetVolumeControl", "GetVolumeControl", "GetLoopbackInput"));
  log.clear();

  AudioOutputProviderWrapper wrapper(c);
  EXPECT_THAT(wrapper.GetSupportedStreamFormats(),
              ElementsAre(STREAM_PCM_S32, STREAM_PCM_S16, STREAM_PCM_F32));
  EXPECT_TRUE(wrapper.ReservedQuery());
  EXPECT_EQ(wrapper.GetLoopbackInput(), nullptr);
  EXPECT_EQ(wrapper.GetLoopbackInput(), nullptr);
  // The wrapper has its own cache over the struct's, so the same object comes back each time, and
  // it stays valid only as long as the provider wrapper does.
  VolumeControl* wrapped_volume = wrapper.GetVolumeControl();
  ASSERT_NE(wrapped_volume, nullptr);
  EXPECT_EQ(wrapper.GetVolumeControl(), wrapped_volume);
  EXPECT_EQ(wrapped_volume->GetSystemVolume(), 0.99f);
  EXPECT_THAT(log, IsEmpty());  // Both came from the struct's caches.

  OutputStreamFormat format;
  format.encoding = STREAM_PCM_F32;
  format.sample_rate = 48000;
  format.num_channels = 2;
  std::unique_ptr<AudioOutput> output = wrapper.CreateAudioOutput(OutputStreamType::TTS, format);
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->GetType(), OutputStreamType::TTS);
  // A null from the provider has to come back as a null pointer and not as a wrapper around a null
  // struct.
  EXPECT_EQ(wrapper.CreateAudioOutput(OutputStreamType::ALARM, format), nullptr);
  // Ownership runs from the C++ wrapper through the struct to the fake, so releasing the outermost
  // deletes the fake at once. This is the only "output deleted" in the log, as the refused ALARM
  // request created nothing.
  output.reset();
  EXPECT_THAT(log, ElementsAre("CreateAudioOutput " + OutputStreamFormatToString(format),
                               "CreateAudioOutput " + OutputStreamFormatToString(format),
                               "output deleted"));

  CallbackCounts emitting;
  wrapper.RegisterAudioEmittingStateCallback(Counting<bool>(&emitting));
  fake.emitting_.RunRepeating(true);
  fake.emitting_.RunRepeating(false);
  // Resetting the provider's copy ends the registration and gives the one free; the two runs
  // before it did not.
  fake.emitting_.Reset();
  EXPECT_THAT(emitting.values, ElementsAre("true;", "false;"));
  EXPECT_EQ(emitting.frees, 1);
}

TEST(PlatformCStructsTest, AudioOutputDelegateCrossesFillBufferAndEndsWithOnStopped) {
  Log log;
  FakeDelegate delegate(&log);
  {
    AudioOutputWrapper wrapper(MakeAudioOutputCStruct(
        std::make_unique<FakeAudioOutput>(&log, OutputStreamType::MEDIA), nullptr));
  }
  EXPECT_THAT(log, ElementsAre("output deleted"));  // The struct owns its output.
  log.clear();

  // Export the output, wrap it, and start it with the delegate: the output sees a
  // delegate wrapper around the delegate struct around |delegate|.
  FakeAudioOutput* raw_output = nullptr;
  {
    auto owned = std::make_unique<FakeAudioOutput>(&log, OutputStreamType::MEDIA);
    // Taken before ownership moves into the struct. It is used to see which delegate the fake was
    // started with, and is valid only while the wrapper lives.
    raw_output = owned.get();
    AudioOutputWrapper wrapper(MakeAudioOutputCStruct(std::move(owned), nullptr));
    wrapper.Start(&delegate);
    ASSERT_NE(raw_output->delegate_, nullptr);
    // Valid until Stop: OnStopped ends this delegate wrapper along with the struct inside it, so
    // the calls below have to come first.
    AudioOutput::Delegate* seen = raw_output->delegate_;

    struct Case {
      decltype(FakeDelegate::kRun) mode;
      int runs;
      // Frees counted the moment FillBuffer returns. It is 0 only where the delegate kept the
      // callback; a dropped one must already be released, even though it did not run.
      int frees_at_return;
    } const kCases[] = {
        {FakeDelegate::kRun, 1, 1},
        {FakeDelegate::kDrop, 0, 1},  // Destroyed before the call returns.
        {FakeDelegate::kKeep, 0, 0},
    };
    uint8_t destination[64] = {};
    for (const Case& c : kCases) {
      CallbackCounts done;
      delegate.mode = c.mode;
      // |done| crosses in the same call as the data, from the caller through the struct to the
      // delegate, and its result comes back the same way: with a capacity of 64, kRun reports 32.
      seen->FillBuffer(destination, sizeof(destination), 123, Counting<int32_t>(&done));
      EXPECT_EQ(destination[0], 0x42);
      EXPECT_EQ(done.runs, c.runs);
      EXPECT_EQ(done.frees, c.frees_at_return);
      if (c.mode == FakeDelegate::kRun) {
        EXPECT_THAT(done.values, ElementsAre("32;"));
      }
      if (c.mode == FakeDelegate::kKeep) {
        // Has to happen within this iteration, because the counts that the kept callback writes to
        // end with it.
        delegate.kept.RunOnce(5);  // Later, from the delegate's side.
        EXPECT_THAT(done.values, ElementsAre("5;"));
        EXPECT_EQ(done.frees, 1);
      }
    }
    seen->OnEndOfStream();
    seen->OnError(4);
    wrapper.Stop();  // OnStopped ends the delegate struct and its wrapper (LSan).
  }
  // The three FillBuffer entries match the three modes. OnStopped arrives once, and before the
  // output is deleted, since Stop runs while the wrapper still owns it.
  EXPECT_THAT(log, ElementsAre("Start", "FillBuffer 64 @123", "FillBuffer 64 @123",
                               "FillBuffer 64 @123", "OnEndOfStream", "OnError 4", "OnStopped",
                               "output deleted"));
}

// ---- Audio input across the boundary ----------------------------------------------------

TEST(PlatformCStructsTest, ObserversCrossThroughPeerAndEndWithTheInput) {
  Log log;
  // Held by a pointer so that the test can end the input in the middle, before the provider, its
  // struct and the wrappers, which go at the end of the scope.
  auto input = std::make_unique<FakeAudioInput>();
  int context_target = 0;
  AudioInputProviderCStruct* provider_struct = nullptr;
  FakeAudioInputProvider provider(input.get());
  provider_struct = MakeAudioInputProviderCStruct(&provider, false, &context_target);
  AudioInputCStruct* input_struct = provider_struct->GetAudioInput(provider_struct);
  ASSERT_NE(input_struct, nullptr);
  EXPECT_EQ(provider_struct->GetAudioInput(provider_struct), input_struct);  // Cached.
  EXPECT_EQ(input_struct->header.context, &context_target);
  EXPECT_EQ(provider_struct->GetCurrentTimeUs(provider_struct), 1LL << 40);

  RecordingObserver a("a", &log), b("b", &log), never("never", &log);
  AudioInputProviderWrapper wrapper(provider_struct);
  AudioInput* wrapped = wrapper.GetAudioInput();
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapper.GetAudioInput(), wrapped);
  PlatformAudioFormat format{};
  wrapped->GetFormat(&format);
  EXPECT_EQ(format.sample_rate, 16000);

  wrapped->AddObserver(&a);
  wrapped->AddObserver(&b);
  // Each observer becomes a separate entry in the input, so the entries can be removed one at a
  // time.
  ASSERT_EQ(input->observers_.size(), 2u);
  // Removing one never added passes nothing to the input.
  wrapped->RemoveObserver(&never);
  EXPECT_EQ(input->removals_, 0);

  FakeBuffer block;
  input->Deliver(block, 99);
  input->Error(1);
  // Only a's entry goes: the block delivered at 100 below reaches b alone.
  wrapped->RemoveObserver(&a);
  EXPECT_EQ(input->removals_, 1);
  input->Deliver(block, 100);
  // The input goes with one observer (b) still added: it ends through OnStopped.
  wrapped->AddObserver(&a);
  // The input's destructor stops whoever is left, in the order of its vector. After a was removed
  // and added again, b stands first, so "b stopped" comes before "a stopped". The second "a
  // stopped" belongs to a's second registration.
  input.reset();
  EXPECT_THAT(log, ElementsAre("a data 160 16000/1/2 @99 90", "b data 160 16000/1/2 @99 90",
                               "a error 1", "b error 1", "a stopped",
                               "b data 160 16000/1/2 @100 90", "b stopped", "a stopped"));
}

TEST(PlatformCStructsTest, ObserverStructPeerAndRemovalOfAStructNeverAdded) {
  Log log;
  FakeAudioInput input;
  AudioInputCStruct* c = MakeAudioInputCStruct(&input, nullptr);
  RecordingObserver a("a", &log);
  AudioInputObserverCStruct* observer = MakeAudioInputObserverCStruct(&a, nullptr);
  EXPECT_EQ(observer->header.peer, nullptr);

  c->RemoveObserver(c, observer);  // Never added: nothing reaches the input.
  EXPECT_EQ(input.removals_, 0);

  c->AddObserver(c, observer);
  ASSERT_EQ(input.observers_.size(), 1u);
  // After adding, the struct's header points at the very observer the input holds. That link ties
  // a struct coming from the C side to its C++ counterpart, and a null peer marks a struct that is
  // not registered.
  EXPECT_EQ(observer->header.peer, input.observers_[0]);

  // The buffer struct handed to the observer lives only during OnAudioData; it is a
  // view of the block.
  FakeBuffer block;
  input.Deliver(block, 5);
  // The struct must not be used after this call, and the test does not free it either, because
  // OnStopped has already ended it.
  c->RemoveObserver(c, observer);  // Ends |observer| through OnStopped; freed (LSan).
  EXPECT_EQ(input.removals_, 1);
  EXPECT_TRUE(input.observers_.empty());
  EXPECT_THAT(log, ElementsAre("a data 160 16000/1/2 @5 90", "a stopped"));
  FreeAudioInputCStruct(c);
}

TEST(PlatformCStructsTest, BufferStructIsAViewUnlessOwned) {
  FakeBuffer view_block;
  // Not owned: the struct only points at the block, so destroying it must leave the block usable,
  // which the last read of the frame count confirms.
  AudioInputBufferCStruct* view = MakeAudioInputBufferCStruct(&view_block, false, nullptr);
  {
    // With false the wrapper leaves the struct alone, so the test can still destroy it by hand.
    // Passing true here would release the struct twice.
    AudioInputBufferWrapper wrapper(view, /*destroy_struct=*/false);
    EXPECT_EQ(wrapper.GetFrameCount(), 160);
    // Written through the wrapper and read from the block itself: the pointer passes through the
    // struct without a copy, so a change made on either side is seen by both.
    wrapper.GetWritableData()[0] = 7;
    EXPECT_EQ(view_block.GetData()[0], 7);
    EXPECT_EQ(view->GetData(view), view_block.GetData());
  }
  view->destroy(view);  // The block stays.
  EXPECT_EQ(view_block.GetFrameCount(), 160);

  // Owned: the struct's destroy (here through its wrapper) deletes the block (LSan).
  AudioInputBufferWrapper owning(MakeAudioInputBufferCStruct(new FakeBuffer, true, nullptr),
                                 /*destroy_struct=*/true);
  EXPECT_EQ(owning.GetFrameCount(), 160);
}

// ---- Bundle and entry point ---------------------------------------------------------------

class FakePlatform : public PlatformApi {
 public:
  // The file provider is a member and so counts as one live provider for as long as the bundle
  // exists. The other getters return null, which lets a test check that an absent provider crosses
  // as null.
  explicit FakePlatform(Log* log) : file_(log) {}
  AudioInputProvider* GetAudioInputProvider() override { return nullptr; }
  AudioOutputProvider* GetAudioOutputProvider() override { return nullptr; }
  AuthProvider* GetAuthProvider() override { return nullptr; }
  FileProvider* GetFileProvider() override { return &file_; }
  NetworkProvider* GetNetworkProvider() override { return nullptr; }
  SystemProvider* GetSystemProvider() override { return nullptr; }
  FakeFileProvider file_;
};

TEST(PlatformCStructsTest, PlatformGettersBuildViewStructs) {
  Log log;
  FakePlatform platform(&log);
  int context_target = 0;
  PlatformApiCStruct* c = MakePlatformApiCStruct(&platform, &context_target);
  // Each call builds a new struct around the same provider, and the caller has to destroy each
  // one. Destroying them releases the structs only.
  FileProviderCStruct* first = c->GetFileProvider(c);
  FileProviderCStruct* second = c->GetFileProvider(c);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->header.context, &context_target);
  first->destroy(first);
  second->destroy(second);
  // The one that remains is the bundle's own member; a struct that wrongly owned it would have
  // brought the count to 0.
  EXPECT_EQ(g_live_providers, 1);  // Still with the bundle.
  EXPECT_EQ(c->GetAuthProvider(c), nullptr);

  PlatformApiWrapper wrapper(c);
  FileProvider* file = wrapper.GetFileProvider();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(wrapper.GetFileProvider(), file);
  EXPECT_TRUE(file->WriteFile("p", "v"));
  // Read from the fake directly, past both the wrapper and the struct, so the write is known to
  // have arrived in the bundle's own provider.
  EXPECT_EQ(platform.file_.ReadFile("p"), "v");
  EXPECT_EQ(wrapper.GetSystemProvider(), nullptr);
  EXPECT_EQ(wrapper.GetAudioInputProvider(), nullptr);
}

// An entry object that counts its own life and records what it was given.
int g_live_entrypoints = 0;

class FakeEntrypoint : public PlatformEntrypoint {
 public:
  explicit FakeEntrypoint(Log* log) : log_(log) { ++g_live_entrypoints; }
  ~FakeEntrypoint() override { --g_live_entrypoints; }

  std::unique_ptr<AuthProvider> CreateAuthProvider(const std::string& config,
                                                   PlatformApi* platform) override {
    Record("auth", config, platform);
    return nullptr;
  }
  std::unique_ptr<AudioInputProvider> CreateAudioInputProvider(const std::string& config,
                                                               PlatformApi* platform) override {
    Record("audio input", config, platform);
    return nullptr;
  }
  std::unique_ptr<AudioOutputProvider> CreateAudioOutputProvider(
      const std::string& config, PlatformApi* platform) override {
    Record("audio output", config, platform);
    return nullptr;
  }
  std::unique_ptr<FileProvider> CreateFileProvider(const std::string& config,
                                                   PlatformApi* platform) override {
    Record("file", config, platform);
    // The provider reaches the bundle it was created with until it goes.
    class PlatformFile : public FakeFileProvider {
     public:
      PlatformFile(Log* log, PlatformApi* platform) : FakeFileProvider(log), platform_(platform) {}
      ~PlatformFile() override {
        // Runs while the object is being destroyed, so the platform has to be alive still. A
        // platform released before its provider would make this a call on a dead object. With no
        // platform nothing is written.
        if (platform_) platform_->GetFileProvider()->WriteFile("bye", "");
      }
      PlatformApi* const platform_;
    };
    return std::make_unique<PlatformFile>(log_, platform);
  }
  std::unique_ptr<NetworkProvider> CreateNetworkProvider(const std::string& config,
                                                         PlatformApi* platform) override {
    Record("network", config, platform);
    return nullptr;
  }
  std::unique_ptr<SystemProvider> CreateSystemProvider(const std::string& config,
                                                       PlatformApi* platform) override {
    Record("system", config, platform);
    return nullptr;
  }

 private:
  // Notes only whether a platform was given, not which one. An empty config leaves two spaces in a
  // row, as in "audio input  without platform".
  void Record(const std::string& what, const std::string& config, PlatformApi* platform) {
    log_->push_back(what + " " + config + (platform ? " with platform" : " without platform"));
  }
  Log* const log_;
};

TEST(PlatformCStructsTest, EntrypointCreatesOwnedProvidersAndKeepsThePlatformWithThem) {
  // Two logs keep the sides apart: the first gets what the entry and its created provider record,
  // the second what reaches the file provider of the bundle.
  Log log, platform_log;
  FakePlatform platform(&platform_log);
  int context_target = 0;
  auto wrapper = std::make_unique<PlatformEntrypointWrapper>(
      MakePlatformEntrypointCStruct(std::make_unique<FakeEntrypoint>(&log), &context_target));
  EXPECT_EQ(g_live_entrypoints, 1);

  // No provider: the platform struct made for the call is released at once (LSan).
  EXPECT_EQ(wrapper->CreateAuthProvider("{}", &platform), nullptr);
  EXPECT_EQ(wrapper->CreateAudioInputProvider("", nullptr), nullptr);
  EXPECT_EQ(wrapper->CreateAudioOutputProvider("a", &platform), nullptr);
  EXPECT_EQ(wrapper->CreateNetworkProvider("n", &platform), nullptr);
  EXPECT_EQ(wrapper->CreateSystemProvider("s", &platform), nullptr);

  // Already 1 here, because the bundle holds a file provider of its own; the created one brings it
  // to 2.
  const int live_before = g_live_providers;
  std::unique_ptr<FileProvider> file = wrapper->CreateFileProvider("cfg", &platform);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(g_live_providers, live_before + 1);
  EXPECT_TRUE(file->WriteFile("x", "y"));
  // Destroying the owning struct deletes the provider, which still reaches the
  // platform in its destructor: the platform wrapper goes after it.
  file.reset();
  EXPECT_EQ(g_live_providers, live_before);
  // The entry written by the provider's destructor proves that the path back to the bundle was
  // still open at that moment, through the platform struct made for the creation call.
  EXPECT_THAT(platform_log, ElementsAre("WriteFile bye"));

  wrapper.reset();
  EXPECT_EQ(g_live_entrypoints, 0);
  EXPECT_THAT(log, ElementsAre("auth {} with platform", "audio input  without platform",
                               "audio output a with platform", "network n with platform",
                               "system s with platform", "file cfg with platform",
                               "WriteFile x"));
}

TEST(PlatformCStructsTest, CreatedProviderStructCarriesTheEntryContextAndOwnsTheProvider) {
  Log log;
  int context_target = 0;
  PlatformEntrypointCStruct* entry =
      MakePlatformEntrypointCStruct(std::make_unique<FakeEntrypoint>(&log), &context_target);
  const int live_before = g_live_providers;
  // Config crosses as a pointer with a length, here one byte, and the platform is null. The caller
  // owns the returned struct, and the provider goes with it.
  FileProviderCStruct* file = entry->CreateFileProvider(entry, "c", 1, nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->header.context, &context_target);
  EXPECT_EQ(g_live_providers, live_before + 1);
  file->destroy(file);
  EXPECT_EQ(g_live_providers, live_before);
  // Destroyed last, after the provider it created; this ends the entry object as well, which was
  // handed over by unique_ptr.
  entry->destroy(entry);
  EXPECT_EQ(g_live_entrypoints, 0);
  EXPECT_THAT(log, ElementsAre("file c without platform"));
}

// A null object yields a null struct, even where ownership is requested. Callers on either side
// can then test the pointer itself and do not receive a struct whose functions would lead to
// nothing.
TEST(PlatformCStructsTest, NullObjectsCrossAsNull) {
  EXPECT_EQ(MakePlatformApiCStruct(nullptr, nullptr), nullptr);
  EXPECT_EQ(MakeFileProviderCStruct(nullptr, true, nullptr), nullptr);
  EXPECT_EQ(MakeAudioOutputCStruct(nullptr, nullptr), nullptr);
  EXPECT_EQ(MakeAudioOutputDelegateCStruct(nullptr, nullptr), nullptr);
  EXPECT_EQ(MakeSystemProviderChildCStruct(nullptr, nullptr), nullptr);
  EXPECT_EQ(MakePlatformEntrypointCStruct(nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace vocari
