// Round trips through the manager tables: each object is presented as its struct
// (Make…CStruct) and the struct as the interface again (…Wrapper), with recording
// objects on the far side.
#include "contrib/internal/kiln/manager_cstructs.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "contrib/internal/kiln/cstruct_convention.h"
#include "contrib/internal/kiln/testing_c_manager_host.h"
#include "gtest/gtest.h"

namespace vocari {
namespace {

using vocari_client::ConversationStateListener;
using vocari_client::DeviceActionHandler;
using vocari_client::DeviceStateListener;
using vocari_client::MediaManager;
using vocari_client::PlaybackStateListener;
using vocari_client::UriRequest;
using vocari_client::VocariManager;
using vocari_client::VocariManagerDebugHooks;

// Counts of a PortableCallback record.
struct Counts {
  // These three start at zero or false and are written from inside the callback's functions, so a
  // count that stays at 0 means the function was not reached. For example, a callback released
  // without being called ends with runs 0 and frees 1.
  int runs = 0;
  int frees = 0;
  bool value = false;
};

// The callback carries the address of |counts| as its data pointer, because the two lambdas
// capture nothing and can reach the record in no other way. |counts| must therefore outlive the
// callback and whatever it is moved into. The release function counts and deletes nothing, so a
// double release shows up as frees 2 rather than as a crash.
template <typename... Args>
PortableCallback<Args...> CountingCallback(Counts* counts) {
  return PortableCallback<Args...>(
      counts, [](void* data, Args...) { ++static_cast<Counts*>(data)->runs; },
      [](void* data) { ++static_cast<Counts*>(data)->frees; });
}

// Also keeps the argument of the latest run. Since Counts::value starts false, a test has to
// deliver true to prove that the argument crossed, which is why FakeManager answers with true.
PortableCallback<bool> CountingBoolCallback(Counts* counts) {
  return PortableCallback<bool>(
      counts,
      [](void* data, bool value) {
        ++static_cast<Counts*>(data)->runs;
        static_cast<Counts*>(data)->value = value;
      },
      [](void* data) { ++static_cast<Counts*>(data)->frees; });
}

// Stands in for the debug facility. A second registration overwrites path, values and handler of
// the first, while variables pile up in call order.
class RecordingHooks : public VocariManagerDebugHooks {
 public:
  void RegisterUriPath(const std::string& path, PortableCallback<UriRequest*>&& handler,
                       const std::vector<int32_t>& values) override {
    path_ = path;
    values_ = values;
    // Moving the handler into a member keeps it alive after the registration returns, so a test
    // can run it several times later and choose the moment of its release with Reset.
    handler_ = std::move(handler);
  }
  void SetDebugVariable(const std::string& name, const std::string& value) override {
    variables_.emplace_back(name, value);
  }

  std::string path_;
  std::vector<int32_t> values_;
  PortableCallback<UriRequest*> handler_;
  std::vector<std::pair<std::string, std::string>> variables_;
};

// Listener pointers are stored unowned and must not be used once the struct that registered them
// has been freed. Statuses are stored as copies, because the reference passed in need not hold
// after the call.
class RecordingMediaManager : public MediaManager {
 public:
  void AddListener(Listener* listener) override { listeners_.push_back(listener); }
  void Next() override { calls_.push_back("Next"); }
  void Previous() override { calls_.push_back("Previous"); }
  void Resume() override { calls_.push_back("Resume"); }
  void Pause() override { calls_.push_back("Pause"); }
  void PlayPause() override { calls_.push_back("PlayPause"); }
  void StopAndClearPlaylist() override { calls_.push_back("StopAndClearPlaylist"); }
  void SetExternalPlaybackState(const MediaStatus& status) override {
    calls_.push_back("SetExternalPlaybackState");
    statuses_.push_back(status);
  }

  std::vector<Listener*> listeners_;
  std::vector<std::string> calls_;
  std::vector<MediaStatus> statuses_;
};

// The manager on the far side of the boundary. Ownership goes into the struct, so tests look at it
// through a raw pointer taken beforehand. That pointer dangles once the struct is destroyed, so
// the end of life is reported through a flag that lives outside the object and must outlive it.
class FakeManager : public VocariManager {
 public:
  explicit FakeManager(bool* destroyed) : destroyed_(destroyed) {}
  ~FakeManager() override { *destroyed_ = true; }

  void Start() override { calls_.push_back("Start"); }
  void Start(PortableCallback<>&& done) override {
    calls_.push_back("Start(done)");
    if (run_done_) done.RunOnce();  // Else left with the caller.
  }
  void RegisterDeviceActionHandler(DeviceActionHandler* handler) override {
    // The raw pointer becomes owned here, in line with the interface's rule that a registered
    // handler belongs to the manager. Clearing the vector or destroying the manager deletes it.
    handlers_.emplace_back(handler);
  }
  void AddConversationStateListener(ConversationStateListener* listener) override {
    conversation_.push_back(listener);
  }
  void AddDeviceStateListener(DeviceStateListener* listener) override {
    device_.push_back(listener);
  }
  void EnableListening(bool enabled) override {
    calls_.push_back(std::string("EnableListening ") + (enabled ? "true" : "false"));
  }
  void PlayAudioWithFocus(uint16_t resource_id, int32_t focus,
                          PortableCallback<bool>&& done) override {
    calls_.push_back("PlayAudioWithFocus " + std::to_string(resource_id) + " " +
                     std::to_string(focus));
    // Run at once on the calling thread, so the caller can check its counts as soon as
    // PlayAudioWithFocus returns.
    done.RunOnce(true);
  }
  void StartVocariInteraction() override { calls_.push_back("StartVocariInteraction"); }
  void StopVocariInteraction() override { calls_.push_back("StopVocariInteraction"); }
  void StopTopInteraction() override { calls_.push_back("StopTopInteraction"); }
  void StopAllInteractions() override { calls_.push_back("StopAllInteractions"); }
  void StartPresetUpdateInteraction(const std::string& preset) override {
    calls_.push_back("Update " + preset);
  }
  void StartPresetExecuteInteraction(const std::string& preset) override {
    calls_.push_back("Execute " + preset);
  }
  void StartPresetRemoveInteraction(const std::string& preset) override {
    calls_.push_back("Remove " + preset);
  }
  void SetAuthTokens(const std::vector<std::pair<std::string, std::string>>& tokens) override {
    tokens_.push_back(tokens);
  }
  // The explicit length of 6 covers d, e, v, NUL, i, d. Built from the literal alone, the string
  // would stop at "dev" and the NUL case would go untested.
  std::string GetDeviceId() override { return std::string("dev\0id", 6); }
  void ResetAllDataAndShutdown() override { calls_.push_back("ResetAllDataAndShutdown"); }
  VocariManagerDebugHooks* GetDebugHooks() override {
    // The counter tells a cached answer from a repeated question. The returned address is the same
    // every time, so comparing pointers on the struct side alone would not show whether the
    // manager was asked again.
    ++hooks_asked_;
    return &hooks_;
  }
  MediaManager* GetMediaManager() override {
    ++media_asked_;
    return media_available_ ? &media_ : nullptr;
  }
  void StopAllTts() override { calls_.push_back("StopAllTts"); }

  // Tests set this to false to make Start(done) return without touching |done|. As an rvalue
  // reference it is then still whole in the caller's hands, and the caller has to release it.
  bool run_done_ = true;
  bool media_available_ = false;
  int hooks_asked_ = 0;
  int media_asked_ = 0;
  std::vector<std::string> calls_;
  std::vector<std::unique_ptr<DeviceActionHandler>> handlers_;
  std::vector<ConversationStateListener*> conversation_;
  std::vector<DeviceStateListener*> device_;
  std::vector<std::vector<std::pair<std::string, std::string>>> tokens_;
  RecordingHooks hooks_;
  RecordingMediaManager media_;

 private:
  bool* const destroyed_;
};

// A manager struct around a fake, seen through its wrapper.
struct ManagerRoundTrip {
  // The raw pointer is taken before the move, since |fake| is empty afterwards. A call on
  // |wrapper| goes through the struct's function table to the fake, and the result can be read
  // through |manager| for as long as |wrapper| lives.
  ManagerRoundTrip() {
    auto fake = std::make_unique<FakeManager>(&destroyed);
    manager = fake.get();
    wrapper = std::make_unique<VocariManagerWrapper>(MakeVocariManagerCStruct(std::move(fake), nullptr));
  }
  // Declared before |wrapper| on purpose: members are destroyed in reverse order, so the flag
  // still exists when the wrapper's end deletes the fake, whose destructor writes to it. The fake
  // holds this member's address, so the object must not be copied or moved.
  bool destroyed = false;
  FakeManager* manager;
  std::unique_ptr<VocariManagerWrapper> wrapper;
};

TEST(ManagerCStructsTest, ManagerOperationsArriveConverted) {
  ManagerRoundTrip trip;
  VocariManagerWrapper& m = *trip.wrapper;
  m.Start();
  m.EnableListening(true);
  m.EnableListening(false);
  Counts played;
  // 0xFFFF is the largest uint16_t and must arrive as 65535. A narrowing or a signed 16-bit step
  // on the way would turn it into another number, such as -1.
  m.PlayAudioWithFocus(0xFFFF, 2, CountingBoolCallback(&played));
  m.StartVocariInteraction();
  m.StopVocariInteraction();
  m.StopTopInteraction();
  m.StopAllInteractions();
  m.StartPresetUpdateInteraction("a");
  // Three bytes with a NUL in the middle. The fake puts the 8 characters of "Execute " in front,
  // which gives the length of 11 in the expected entry. A crossing that relied on terminators
  // would deliver "Execute b".
  m.StartPresetExecuteInteraction(std::string("b\0c", 3));
  m.StartPresetRemoveInteraction("");
  m.StopAllTts();
  // The fake only records this call, so the manager can still be asked for its device id and given
  // tokens below.
  m.ResetAllDataAndShutdown();
  EXPECT_EQ(trip.manager->calls_,
            (std::vector<std::string>{"Start", "EnableListening true", "EnableListening false",
                                      "PlayAudioWithFocus 65535 2", "StartVocariInteraction",
                                      "StopVocariInteraction", "StopTopInteraction",
                                      "StopAllInteractions", "Update a",
                                      std::string("Execute b\0c", 11), "Remove ", "StopAllTts",
                                      "ResetAllDataAndShutdown"}));
  EXPECT_EQ(played.runs, 1);
  EXPECT_TRUE(played.value);
  EXPECT_EQ(played.frees, 1);

  // A device id with a NUL byte arrives whole.
  EXPECT_EQ(m.GetDeviceId(), std::string("dev\0id", 6));

  // An empty list still has to reach the manager as a call of its own, so two entries are expected
  // and the first is empty. The second list includes an empty user name, which must arrive as an
  // empty string and not cause the pair to be dropped.
  m.SetAuthTokens({});
  m.SetAuthTokens({{"user", "token"}, {"", "t2"}});
  ASSERT_EQ(trip.manager->tokens_.size(), 2u);
  EXPECT_TRUE(trip.manager->tokens_[0].empty());
  EXPECT_EQ(trip.manager->tokens_[1],
            (std::vector<std::pair<std::string, std::string>>{{"user", "token"}, {"", "t2"}}));

  EXPECT_FALSE(trip.destroyed);
  // From here on trip.manager dangles, so only the flag may be read.
  trip.wrapper.reset();
  EXPECT_TRUE(trip.destroyed);
}

TEST(ManagerCStructsTest, StartDoneRunsOnceOrIsReleasedUnrun) {
  ManagerRoundTrip trip;
  Counts ran;
  trip.wrapper->Start(CountingCallback<>(&ran));
  EXPECT_EQ(ran.runs, 1);
  // One release in total: running the callback and the end of the temporaries it passed through
  // must not each free the record.
  EXPECT_EQ(ran.frees, 1);

  // Not taken by the manager: the boundary releases the record once, unrun.
  trip.manager->run_done_ = false;
  Counts kept;
  trip.wrapper->Start(CountingCallback<>(&kept));
  EXPECT_EQ(kept.runs, 0);
  EXPECT_EQ(kept.frees, 1);
}

TEST(ManagerCStructsTest, ChildrenAreCachedAndMissingMediaIsAskedAgain) {
  bool destroyed = false;
  auto fake = std::make_unique<FakeManager>(&destroyed);
  FakeManager* manager = fake.get();
  VocariManagerCStruct* c = MakeVocariManagerCStruct(std::move(fake), nullptr);

  // Struct functions take the struct itself as first argument. The first call asks the manager and
  // keeps the resulting struct. The second returns the same address without asking, so
  // hooks_asked_ stays at 1.
  VocariManagerDebugHooksCStruct* hooks = c->GetDebugHooks(c);
  ASSERT_NE(hooks, nullptr);
  EXPECT_EQ(c->GetDebugHooks(c), hooks);
  EXPECT_EQ(manager->hooks_asked_, 1);
  // Strings cross as pointer and length, here one byte each, without relying on a terminator.
  hooks->SetDebugVariable(hooks, "n", 1, "v", 1);
  EXPECT_EQ(manager->hooks_.variables_.size(), 1u);

  // Before the start-up there is no media manager; that answer is not kept.
  EXPECT_EQ(c->GetMediaManager(c), nullptr);
  EXPECT_EQ(c->GetMediaManager(c), nullptr);
  EXPECT_EQ(manager->media_asked_, 2);
  manager->media_available_ = true;
  MediaManagerCStruct* media = c->GetMediaManager(c);
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(c->GetMediaManager(c), media);
  // Two null answers brought the count to 2, and the first successful question makes it 3. The
  // GetMediaManager call just before this line is answered from the cache, so it adds nothing.
  EXPECT_EQ(manager->media_asked_, 3);
  media->Next(media);
  media->PlayPause(media);
  EXPECT_EQ(manager->media_.calls_, (std::vector<std::string>{"Next", "PlayPause"}));

  // The wrapper side keeps its own child wrappers the same way.
  {
    bool wrapped_destroyed = false;
    auto inner = std::make_unique<FakeManager>(&wrapped_destroyed);
    FakeManager* inner_manager = inner.get();
    // Destroyed at the end of this block, together with its struct and the inner fake. The flag is
    // declared earlier in the block and so is still there when the fake's destructor writes to it.
    VocariManagerWrapper wrapper(MakeVocariManagerCStruct(std::move(inner), nullptr));
    EXPECT_EQ(wrapper.GetMediaManager(), nullptr);
    inner_manager->media_available_ = true;
    MediaManager* wrapped_media = wrapper.GetMediaManager();
    ASSERT_NE(wrapped_media, nullptr);
    EXPECT_EQ(wrapper.GetMediaManager(), wrapped_media);
    EXPECT_EQ(wrapper.GetDebugHooks(), wrapper.GetDebugHooks());
  }

  // Ends the manager and also frees the hooks and media structs handed out above. They are lent,
  // so freeing them here as well would be a double free.
  c->destroy(c);
  EXPECT_TRUE(destroyed);
}

// ---- Listeners ---------------------------------------------------------------------

class RecordingConversationListener : public ConversationStateListener {
 public:
  void OnConversationTurnStarted(bool spoken) override {
    log_.push_back(std::string("TurnStarted ") + (spoken ? "1" : "0"));
  }
  void OnConversationTurnFinished(int32_t resolution) override {
    log_.push_back("TurnFinished " + std::to_string(resolution));
  }
  void OnRecognitionStateChanged(int32_t state, const RecognitionResult& result) override {
    log_.push_back("Recognition " + std::to_string(state));
    // Copied, because the result is only a reference for the length of the call, while the tests
    // compare it afterwards.
    results_.push_back(result);
  }
  void OnRespondingStarted(bool is_error) override {
    log_.push_back(std::string("RespondingStarted ") + (is_error ? "1" : "0"));
  }
  void OnRespondingFinished() override { log_.push_back("RespondingFinished"); }

  std::vector<std::string> log_;
  std::vector<RecognitionResult> results_;
};

class RecordingDeviceListener : public DeviceStateListener {
 public:
  void OnStartFinished() override { log_.push_back("StartFinished"); }
  void OnSignedInStateChanged(bool signed_in) override {
    log_.push_back(std::string("SignedIn ") + (signed_in ? "1" : "0"));
  }
  void OnAlarmStartedRinging() override { log_.push_back("AlarmStarted"); }
  void OnAlarmStoppedRinging() override { log_.push_back("AlarmStopped"); }
  void OnTimerStartedRinging() override { log_.push_back("TimerStarted"); }
  void OnTimerStoppedRinging() override { log_.push_back("TimerStopped"); }
  void OnNotificationSet() override { log_.push_back("NotificationSet"); }
  void OnNotificationsCleared() override { log_.push_back("NotificationsCleared"); }
  void OnHoldStarted() override { log_.push_back("HoldStarted"); }
  void OnHoldEnded() override { log_.push_back("HoldEnded"); }
  void OnTtsActivityStarted() override { log_.push_back("TtsStarted"); }
  void OnTtsActivityFinished() override { log_.push_back("TtsFinished"); }
  void OnMicMutedChange(bool muted) override {
    log_.push_back(std::string("MicMuted ") + (muted ? "1" : "0"));
  }
  void OnStopTopInteractionRequested() override { log_.push_back("StopTopRequested"); }

  std::vector<std::string> log_;
};

TEST(ManagerCStructsTest, EveryDeviceStateSlotArrives) {
  RecordingDeviceListener listener;
  DeviceStateListenerWrapper wrapper(MakeDeviceStateListenerCStruct(&listener, nullptr));
  // Each row pairs a call with the single log entry it must cause. The calls take the interface
  // type, so they run through the wrapper and the struct's slot and reach the recording listener
  // only at the end.
  const struct {
    std::function<void(DeviceStateListener*)> call;
    const char* arrives;
  } cases[] = {
      {[](DeviceStateListener* l) { l->OnStartFinished(); }, "StartFinished"},
      {[](DeviceStateListener* l) { l->OnSignedInStateChanged(true); }, "SignedIn 1"},
      {[](DeviceStateListener* l) { l->OnSignedInStateChanged(false); }, "SignedIn 0"},
      {[](DeviceStateListener* l) { l->OnAlarmStartedRinging(); }, "AlarmStarted"},
      {[](DeviceStateListener* l) { l->OnAlarmStoppedRinging(); }, "AlarmStopped"},
      {[](DeviceStateListener* l) { l->OnTimerStartedRinging(); }, "TimerStarted"},
      {[](DeviceStateListener* l) { l->OnTimerStoppedRinging(); }, "TimerStopped"},
      {[](DeviceStateListener* l) { l->OnNotificationSet(); }, "NotificationSet"},
      {[](DeviceStateListener* l) { l->OnNotificationsCleared(); }, "NotificationsCleared"},
      {[](DeviceStateListener* l) { l->OnHoldStarted(); }, "HoldStarted"},
      {[](DeviceStateListener* l) { l->OnHoldEnded(); }, "HoldEnded"},
      {[](DeviceStateListener* l) { l->OnTtsActivityStarted(); }, "TtsStarted"},
      {[](DeviceStateListener* l) { l->OnTtsActivityFinished(); }, "TtsFinished"},
      {[](DeviceStateListener* l) { l->OnMicMutedChange(true); }, "MicMuted 1"},
      {[](DeviceStateListener* l) { l->OnStopTopInteractionRequested(); }, "StopTopRequested"},
  };
  for (const auto& c : cases) {
    listener.log_.clear();
    c.call(&wrapper);
    // The log is emptied before each call and compared with a one-element list, so a slot wired to
    // the wrong method, a call that arrives twice and one that does not arrive all fail.
    EXPECT_EQ(listener.log_, std::vector<std::string>{c.arrives});
  }
}

TEST(ManagerCStructsTest, EveryConversationStateSlotArrives) {
  RecordingConversationListener listener;
  // The raw pointer is kept so that slots can be called directly with integers that the wrapper's
  // bool parameters could not produce. The wrapper below owns the struct, so |c| is invalid after
  // the inner block.
  ConversationStateListenerCStruct* c = MakeConversationStateListenerCStruct(&listener, nullptr);
  {
    ConversationStateListenerWrapper wrapper(c);
    wrapper.OnConversationTurnStarted(true);
    wrapper.OnConversationTurnFinished(7);
    wrapper.OnRespondingStarted(false);
    wrapper.OnRespondingFinished();
    // Any non-zero int is true.
    c->OnRespondingStarted(c, 7);
    // The two values cover different mistakes: a comparison with 1 would reject the 7 above, and a
    // test for greater than zero would reject this -1.
    c->OnConversationTurnStarted(c, -1);
    EXPECT_EQ(listener.log_,
              (std::vector<std::string>{"TurnStarted 1", "TurnFinished 7", "RespondingStarted 0",
                                        "RespondingFinished", "RespondingStarted 1",
                                        "TurnStarted 1"}));
  }  // The wrapper destroys the view struct; the listener stays.
  // The size is unchanged at 6: destroying the view struct sends no event, and the listener, which
  // the struct only borrowed, can still be read.
  EXPECT_EQ(listener.log_.size(), 6u);
}

TEST(ManagerCStructsTest, RecognitionResultCrossesFlattened) {
  RecordingConversationListener listener;
  ConversationStateListenerWrapper wrapper(MakeConversationStateListenerCStruct(&listener, nullptr));
  RecognitionResult half;
  half.text = "turn on";
  half.stable_text = "turn";
  half.unstable_text = std::string(" o\0n", 4);
  half.event_text = "final";
  // 0.5 is exact both as a float and as a 32-bit fraction, where it is 0x80000000, so the round
  // trip can be compared for plain equality.
  half.event_value = 0.5f;
  wrapper.OnRecognitionStateChanged(3, half);
  // A default result checks that empty texts cross as empty strings and that the top of the value
  // range survives the conversion to an integer fraction.
  wrapper.OnRecognitionStateChanged(1, RecognitionResult());
  ASSERT_EQ(listener.results_.size(), 2u);
  const RecognitionResult& a = listener.results_[0];
  EXPECT_EQ(a.text, "turn on");
  EXPECT_EQ(a.stable_text, "turn");
  EXPECT_EQ(a.unstable_text, std::string(" o\0n", 4));
  EXPECT_EQ(a.event_text, "final");
  EXPECT_EQ(a.event_value, 0.5f);
  const RecognitionResult& b = listener.results_[1];
  EXPECT_EQ(b.text, "");
  EXPECT_EQ(b.stable_text, "");
  EXPECT_EQ(b.unstable_text, "");
  EXPECT_EQ(b.event_text, "");
  // A float has 24 significant bits, too few for 0xFFFFFFFF. The nearest float is 4294967296,
  // which is 2^32, so the fraction comes back as exactly 1.0.
  EXPECT_EQ(b.event_value, 1.0f);  // 0xFFFFFFFF rounds back to 1.0.
  EXPECT_EQ(listener.log_, (std::vector<std::string>{"Recognition 3", "Recognition 1"}));
}

// ---- Media -------------------------------------------------------------------------

class RecordingPlaybackListener : public PlaybackStateListener {
 public:
  void OnPlaybackStateChanged(const MediaStatus& status) override { statuses_.push_back(status); }
  std::vector<MediaStatus> statuses_;
};

// Compares field by field. A field added to MediaStatus or its metadata has to be added here too,
// or a crossing that loses it would still pass.
bool SameStatus(const MediaStatus& a, const MediaStatus& b) {
  return a.state == b.state && a.track_type == b.track_type && a.position_ms == b.position_ms &&
         a.metadata.album == b.metadata.album && a.metadata.album_art == b.metadata.album_art &&
         a.metadata.artist == b.metadata.artist && a.metadata.title == b.metadata.title &&
         a.metadata.duration_ms == b.metadata.duration_ms;
}

// Each value probes a different loss: 1 << 40 does not fit in 32 bits, the -1 duration needs its
// sign kept, and the artist has a NUL between its two letters. The int64_t is needed because
// shifting a 32-bit int by 40 is undefined.
MediaStatus FullStatus() {
  MediaStatus status;
  status.state = PLAYING;
  status.track_type = MEDIA_TRACK_CONTENT;
  status.position_ms = int64_t{1} << 40;
  status.metadata.album = "Album";
  status.metadata.album_art = "https://example.invalid/art.png";
  status.metadata.artist = std::string("A\0B", 3);
  status.metadata.title = "Title";
  status.metadata.duration_ms = -1;
  return status;
}

// Counts destroys of status structs made by MakeMediaStatusCStruct.
std::atomic<int> g_status_destroys{0};
// The destroy function that was in the struct before CountedStatus replaced it. It is global
// because a captureless lambda has nowhere else to find it. There is one slot, which holds the
// value from the latest CountedStatus call.
void (*g_status_destroy)(MediaStatusCStruct*) = nullptr;

// Builds a normal status struct and swaps in a destroy that counts first and then does the real
// work. The old pointer must be saved before the swap; saved afterwards, it would be the counting
// function, which would call itself without end.
MediaStatusCStruct* CountedStatus(const MediaStatus& status) {
  MediaStatusCStruct* c = MakeMediaStatusCStruct(status, nullptr);
  g_status_destroy = c->destroy;
  c->destroy = [](MediaStatusCStruct* self) {
    ++g_status_destroys;
    g_status_destroy(self);
  };
  return c;
}

TEST(ManagerCStructsTest, MediaStatusCrossesBothWays) {
  // The default status covers zeros and empty strings, the full one covers wide, negative and
  // NUL-bearing values. All objects in the body are made anew for each, so the expected sizes of 1
  // and 2 hold in both rounds.
  for (const MediaStatus& status : {MediaStatus(), FullStatus()}) {
    RecordingPlaybackListener listener;
    PlaybackStateListenerWrapper wrapper(MakePlaybackStateListenerCStruct(&listener, nullptr));
    wrapper.OnPlaybackStateChanged(status);
    ASSERT_EQ(listener.statuses_.size(), 1u);
    EXPECT_TRUE(SameStatus(listener.statuses_[0], status));

    RecordingMediaManager media;
    MediaManagerCStruct* media_c = MakeMediaManagerCStruct(&media, nullptr);
    {
      MediaManagerWrapper media_wrapper(media_c);  // Lent: leaves the struct alone.
      media_wrapper.SetExternalPlaybackState(status);
      // The registration is kept by the struct, not by this wrapper, so the listener can still be
      // reached after the block ends.
      media_wrapper.AddListener(&listener);
    }
    ASSERT_EQ(media.statuses_.size(), 1u);
    EXPECT_TRUE(SameStatus(media.statuses_[0], status));
    // The borrowed listener is reached through a struct and a wrapper of its own.
    ASSERT_EQ(media.listeners_.size(), 1u);
    media.listeners_[0]->OnPlaybackStateChanged(status);
    ASSERT_EQ(listener.statuses_.size(), 2u);
    EXPECT_TRUE(SameStatus(listener.statuses_[1], status));
    // Frees the wrapper that media.listeners_[0] points to, so this has to come after the last use
    // of that pointer. |media| and |listener| are only borrowed and stay.
    FreeMediaManagerCStruct(media_c);
  }
}

TEST(ManagerCStructsTest, StatusStructIsDestroyedOnceByTheReceiver) {
  RecordingMediaManager media;
  MediaManagerCStruct* c = MakeMediaManagerCStruct(&media, nullptr);
  RecordingPlaybackListener listener;
  PlaybackStateListenerCStruct* listener_c = MakePlaybackStateListenerCStruct(&listener, nullptr);

  // The counter is shared by the whole process, so it is set back for the case that the test runs
  // more than once.
  g_status_destroys = 0;
  // The callee takes the struct over, so the test must not destroy it. The count of 1 right after
  // the call shows that it was read and destroyed before the function returned.
  c->SetExternalPlaybackState(c, CountedStatus(FullStatus()));
  EXPECT_EQ(g_status_destroys, 1);
  listener_c->OnPlaybackStateChanged(listener_c, CountedStatus(MediaStatus()));
  EXPECT_EQ(g_status_destroys, 2);
  EXPECT_EQ(media.statuses_.size(), 1u);
  EXPECT_EQ(listener.statuses_.size(), 1u);

  // A listener added through the struct is called with the status until the struct
  // goes; freeing the struct frees the listener struct through its wrapper.
  c->AddListener(c, listener_c);
  ASSERT_EQ(media.listeners_.size(), 1u);
  media.listeners_[0]->OnPlaybackStateChanged(FullStatus());
  // The first status came through the direct call on |listener_c|, the second through the wrapper.
  // The wrapper builds a status struct of its own, which is not a counted one, so
  // g_status_destroys is not checked again.
  ASSERT_EQ(listener.statuses_.size(), 2u);
  EXPECT_TRUE(SameStatus(listener.statuses_[1], FullStatus()));
  FreeMediaManagerCStruct(c);
}

TEST(ManagerCStructsTest, MetadataStructsAreIndependentCopies) {
  MediaStatusCStruct* status = MakeMediaStatusCStruct(FullStatus(), nullptr);
  MediaMetadataCStruct* first = status->GetMetadata(status);
  MediaMetadataCStruct* second = status->GetMetadata(status);
  ASSERT_NE(first, second);
  // Destroyed before |second| is read, so that strings shared between the two structs would show
  // up as a use after free. The caller must destroy each struct that GetMetadata returns.
  first->destroy(first);
  std::string title;
  // The title is delivered to a sink function that receives &title as its data, which leaves the
  // caller no string to free.
  second->GetTitle(second, &AssignStringSink, &title);
  EXPECT_EQ(title, "Title");
  EXPECT_EQ(second->GetDurationMs(second), -1);
  second->destroy(second);
  // The status struct is still whole.
  EXPECT_EQ(status->GetState(status), PLAYING);
  EXPECT_EQ(status->GetPositionMs(status), int64_t{1} << 40);
  // Reading leaves the struct with the caller, hence the separate destroy that follows.
  EXPECT_TRUE(SameStatus(ReadMediaStatusCStruct(status), FullStatus()));
  status->destroy(status);
}

// ---- Handlers and URI requests -----------------------------------------------------

class RecordingHandler : public DeviceActionHandler {
 public:
  RecordingHandler(std::vector<std::string>* log) : log_(log) {}
  // Written to a log outside the handler, because the handler itself cannot be asked once it is
  // gone. The log must outlive it.
  ~RecordingHandler() override { log_->push_back("deleted"); }
  std::string GetHandlerContext() override { return "context"; }
  void HandleDeviceAction(const std::string& payload) override {
    log_->push_back("action " + payload);
  }

 private:
  std::vector<std::string>* const log_;
};

TEST(ManagerCStructsTest, DeviceActionHandlerEndsWithTheManagersWrapper) {
  ManagerRoundTrip trip;
  // |log| is declared after |trip| and is therefore destroyed before it. The handler writes to it
  // from its destructor, so the manager's handlers have to be cleared before the test ends.
  std::vector<std::string> log;
  // Ownership passes to the manager's side with this call, so nothing here deletes the handler.
  // What the manager stores is a wrapper around a struct, not this object.
  trip.wrapper->RegisterDeviceActionHandler(new RecordingHandler(&log));
  ASSERT_EQ(trip.manager->handlers_.size(), 1u);
  DeviceActionHandler* handler = trip.manager->handlers_[0].get();
  EXPECT_EQ(handler->GetHandlerContext(), "context");
  handler->HandleDeviceAction("{\"x\":1}");
  EXPECT_EQ(log, (std::vector<std::string>{"action {\"x\":1}"}));
  // The manager deletes its wrapper: the struct's destroy deletes the host's handler.
  trip.manager->handlers_.clear();
  EXPECT_EQ(log, (std::vector<std::string>{"action {\"x\":1}", "deleted"}));
}

class FakeUriRequest : public UriRequest {
 public:
  explicit FakeUriRequest(std::vector<std::string>* log) : log_(log) {}
  ~FakeUriRequest() override { log_->push_back("request deleted"); }
  int32_t GetMethod() override { return kPost; }
  std::string GetPath() override { return "/debug/state"; }
  std::string GetBody() override { return std::string("b\0dy", 4); }
  bool HasQueryParameter(const std::string& name) override { return name == "q"; }
  bool GetQueryParameter(const std::string& name, std::string* value) override {
    // A miss returns false and leaves |value| alone. The test relies on this to show that the
    // wrapper does not clear the caller's string either.
    if (name != "q") return false;
    *value = "1";
    return true;
  }
  bool HasHeader(const std::string& name) override { return name == "Host"; }
  bool GetHeader(const std::string& name, std::string* value) override {
    if (name != "Host") return false;
    *value = "device";
    return true;
  }
  void SetContentType(const std::string& type) override { log_->push_back("type " + type); }
  void SetResponseBody(const std::string& body) override { log_->push_back("body " + body); }
  void SetStatusCode(int32_t code) override { log_->push_back("code " + std::to_string(code)); }
  void AddResponseHeader(const std::string& line) override { log_->push_back("header " + line); }
  void AppendResponseBody(const std::string& text) override { log_->push_back("append " + text); }
  bool SendResponse() override {
    log_->push_back("sent");
    return true;
  }

 private:
  std::vector<std::string>* const log_;
};

TEST(ManagerCStructsTest, UriRequestOperationsCross) {
  std::vector<std::string> log;
  {
    UriRequestWrapper request(
        MakeUriRequestCStruct(std::make_unique<FakeUriRequest>(&log), nullptr));
    EXPECT_EQ(request.GetMethod(), UriRequest::kPost);
    EXPECT_EQ(request.GetPath(), "/debug/state");
    EXPECT_EQ(request.GetBody(), std::string("b\0dy", 4));
    EXPECT_TRUE(request.HasQueryParameter("q"));
    EXPECT_FALSE(request.HasQueryParameter("r"));
    // A marker that a failed lookup must leave in place. The same check is repeated below with a
    // missing header, where "1" from the successful query has to survive.
    std::string value = "untouched";
    EXPECT_FALSE(request.GetQueryParameter("r", &value));
    EXPECT_EQ(value, "untouched");
    EXPECT_TRUE(request.GetQueryParameter("q", &value));
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(request.HasHeader("Host"));
    EXPECT_FALSE(request.GetHeader("Accept", &value));
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(request.GetHeader("Host", &value));
    EXPECT_EQ(value, "device");
    request.SetContentType("text/plain");
    request.SetResponseBody("ok");
    request.SetStatusCode(404);
    request.AddResponseHeader("X-A: b");
    request.AppendResponseBody("!");
    EXPECT_TRUE(request.SendResponse());
  }
  EXPECT_EQ(log, (std::vector<std::string>{"type text/plain", "body ok", "code 404",
                                           "header X-A: b", "append !", "sent",
                                           "request deleted"}));
}

// Paths are copied out of each request because the handler deletes the request before it returns.
struct HandlerRecord {
  int runs = 0;
  int frees = 0;
  std::vector<std::string> paths;
};

TEST(ManagerCStructsTest, UriHandlerRunsPerRequestAndIsFreedOnce) {
  RecordingHooks hooks;
  VocariManagerDebugHooksCStruct* c = MakeVocariManagerDebugHooksCStruct(&hooks, nullptr);
  HandlerRecord record;
  {
    // The hooks struct is lent, so the end of this block leaves |c| usable. The handler runs only
    // after the block, which shows that it does not depend on the wrapper it was registered
    // through.
    VocariManagerDebugHooksWrapper wrapper(c);
    wrapper.RegisterUriPath(
        "/debug",
        PortableCallback<UriRequest*>(
            &record,
            [](void* data, UriRequest* request) {
              auto* r = static_cast<HandlerRecord*>(data);
              ++r->runs;
              r->paths.push_back(request->GetPath());
              request->SetStatusCode(200);
              // |request| is a wrapper here. Deleting it destroys the request struct, which
              // deletes the FakeUriRequest and logs "request deleted". The path and status calls
              // must come before it.
              delete request;  // The handler owns each request.
            },
            [](void* data) { ++static_cast<HandlerRecord*>(data)->frees; }),
        {1, -2});
    wrapper.SetDebugVariable("name", "value");
  }
  EXPECT_EQ(hooks.path_, "/debug");
  EXPECT_EQ(hooks.values_, (std::vector<int32_t>{1, -2}));
  EXPECT_EQ(hooks.variables_,
            (std::vector<std::pair<std::string, std::string>>{{"name", "value"}}));

  std::vector<std::string> log;
  // Each run consumes its request, so each needs a new one. Running repeatedly must leave the
  // handler's record in place, hence frees 0 after two runs.
  hooks.handler_.RunRepeating(new FakeUriRequest(&log));
  hooks.handler_.RunRepeating(new FakeUriRequest(&log));
  EXPECT_EQ(record.runs, 2);
  EXPECT_EQ(record.frees, 0);
  EXPECT_EQ(record.paths, (std::vector<std::string>{"/debug/state", "/debug/state"}));
  EXPECT_EQ(log, (std::vector<std::string>{"code 200", "request deleted", "code 200",
                                           "request deleted"}));
  hooks.handler_.Reset();  // The debug facility lets the handler go.
  EXPECT_EQ(record.frees, 1);
  FreeVocariManagerDebugHooksCStruct(c);
}

// ---- A host written in C -----------------------------------------------------------

TEST(ManagerCStructsTest, CHostListenersLiveUntilTheManagerStructGoes) {
  bool destroyed = false;
  auto fake = std::make_unique<FakeManager>(&destroyed);
  FakeManager* manager = fake.get();
  VocariManagerCStruct* c = MakeVocariManagerCStruct(std::move(fake), nullptr);
  // The host's listeners write to this record until they are destroyed, which happens as late as
  // c->destroy, so it must stay alive until then.
  CManagerHostRecord record = {};
  ASSERT_EQ(CManagerHostUseManager(c, &record), 0);
  EXPECT_STREQ(record.device_id, "dev");  // The C host keeps the bytes up to the NUL.

  // Count 0 is an empty list; the source is never asked.
  ASSERT_EQ(manager->tokens_.size(), 2u);
  EXPECT_TRUE(manager->tokens_[0].empty());
  EXPECT_EQ(manager->tokens_[1], (std::vector<std::pair<std::string, std::string>>{
                                     {"user-1", "token-1"}, {"user-2", "token-2"}}));

  ASSERT_EQ(manager->conversation_.size(), 1u);
  ASSERT_EQ(manager->device_.size(), 1u);
  // The stored pointers are wrappers around structs filled in by C code, so these calls go from
  // the C++ interface to plain C functions, which note what they received in |record|.
  manager->conversation_[0]->OnRespondingStarted(true);
  RecognitionResult result;
  result.text = "hello";
  result.event_value = 0.5f;
  manager->conversation_[0]->OnRecognitionStateChanged(3, result);
  manager->conversation_[0]->OnConversationTurnStarted(true);
  manager->device_[0]->OnMicMutedChange(true);
  manager->device_[0]->OnHoldEnded();
  EXPECT_EQ(record.responding_error, 1);
  EXPECT_STREQ(record.recognized, "hello");
  // The C side sees the raw fraction: 0.5 of 2^32 is 2^31, or 0x80000000.
  EXPECT_EQ(record.recognized_value, 0x80000000u);
  EXPECT_EQ(record.turn_started, 1);
  EXPECT_EQ(record.mic_muted, 1);
  // One for the mute change and one for the end of the hold.
  EXPECT_EQ(record.device_calls, 2);

  // Still 0 after all the events, then 2 after the destroy: one conversation-state and one
  // device-state listener, each released once.
  EXPECT_EQ(record.listener_destroys, 0);
  c->destroy(c);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(record.listener_destroys, 2);
}

}  // namespace
}  // namespace vocari
