// A manager-internal interface for tests: records every voiceless interaction (parsed
// back into its client input) and every ExecuteAction call, and answers each action
// at once with a result the test chooses. Every other operation does nothing.
// Thread-safe: modules may call it from any thread.
#ifndef INTERNAL_VOCARI_CONTROLLER_TESTING_FAKE_VOCARI_MANAGER_INTERNAL_H_
#define INTERNAL_VOCARI_CONTROLLER_TESTING_FAKE_VOCARI_MANAGER_INTERNAL_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/synchronization/lock.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/config/vocari_manager_options.h"
#include "internal/vocari/controller/vocari_manager_internal.h"
#include "shared/utils/voiceless_options.h"
#include "shared/proto/client_input.pb.h"
#include "shared/proto/client_op.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/protobuf.pb.h"

namespace vocari_client {
namespace test {

// Stands in for the manager where a module under test needs one. ExecuteAction and
// SendVoicelessInteraction fill the two record lists, and the accessors hand out copies of them.
// The remaining operations return null, zero or an empty string, or drop their arguments.
// Callbacks passed to those are not run, so code that waits for one will not make progress on this
// fake.
class FakeVocariManagerInternal : public VocariManagerInternal {
 public:
  struct Voiceless {
    std::string input_name;
    std::string description;
    // The client input's parameters: key -> {type name, bytes}.
    std::map<std::string, vocari::api::Protobuf> params;
    // False when the bytes do not parse or carry no client input. In that case input_name and
    // params stay empty, while the description, the raw interaction and the option fields are
    // still filled in.
    bool parsed = false;
    // The interaction as sent, and the options' conversation state and user id.
    std::string interaction;
    std::string conversation_state;
    // Taken from the options' extra_text2 field.
    std::string target_user_id;
  };
  struct Executed {
    std::string action_name;
    vocari::api::ClientOp::Args args;
  };

  // Returns a copy made under the lock, so the caller can walk it while other threads keep adding
  // records.
  std::vector<Voiceless> voiceless() {
    base::AutoLock hold(lock_);
    return voiceless_;
  }
  // "name(description)" per voiceless interaction, in order.
  std::vector<std::string> voiceless_names() {
    base::AutoLock hold(lock_);
    std::vector<std::string> names;
    // An interaction that did not parse has no input name and shows up as "(description)".
    for (const Voiceless& v : voiceless_)
      names.push_back(v.input_name + "(" + v.description + ")");
    return names;
  }
  std::vector<Executed> executed() {
    base::AutoLock hold(lock_);
    return executed_;
  }
  // Forgets the records but keeps the chosen action result, so a test can clear between steps
  // without setting it again.
  void Clear() {
    base::AutoLock hold(lock_);
    voiceless_.clear();
    executed_.clear();
  }
  // Applies to actions executed from now on. Until it is called, actions are answered with a
  // default-constructed result.
  void set_action_result(const ActionResult& result) {
    base::AutoLock hold(lock_);
    action_result_ = result;
  }

  std::unique_ptr<VocariManagerOptions> CreateOptions() override { return nullptr; }
  void SetOptions(const VocariManagerOptions& options,
                  vocari::PortableCallback<bool>&& done) override {}
  int GetUserCount() override { return 0; }
  std::string GetVoiceGender() override { return ""; }
  void ExecuteAction(const std::string& action_name, const ActionContext& context,
                     ActionDoneCallback done) override {
    Executed executed;
    executed.action_name = action_name;
    std::string bytes;
    // The context is only borrowed for the duration of the call, so its arguments are copied out
    // by serializing them and parsing the bytes back.
    context.SerializeArgs(&bytes);
    executed.args.ParseFromString(bytes);
    ActionResult result;
    {
      base::AutoLock hold(lock_);
      executed_.push_back(executed);
      // Copied while the lock is held, because a test may set a new result from another thread.
      result = action_result_;
    }
    // Runs on the calling thread, before ExecuteAction returns and after the lock is released. The
    // callback can therefore call back into this fake without deadlocking. An empty callback is
    // skipped.
    if (done)
      done.Run(result);
  }
  void GetActionModuleContexts(
      std::vector<std::string> module_names,
      vocari::PortableCallback<const std::vector<ModuleContext>&>&& done) override {}
  void RegisterActionModule(ActionModule* module) override {}
  void SendVoicelessInteraction(const std::string& interaction, const std::string& description,
                                const vocari::VoicelessOptions& options,
                                vocari::PortableCallback<bool>&& done) override {
    // The record is built in full before the lock is taken, so parsing does not hold up other
    // threads and readers do not see a half-filled entry. The done callback is dropped without
    // being run.
    Voiceless record;
    record.description = description;
    record.interaction = interaction;
    record.conversation_state = options.conversation_state;
    record.target_user_id = options.extra_text2;
    vocari::api::Interaction parsed;
    // All three conditions are needed: an interaction can parse and still hold something other
    // than a client input.
    if (parsed.ParseFromString(interaction) && parsed.has_client_interaction() &&
        parsed.client_interaction().has_client_input()) {
      const vocari::api::ClientInput& input = parsed.client_interaction().client_input();
      record.parsed = true;
      record.input_name = input.input_name();
      // Copies the message's map into an ordered one, so tests that walk the parameters see them
      // sorted by key.
      for (const auto& entry : input.params())
        record.params[entry.first] = entry.second;
    }
    base::AutoLock hold(lock_);
    voiceless_.push_back(record);
  }
  void SendExplicitAutomationRequest(const std::string& request,
                                     base::OnceCallback<void(const std::string&)> done) override {}
  void SetDisplayConnection(DisplayConnection* connection) override {}
  void SetBackendType(int32_t backend_type) override {}
  void AddExtraExperimentIds(const std::vector<std::string>& experiment_ids) override {}
  void SnoozeAlarm() override {}
  void StopFocusedAlarm() override {}
  void StopRingingAlarm() override {}
  void StopVocariInteractionInternal(bool flag) override {}
  void StartVocariInteractionWithFaceId(int32_t kind, const std::string& face_id,
                                        float score) override {}
  void StartVocariInteractionWithRemoteMic(const std::string& source) override {}
  void SendTextQuery(const std::string& query) override {}
  void SendTextQueryWithClientDiscourseContext(const std::string& query,
                                               const std::string& discourse_context) override {}
  VocariManagerExtension* GetVocariManagerExtension() override { return nullptr; }
  void SendGetSettingsUiRequest(const std::string& request, const std::string& user_id,
                                base::OnceCallback<void(const SonderRequestResult&)> done) override {}
  void SendUpdateSettingsUiRequest(
      const std::string& request, const std::string& user_id,
      base::OnceCallback<void(const SonderRequestResult&)> done) override {}
  void SendZeroStateRequest(const std::string& request, const std::string& user_id,
                            base::OnceCallback<void(const SonderRequestResult&)> done) override {}
  void SendScreenContextRequest(std::vector<std::string> contexts) override {}
  void PlayTtsText(const std::string& text, const std::string& second_text,
                   vocari::PortableCallback<bool>&& done) override {}
  void RegisterTidewireCallback(
      const std::string& owner_id, const std::string& data_key,
      base::RepeatingCallback<void(const std::string&, const std::string&)> callback) override {}
  void UnregisterTidewireCallback(const std::string& owner_id) override {}
  void SetVocariManagerDelegate(VocariManagerDelegate* delegate) override {}
  void SetPlayMediaArgsFallback(
      base::RepeatingCallback<void(const std::string&)> fallback) override {}
  void* UnsupportedAccessor() override { return nullptr; }
  void StartSpeakerIdEnrollment(
      const SpeakerIdEnrollmentConfig& config,
      base::RepeatingCallback<void(const SpeakerIdEnrollmentStatus&)> callback) override {}
  void StopSpeakerIdEnrollment(base::RepeatingClosure done) override {}
  AlarmTimerManager* GetAlarmTimerManager() override { return nullptr; }

 private:
  // Guards the two record lists and the action result below.
  base::Lock lock_;
  std::vector<Voiceless> voiceless_;
  std::vector<Executed> executed_;
  ActionResult action_result_;
};

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TESTING_FAKE_VOCARI_MANAGER_INTERNAL_H_
