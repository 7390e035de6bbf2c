/*
 * Turns calls from any thread into work for an implementation that lives on one manager thread.
 * Scheduled operations copy or move their arguments into a closure bound to |weak_impl_| and hand
 * it to the EntrypointRunner; direct ones fetch the raw pointer through ImplForDirectCall and run
 * on the caller's thread, past that queue. The constructor starts the thread and waits until the
 * implementation exists there. Ownership of it leaves the facade once, in ResetAllDataAndShutdown
 * or in the destructor: whichever empties |vocari_manager_impl_| under |impl_lock_| first disposes
 * of it, and the other finds null.
 */
#include "internal/vocari/controller/vocari_manager_entrypoint.h"

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/location.h"
#include "base/logging.h"
#include "contrib/internal/kiln/kiln_listeners.h"
#include "contrib/platform/platform_api.h"
#include "internal/logging/logging_manager.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/config/build_info.h"
#include "internal/vocari/config/config_string.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/config/vocari_manager_options.h"
#include "internal/vocari/controller/entrypoint_runner.h"
#include "internal/vocari/controller/vocari_manager_impl.h"
#include "shared/utils/voiceless_options.h"

namespace vocari_client {

namespace {

// Shared by the two checks on |vocari_manager_impl_|, in ImplForDirectCall and in
// ResetAllDataAndShutdown, so both end with the same message.
constexpr char kCalledAfterReset[] =
    "VocariManager functions cannot be called after ResetAllDataAndShutdown.";

// The debug hooks handed out without the debug module: nothing happens, and a
// handler record stays with the caller.
class DefaultDebugHooks : public VocariManagerDebugHooks {
 public:
  void RegisterUriPath(const std::string& path, vocari::PortableCallback<UriRequest*>&& handler,
                       const std::vector<int32_t>& values) override {}
  void SetDebugVariable(const std::string& name, const std::string& value) override {}
};

// A one-shot callback that runs |record| with the reported values; dropped unrun, it
// releases the record without running it.
template <typename... Results>
base::OnceCallback<void(Results...)> WrapRecord(vocari::PortableCallback<Results...>&& record) {
  // The record travels as a bound argument and so shares the callback's fate. When a scheduled
  // operation finds |weak_impl_| invalid, its closure is destroyed unrun and the record with it:
  // the caller sees the release function run, but not the result function.
  return base::BindOnce(
      [](vocari::PortableCallback<Results...> record, Results... results) {
        record.RunOnce(results...);
      },
      std::move(record));
}

// Module contexts go to the caller as a copy of the reported list.
base::OnceCallback<void(const std::vector<ModuleContext>&)> WrapContextsRecord(
    vocari::PortableCallback<const std::vector<ModuleContext>&>&& record) {
  return base::BindOnce(
      [](vocari::PortableCallback<const std::vector<ModuleContext>&> record,
         const std::vector<ModuleContext>& contexts) {
        // The copy is a local that ends with this call, so the receiver must take out what it
        // wants to keep before its result function returns.
        const std::vector<ModuleContext> copy = contexts;
        record.RunOnce(copy);
      },
      std::move(record));
}

// Run and release functions for the record of the blocking Start. Running consumes the
// heap-allocated closure but leaves the empty object behind, which DeleteClosure then frees; a
// closure that was consumed cannot be run again, so this works for a one-shot record only.
void SignalEvent(void* data) { std::move(*static_cast<base::OnceClosure*>(data)).Run(); }
void DeleteClosure(void* data) { delete static_cast<base::OnceClosure*>(data); }

}  // namespace

// Adapts a caller's record to the copyable handler type of the debug facility. A repeating
// callback may be copied freely while the record has a single owner, so all copies share it
// through one holder. For example, two requests run the record twice and release nothing; the
// release comes when the last copy goes, at the latest with the facility that keeps it.
VocariDebugFacility::UriHandler MakeUriPathHandler(
    vocari::PortableCallback<UriRequest*>&& handler) {
  // The record stays repeating: |data| is released only with the last copy.
  auto holder = std::make_shared<vocari::PortableCallback<UriRequest*>>(std::move(handler));
  // RunRepeating, unlike the RunOnce of the wrappers above, keeps the record usable for the next
  // request. The request pointer is passed through untouched, since the handler takes ownership of
  // it.
  return base::BindRepeating(
      [](const std::shared_ptr<vocari::PortableCallback<UriRequest*>>& holder,
         UriRequest* request) { holder->RunRepeating(request); },
      std::move(holder));
}

// Returns only when the implementation is built, so any operation called on a finished facade has
// a target. |platform_api| is the pointer the implementation uses; |owned_platform_api| may be
// null and only ties a platform's lifetime to the facade. The journal pointer is read from
// |collaborators| here, before the body moves that record into the construction task.
VocariManagerEntrypoint::VocariManagerEntrypoint(
    vocari::PlatformApi* platform_api, std::unique_ptr<LoggingManager> logging_manager,
    std::unique_ptr<vocari::PlatformApi> owned_platform_api, const UserConfig& user_config,
    ManagerCollaborators collaborators)
    : logging_manager_(std::move(logging_manager)),
      thread_("Vocari.VocariManager"),
      owned_platform_api_(std::move(owned_platform_api)),
      default_debug_hooks_(std::make_unique<DefaultDebugHooks>()),
      shutdown_event_(base::WaitableEvent::ResetPolicy::MANUAL,
                      base::WaitableEvent::InitialState::NOT_SIGNALED),
      reset_event_(base::WaitableEvent::ResetPolicy::MANUAL,
                   base::WaitableEvent::InitialState::NOT_SIGNALED),
      journal_(collaborators.journal) {
  LOG(INFO) << "libvocari build: " << GetBuildInfoBanner();
  CHECK(thread_.Start());
  // Needs the running thread's task runner, so it comes after Start, and it must exist before the
  // implementation does, because that receives this facade's interfaces.
  entrypoint_runner_ = std::make_unique<EntrypointRunner>(thread_.task_runner());

  base::WaitableEvent constructed(base::WaitableEvent::ResetPolicy::MANUAL,
                                  base::WaitableEvent::InitialState::NOT_SIGNALED);
  // The unretained |this| and the pointer to the local event are valid because the constructor
  // does not go on until the task has signaled. |user_config| is copied into the task.
  thread_.task_runner()->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("VocariManagerEntrypoint"),
      base::BindOnce(&VocariManagerEntrypoint::ConstructOnThread, base::Unretained(this),
                     platform_api, &constructed, user_config, std::move(collaborators)));
  constructed.Wait();
  // From here on |weak_impl_| is only copied, never written, so the scheduling methods read it
  // without the lock. Until this assignment it is empty and an operation bound to it would be
  // dropped; the implementation's constructor therefore must not count on facade calls it
  // schedules.
  base::AutoLock hold(impl_lock_);
  CHECK(vocari_manager_impl_);
  weak_impl_ = vocari_manager_impl_->GetWeakPtr();
}

// Builds the implementation on the manager thread, where its scheduled operations run and where
// the destructor later has it deleted. It gets the facade itself under four of its interfaces, so
// components can call back through the same scheduling as outside callers.
void VocariManagerEntrypoint::ConstructOnThread(vocari::PlatformApi* platform_api,
                                                base::WaitableEvent* constructed,
                                                const UserConfig& user_config,
                                                ManagerCollaborators collaborators) {
  CHECK(thread_.task_runner()->BelongsToCurrentThread());
  auto impl = std::make_unique<VocariManagerImpl>(
      logging_manager_.get(), platform_api, static_cast<VocariManager*>(this),
      static_cast<VocariManagerInternal*>(this), static_cast<VocariManagerDebug*>(this),
      static_cast<VocariManagerDebugHooks*>(this), /*power_manager_observer=*/nullptr,
      user_config, std::move(collaborators));
  {
    // Construction is finished before the lock is taken; the lock covers just the moment the
    // pointer becomes visible to ImplForDirectCall.
    base::AutoLock hold(impl_lock_);
    CHECK(!vocari_manager_impl_);
    vocari_manager_impl_ = std::move(impl);
  }
  // Has to be the last statement: the event lives on the constructor's stack, which may be gone as
  // soon as the waiting thread wakes.
  constructed->Signal();
}

// Tears down in a fixed order: the implementation, the runner, the thread, then the objects the
// implementation borrowed. Must run on another thread than the manager thread, because it waits
// for work done there and then joins it.
VocariManagerEntrypoint::~VocariManagerEntrypoint() {
  std::unique_ptr<VocariManagerImpl> impl;
  {
    // Taking the pointer under the lock settles the race with ResetAllDataAndShutdown. If a reset
    // already took it, |impl| is null here and the deletion step is skipped.
    base::AutoLock hold(impl_lock_);
    impl = std::move(vocari_manager_impl_);
  }
  AppendToJournal(journal_, "facade:take implementation");
  if (impl) {
    AppendToJournal(journal_, "facade:post deletion");
    // Deletes on the manager thread, behind the tasks already posted to it. Operations that come
    // up later find their weak pointer invalid and do nothing but release what they carry.
    thread_.task_runner()->DeleteSoon(FROM_HERE_WITH_EXPLICIT_FUNCTION("~VocariManagerEntrypoint"),
                                      std::move(impl));
  }
  AppendToJournal(journal_, "facade:runner shutdown");
  // The callback runs from within the runner's own shutdown, so it must not delete the runner on
  // the spot; it posts the deletion as a separate task instead. Posting comes before the signal:
  // the signal lets this thread go on to Stop, and a task posted after that might not run any
  // more.
  entrypoint_runner_->Shutdown(base::BindOnce(
      [](VocariManagerEntrypoint* self) {
        self->thread_.task_runner()->PostTask(
            FROM_HERE_WITH_EXPLICIT_FUNCTION("DeleteEntrypointRunner"),
            base::BindOnce([](VocariManagerEntrypoint* self) { self->entrypoint_runner_.reset(); },
                           base::Unretained(self)));
        self->shutdown_event_.Signal();
      },
      base::Unretained(this)));
  shutdown_event_.Wait();
  AppendToJournal(journal_, "facade:runner done");
  // Stop lets the tasks already posted finish before it joins, so the implementation and the
  // runner are both gone when it returns. Only then can the platform and the logging manager they
  // used be released below.
  thread_.Stop();
  AppendToJournal(journal_, "facade:~Vocari.VocariManager");
  LOG(INFO) << "VocariManager has completed shutdown.";
  // The suffix records whether a logging manager was still registered at this point, which must be
  // the case for the log line above to reach it.
  AppendToJournal(journal_, LoggingManager::Get()
                                ? "VocariManager has completed shutdown."
                                : "VocariManager has completed shutdown. (no logging manager)");
  // The remaining members, in the order their declarations give them; spelled out
  // so the journal shows the platform going before the logging manager.
  default_debug_hooks_.reset();
  // Null when the host kept ownership of its platform; the journal then has no entry for it.
  if (owned_platform_api_) {
    owned_platform_api_.reset();
    AppendToJournal(journal_, "facade:~PlatformApi");
  }
  logging_manager_.reset();
  AppendToJournal(journal_, "facade:~LoggingManager");
}

// Gate for all direct calls: fatal once the implementation was taken by a reset or by the
// destructor. The lock covers only the check and the read. The call itself then runs on the
// caller's thread without it, so the caller must have its direct calls finished before it starts a
// reset or destroys the facade.
VocariManagerImpl* VocariManagerEntrypoint::ImplForDirectCall() {
  base::AutoLock hold(impl_lock_);
  CHECK(vocari_manager_impl_) << kCalledAfterReset;
  return vocari_manager_impl_.get();
}

// Queues an operation that needs no completion report. |name| labels it for the runner. Arguments
// are already inside the closure, so references the caller passed need to live only until the
// public method returns.
void VocariManagerEntrypoint::Schedule(const char* name, base::OnceClosure operation) {
  entrypoint_runner_->Schedule(std::move(operation), name);
}

// --- VocariManager.

void VocariManagerEntrypoint::Start() {
  // The event is on this stack frame, and the record only points to it, so the frame has to last
  // until the record ran. The call is for threads other than the manager thread, which must stay
  // free to do the start-up being waited for.
  base::WaitableEvent started(base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED);
  // The closure sits on the heap because a record carries a plain data pointer with two functions;
  // SignalEvent runs it, DeleteClosure frees it.
  vocari::PortableCallback<> done(
      new base::OnceClosure(
          base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&started))),
      &SignalEvent, &DeleteClosure);
  static_cast<VocariManager*>(this)->Start(std::move(done));
  done.Reset();  // Released here when the call did not take it.
  started.Wait();
}

// Returns at once. |done| runs when the implementation reports the start-up, and is released
// without a run if the implementation is gone by the time the operation comes up.
void VocariManagerEntrypoint::Start(vocari::PortableCallback<>&& done) {
  Schedule("Start", base::BindOnce(&VocariManagerImpl::Start, weak_impl_,
                                   base::OnceClosure(WrapRecord(std::move(done)))));
}

// Forwards to the two-argument form, where the raw pointer is put under ownership; nothing may be
// done with |handler| here that would take it a second time.
void VocariManagerEntrypoint::RegisterDeviceActionHandler(DeviceActionHandler* handler) {
  static_cast<VocariManagerExtension*>(this)->RegisterDeviceActionHandler("device_control",
                                                                          handler);
}

// Only the pointer is queued. The listener has to stay alive beyond this call, and it takes effect
// when the task runs, so state changes before that moment may pass it by.
void VocariManagerEntrypoint::AddConversationStateListener(ConversationStateListener* listener) {
  Schedule("AddConversationStateListener",
           base::BindOnce(&VocariManagerImpl::AddConversationStateListener, weak_impl_, listener));
}

void VocariManagerEntrypoint::AddDeviceStateListener(DeviceStateListener* listener) {
  Schedule("AddDeviceStateListener",
           base::BindOnce(&VocariManagerImpl::AddDeviceStateListener, weak_impl_, listener));
}

// Same operation as the overload with a record further down; the do-nothing callback stands in for
// the report, so the implementation can run its callback without testing it.
void VocariManagerEntrypoint::EnableListening(bool enabled) {
  Schedule("EnableListening",
           base::BindOnce(&VocariManagerImpl::EnableListening, weak_impl_, enabled,
                          base::OnceCallback<void(bool)>(base::DoNothing())));
}

// |done| can end in two ways: run with the result, or released unrun when the operation is
// dropped. A caller that must know the request is over should watch the release.
void VocariManagerEntrypoint::PlayAudioWithFocus(uint16_t resource_id, int32_t focus,
                                                 vocari::PortableCallback<bool>&& done) {
  Schedule("PlayAudioWithFocus",
           base::BindOnce(&VocariManagerImpl::PlayAudioWithFocus, weak_impl_, resource_id, focus,
                          WrapRecord(std::move(done))));
}

// Shares the implementation's internal method, with the flag fixed to true.
void VocariManagerEntrypoint::StartVocariInteraction() {
  Schedule("StartVocariInteraction",
           base::BindOnce(&VocariManagerImpl::StartVocariInteractionInternal, weak_impl_, true));
}

// The fixed-flag form of stopping; StopVocariInteractionInternal below leaves the same flag to the
// caller.
void VocariManagerEntrypoint::StopVocariInteraction() {
  Schedule("StopVocariInteraction",
           base::BindOnce(&VocariManagerImpl::StopVocariInteractionInternal, weak_impl_, true));
}

void VocariManagerEntrypoint::StopTopInteraction() {
  Schedule("StopTopInteraction",
           base::BindOnce(&VocariManagerImpl::StopTopInteraction, weak_impl_));
}

void VocariManagerEntrypoint::StopAllInteractions() {
  Schedule("StopAllInteractions",
           base::BindOnce(&VocariManagerImpl::StopAllInteractions, weak_impl_));
}

void VocariManagerEntrypoint::StartPresetUpdateInteraction(const std::string& preset) {
  Schedule("StartPresetUpdateInteraction",
           base::BindOnce(&VocariManagerImpl::StartPresetUpdateInteraction, weak_impl_, preset));
}

void VocariManagerEntrypoint::StartPresetExecuteInteraction(const std::string& preset) {
  Schedule("StartPresetExecuteInteraction",
           base::BindOnce(&VocariManagerImpl::StartPresetExecuteInteraction, weak_impl_, preset));
}

void VocariManagerEntrypoint::StartPresetRemoveInteraction(const std::string& preset) {
  Schedule("StartPresetRemoveInteraction",
           base::BindOnce(&VocariManagerImpl::StartPresetRemoveInteraction, weak_impl_, preset));
}

// The whole list is copied before the method returns, so the caller may change or clear its own
// tokens at once. Two calls in a row arrive in call order, and each carries its own full list.
void VocariManagerEntrypoint::SetAuthTokens(
    const std::vector<std::pair<std::string, std::string>>& tokens) {
  Schedule("SetAuthTokens", base::BindOnce(&VocariManagerImpl::SetAuthTokens, weak_impl_, tokens));
}

// Direct calls like this one do not wait for the queue: a scheduled operation issued just before
// may not have run yet when the answer is read.
std::string VocariManagerEntrypoint::GetDeviceId() { return ImplForDirectCall()->GetDeviceId(); }

// Runs in up to two passes. A call from another thread checks, posts the same method to the
// manager thread and waits; the pass on the manager thread takes the implementation and starts the
// reset. A direct call on the manager thread does not wait for |reset_event_|, because that thread
// has to carry out the reset itself.
void VocariManagerEntrypoint::ResetAllDataAndShutdown() {
  {
    base::AutoLock hold(impl_lock_);
    CHECK(vocari_manager_impl_) << kCalledAfterReset;
  }
  if (!thread_.task_runner()->BelongsToCurrentThread()) {
    // Posted straight to the thread instead of through the EntrypointRunner, so a reset is not
    // held back behind an operation that still owes its report.
    thread_.task_runner()->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("ResetAllDataAndShutdown"),
        base::BindOnce(
            [](VocariManager* manager) { manager->ResetAllDataAndShutdown(); },
            base::Unretained(static_cast<VocariManager*>(this))));
    reset_event_.Wait();
    return;
  }
  std::unique_ptr<VocariManagerImpl> impl;
  {
    // Emptying the member before the reset starts turns later direct calls into check failures and
    // leaves the destructor nothing to delete.
    base::AutoLock hold(impl_lock_);
    impl = std::move(vocari_manager_impl_);
  }
  // Reached when the destructor, on another thread, took the implementation between the check at
  // the top and this point. The event must still be signaled, or a caller waiting above would
  // never be released.
  if (!impl) {
    LOG(ERROR) << "Could not complete FDR because VocariManager is already being destroyed.";
    reset_event_.Signal();
    return;
  }
  // The implementation deletes itself at the end of the reset; the caller is
  // released once it is gone.
  impl.release()->FactoryReset(
      base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&reset_event_)));
}

// Never returns null: the facade itself when the debug module supplied a facility, otherwise the
// object whose operations do nothing. Both belong to the facade, so the pointer must not be kept
// beyond it. Even the do-nothing object is handed out only before a reset, since the check comes
// first.
VocariManagerDebugHooks* VocariManagerEntrypoint::GetDebugHooks() {
  if (ImplForDirectCall()->HasDebugFacility()) return this;
  return default_debug_hooks_.get();
}

MediaManager* VocariManagerEntrypoint::GetMediaManager() {
  return ImplForDirectCall()->GetMediaManager();
}

void VocariManagerEntrypoint::StopAllTts() {
  Schedule("StopAllTts", base::BindOnce(&VocariManagerImpl::StopAllTts, weak_impl_));
}

// --- VocariManagerInternal.

std::unique_ptr<VocariManagerOptions> VocariManagerEntrypoint::CreateOptions() {
  // Called for its check alone; the options object does not depend on the implementation, but
  // asking for one after a reset is fatal like other direct calls.
  ImplForDirectCall();
  return std::make_unique<VocariManagerOptionsImpl>();
}

// The downcast is not checked at run time, so an object of another VocariManagerOptions subclass
// would be undefined behavior here. |copy| is a reference, but binding it stores a full copy, so
// the caller may destroy its options right after the call.
void VocariManagerEntrypoint::SetOptions(const VocariManagerOptions& options,
                                         vocari::PortableCallback<bool>&& done) {
  // Every options object comes from CreateOptions.
  const auto& copy = static_cast<const VocariManagerOptionsImpl&>(options);
  // Unlike the plain Schedule helper, this form gives |done| to the runner instead of binding it
  // into the operation. The runner can then tell when the operation has reported and hold back
  // later scheduled calls until that happens.
  entrypoint_runner_->Schedule(
      base::BindOnce(&VocariManagerImpl::SetOptions, weak_impl_, copy), std::move(done),
      "SetOptions");
}

int VocariManagerEntrypoint::GetUserCount() { return ImplForDirectCall()->GetUserCount(); }

std::string VocariManagerEntrypoint::GetVoiceGender() {
  return ImplForDirectCall()->GetVoiceGender();
}

// The context is cloned on the caller's thread before the method returns, so the queued operation
// never looks at the caller's object. |done| is moved in and is destroyed unrun if the operation
// is dropped.
void VocariManagerEntrypoint::ExecuteAction(const std::string& action_name,
                                            const ActionContext& context,
                                            ActionDoneCallback done) {
  Schedule("ExecuteAction", base::BindOnce(&VocariManagerImpl::ExecuteAction, weak_impl_,
                                           action_name, context.Clone(), std::move(done)));
}

void VocariManagerEntrypoint::GetActionModuleContexts(
    std::vector<std::string> module_names,
    vocari::PortableCallback<const std::vector<ModuleContext>&>&& done) {
  Schedule("GetActionModuleContexts",
           base::BindOnce(&VocariManagerImpl::GetActionModuleContexts, weak_impl_,
                          std::move(module_names), WrapContextsRecord(std::move(done))));
}

// Queues the bare pointer, so the module must still exist when the task runs, which may be well
// after this method returned.
void VocariManagerEntrypoint::RegisterActionModule(ActionModule* module) {
  Schedule("RegisterActionModule",
           base::BindOnce(&VocariManagerImpl::RegisterActionModule, weak_impl_, module));
}

void VocariManagerEntrypoint::SendVoicelessInteraction(const std::string& interaction,
                                                       const std::string& description,
                                                       const vocari::VoicelessOptions& options,
                                                       vocari::PortableCallback<bool>&& done) {
  // A record without a result function stays with the caller.
  base::OnceCallback<void(bool)> callback;
  // With a null result function |callback| stays empty and goes to the implementation that way; an
  // empty callback cannot be run, so the receiving side has to test it first. The record is not
  // moved from in that case, and its release remains the caller's job.
  if (done.run) callback = WrapRecord(std::move(done));
  Schedule("SendVoicelessInteraction",
           base::BindOnce(&VocariManagerImpl::SendVoicelessInteraction, weak_impl_, interaction,
                          description, options, std::move(callback)));
}

// The report arrives through a base callback instead of a record; if the operation is dropped,
// |done| is destroyed without being run.
void VocariManagerEntrypoint::SendExplicitAutomationRequest(
    const std::string& request, base::OnceCallback<void(const std::string&)> done) {
  Schedule("SendExplicitAutomationRequest",
           base::BindOnce(&VocariManagerImpl::SendExplicitAutomationRequest, weak_impl_, request,
                          std::move(done)));
}

void VocariManagerEntrypoint::SetDisplayConnection(DisplayConnection* connection) {
  Schedule("SetDisplayConnection",
           base::BindOnce(&VocariManagerImpl::SetDisplayConnection, weak_impl_, connection));
}

void VocariManagerEntrypoint::SetBackendType(int32_t backend_type) {
  Schedule("SetBackendType",
           base::BindOnce(&VocariManagerImpl::SetBackendType, weak_impl_, backend_type));
}

void VocariManagerEntrypoint::AddExtraExperimentIds(const std::vector<std::string>& ids) {
  Schedule("AddExtraExperimentIds",
           base::BindOnce(&VocariManagerImpl::AddExtraExperimentIds, weak_impl_, ids));
}

void VocariManagerEntrypoint::SnoozeAlarm() {
  Schedule("SnoozeAlarm", base::BindOnce(&VocariManagerImpl::SnoozeAlarm, weak_impl_));
}

void VocariManagerEntrypoint::StopFocusedAlarm() {
  Schedule("StopFocusedAlarm", base::BindOnce(&VocariManagerImpl::StopFocusedAlarm, weak_impl_));
}

void VocariManagerEntrypoint::StopRingingAlarm() {
  Schedule("StopRingingAlarm", base::BindOnce(&VocariManagerImpl::StopRingingAlarm, weak_impl_));
}

// |flag| goes to the implementation as given; StopVocariInteraction is this call with true.
void VocariManagerEntrypoint::StopVocariInteractionInternal(bool flag) {
  Schedule("StopVocariInteractionInternal",
           base::BindOnce(&VocariManagerImpl::StopVocariInteractionInternal, weak_impl_, flag));
}

void VocariManagerEntrypoint::StartVocariInteractionWithFaceId(int32_t kind,
                                                               const std::string& face_id,
                                                               float score) {
  Schedule("StartVocariInteractionWithFaceId",
           base::BindOnce(&VocariManagerImpl::StartVocariInteractionWithFaceId, weak_impl_, kind,
                          face_id, score));
}

void VocariManagerEntrypoint::StartVocariInteractionWithRemoteMic(const std::string& source) {
  Schedule("StartVocariInteractionWithRemoteMic",
           base::BindOnce(&VocariManagerImpl::StartVocariInteractionWithRemoteMic, weak_impl_,
                          source));
}

void VocariManagerEntrypoint::SendTextQuery(const std::string& query) {
  Schedule("SendTextQuery", base::BindOnce(&VocariManagerImpl::SendTextQuery, weak_impl_, query));
}

void VocariManagerEntrypoint::SendTextQueryWithClientDiscourseContext(
    const std::string& query, const std::string& discourse_context) {
  Schedule("SendTextQueryWithClientDiscourseContext",
           base::BindOnce(&VocariManagerImpl::SendTextQueryWithClientDiscourseContext, weak_impl_,
                          query, discourse_context));
}

// Not available through this facade: the check ends the process, and the return is there only to
// satisfy the signature.
VocariManagerExtension* VocariManagerEntrypoint::GetVocariManagerExtension() {
  CHECK(false);
  return nullptr;
}

// The three settings and zero-state requests share one shape: request and user id are copied,
// |done| is moved along, and it never runs if the implementation is gone when the operation comes
// up.
void VocariManagerEntrypoint::SendGetSettingsUiRequest(
    const std::string& request, const std::string& user_id,
    base::OnceCallback<void(const SonderRequestResult&)> done) {
  Schedule("SendGetSettingsUiRequest",
           base::BindOnce(&VocariManagerImpl::SendGetSettingsUiRequest, weak_impl_, request,
                          user_id, std::move(done)));
}

void VocariManagerEntrypoint::SendUpdateSettingsUiRequest(
    const std::string& request, const std::string& user_id,
    base::OnceCallback<void(const SonderRequestResult&)> done) {
  Schedule("SendUpdateSettingsUiRequest",
           base::BindOnce(&VocariManagerImpl::SendUpdateSettingsUiRequest, weak_impl_, request,
                          user_id, std::move(done)));
}

void VocariManagerEntrypoint::SendZeroStateRequest(
    const std::string& request, const std::string& user_id,
    base::OnceCallback<void(const SonderRequestResult&)> done) {
  Schedule("SendZeroStateRequest",
           base::BindOnce(&VocariManagerImpl::SendZeroStateRequest, weak_impl_, request, user_id,
                          std::move(done)));
}

void VocariManagerEntrypoint::SendScreenContextRequest(std::vector<std::string> contexts) {
  Schedule("SendScreenContextRequest",
           base::BindOnce(&VocariManagerImpl::SendScreenContextRequest, weak_impl_,
                          std::move(contexts)));
}

void VocariManagerEntrypoint::PlayTtsText(const std::string& text, const std::string& second_text,
                                          vocari::PortableCallback<bool>&& done) {
  Schedule("PlayTtsText", base::BindOnce(&VocariManagerImpl::PlayTtsText, weak_impl_, text,
                                         second_text, WrapRecord(std::move(done))));
}

// The callback is repeating and moves to the implementation, so whatever it has bound must stay
// valid until the registration is really removed, not just until this call returns.
void VocariManagerEntrypoint::RegisterTidewireCallback(
    const std::string& owner_id, const std::string& data_key,
    base::RepeatingCallback<void(const std::string&, const std::string&)> callback) {
  Schedule("RegisterTidewireCallback",
           base::BindOnce(&VocariManagerImpl::RegisterTidewireCallback, weak_impl_, owner_id,
                          data_key, std::move(callback)));
}

// Takes the owner id without a data key. The removal is queued like the registration, so the
// callback may still run after this method returned, until the task has been carried out.
void VocariManagerEntrypoint::UnregisterTidewireCallback(const std::string& owner_id) {
  Schedule("UnregisterTidewireCallback",
           base::BindOnce(&VocariManagerImpl::UnregisterTidewireCallback, weak_impl_, owner_id));
}

void VocariManagerEntrypoint::SetVocariManagerDelegate(VocariManagerDelegate* delegate) {
  Schedule("SetVocariManagerDelegate",
           base::BindOnce(&VocariManagerImpl::SetVocariManagerDelegate, weak_impl_, delegate));
}

// Direct, in contrast to the setters around it: the fallback has been handed to the implementation
// when this returns, on the caller's thread.
void VocariManagerEntrypoint::SetPlayMediaArgsFallback(
    base::RepeatingCallback<void(const std::string&)> fallback) {
  ImplForDirectCall()->SetPlayMediaArgsFallback(std::move(fallback));
}

// Any use is fatal, as with GetVocariManagerExtension; the return value is never delivered.
void* VocariManagerEntrypoint::UnsupportedAccessor() {
  CHECK(false);
  return nullptr;
}

// |config| is copied. The callback is repeating so that one enrollment can report more than one
// status.
void VocariManagerEntrypoint::StartSpeakerIdEnrollment(
    const SpeakerIdEnrollmentConfig& config,
    base::RepeatingCallback<void(const SpeakerIdEnrollmentStatus&)> callback) {
  Schedule("StartSpeakerIdEnrollment",
           base::BindOnce(&VocariManagerImpl::StartSpeakerIdEnrollment, weak_impl_, config,
                          std::move(callback)));
}

void VocariManagerEntrypoint::StopSpeakerIdEnrollment(base::RepeatingClosure done) {
  Schedule("StopSpeakerIdEnrollment",
           base::BindOnce(&VocariManagerImpl::StopSpeakerIdEnrollment, weak_impl_,
                          std::move(done)));
}

AlarmTimerManager* VocariManagerEntrypoint::GetAlarmTimerManager() {
  return ImplForDirectCall()->GetAlarmTimerManager();
}

// --- VocariManagerExtension.

void VocariManagerEntrypoint::RegisterDeviceActionHandler(const std::string& action_type,
                                                          DeviceActionHandler* handler) {
  // Ownership passes here, at the call and not when the task runs: the unique pointer sits in the
  // closure, so a dropped operation deletes the handler. The caller must neither delete |handler|
  // nor register the same pointer twice.
  Schedule("RegisterDeviceActionHandler",
           base::BindOnce(&VocariManagerImpl::RegisterDeviceActionHandler, weak_impl_,
                          action_type, std::unique_ptr<DeviceActionHandler>(handler)));
}

void VocariManagerEntrypoint::SetAuthError(int32_t error) {
  Schedule("SetAuthError", base::BindOnce(&VocariManagerImpl::SetAuthError, weak_impl_, error));
}

void VocariManagerEntrypoint::FetchEnrollmentData(const std::string& user_id,
                                                  const std::string& fetch_key,
                                                  vocari::PortableCallback<int32_t, bool>&& done) {
  // Goes through the runner's reporting form, as SetOptions does, here with a two-value record.
  // FetchFaceEnrollmentData below takes no record and so gives its caller no completion notice.
  entrypoint_runner_->Schedule(
      base::BindOnce(&VocariManagerImpl::FetchEnrollmentData, weak_impl_, user_id, fetch_key),
      std::move(done), "FetchEnrollmentData");
}

void VocariManagerEntrypoint::SetFaceEnrollmentEnable(bool enabled) {
  Schedule("SetFaceEnrollmentEnable",
           base::BindOnce(&VocariManagerImpl::SetFaceEnrollmentEnable, weak_impl_, enabled));
}

void VocariManagerEntrypoint::FetchFaceEnrollmentData(const std::string& user_id,
                                                      const std::string& fetch_key) {
  Schedule("FetchFaceEnrollmentData",
           base::BindOnce(&VocariManagerImpl::FetchFaceEnrollmentData, weak_impl_, user_id,
                          fetch_key));
}

bool VocariManagerEntrypoint::IsSpeakerIdSupported() {
  return ImplForDirectCall()->IsSpeakerIdSupported();
}

void VocariManagerEntrypoint::SetGlintApiDelegate(GlintApiDelegate* delegate) {
  Schedule("SetGlintApiDelegate",
           base::BindOnce(&VocariManagerImpl::SetGlintApiDelegate, weak_impl_, delegate));
}

void VocariManagerEntrypoint::SetGlintDeviceId(const std::string& id) {
  Schedule("SetGlintDeviceId",
           base::BindOnce(&VocariManagerImpl::SetGlintDeviceId, weak_impl_, id));
}

void VocariManagerEntrypoint::EnableAudioFeebackDataLogging(bool enabled) {
  Schedule("EnableAudioFeebackDataLogging",
           base::BindOnce(&VocariManagerImpl::EnableAudioFeebackDataLogging, weak_impl_, enabled));
}

void VocariManagerEntrypoint::CallRequestStart(base::OnceCallback<void(bool)> done) {
  Schedule("CallRequestStart",
           base::BindOnce(&VocariManagerImpl::CallRequestStart, weak_impl_, std::move(done)));
}

void VocariManagerEntrypoint::CallRequestEnd(base::OnceCallback<void(bool)> done) {
  Schedule("CallRequestEnd",
           base::BindOnce(&VocariManagerImpl::CallRequestEnd, weak_impl_, std::move(done)));
}

void VocariManagerEntrypoint::SetBolderOrientation(uint32_t orientation) {
  Schedule("SetBolderOrientation",
           base::BindOnce(&VocariManagerImpl::SetBolderOrientation, weak_impl_, orientation));
}

// Direct, like AddAsrAudioObserver: the implementation has the observer when this returns, without
// waiting for operations already queued. Only the pointer is passed, so the observer must live on
// after the call.
void VocariManagerEntrypoint::AddErasedAudioInputObserver(
    vocari::AudioInput::Observer* observer) {
  ImplForDirectCall()->AddErasedAudioInputObserver(observer);
}

void VocariManagerEntrypoint::AddAsrAudioObserver(vocari::AudioInput::Observer* observer) {
  ImplForDirectCall()->AddAsrAudioObserver(observer);
}

void VocariManagerEntrypoint::SetCommunicationEntrypoint(CommunicationEntrypoint* entrypoint) {
  Schedule("SetCommunicationEntrypoint",
           base::BindOnce(&VocariManagerImpl::SetCommunicationEntrypoint, weak_impl_, entrypoint));
}

// Also usable as a fence: scheduled operations run in call order, so once this record is released,
// the plain operations queued before it have had their turn.
void VocariManagerEntrypoint::PlayTts(uint16_t resource_id,
                                      vocari::PortableCallback<bool>&& done) {
  Schedule("PlayTts", base::BindOnce(&VocariManagerImpl::PlayTts, weak_impl_, resource_id,
                                     WrapRecord(std::move(done))));
}

// |result| is moved straight into the implementation on the caller's thread; nothing is queued, so
// the returned pointer is available at once.
CameraDataUploadHandler* VocariManagerEntrypoint::CreateCameraDataUploadHandler(
    base::OnceCallback<void(bool)> result) {
  return ImplForDirectCall()->CreateCameraDataUploadHandler(std::move(result));
}

// Direct, so an override queued just before through OverrideTtsResourcePack need not show in |out|
// yet.
void VocariManagerEntrypoint::GetTtsResourcePack(std::string* out) {
  ImplForDirectCall()->GetTtsResourcePack(out);
}

void VocariManagerEntrypoint::OverrideTtsResourcePack(const std::string& url) {
  Schedule("OverrideTtsResourcePack",
           base::BindOnce(&VocariManagerImpl::OverrideTtsResourcePack, weak_impl_, url));
}

// The reporting variant of EnableListening. It still uses the plain queue: |done| is bound into
// the operation, so later calls are not held back until it reports.
void VocariManagerEntrypoint::EnableListening(bool enabled,
                                              vocari::PortableCallback<bool>&& done) {
  Schedule("EnableListening", base::BindOnce(&VocariManagerImpl::EnableListening, weak_impl_,
                                             enabled, WrapRecord(std::move(done))));
}

// --- VocariManagerDebug.

void VocariManagerEntrypoint::DebugOnConfigUpdated(const InternalConfig& config,
                                                   vocari::PortableCallback<bool>&& done) {
  // Binding copies |config|, so later changes to the caller's structure do not reach the queued
  // update. |done| goes to the runner, which keeps later scheduled calls waiting for the report.
  entrypoint_runner_->Schedule(
      base::BindOnce(&VocariManagerImpl::DebugOnConfigUpdated, weak_impl_, config),
      std::move(done), "DebugOnConfigUpdated");
}

bool VocariManagerEntrypoint::DebugGetVariableValuesJson(std::string* out) {
  return ImplForDirectCall()->DebugGetVariableValuesJson(out);
}

bool VocariManagerEntrypoint::DebugGetVariableTypesJson(std::string* out) {
  return ImplForDirectCall()->DebugGetVariableTypesJson(out);
}

// Acts at once on the caller's thread, while DebugUnenrollUser is queued. Calling that one first
// and this one second can therefore take effect in the opposite order.
bool VocariManagerEntrypoint::DebugResetUserEnrollmentState(const std::string& user_id) {
  return ImplForDirectCall()->DebugResetUserEnrollmentState(user_id);
}

void VocariManagerEntrypoint::DebugUnenrollUser(const std::string& user_id) {
  Schedule("DebugUnenrollUser",
           base::BindOnce(&VocariManagerImpl::DebugUnenrollUser, weak_impl_, user_id));
}

void VocariManagerEntrypoint::DebugRestartProcessing(vocari::PortableCallback<bool>&& done) {
  // Calls made right after this one wait in the runner until the restart has reported, so they
  // meet the restarted pipeline and not one halfway through.
  entrypoint_runner_->Schedule(
      base::BindOnce(&VocariManagerImpl::DebugRestartProcessing, weak_impl_), std::move(done),
      "DebugRestartProcessing");
}

void VocariManagerEntrypoint::DebugStartRecording(const std::string& base_path,
                                                  int32_t duration_s) {
  Schedule("DebugStartRecording", base::BindOnce(&VocariManagerImpl::DebugStartRecording,
                                                 weak_impl_, base_path, duration_s));
}

void VocariManagerEntrypoint::DebugStopRecording() {
  Schedule("DebugStopRecording",
           base::BindOnce(&VocariManagerImpl::DebugStopRecording, weak_impl_));
}

void VocariManagerEntrypoint::DebugSimulateHotword(bool flag) {
  Schedule("DebugSimulateHotword",
           base::BindOnce(&VocariManagerImpl::DebugSimulateHotword, weak_impl_, flag));
}

void VocariManagerEntrypoint::DebugVolumeUp() {
  Schedule("DebugVolumeUp", base::BindOnce(&VocariManagerImpl::DebugVolumeUp, weak_impl_));
}

void VocariManagerEntrypoint::DebugVolumeDown() {
  Schedule("DebugVolumeDown", base::BindOnce(&VocariManagerImpl::DebugVolumeDown, weak_impl_));
}

void VocariManagerEntrypoint::DebugSetVolume(float volume) {
  Schedule("DebugSetVolume",
           base::BindOnce(&VocariManagerImpl::DebugSetVolume, weak_impl_, volume));
}

std::string VocariManagerEntrypoint::DebugGetInteractionsJson() {
  return ImplForDirectCall()->DebugGetInteractionsJson();
}

std::string VocariManagerEntrypoint::DebugGetRecognizedText() {
  return ImplForDirectCall()->DebugGetRecognizedText();
}

// Queued, while the getters for the trace are direct: a DebugGetInteractionsJson call right after
// this one may still return the old report.
void VocariManagerEntrypoint::DebugClearInteractionTracerReport() {
  Schedule("DebugClearInteractionTracerReport",
           base::BindOnce(&VocariManagerImpl::DebugClearInteractionTracerReport, weak_impl_));
}

std::string VocariManagerEntrypoint::DebugGetUiEventsJson() {
  return ImplForDirectCall()->DebugGetUiEventsJson();
}

void VocariManagerEntrypoint::DebugNotifyFinishedPlayingAudio() {
  Schedule("DebugNotifyFinishedPlayingAudio",
           base::BindOnce(&VocariManagerImpl::DebugNotifyFinishedPlayingAudio, weak_impl_));
}

void VocariManagerEntrypoint::DebugNotifyLoopbackHasAudio() {
  Schedule("DebugNotifyLoopbackHasAudio",
           base::BindOnce(&VocariManagerImpl::DebugNotifyLoopbackHasAudio, weak_impl_));
}

void VocariManagerEntrypoint::DebugNotifyLoopbackReaderStopping() {
  Schedule("DebugNotifyLoopbackReaderStopping",
           base::BindOnce(&VocariManagerImpl::DebugNotifyLoopbackReaderStopping, weak_impl_));
}

// Fills |out| before returning, on the caller's thread. A DebugReconfigure still in the queue is
// not reflected yet.
void VocariManagerEntrypoint::DebugGetInternalConfig(InternalConfig* out) {
  ImplForDirectCall()->DebugGetInternalConfig(out);
}

void VocariManagerEntrypoint::DebugReconfigure(const std::string& reason,
                                               const InternalConfig& config,
                                               vocari::PortableCallback<bool>&& done) {
  // Reason and configuration are both copied into the operation. As with DebugOnConfigUpdated, the
  // runner holds the record and delays later scheduled calls until the result is in.
  entrypoint_runner_->Schedule(
      base::BindOnce(&VocariManagerImpl::DebugReconfigure, weak_impl_, reason, config),
      std::move(done), "DebugReconfigure");
}

void VocariManagerEntrypoint::DebugSetPipelineAsrEventCallback(
    base::RepeatingCallback<void(int32_t, const std::string&)> callback) {
  // Only hands over the callback; switching the events on is the separate operation below. Both go
  // through the same queue, so setting first and enabling second keeps that order on the manager
  // thread.
  Schedule("DebugSetPipelineAsrEventCallback",
           base::BindOnce(&VocariManagerImpl::DebugSetPipelineAsrEventCallback, weak_impl_,
                          std::move(callback)));
}

void VocariManagerEntrypoint::DebugEnablePipelineAsrEvents() {
  Schedule("DebugEnablePipelineAsrEvents",
           base::BindOnce(&VocariManagerImpl::DebugEnablePipelineAsrEvents, weak_impl_));
}

// The pointer is queued without ownership: the input must exist when the task runs and for as long
// as the implementation may read from it.
void VocariManagerEntrypoint::DebugSetDebugAudioInput(vocari::AudioInput* audio_input) {
  Schedule("DebugSetDebugAudioInput",
           base::BindOnce(&VocariManagerImpl::DebugSetDebugAudioInput, weak_impl_, audio_input));
}

// --- VocariManagerDebugHooks.

void VocariManagerEntrypoint::RegisterUriPath(const std::string& path,
                                              vocari::PortableCallback<UriRequest*>&& handler,
                                              const std::vector<int32_t>& values) {
  // The record is converted on the caller's thread, so it is taken before this returns. If the
  // operation is dropped, the only copy of the handler goes with it and the record is released
  // without having run. Callers arrive here through GetDebugHooks, which returns the facade only
  // when a debug facility exists.
  Schedule("RegisterUriPath",
           base::BindOnce(&VocariManagerImpl::RegisterUriPath, weak_impl_, path,
                          MakeUriPathHandler(std::move(handler)), values));
}

// Both strings are copied into the operation, so two settings of the same name reach the
// implementation in call order, each with its own value.
void VocariManagerEntrypoint::SetDebugVariable(const std::string& name,
                                               const std::string& value) {
  Schedule("SetDebugVariable",
           base::BindOnce(&VocariManagerImpl::SetDebugVariable, weak_impl_, name, value));
}

}  // namespace vocari_client
