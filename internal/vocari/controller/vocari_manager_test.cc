/*
 * Tests VocariManagerEntrypoint, a facade whose named calls are queued for its own manager thread,
 * together with MakeUriPathHandler and WaitForUnregistration. A typical test builds a facade,
 * calls it from the test thread, and waits on Fence or a record's released event before it reads
 * counters written on the manager thread. The fakes report into records owned by the test, because
 * the fakes themselves are deleted along with the manager or by it. Queueing is observed through
 * the log: SchedulingThreads sits in front of the log capture and notes which thread queued which
 * call. The final test needs no facade and drives the factory reset's wait with a mock clock.
 */
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "contrib/internal/kiln/kiln_listeners.h"
#include "gtest/gtest.h"
#include "internal/vocari/action/ha2/device_action_dispatcher.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/config/vocari_manager_options.h"
#include "internal/vocari/controller/factory_reset_wait.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/tidewire/dovecote_tidewire_handler.h"
#include "internal/vocari/controller/testing/manager_test_support.h"
#include "internal/vocari/controller/vocari_manager_entrypoint.h"
#include "shared/utils/log_helpers.h"
#include "shared/utils/voiceless_options.h"

namespace vocari_client {
namespace {

using test::CountingBoolRecord;
using test::CountingRecord;
using test::KernelThreadName;
using test::RecordCounts;

// Compared with what KernelThreadName returns. It has 15 characters, the most a Linux thread name
// can hold, so a longer name would be seen cut to this length.
constexpr char kManagerThread[] = "Vocari.VocariMa";
// Passed to EXPECT_DEATH, which treats it as a regular expression searched for in the child's
// error output; the final dot therefore matches any character.
constexpr char kAfterReset[] =
    "VocariManager functions cannot be called after ResetAllDataAndShutdown.";

// Counts its deletions and notes the thread of the last one.
class CountingHandler : public DeviceActionHandler {
 public:
  // Owned by the test and reached through a raw pointer, so it must outlive the handler: the
  // destructor still writes to it.
  struct Counts {
    std::atomic<int> deleted{0};
    // Guards deleted_on, which the deleting thread writes.
    std::mutex mutex;
    std::string deleted_on;
  };
  explicit CountingHandler(Counts* counts) : counts_(counts) {}
  ~CountingHandler() override {
    {
      // The inner block writes the thread name and drops the lock before the count goes up, so a
      // reader that sees the new count also sees the name of the thread behind it.
      std::lock_guard<std::mutex> hold(counts_->mutex);
      counts_->deleted_on = KernelThreadName();
    }
    ++counts_->deleted;
  }
  std::string GetHandlerContext() override { return ""; }
  void HandleDeviceAction(const std::string& payload) override {}

 private:
  Counts* const counts_;
};

// Keeps the first handler per action type and refuses later ones; records where it
// was built and destroyed. Can hold the manager thread inside RegisterHandler.
class FakeDispatcher : public DeviceActionDispatcher {
 public:
  // Lives outside the dispatcher because "destroyed" is logged from the dispatcher's destructor
  // and read after the object is gone.
  struct Record {
    test::CallLog log;
    base::WaitableEvent* block = nullptr;  // Waited on inside RegisterHandler.
    // Manual reset keeps the event signaled once a call has entered, so a Wait that starts late
    // still returns at once.
    base::WaitableEvent entered{base::WaitableEvent::ResetPolicy::MANUAL,
                                base::WaitableEvent::InitialState::NOT_SIGNALED};
  };
  explicit FakeDispatcher(Record* record) : record_(record) { record_->log.Add("created"); }
  ~FakeDispatcher() override {
    // Clearing the map by hand deletes the kept handlers before "destroyed" is logged, on the
    // thread that destroys the dispatcher.
    handlers_.clear();
    record_->log.Add("destroyed");
  }
  std::string GetName() override { return "sdk_actions"; }
  std::vector<ActionDescriptor> GetSupportedActions() override { return {}; }
  void SetDeviceModel(const std::string&, int32_t) override {}
  // Ownership tells the outcome: null means the handler was kept, while a returned handler was
  // refused and is the caller's to delete. Two registrations of "device_control" therefore give
  // null first and then the second handler back.
  std::unique_ptr<DeviceActionHandler> RegisterHandler(
      const std::string& action_type, std::unique_ptr<DeviceActionHandler> handler) override {
    // Signaled before the wait below, so a test blocked on entered knows that the manager thread
    // is inside this call and can queue further calls behind it.
    record_->entered.Signal();
    // With no block event set the call goes straight on. With one, the log entry appears only
    // after the release, since it is added below.
    if (record_->block) record_->block->Wait();
    // Logged before the duplicate check, so a refused registration leaves an entry too.
    record_->log.Add("register " + action_type);
    if (handlers_.count(action_type)) return handler;
    handlers_[action_type] = std::move(handler);
    return nullptr;
  }

 private:
  Record* const record_;
  std::map<std::string, std::unique_ptr<DeviceActionHandler>> handlers_;
};

// Listeners that are only stored (a null listener is a fatal error).
class QuietConversation : public ConversationStateListener {
 public:
  void OnConversationTurnStarted(bool) override {}
  void OnConversationTurnFinished(int32_t) override {}
  void OnRecognitionStateChanged(int32_t, const vocari::RecognitionResult&) override {}
  void OnRespondingStarted(bool) override {}
  void OnRespondingFinished() override {}
} g_conversation;

// The single g_device has static storage, so the raw pointer handed to AddDeviceStateListener
// stays valid for as long as a manager may hold it.
class QuietDevice : public DeviceStateListener {
 public:
  void OnStartFinished() override {}
  void OnSignedInStateChanged(bool) override {}
  void OnAlarmStartedRinging() override {}
  void OnAlarmStoppedRinging() override {}
  void OnTimerStartedRinging() override {}
  void OnTimerStoppedRinging() override {}
  void OnNotificationSet() override {}
  void OnNotificationsCleared() override {}
  void OnHoldStarted() override {}
  void OnHoldEnded() override {}
  void OnTtsActivityStarted() override {}
  void OnTtsActivityFinished() override {}
  void OnMicMutedChange(bool) override {}
  void OnStopTopInteractionRequested() override {}
} g_device;

// Notes each "Scheduling: '<name>'" line with the thread that logged it (the runner
// queues a named call on the thread that will run it), then hands every line on to
// the handler before it. One at a time.
class SchedulingThreads {
 public:
  // The old handler is saved first, and g_active is set before the new handler is installed, so
  // the first line that reaches Handle already finds its object.
  SchedulingThreads() : previous_(base::GetLogMessageHandler()) {
    g_active = this;
    base::SetLogMessageHandler(&SchedulingThreads::Handle);
  }
  ~SchedulingThreads() {
    // Undoes the constructor in reverse: new lines go to the previous handler before g_active
    // becomes null.
    base::SetLogMessageHandler(previous_);
    g_active = nullptr;
  }

  // "Scheduling: '<name>'@<thread>", in order.
  std::vector<std::string> lines() const {
    // Lines are added by whichever thread logs them, so the list is copied out under the lock and
    // the caller can read its copy freely.
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.clear();
  }

 private:
  // The log hook is a plain function without an object argument, so Handle is static and finds its
  // instance through g_active. It runs on the thread that logs, which is why KernelThreadName here
  // names the thread that queued the call.
  static bool Handle(base::LogSeverity severity, const char* file, int line,
                     size_t message_start, const std::string& str) {
    SchedulingThreads* self = g_active.load();
    if (!self) return false;
    // message_start skips the prefix that logging puts before the text, and 13 is the length of
    // "Scheduling: '" including the opening quote.
    if (str.compare(message_start, 13, "Scheduling: '") == 0) {
      std::string message = str.substr(message_start);
      // Logged lines end in a newline. Without this the entry would read "Scheduling: 'Start'", a
      // line break and then "@Vocari.VocariMa", and would match no expected string.
      if (!message.empty() && message.back() == '\n') message.pop_back();
      // Held only to the end of this block, so the previous handler below runs without the lock.
      std::lock_guard<std::mutex> hold(self->lock_);
      self->lines_.push_back(message + "@" + KernelThreadName());
    }
    // The result tells logging whether the line was fully handled. With no previous handler this
    // gives false and the line takes the default path.
    return self->previous_ && self->previous_(severity, file, line, message_start, str);
  }

  static std::atomic<SchedulingThreads*> g_active;
  const base::LogMessageHandlerFunction previous_;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};
std::atomic<SchedulingThreads*> SchedulingThreads::g_active{nullptr};

// Holds one facade at a time along with the platform and the dispatcher record it points to.
// Nothing is built until a test calls Build, so a test can set up dispatcher_record_ first.
class VocariManagerTest : public testing::Test {
 protected:
  // The threadsafe style starts the test binary again for each death check and runs the test from
  // its beginning in that child. A plain fork would copy only the calling thread and lose the
  // manager thread.
  VocariManagerTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // No collaborator by default: these tests follow the facade's paths only.
  void Build(ManagerCollaborators collaborators = ManagerCollaborators()) {
    // Assignment alone would construct the new facade before deleting the old one, so the old one
    // has to go explicitly.
    manager_.reset();  // One logging manager at a time.
    const UserConfig config = test::TestUserConfig();
    manager_ = std::make_unique<VocariManagerEntrypoint>(
        &platform_, test::TestLoggingManager(config), nullptr, config, std::move(collaborators));
  }

  // The factory binds a raw pointer to dispatcher_record_, and the metrics manager argument is
  // supplied when the factory runs. That works because the record is declared before manager_ and
  // so is destroyed after it.
  ManagerCollaborators WithFakeDispatcher() {
    ManagerCollaborators collaborators;
    collaborators.create_device_action_dispatcher = base::BindRepeating(
        [](FakeDispatcher::Record* record, monitoring::MetricsManager*) {
          return std::unique_ptr<DeviceActionDispatcher>(new FakeDispatcher(record));
        },
        &dispatcher_record_);
    return collaborators;
  }

  // Returns once everything scheduled before has run on the manager thread.
  void Fence() {
    // Relies on calls running in the order they were queued: once this call's record is released,
    // the earlier ones are done. The record is expected to be released without being run, and the
    // call leaves a 'PlayTts' line of its own that tests comparing SchedulingLines must count.
    RecordCounts counts;
    manager_->PlayTts(0, CountingBoolRecord(&counts));
    counts.released.Wait();
    EXPECT_EQ(counts.runs, 0);
  }

  // The named calls queued, each with the thread that queued it.
  std::vector<std::string> SchedulingLines() const { return scheduling_->lines(); }

  // The facade keeps using this platform until it is destroyed, so it is declared before manager_,
  // as is the dispatcher record.
  test::TestManagerPlatform platform_;
  FakeDispatcher::Record dispatcher_record_;
  std::unique_ptr<VocariManagerEntrypoint> manager_;
  // Made after the logging manager so that it sees every line; outlives the manager.
  std::unique_ptr<base::test::ScopedLogCapture> capture_ =
      std::make_unique<base::test::ScopedLogCapture>(/*also_print=*/false);
  // Made after the capture, whose handler it hands the lines on to; goes before it.
  std::unique_ptr<SchedulingThreads> scheduling_ = std::make_unique<SchedulingThreads>();
};

// Every operation of the five interfaces (blocking ones and the destructor pairs
// aside) either schedules a named invocation or answers on the caller's thread.
TEST_F(VocariManagerTest, EveryOperationTakesItsPath) {
  using Call = std::function<void(VocariManagerEntrypoint*)>;
  // One operation and the path it should take. Both overloads of a method may share one invocation
  // name, as the two forms of Start do.
  struct Case {
    const char* name;  // The invocation name; null for a direct operation.
    Call call;
  };
  // Declared outside the loop because two cases hand out handlers that write here when the manager
  // deletes them.
  CountingHandler::Counts handler_counts;
  GlintApiDelegate glint;
  InternalConfig config;
  std::string out;
  // Gives an empty callback for operations that take a result record, since only the queueing is
  // examined here.
  const auto record = [] { return vocari::PortableCallback<bool>(); };
  const std::vector<Case> cases = {
      // VocariManager.
      {"Start", [](VocariManagerEntrypoint* m) { m->Start(); }},
      {"Start", [](VocariManagerEntrypoint* m) { m->Start(vocari::PortableCallback<>()); }},
      {"RegisterDeviceActionHandler",
       [&](VocariManagerEntrypoint* m) {
         // The one-argument form is reached through the VocariManager interface. The form with an
         // action type is called on the entrypoint itself further down, and both are logged under
         // the same name.
         static_cast<VocariManager*>(m)->RegisterDeviceActionHandler(
             new CountingHandler(&handler_counts));
       }},
      {"AddConversationStateListener",
       [](VocariManagerEntrypoint* m) { m->AddConversationStateListener(&g_conversation); }},
      {"AddDeviceStateListener",
       [](VocariManagerEntrypoint* m) { m->AddDeviceStateListener(&g_device); }},
      {"EnableListening", [](VocariManagerEntrypoint* m) { m->EnableListening(true); }},
      {"PlayAudioWithFocus",
       [&](VocariManagerEntrypoint* m) { m->PlayAudioWithFocus(1, 0, record()); }},
      {"StartVocariInteraction", [](VocariManagerEntrypoint* m) { m->StartVocariInteraction(); }},
      {"StopVocariInteraction", [](VocariManagerEntrypoint* m) { m->StopVocariInteraction(); }},
      {"StopTopInteraction", [](VocariManagerEntrypoint* m) { m->StopTopInteraction(); }},
      {"StopAllInteractions", [](VocariManagerEntrypoint* m) { m->StopAllInteractions(); }},
      {"StartPresetUpdateInteraction",
       [](VocariManagerEntrypoint* m) { m->StartPresetUpdateInteraction("p"); }},
      {"StartPresetExecuteInteraction",
       [](VocariManagerEntrypoint* m) { m->StartPresetExecuteInteraction("p"); }},
      {"StartPresetRemoveInteraction",
       [](VocariManagerEntrypoint* m) { m->StartPresetRemoveInteraction("p"); }},
      {"SetAuthTokens", [](VocariManagerEntrypoint* m) { m->SetAuthTokens({{"u", "t"}}); }},
      {nullptr, [](VocariManagerEntrypoint* m) { m->GetDeviceId(); }},
      {nullptr, [](VocariManagerEntrypoint* m) { m->GetDebugHooks(); }},
      {nullptr, [](VocariManagerEntrypoint* m) { m->GetMediaManager(); }},
      {"StopAllTts", [](VocariManagerEntrypoint* m) { m->StopAllTts(); }},
      // VocariManagerInternal.
      {nullptr, [](VocariManagerEntrypoint* m) { m->CreateOptions(); }},
      {"SetOptions",
       [&](VocariManagerEntrypoint* m) { m->SetOptions(VocariManagerOptionsImpl(), record()); }},
      {nullptr, [](VocariManagerEntrypoint* m) { m->GetUserCount(); }},
      {nullptr, [](VocariManagerEntrypoint* m) { m->GetVoiceGender(); }},
      {"ExecuteAction",
       [](VocariManagerEntrypoint* m) {
         m->ExecuteAction("a.B", *ActionContext::Builder().Build(), ActionDoneCallback());
       }},
      {"GetActionModuleContexts",
       [](VocariManagerEntrypoint* m) {
         m->GetActionModuleContexts({"m"},
                                    vocari::PortableCallback<const std::vector<ModuleContext>&>());
       }},
      {"RegisterActionModule", [](VocariManagerEntrypoint* m) { m->RegisterActionModule(nullptr); }},
      {"SendVoicelessInteraction",
       [&](VocariManagerEntrypoint* m) {
         m->SendVoicelessInteraction("", "d", vocari::VoicelessOptions(), record());
       }},
      {"SendExplicitAutomationRequest",
       [](VocariManagerEntrypoint* m) { m->SendExplicitAutomationRequest("r", {}); }},
      {"SetDisplayConnection", [](VocariManagerEntrypoint* m) { m->SetDisplayConnection(nullptr); }},
      {"SetBackendType", [](VocariManagerEntrypoint* m) { m->SetBackendType(2); }},
      {"AddExtraExperimentIds", [](VocariManagerEntrypoint* m) { m->AddExtraExperimentIds({"1"}); }},
      {"SnoozeAlarm", [](VocariManagerEntrypoint* m) { m->SnoozeAlarm(); }},
      {"StopFocusedAlarm", [](VocariManagerEntrypoint* m) { m->StopFocusedAlarm(); }},
      {"StopRingingAlarm", [](VocariManagerEntrypoint* m) { m->StopRingingAlarm(); }},
      {"StopVocariInteractionInternal",
       [](VocariManagerEntrypoint* m) { m->StopVocariInteractionInternal(false); }},
      {"StartVocariInteractionWithFaceId",
       [](VocariManagerEntrypoint* m) { m->StartVocariInteractionWithFaceId(1, "f", 0.5f); }},
      {"StartVocariInteractionWithRemoteMic",
       [](VocariManagerEntrypoint* m) { m->StartVocariInteractionWithRemoteMic("s"); }},
      {"SendTextQuery", [](VocariManagerEntrypoint* m) { m->SendTextQuery("q"); }},
      {"SendTextQueryWithClientDiscourseContext",
       [](VocariManagerEntrypoint* m) { m->SendTextQueryWithClientDiscourseContext("q", "c"); }},
      {"SendGetSettingsUiRequest",
       [](VocariManagerEntrypoint* m) { m->SendGetSettingsUiRequest("r", "u", {}); }},
      {"SendUpdateSettingsUiRequest",
       [](VocariManagerEntrypoint* m) { m->SendUpdateSettingsUiRequest("r", "u", {}); }},
      {"SendZeroStateRequest",
       [](VocariManagerEntrypoint* m) { m->SendZeroStateRequest("r", "u", {}); }},
      {"SendScreenContextRequest",
       [](VocariManagerEntrypoint* m) { m->SendScreenContextRequest({"c"}); }},
      {"PlayTtsText", [&](VocariManagerEntrypoint* m) { m->PlayTtsText("t", "", record()); }},
      {"RegisterTidewireCallback",
       [](VocariManagerEntrypoint* m) { m->RegisterTidewireCallback("o", "k", {}); }},
      {"UnregisterTidewireCallback",
       [](VocariManagerEntrypoint* m) { m->UnregisterTidewireCallback("o"); }},
      {"SetVocariManagerDelegate",
       [](VocariManagerEntrypoint* m) { m->SetVocariManagerDelegate(nullptr); }},
      {nullptr,
       [](VocariManagerEntrypoint* m) { m->SetPlayMediaArgsFallback(base::DoNothing()); }},
      {"StartSpeakerIdEnrollment",
       [](VocariManagerEntrypoint* m) { m->StartSpeakerIdEnrollment({"u", false}, {}); }},
      {"StopSpeakerIdEnrollment",
       [](VocariManagerEntrypoint* m) { m->StopSpeakerIdEnrollment(base::DoNothing()); }},
      {nullptr, [](VocariManagerEntrypoint* m) { m->GetAlarmTimerManager(); }},
      // VocariManagerExtension.
      {"RegisterDeviceActionHandler",
       [&](VocariManagerEntrypoint* m) {
         // The raw pointer passes ownership to the manager, which is why nothing in the test
         // deletes the handler.
         m->RegisterDeviceActionHandler("type", new CountingHandler(&handler_counts));
       }},
      {"SetAuthError", [](VocariManagerEntrypoint* m) { m->SetAuthError(0); }},
      {"FetchEnrollmentData",
       [](VocariManagerEntrypoint* m) {
         m->FetchEnrollmentData("u", "k", vocari::PortableCallback<int32_t, bool>());
       }},
      {"SetFaceEnrollmentEnable", [](VocariManagerEntrypoint* m) { m->SetFaceEnrollmentEnable(true); }},
      {"FetchFaceEnrollmentData",
       [](VocariManagerEntrypoint* m) { m->FetchFaceEnrollmentData("u", "k"); }},
      {nullptr, [](VocariManagerEntrypoint* m) { m->IsSpeakerIdSupported(); }},
      {"SetGlintApiDelegate", [&](VocariManagerEntrypoint* m) { m->SetGlintApiDelegate(&glint); }},
      {"SetGlintDeviceId", [](VocariManagerEntrypoint* m) { m->SetGlintDeviceId("g"); }},
      {"EnableAudioFeebackDataLogging",
       [](VocariManagerEntrypoint* m) { m->EnableAudioFeebackDataLogging(true); }},
      {"CallRequestStart", [](VocariManagerEntrypoint* m) { m->CallRequestStart({}); }},
      {"CallRequestEnd", [](VocariManagerEntrypoint* m) { m->CallRequestEnd({}); }},
      {"SetBolderOrientation", [](VocariManagerEntrypoint* m) { m->SetBolderOrientation(90); }},
      {nullptr, [](VocariManagerEntrypoint* m) { m->AddErasedAudioInputObserver(nullptr); }},
      {nullptr, [](VocariManagerEntrypoint* m) { m->AddAsrAudioObserver(nullptr); }},
      {"SetCommunicationEntrypoint",
       [](VocariManagerEntrypoint* m) { m->SetCommunicationEntrypoint(nullptr); }},
      {"PlayTts", [&](VocariManagerEntrypoint* m) { m->PlayTts(3, record()); }},
      {nullptr, [](VocariManagerEntrypoint* m) { m->CreateCameraDataUploadHandler({}); }},
      {nullptr, [&](VocariManagerEntrypoint* m) { m->GetTtsResourcePack(&out); }},
      {"OverrideTtsResourcePack", [](VocariManagerEntrypoint* m) { m->OverrideTtsResourcePack("u"); }},
      {"EnableListening",
       [&](VocariManagerEntrypoint* m) {
         // Selects the overload with a result record from VocariManagerExtension; the form with
         // only a flag was called on the entrypoint above. Both queue as 'EnableListening'.
         static_cast<VocariManagerExtension*>(m)->EnableListening(false, record());
       }},
      // VocariManagerDebug.
      {"DebugOnConfigUpdated",
       [&](VocariManagerEntrypoint* m) { m->DebugOnConfigUpdated(config, record()); }},
      {nullptr, [&](VocariManagerEntrypoint* m) { m->DebugGetVariableValuesJson(&out); }},
      {nullptr, [&](VocariManagerEntrypoint* m) { m->DebugGetVariableTypesJson(&out); }},
      {nullptr, [](VocariManagerEntrypoint* m) { m->DebugResetUserEnrollmentState("u"); }},
      {"DebugUnenrollUser", [](VocariManagerEntrypoint* m) { m->DebugUnenrollUser("all"); }},
      {"DebugRestartProcessing",
       [&](VocariManagerEntrypoint* m) { m->DebugRestartProcessing(record()); }},
      {"DebugStartRecording", [](VocariManagerEntrypoint* m) { m->DebugStartRecording("/x", 3); }},
      {"DebugStopRecording", [](VocariManagerEntrypoint* m) { m->DebugStopRecording(); }},
      {"DebugSimulateHotword", [](VocariManagerEntrypoint* m) { m->DebugSimulateHotword(true); }},
      {"DebugVolumeUp", [](VocariManagerEntrypoint* m) { m->DebugVolumeUp(); }},
      {"DebugVolumeDown", [](VocariManagerEntrypoint* m) { m->DebugVolumeDown(); }},
      {"DebugSetVolume", [](VocariManagerEntrypoint* m) { m->DebugSetVolume(0.5f); }},
      {nullptr, [](VocariManagerEntrypoint* m) { m->DebugGetInteractionsJson(); }},
      {nullptr, [](VocariManagerEntrypoint* m) { m->DebugGetRecognizedText(); }},
      {"DebugClearInteractionTracerReport",
       [](VocariManagerEntrypoint* m) { m->DebugClearInteractionTracerReport(); }},
      {nullptr, [](VocariManagerEntrypoint* m) { m->DebugGetUiEventsJson(); }},
      {"DebugNotifyFinishedPlayingAudio",
       [](VocariManagerEntrypoint* m) { m->DebugNotifyFinishedPlayingAudio(); }},
      {"DebugNotifyLoopbackHasAudio",
       [](VocariManagerEntrypoint* m) { m->DebugNotifyLoopbackHasAudio(); }},
      {"DebugNotifyLoopbackReaderStopping",
       [](VocariManagerEntrypoint* m) { m->DebugNotifyLoopbackReaderStopping(); }},
      {nullptr, [&](VocariManagerEntrypoint* m) { m->DebugGetInternalConfig(&config); }},
      {"DebugReconfigure",
       [&](VocariManagerEntrypoint* m) { m->DebugReconfigure("r", config, record()); }},
      {"DebugSetPipelineAsrEventCallback",
       [](VocariManagerEntrypoint* m) { m->DebugSetPipelineAsrEventCallback({}); }},
      {"DebugEnablePipelineAsrEvents",
       [](VocariManagerEntrypoint* m) { m->DebugEnablePipelineAsrEvents(); }},
      {"DebugSetDebugAudioInput",
       [](VocariManagerEntrypoint* m) { m->DebugSetDebugAudioInput(nullptr); }},
      // VocariManagerDebugHooks.
      {"RegisterUriPath",
       [](VocariManagerEntrypoint* m) {
         m->RegisterUriPath("/p", vocari::PortableCallback<UriRequest*>(), {1});
       }},
      {"SetDebugVariable", [](VocariManagerEntrypoint* m) { m->SetDebugVariable("n", "v"); }},
  };

  // Each case gets a new manager, so a call such as SetAuthError or Start cannot influence the
  // cases after it.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << " " << (c.name ? c.name : "direct"));
    Build();
    // Cleared after Build so that lines logged during construction do not count as part of the
    // case.
    capture_->Clear();
    scheduling_->Clear();
    c.call(manager_.get());
    // The lines may be compared only once the manager thread has worked through the call, and the
    // fence adds its own 'PlayTts' line at the end.
    Fence();
    // A named call is queued on the manager thread; a direct one queues nothing (the
    // fence's own call aside).
    std::vector<std::string> expected;
    // For "SnoozeAlarm" the expected list is "Scheduling: 'SnoozeAlarm'@Vocari.VocariMa" followed
    // by the fence's 'PlayTts' line; a direct case such as GetUserCount expects the fence's line
    // alone. The "PlayTts" case expects the same line twice.
    if (c.name) expected.push_back(std::string("Scheduling: '") + c.name + "'@" + kManagerThread);
    expected.push_back(std::string("Scheduling: 'PlayTts'@") + kManagerThread);
    EXPECT_EQ(SchedulingLines(), expected);
    // Destroyed inside the loop so that whatever the manager still holds is gone before the
    // handler count is checked below.
    manager_.reset();
  }
  // One handler comes from each of the two RegisterDeviceActionHandler cases. A larger number
  // would mean a double deletion, a smaller one a leak.
  EXPECT_EQ(handler_counts.deleted, 2);  // Without a dispatcher the manager deletes them.
}

TEST_F(VocariManagerTest, DirectAnswersRightAfterConstruction) {
  Build();
  // Start has not been called, so there is no id yet; after the blocking Start the same call gives
  // 32 characters.
  EXPECT_EQ(manager_->GetDeviceId(), "");
  EXPECT_EQ(manager_->GetMediaManager(), nullptr);
  EXPECT_EQ(manager_->GetAlarmTimerManager(), nullptr);
  EXPECT_EQ(manager_->GetVoiceGender(), "");  // Stored value 0.

  VocariManagerDebugHooks* hooks = manager_->GetDebugHooks();
  ASSERT_NE(hooks, nullptr);
  // The entrypoint implements the hooks interface too, so the cast yields its own subobject for a
  // fair pointer comparison. The returned hooks must be a separate object.
  EXPECT_NE(hooks, static_cast<VocariManagerDebugHooks*>(manager_.get()));

  // Overwritten with the default-built configuration.
  const InternalConfig defaults;
  InternalConfig out;
  // The fields are first set to values that should differ from the defaults, since otherwise a
  // call that wrote nothing would pass. Negation guarantees that for the flag; 1 and 7 serve only
  // as long as the defaults are other numbers.
  out.default_ring_duration_ms = 1;
  out.hotword_beep_enabled = !defaults.hotword_beep_enabled;
  out.closed_caption_value_1 = 7;
  manager_->DebugGetInternalConfig(&out);
  EXPECT_EQ(out.default_ring_duration_ms, defaults.default_ring_duration_ms);
  EXPECT_EQ(out.hotword_beep_enabled, defaults.hotword_beep_enabled);
  EXPECT_EQ(out.closed_caption_value_1, defaults.closed_caption_value_1);

  // Each call must create a new options object owned by the caller, so changing one set cannot
  // alter another.
  std::unique_ptr<VocariManagerOptions> first = manager_->CreateOptions();
  std::unique_ptr<VocariManagerOptions> second = manager_->CreateOptions();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
}

TEST_F(VocariManagerTest, WithoutDebugModuleHooksDoNothingAndLeaveTheRecord) {
  Build();
  EXPECT_TRUE(capture_->Contains("libvocari_debug not found, disabling debug features"));
  EXPECT_FALSE(vocari::IsPiiLoggingEnabled());
  RecordCounts counts;
  vocari::PortableCallback<UriRequest*> handler = CountingRecord<UriRequest*>(&counts);
  // std::move only offers the record. These hooks do not take it, so the caller still has to
  // release it, unlike RegisterUriPath on the entrypoint, which takes the record and drops it.
  manager_->GetDebugHooks()->RegisterUriPath("/p", std::move(handler), {1, 2});
  EXPECT_FALSE(handler.is_null());  // Still the caller's.
  manager_->GetDebugHooks()->SetDebugVariable("n", "v");
  // The caller's own release is the single free counted below, and the handler has not been run.
  handler.Reset();
  EXPECT_EQ(counts.runs, 0);
  EXPECT_EQ(counts.frees, 1);
}

TEST_F(VocariManagerTest, NotOfferedAccessorsAreFatal) {
  Build();
  // The statement dies in a child process, so manager_ in this process remains usable for the
  // second check.
  EXPECT_DEATH(manager_->GetVocariManagerExtension(), "Check failed: false");
  EXPECT_DEATH(manager_->UnsupportedAccessor(), "Check failed: false");
}

TEST_F(VocariManagerTest, DispatcherKeepsTheFirstHandlerAndTheManagerDeletesTheSecond) {
  Build(WithFakeDispatcher());
  CountingHandler::Counts first;
  CountingHandler::Counts second;
  static_cast<VocariManager*>(manager_.get())->RegisterDeviceActionHandler(
      new CountingHandler(&first));
  // Uses the key under which the one-argument form registers, so this handler collides with the
  // first and the dispatcher hands it back.
  manager_->RegisterDeviceActionHandler("device_control", new CountingHandler(&second));
  Fence();
  // After the fence both registrations are done: the first handler is still in the dispatcher's
  // map, while the returned second one has been deleted by the manager on its own thread.
  EXPECT_EQ(first.deleted, 0);
  EXPECT_EQ(second.deleted, 1);
  EXPECT_EQ(second.deleted_on, kManagerThread);
  manager_.reset();
  EXPECT_EQ(first.deleted, 1);  // With the dispatcher.
  EXPECT_EQ(dispatcher_record_.log.entries(),
            (std::vector<std::string>{
                std::string("created@") + kManagerThread,
                std::string("register device_control@") + kManagerThread,
                std::string("register device_control@") + kManagerThread,
                std::string("destroyed@") + kManagerThread}));
}

TEST_F(VocariManagerTest, BuiltAndDestroyedWithoutStartOnTheManagerThread) {
  Build(WithFakeDispatcher());
  manager_.reset();
  // The fake is made by the implementation's constructor and deleted by its
  // destructor, so both ran on the manager thread.
  EXPECT_EQ(dispatcher_record_.log.entries(),
            (std::vector<std::string>{std::string("created@") + kManagerThread,
                                      std::string("destroyed@") + kManagerThread}));
  // Copied after the facade is gone, so the last entry shows that nothing was logged after the
  // shutdown message.
  const std::vector<std::string> messages = capture_->messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "VocariManager has completed shutdown.");
  EXPECT_TRUE(platform_.wipes().empty());  // No reset, nothing deleted.
}

TEST_F(VocariManagerTest, BlockingStartReturnsOnceStartUpRanItsRecord) {
  Build();
  // Blocks until start-up has run, so the id can be read on the next line without a fence.
  manager_->Start();
  // The blocking form returns once the library id exists.
  EXPECT_EQ(manager_->GetDeviceId().size(), 32u);
  // The record form returns at once and runs its record later, once.
  RecordCounts counts;
  // Replaces the manager that was already started, so the record form is tried on a fresh one.
  Build();
  manager_->Start(CountingRecord<>(&counts));
  // counts is a local that the record points to, so the test must not end before the release. The
  // release follows the run, which makes both counters final here.
  counts.released.Wait();
  EXPECT_EQ(counts.runs, 1);
  EXPECT_EQ(counts.frees, 1);
}

TEST_F(VocariManagerTest, ReportingCallHoldsTheNextUntilItsRecordWasReleased) {
  Build();
  RecordCounts options;
  RecordCounts later;
  manager_->SetOptions(VocariManagerOptionsImpl(), CountingBoolRecord(&options));
  manager_->StopAllTts();
  manager_->PlayTts(1, CountingBoolRecord(&later));
  // Waiting for the last call is enough: the calls run in order, so SetOptions and StopAllTts are
  // finished by then.
  later.released.Wait();
  // Before Start the options are only stored and the record runs at once, before
  // the calls behind it.
  EXPECT_EQ(options.frees, 1);
  EXPECT_EQ(options.runs, 1);
  const std::vector<std::string> lines = SchedulingLines();
  // Begins with the quote that closes the call name: "Scheduling: 'SetOptions" plus this gives
  // "Scheduling: 'SetOptions'@Vocari.VocariMa".
  const std::string on_manager_thread = std::string("'@") + kManagerThread;
  EXPECT_EQ(lines, (std::vector<std::string>{"Scheduling: 'SetOptions" + on_manager_thread,
                                             "Scheduling: 'StopAllTts" + on_manager_thread,
                                             "Scheduling: 'PlayTts" + on_manager_thread}));
}

TEST_F(VocariManagerTest, DestructionDropsWaitingCallsAfterTheRunningOneFinished) {
  base::WaitableEvent release(base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED);
  // Set before Build so that it is in place before the manager thread exists and can read it.
  dispatcher_record_.block = &release;
  Build(WithFakeDispatcher());
  CountingHandler::Counts handler;
  static_cast<VocariManager*>(manager_.get())->RegisterDeviceActionHandler(
      new CountingHandler(&handler));
  // Without this wait the registration might still be in the queue, and destruction could drop it
  // instead of finding it running.
  dispatcher_record_.entered.Wait();  // The manager thread is inside the call.
  RecordCounts waiting[3];
  // These three line up behind the blocked registration, since one thread runs all the calls.
  for (RecordCounts& counts : waiting) manager_->PlayTts(1, CountingBoolRecord(&counts));
  // The facade is destroyed on the thread that built it, while another thread lets
  // the running call finish.
  std::thread releaser([&release] { release.Signal(); });
  // Destruction waits for the running registration, which itself waits for release. Signaling from
  // this same thread after reset would therefore hang, so the releaser thread does it.
  manager_.reset();
  releaser.join();
  for (RecordCounts& counts : waiting) {
    // A dropped call must not report a result, yet its record still has to be freed exactly once.
    EXPECT_EQ(counts.runs, 0);
    EXPECT_EQ(counts.frees, 1);
  }
  EXPECT_EQ(dispatcher_record_.log.entries(),
            (std::vector<std::string>{
                std::string("created@") + kManagerThread,
                std::string("register device_control@") + kManagerThread,
                std::string("destroyed@") + kManagerThread}));
  // The dispatcher accepted the handler when the blocked call went on, so it is deleted together
  // with the dispatcher.
  EXPECT_EQ(handler.deleted, 1);
}

TEST_F(VocariManagerTest, ResetRunsOnTheManagerThreadKeysBeforeFiles) {
  Build();
  // Puts one file in place, so the count of 0 after the reset shows a real deletion.
  ASSERT_TRUE(platform_.GetFileProvider()->WriteFile("vocari/settings", "stored"));
  ASSERT_EQ(platform_.CountFiles(), 1);
  manager_->ResetAllDataAndShutdown();
  // Read without a fence because ResetAllDataAndShutdown returns only after the wipe is done. The
  // list keeps the order, with keys first and files second.
  EXPECT_EQ(platform_.wipes(),
            (std::vector<std::string>{std::string("keys@") + kManagerThread,
                                      std::string("files@") + kManagerThread}));
  EXPECT_EQ(capture_->CountContaining("Completed deletion of data."), 1);
  EXPECT_TRUE(capture_->Contains(
      "Factory Device Reset notification received.  Beginning reset and shutdown of "
      "VocariManager"));
  EXPECT_EQ(platform_.CountFiles(), 0);
  // Destroying the facade after a reset must not wipe again, so the count of completion messages
  // stays at 1.
  manager_.reset();
  EXPECT_EQ(capture_->CountContaining("Completed deletion of data."), 1);
}

TEST_F(VocariManagerTest, DestroyedWithoutResetDeletesNothing) {
  Build();
  ASSERT_TRUE(platform_.GetFileProvider()->WriteFile("vocari/settings", "stored"));
  // Ordinary destruction has to leave stored data alone, so the file written above is still
  // counted afterwards.
  manager_.reset();
  EXPECT_TRUE(platform_.wipes().empty());
  EXPECT_EQ(platform_.CountFiles(), 1);
  EXPECT_FALSE(capture_->Contains("Completed deletion of data."));
}

TEST_F(VocariManagerTest, AfterResetScheduledCallsAreDroppedAndDirectOnesFatal) {
  Build();
  // The facade object still exists after this call, and the rest of the test checks how it treats
  // each kind of call.
  manager_->ResetAllDataAndShutdown();

  RecordCounts tts;
  manager_->PlayTts(1, CountingBoolRecord(&tts));
  CountingHandler::Counts handler;
  static_cast<VocariManager*>(manager_.get())->RegisterDeviceActionHandler(
      new CountingHandler(&handler));

  // Without a result function the record is not taken: it stays with the caller.
  RecordCounts voiceless;
  // Built from a data pointer, a null result function and a release function that counts frees.
  vocari::PortableCallback<bool> free_only(&voiceless, nullptr, [](void* data) {
    ++static_cast<RecordCounts*>(data)->frees;
  });
  // The move is only an offer that is declined here, so the record is neither run nor freed until
  // the caller resets it.
  manager_->SendVoicelessInteraction("x", "d", vocari::VoicelessOptions(), std::move(free_only));
  EXPECT_FALSE(free_only.is_null());
  EXPECT_EQ(voiceless.frees, 0);
  free_only.Reset();
  EXPECT_EQ(voiceless.frees, 1);

  RecordCounts fetch;
  manager_->FetchEnrollmentData("u", "k", CountingRecord<int32_t, bool>(&fetch));

  // The fence works after a reset as well: its own call is dropped, but a dropped record is still
  // released, and that is what it waits for.
  Fence();
  EXPECT_EQ(tts.runs, 0);
  EXPECT_EQ(tts.frees, 1);
  EXPECT_EQ(handler.deleted, 1);
  EXPECT_EQ(fetch.runs, 0);
  EXPECT_EQ(fetch.frees, 1);

  // A direct call has to answer at once and cannot be dropped quietly, so it ends the process. A
  // second reset is refused in the same way.
  EXPECT_DEATH(manager_->GetDeviceId(), kAfterReset);
  EXPECT_DEATH(manager_->ResetAllDataAndShutdown(), kAfterReset);
}

TEST_F(VocariManagerTest, UriPathHandlerRunsPerRequestAndIsReleasedWithTheLastCopy) {
  RecordCounts counts;
  // Turns a record, which has a single owner, into a handler that can be copied and run many
  // times. The copies share the record, so two runs through two copies give runs 2 with no free
  // yet.
  VocariDebugFacility::UriHandler first = MakeUriPathHandler(CountingRecord<UriRequest*>(&counts));
  VocariDebugFacility::UriHandler second = first;
  first.Run(nullptr);
  second.Run(nullptr);
  EXPECT_EQ(counts.runs, 2);
  // Overwriting one copy with an empty handler gives up only its share. The record is freed when
  // the second copy goes as well.
  first = VocariDebugFacility::UriHandler();
  EXPECT_EQ(counts.frees, 0);
  second = VocariDebugFacility::UriHandler();
  EXPECT_EQ(counts.frees, 1);
  EXPECT_EQ(counts.runs, 2);
}

TEST_F(VocariManagerTest, UriPathWithoutDebugModuleIsDroppedOnce) {
  Build();
  RecordCounts counts;
  // Here the record is taken by the queued call, so the test waits for its release: with no debug
  // module to receive it, it is freed once and not run.
  manager_->RegisterUriPath("/p", CountingRecord<UriRequest*>(&counts), {1});
  counts.released.Wait();
  EXPECT_EQ(counts.runs, 0);
  EXPECT_EQ(counts.frees, 1);
}

// --- The factory reset's wait for the registration service, on a mock clock.

class RecordingDovecote : public DovecoteTidewireHandler {
 public:
  // Keeps the completion closure instead of running it, so the test decides whether and when the
  // report arrives.
  void UnlinkUsersAndUnregister(const std::vector<vocari::AuthToken>& tokens, bool factory_reset,
                                base::OnceClosure done) override {
    tokens_ = tokens;
    factory_reset_ = factory_reset;
    done_ = std::move(done);
  }
  std::vector<vocari::AuthToken> tokens_;
  bool factory_reset_ = false;
  base::OnceClosure done_;
};

// The time-out is 5 s in each case. A report at 1 s ends the wait at 1 s, a report at 9 s comes
// too late and the end stays at 5 s, and a closure destroyed without running counts as no report,
// so that wait also ends at 5 s.
TEST(FactoryResetWaitTest, EndsAtTheReportOrTheTimeoutWhicheverFirst) {
  enum class Report { kAt1s, kAt9s, kDropped };
  struct Case {
    const char* name;
    Report report;
    base::TimeDelta ended_at;
  } cases[] = {
      {"report before the time-out", Report::kAt1s, base::Seconds(1)},
      {"report after the time-out", Report::kAt9s, base::Seconds(5)},
      {"report dropped unrun", Report::kDropped, base::Seconds(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock moves only when FastForwardBy is called, so the end times can be compared exactly
    // and the test does not really wait.
    auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
    RecordingDovecote handler;
    int ended = 0;
    base::TimeDelta ended_at;
    const base::TimeTicks start = runner->NowTicks();
    // The end callback stores the mock time that has passed since start. It holds the runner as an
    // unowned pointer, which is valid because the local reference lives to the end of the
    // iteration.
    WaitForUnregistration(&handler, {{"user", "token"}}, runner, base::Seconds(5),
                          base::BindOnce(
                              [](int* ended, base::TimeDelta* at, base::TimeTicks start,
                                 base::TestMockTimeTaskRunner* runner) {
                                // Counts the calls rather than setting a flag, so ending once for
                                // the report and again for the time-out would show as 2.
                                ++*ended;
                                *at = runner->NowTicks() - start;
                              },
                              &ended, &ended_at, start, base::Unretained(runner.get())));
    EXPECT_TRUE(handler.factory_reset_);
    // A fatal check, because indexing the first token of an empty list below would be undefined.
    ASSERT_EQ(handler.tokens_.size(), 1u);
    EXPECT_EQ(handler.tokens_[0].user_id, "user");
    switch (c.report) {
      case Report::kAt1s:
        runner->FastForwardBy(base::Seconds(1));
        std::move(handler.done_).Run();
        break;
      case Report::kAt9s:
        // The time-out task runs on the way, with the clock at 5 s, so the wait is already over
        // when the closure runs at 9 s.
        runner->FastForwardBy(base::Seconds(9));
        std::move(handler.done_).Run();
        break;
      case Report::kDropped:
        // Destroys the closure without running it. That must not end the wait at 0 s; only the
        // time-out may end it.
        handler.done_.Reset();
        break;
    }
    // Goes well past the 5 s mark, so the dropped case reaches its time-out, and in the early case
    // a time-out that still ended the wait would raise the count to 2.
    runner->FastForwardBy(base::Seconds(20));
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(ended_at, c.ended_at);
  }
}

}  // namespace
}  // namespace vocari_client
