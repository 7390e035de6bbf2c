// The C interface in process, over the reference platform in a private configuration
// directory and root.
#include "contrib/internal/kiln/kiln_client.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "contrib/core/file_utils.h"
#include "contrib/internal/kiln/manager_cstructs.h"
#include "contrib/internal/kiln/vocari_embedder.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "internal/vocari/config/vocari_manager_options.h"
#include "internal/vocari/controller/libvocari_entrypoint.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/controller/testing/null_vocari_manager.h"
#include "internal/vocari/media/media_manager.h"

namespace vocari_client {
namespace kiln {
namespace {

// Sets the environment variable |name| to |value|, or unsets it when |value| is null.
void SetOrUnset(const char* name, const char* value) {
  // The last argument makes setenv replace a value left by an earlier row. An empty |value| still
  // sets the variable, which the tables below keep apart from an unset one.
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

// Guards |g_codes| and the vector it points to, since events may arrive on library threads while
// the test thread reads.
std::mutex g_mutex;
// Points at the running fixture's |codes_|; null between tests, when events are dropped. The
// listener receives no context argument, so it can find its test only through a global.
std::vector<int>* g_codes = nullptr;

// The listener owns |json| and must free it on each call, also when nobody is recording.
extern "C" void RecordClientEvent(int event_code, char* json) {
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_codes) g_codes->push_back(event_code);
  }
  free(json);
}

// Gives each test a configuration home and a place for the event codes its listener receives.
class KilnClientTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = vocari::test::UseAlsaTestHome();
    std::lock_guard<std::mutex> hold(g_mutex);
    g_codes = &codes_;
  }
  void TearDown() override {
    // The environment outlives the test, so a value left here would reach the next handle's
    // configuration.
    unsetenv("VOCARI_MIC_SENSITIVITY");
    std::lock_guard<std::mutex> hold(g_mutex);
    // |codes_| goes with the fixture; a late event must not find a pointer to it.
    g_codes = nullptr;
  }
  // Nothing here creates the folder: it appears when Create probes it, and NullListenerIsRefused
  // builds on that.
  std::string Root() const { return home_ + "/kiln_root"; }

  std::string home_;
  std::vector<int> codes_;
};

TEST_F(KilnClientTest, ConfigurationTextHoldsExactlyTheTable) {
  EXPECT_EQ(KilnClient::BuildConfigText("model \"x\"\\", 35),
            R"({"audio_input":{"sources":[{"mic_sensitivity":35}]},)"
            R"("device":{"embedder_build_info":"190283","model_id":"model \"x\"\\",)"
            R"("model_revision":1},"internal":{"disable_log_files":true,)"
            R"("enable_log_timestamps":false},"logging":{"output_type":[]}})");
}

TEST_F(KilnClientTest, LocalSpeechServiceFromTheEnvironment) {
  // The last three rows are refused for different reasons: an address outside loopback, a host
  // name other than localhost, and a loopback address without a port.
  const struct {
    const char* value;  // null: unset
    const char* expected;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"127.0.0.1:7001", "127.0.0.1:7001"},
      {"[::1]:7001", "[::1]:7001"},
      {"localhost:80", "localhost:80"},
      {"10.0.0.1:7001", ""},
      {"speech.example:443", ""},
      {"127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    SetOrUnset("VOCARI_LOCAL_SPEECH_SERVICE", c.value);
    EXPECT_EQ(KilnClient::ReadLocalSpeechService(), c.expected);
  }
  unsetenv("VOCARI_LOCAL_SPEECH_SERVICE");
  // The three extra keys are spread among the others by sorting. The authentication mode is a
  // number and the plaintext switch a boolean, so neither may appear in quotes.
  EXPECT_EQ(KilnClient::BuildConfigText("m", 0, "127.0.0.1:7001"),
            R"({"audio_input":{"sources":[{"mic_sensitivity":0}]},)"
            R"("device":{"embedder_build_info":"190283","model_id":"m",)"
            R"("model_revision":1},"internal":{"allow_loopback_plaintext":true,)"
            R"("authentication_mode":3,"disable_log_files":true,)"
            R"("enable_log_timestamps":false,"sonder_grpc_server_uri":"127.0.0.1:7001"},)"
            R"("logging":{"output_type":[]}})");
}

TEST_F(KilnClientTest, LogLevelFromTheEnvironment) {
  // "warning" fails because the comparison is exact, and "FATAL" because it is not among the
  // levels a host may ask for.
  const struct {
    const char* value;  // null: unset
    const char* expected;
    bool warns;
  } cases[] = {
      {nullptr, "", false},         {"", "", false},       {"WARNING", "WARNING", false},
      {"VERBOSE", "VERBOSE", false}, {"warning", "", true}, {"FATAL", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    SetOrUnset("VOCARI_LOG_LEVEL", c.value);
    testing::internal::CaptureStderr();
    EXPECT_EQ(KilnClient::ReadLogLevel(), c.expected);
    const std::string err = testing::internal::GetCapturedStderr();
    // The refusal lists the accepted levels, WARNING among them, so the search finds it by its own
    // text. An accepted "WARNING" writes no line and leaves the capture without the word.
    EXPECT_EQ(err.find("WARNING") != std::string::npos, c.warns) << err;
  }
  unsetenv("VOCARI_LOG_LEVEL");
  // A level sends the library's lines to standard error; without one they go nowhere.
  EXPECT_EQ(KilnClient::BuildConfigText("m", 0, "", "WARNING"),
            R"({"audio_input":{"sources":[{"mic_sensitivity":0}]},)"
            R"("device":{"embedder_build_info":"190283","model_id":"m",)"
            R"("model_revision":1},"internal":{"disable_log_files":true,)"
            R"("enable_log_timestamps":false},)"
            R"("logging":{"level":"WARNING","output_type":["SYSTEM_DEBUG"]}})");
}

TEST_F(KilnClientTest, MicSensitivityFromTheEnvironment) {
  // Holds for both rows that give 35, because the announcement prints the parsed number and not
  // the variable's text.
  const std::string announced =
      "Overwriting the default mic sensitivity of 0 with 35.\nTo return to the default "
      "value run:\n\tunset VOCARI_MIC_SENSITIVITY\n\n";
  // " 35abc" gives 35: the leading blank is skipped and reading stops at "a". "99999999999" has
  // digits but is above the 32-bit maximum, so it warns like "abc" and gives 0. "0" is valid and
  // silent, as it changes nothing.
  const struct {
    const char* value;  // null: unset
    int32_t expected;
    bool prints;
    bool warns;
  } cases[] = {
      {nullptr, 0, false, false}, {"0", 0, false, false},       {"35", 35, true, false},
      {" 35abc", 35, true, false}, {"abc", 0, false, true},     {"99999999999", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    SetOrUnset("VOCARI_MIC_SENSITIVITY", c.value);
    // The two streams are captured apart because the announcement goes to standard output and the
    // warnings to standard error; a row must not write to the wrong one.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(KilnClient::ReadMicSensitivity(), c.expected);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, c.prints ? announced : "");
    EXPECT_EQ(err.find("WARNING") != std::string::npos, c.warns) << err;
  }
}

// The first three refusals come before Create takes the process's one handle, so the fourth call
// can still succeed.
TEST_F(KilnClientTest, HandlesThatCannotBeMadeAreNull) {
  EXPECT_EQ(vocari_new(&RecordClientEvent, nullptr, Root().c_str()), nullptr);
  EXPECT_EQ(vocari_new(&RecordClientEvent, "", Root().c_str()), nullptr);
  // 253 bytes is one above kMaxModelIdLength. The temporary string lives until the call has
  // returned.
  EXPECT_EQ(vocari_new(&RecordClientEvent, std::string(253, 'm').c_str(), Root().c_str()),
            nullptr);
  vocari_handle* first = vocari_new(&RecordClientEvent, "test-model", Root().c_str());
  ASSERT_NE(first, nullptr);
  // One handle per process: the second is refused, the first goes on.
  EXPECT_EQ(vocari_new(&RecordClientEvent, "test-model", Root().c_str()), nullptr);
  // Before Start the id is an empty text and not null, so a host may print or compare it at any
  // time.
  EXPECT_STREQ(vocari_device_id(first), "");
  vocari_free(first);
  // Works only because vocari_free gave the process's handle back. A null root skips the write
  // probe and is left to the platform.
  vocari_handle* again = vocari_new(&RecordClientEvent, "test-model", nullptr);
  EXPECT_NE(again, nullptr);
  vocari_free(again);
  vocari_free(nullptr);
  EXPECT_STREQ(vocari_version(), "190283");
}

TEST_F(KilnClientTest, StartGivesTheDeviceIdAndConversationsWaitForStartUp) {
  vocari_handle* handle = vocari_new(&RecordClientEvent, "test-model", Root().c_str());
  ASSERT_NE(handle, nullptr);
  vocari_start(handle);
  // The id is there as soon as vocari_start returns, without waiting for start-up to finish.
  EXPECT_EQ(strlen(vocari_device_id(handle)), 32u);
  // No check-in here: start-up never finishes, so these do nothing.
  EXPECT_FALSE(reinterpret_cast<KilnClient*>(handle)->started());
  vocari_start_conversation(handle);
  vocari_stop_conversation(handle);
  vocari_send_text_query(handle, "hello");
  vocari_free(handle);
}

TEST_F(KilnClientTest, MuteWritesAndUnmuteRemovesTheMicStateFile) {
  // Must be the path SetMicMute builds; it lies under the configuration directory, not under the
  // handle's root.
  const std::string path = vocari::core::GetConfigDirectory() + "/vocari/mic_state";
  // A NULL handle does nothing, as with every other function.
  vocari_set_mic_mute(nullptr, 1);
  // Shows that the file is absent at first, so finding it below is the handle's doing.
  EXPECT_FALSE(std::filesystem::exists(path));
  vocari_handle* handle = vocari_new(&RecordClientEvent, "test-model", Root().c_str());
  ASSERT_NE(handle, nullptr);
  // The handle was never started: muting does not wait for Start.
  vocari_set_mic_mute(handle, 1);
  EXPECT_EQ(vocari::core::ReadFileToString(path, false), "off");
  // A repeated mute writes the same text again instead of toggling or appending.
  vocari_set_mic_mute(handle, 1);
  EXPECT_EQ(vocari::core::ReadFileToString(path, false), "off");
  vocari_set_mic_mute(handle, 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  vocari_free(handle);
}

// Waits (bounded) until |done| holds.
template <typename Condition>
bool WaitFor(Condition done) {
  // 2000 rounds of 10 ms give about 20 seconds. The check after the loop catches a condition that
  // came true during the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    usleep(10 * 1000);
  }
  return done();
}

TEST_F(KilnClientTest, TokensAfterAStartWithoutTokensAreRefused) {
  // Before the handle: the manager's logging then leaves the capture as the sink.
  base::test::ScopedLogCapture log;
  vocari_handle* handle = vocari_new(&RecordClientEvent, "test-model", Root().c_str());
  ASSERT_NE(handle, nullptr);
  vocari_start(handle);
  // Copied into a string, so the comparison at the end is with the text as it was now and not with
  // the same pointer.
  const std::string device_id = vocari_device_id(handle);
  ASSERT_EQ(device_id.size(), 32u);

  // Start ran without tokens, so the manager made its own auth manager.
  const std::string refusal =
      "AuthManager should not exist if tokens are being passed through VocariManager.";
  // 17 is the full length of the text, so the search further down looks for exactly what was
  // handed over.
  vocari_set_access_token(handle, "secret-token-text", 17);
  // The refusal may be logged after the call has returned, so the test polls for it.
  EXPECT_TRUE(WaitFor([&] { return log.Contains(refusal); }));
  // One call gives one refusal; a second line would mean that the token was handed on twice.
  EXPECT_EQ(log.CountContaining(refusal), 1);
  // The token is a secret to the host and must not show up in any captured line.
  EXPECT_FALSE(log.Contains("secret-token-text"));
  // The handle goes on as before.
  EXPECT_EQ(vocari_device_id(handle), device_id);
  vocari_free(handle);
}

// Separate from |g_codes|: this listener only has to tell calls before vocari_free returned from
// calls after it. Both are atomic because library threads may run the listener.
std::atomic<bool> g_freed{false};
std::atomic<int> g_calls_after_free{0};

extern "C" void RecordCallAfterFree(int event_code, char* json) {
  if (g_freed) ++g_calls_after_free;
  free(json);
}

TEST_F(KilnClientTest, NoListenerCallAfterFreeReturns) {
  vocari_handle* handle = vocari_new(&RecordCallAfterFree, "test-model", Root().c_str());
  ASSERT_NE(handle, nullptr);
  vocari_start(handle);
  // Mic-state changes keep the platform's file watcher and the manager busy as the
  // handle goes.
  for (int i = 0; i < 3; ++i) {
    vocari_set_mic_mute(handle, 1);
    vocari_set_mic_mute(handle, 0);
  }
  // Checked first so that the absence below means something: a wrong name would never be found and
  // would pass there unnoticed. Linux keeps 15 characters of a thread name, which is the length of
  // this one.
  EXPECT_TRUE(vocari::test::HasThread("Vocari.VocariMa"));
  EXPECT_TRUE(vocari::test::HasThread("ActivityThread"));
  vocari_free(handle);
  // Set only after vocari_free has returned, because calls during the teardown are allowed.
  g_freed = true;
  // Every thread that calls the listener is gone with the handle.
  EXPECT_FALSE(vocari::test::HasThread("Vocari.VocariMa"));
  EXPECT_FALSE(vocari::test::HasThread("ActivityThread"));
  vocari_set_mic_mute(nullptr, 1);
  vocari_set_mic_mute(nullptr, 0);
  EXPECT_EQ(g_calls_after_free.load(), 0);
}

TEST_F(KilnClientTest, NullListenerIsRefused) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(vocari_new(nullptr, "test-model", Root().c_str()), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "vocari_new: refused, |event_listener| can not be null"),
            std::string::npos);
  // Nothing was made: a handle can be made next.
  EXPECT_FALSE(std::filesystem::exists(Root()));
  // Also shows that the refusal did not take the process's one handle.
  vocari_handle* handle = vocari_new(&RecordClientEvent, "test-model", Root().c_str());
  EXPECT_NE(handle, nullptr);
  vocari_free(handle);
}

// ---- The handle over a recording entry point --------------------------------------
//
// The handle reaches its manager only through the entry point's function tables; a
// test factory of the same type hands out an entry point whose manager, internal
// interface and media manager record what reaches them. Listener and handler calls
// then travel back through the same tables, as the manager's would.

struct EntrypointRecord;
// The handle makes a fresh entry point, with a null context, each time it needs one. What must
// last from one to the next therefore lives outside them, in this record and |g_internal|.
EntrypointRecord* g_record = nullptr;

// What the handle asked of the entry point, in order ("what(arguments)").
struct EntrypointRecord {
  // Locked like the readers below, so calls may be recorded from any thread. Calls returns a copy,
  // which stays steady while more come in.
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> hold(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(mutex);
    return calls;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex);
    calls.clear();
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  // The text from the latest CreateVocariManager call, kept apart from |calls| so that the order
  // checks stay short.
  std::string config;
  // Must be set before the client is made, as Create asks for the manager at once.
  bool refuse_manager = false;
  // Owned by the manager struct the handle holds; valid while the handle lives.
  class RecordingManager* manager = nullptr;
};

// Records the registration and keeps the listener, so that a test can play the part of a player
// reporting its state. The playback commands do nothing.
class RecordingMediaManager : public media::MediaManager {
 public:
  void AddListener(Listener* listener) override {
    g_record->Add("media.AddListener");
    listeners.push_back(listener);
  }
  void Next() override {}
  void Previous() override {}
  void Resume() override {}
  void Pause() override {}
  void PlayPause() override {}
  void StopAndClearPlaylist() override {}
  void SetExternalPlaybackState(const vocari::MediaStatus&) override {}

  std::vector<Listener*> listeners;
};

// Notes each call that matters to the handle and keeps the registered listeners, so a test can
// fire start-up and mute events by hand.
class RecordingManager : public test::NullManager {
 public:
  // Writes to |g_record|, so the client must be destroyed before TearDown clears it. A client held
  // in a test's own scope is.
  ~RecordingManager() override { g_record->manager = nullptr; }

  void Start() override { g_record->Add("Start"); }
  void RegisterDeviceActionHandler(DeviceActionHandler* handler) override {
    g_record->Add("RegisterDeviceActionHandler");
    // Takes ownership, as the handle passes a handler made with new and keeps no pointer to it.
    handler_.reset(handler);
  }
  void AddConversationStateListener(ConversationStateListener* listener) override {
    g_record->Add("AddConversationStateListener");
    conversation_listeners.push_back(listener);
  }
  void AddDeviceStateListener(DeviceStateListener* listener) override {
    g_record->Add("AddDeviceStateListener");
    device_listeners.push_back(listener);
  }
  void EnableListening(bool enabled) override {
    g_record->Add(std::string("EnableListening(") + (enabled ? "true" : "false") + ")");
  }
  // The callback is dropped without being run; the handle passes an empty one and waits for no
  // answer.
  void PlayAudioWithFocus(uint16_t resource_id, int32_t focus,
                          vocari::PortableCallback<bool>&&) override {
    g_record->Add("PlayAudioWithFocus(" + std::to_string(resource_id) + ", " +
                  std::to_string(focus) + ")");
  }
  void StartVocariInteraction() override { g_record->Add("StartVocariInteraction"); }
  void StopVocariInteraction() override { g_record->Add("StopVocariInteraction"); }
  void SetAuthTokens(const std::vector<std::pair<std::string, std::string>>& tokens) override {
    std::string call = "SetAuthTokens(";
    for (const auto& token : tokens) call += "{" + token.first + ", " + token.second + "}";
    g_record->Add(call + ")");
  }
  // Not recorded, so the expected lists show "Start" without the id query that follows it.
  std::string GetDeviceId() override { return "0123456789abcdef0123456789abcdef"; }
  MediaManager* GetMediaManager() override { return &media; }

  // As the manager calls its listeners: in the order they were added.
  void StartFinished() {
    for (DeviceStateListener* listener : device_listeners) listener->OnStartFinished();
  }
  void MicMutedChange(bool muted) {
    for (DeviceStateListener* listener : device_listeners) listener->OnMicMutedChange(muted);
  }
  DeviceActionHandler* handler() { return handler_.get(); }

  std::vector<DeviceStateListener*> device_listeners;
  std::vector<ConversationStateListener*> conversation_listeners;
  RecordingMediaManager media;

 private:
  std::unique_ptr<DeviceActionHandler> handler_;
};

class RecordingInternal : public test::FakeVocariManagerInternal {
 public:
  std::unique_ptr<VocariManagerOptions> CreateOptions() override {
    return std::make_unique<VocariManagerOptionsImpl>();
  }
  void SetOptions(const VocariManagerOptions& options,
                  vocari::PortableCallback<bool>&& done) override {
    // The cast relies on the options being of the kind CreateOptions above makes. Both names must
    // have been set, since their values are read without a check.
    const auto& given = static_cast<const VocariManagerOptionsImpl&>(options);
    g_record->Add("SetOptions(" + given.product_name().value() + ", " +
                  given.device_model().value() + ")");
  }
  void RegisterActionModule(ActionModule* module) override {
    g_record->Add("RegisterActionModule(" + module->GetName() + ")");
  }
  void SendTextQuery(const std::string& query) override {
    g_record->Add("SendTextQuery(" + query + ")");
  }
};

RecordingInternal* g_internal = nullptr;

// Hands out the recording manager and interface in place of the library's. A new one is made for
// each use, so it holds no state of its own.
class RecordingEntrypoint : public LibvocariEntrypoint {
 public:
  std::unique_ptr<VocariManager> CreateVocariManager(const std::string& config,
                                                     vocari::PlatformApi* platform) override {
    g_record->Add(std::string("CreateVocariManager(") + (platform ? "platform" : "null") + ")");
    g_record->config = config;
    // The call and its configuration are recorded before this, so a test can tell a refused
    // manager from one never asked for.
    if (g_record->refuse_manager) return nullptr;
    auto manager = std::make_unique<RecordingManager>();
    // Noted before ownership moves to the caller; the manager's destructor clears it again.
    g_record->manager = manager.get();
    return manager;
  }
  std::unique_ptr<vocari::PlatformEntrypoint> CreatePlatformModuleLoader() override {
    return nullptr;
  }
  VocariManagerInternal* GetVocariManagerInternal(VocariManager* manager) override {
    // Gives the interface only for the manager made above, which also checks that the handle
    // passes its own manager back through the tables.
    return manager && manager == g_record->manager ? g_internal : nullptr;
  }
};

EntrypointCStruct* NewRecordingEntrypoint(void* context) {
  return vocari::MakeEntrypointCStruct(std::make_unique<RecordingEntrypoint>(), context);
}

// Adds the recording globals to the base fixture. They are set after the base's SetUp and cleared
// before its TearDown, so the two nest.
class KilnClientWiringTest : public KilnClientTest {
 protected:
  void SetUp() override {
    KilnClientTest::SetUp();
    g_record = &record_;
    g_internal = &internal_;
  }
  void TearDown() override {
    unsetenv("VOCARI_DISABLE_MUTE_TTS");
    g_internal = nullptr;
    g_record = nullptr;
    KilnClientTest::TearDown();
  }
  std::unique_ptr<KilnClient> NewClient() {
    return KilnClient::Create(&RecordClientEvent, "test-model", Root().c_str(),
                              &NewRecordingEntrypoint);
  }
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return codes_;
  }
  void ClearCodes() {
    std::lock_guard<std::mutex> hold(g_mutex);
    codes_.clear();
  }

  EntrypointRecord record_;
  RecordingInternal internal_;
};

TEST_F(KilnClientWiringTest, NewHandsTheManagerItsListenersModuleHandlerAndOptions) {
  std::unique_ptr<KilnClient> client = NewClient();
  ASSERT_TRUE(client);
  // The order is part of the check. The handle comes before the bridge among the device listeners,
  // so that it knows start-up is over before the host is told.
  EXPECT_EQ(record_.Calls(),
            (std::vector<std::string>{
                "CreateVocariManager(platform)",
                "EnableListening(true)",
                "AddDeviceStateListener",  // the handle
                "AddDeviceStateListener",  // the bridge
                "AddConversationStateListener",
                "RegisterActionModule(kiln_delegate)",
                "RegisterDeviceActionHandler",
                "SetOptions(kiln, linux-arm6)",
            }));
  // Equal only while no variable changes the configuration, which is why each test that sets one
  // unsets it again.
  EXPECT_EQ(record_.config, KilnClient::BuildConfigText("test-model", 0));
  EXPECT_TRUE(Codes().empty());

  // The handler the manager took over hands a payload to the host unchanged.
  ASSERT_TRUE(record_.manager->handler());
  EXPECT_EQ(record_.manager->handler()->GetHandlerContext(), "");
  // The payload is not JSON, yet it must give one event, seen here by its code 14.
  record_.manager->handler()->HandleDeviceAction("not json \"at all\"");
  EXPECT_EQ(Codes(), std::vector<int>{14});
}

TEST_F(KilnClientWiringTest, NoManagerNoHandle) {
  record_.refuse_manager = true;
  EXPECT_FALSE(NewClient());
  // Nothing follows the refused creation: no listener is added and no option is set on a manager
  // that does not exist.
  EXPECT_EQ(record_.Calls(), std::vector<std::string>{"CreateVocariManager(platform)"});
}

TEST_F(KilnClientWiringTest, ConversationCallsTakeEffectOnceStartUpFinished) {
  std::unique_ptr<KilnClient> client = NewClient();
  ASSERT_TRUE(client);
  // The C functions work on the same object, but |client| still owns it, so this test does not
  // call vocari_free.
  auto* handle = reinterpret_cast<vocari_handle*>(client.get());
  // Drops the wiring calls made by Create, so that the list below begins with Start.
  record_.Clear();

  vocari_start(handle);
  EXPECT_STREQ(vocari_device_id(handle), "0123456789abcdef0123456789abcdef");
  // Tokens are not held back.
  vocari_set_access_token(handle, "token-and-more", 5);
  vocari_start_conversation(handle);
  vocari_stop_conversation(handle);
  vocari_send_text_query(handle, "hello");
  EXPECT_EQ(record_.Calls(), (std::vector<std::string>{"Start", "SetAuthTokens({0, token})"}));
  EXPECT_FALSE(client->started());

  record_.Clear();
  record_.manager->StartFinished();
  EXPECT_TRUE(client->started());
  EXPECT_EQ(Codes(), std::vector<int>{0});
  vocari_start_conversation(handle);
  vocari_stop_conversation(handle);
  vocari_send_text_query(handle, "hello");
  // The media listener comes first because the handle registers it while it handles the end of
  // start-up. The three calls ignored before now arrive, once each: they were dropped earlier, not
  // queued.
  EXPECT_EQ(record_.Calls(),
            (std::vector<std::string>{"media.AddListener", "StartVocariInteraction",
                                      "StopVocariInteraction", "SendTextQuery(hello)"}));

  // The bridge listens to playback from then on.
  ASSERT_EQ(record_.manager->media.listeners.size(), 1u);
  vocari::MediaStatus idle;
  idle.state = 0;
  // State 0 reaches the host as code 16, after the 0 that reported the end of start-up.
  record_.manager->media.listeners[0]->OnPlaybackStateChanged(idle);
  EXPECT_EQ(Codes(), (std::vector<int>{0, 16}));
}

TEST_F(KilnClientWiringTest, MuteSoundsOnceStartedUnlessDisabled) {
  // The two sounds differ only in their number, 2001 for muted and 2002 for unmuted. The last row
  // sets the variable to an empty text, which disables the sounds just as "1" does.
  const struct {
    const char* description;
    bool started;
    const char* disable;  // VOCARI_DISABLE_MUTE_TTS; null: unset
    bool muted;
    std::vector<std::string> calls;
  } cases[] = {
      {"before start-up", false, nullptr, true, {}},
      {"muted", true, nullptr, true, {"PlayAudioWithFocus(2001, 2)"}},
      {"unmuted", true, nullptr, false, {"PlayAudioWithFocus(2002, 2)"}},
      {"disabled", true, "1", true, {}},
      {"disabled by an empty value", true, "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    if (c.disable) {
      setenv("VOCARI_DISABLE_MUTE_TTS", c.disable, 1);
    } else {
      unsetenv("VOCARI_DISABLE_MUTE_TTS");
    }
    // A new client for each row, because |started_| cannot be turned back for the "before
    // start-up" case.
    std::unique_ptr<KilnClient> client = NewClient();
    ASSERT_TRUE(client);
    if (c.started) record_.manager->StartFinished();
    // Start-up itself leaves a "media.AddListener" call and an event code behind; both lists are
    // emptied so that only the mute change shows.
    record_.Clear();
    ClearCodes();
    record_.manager->MicMutedChange(c.muted);
    EXPECT_EQ(record_.Calls(), c.calls);
    // The host hears of the change in every case.
    EXPECT_EQ(Codes(), std::vector<int>{13});
    // One handle per process: the next row can make its own only when this one is gone.
    client.reset();
  }
}

}  // namespace
}  // namespace kiln
}  // namespace vocari_client
