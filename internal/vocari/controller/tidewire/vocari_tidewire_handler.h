// The product push handler: turns the push messages of the product's own cloud into
// local work (a client input sent as a voiceless request, a settings query, the end
// of a hold, enrollment refreshes, stopping the current interaction, or a callback
// another component registered for one app-data key), and keeps the device in the
// push device group of every signed-in user.
//
// Created, used and destroyed on the manager thread, registered with the push
// dispatcher for its whole life. OnMessageReceived, OnIidTokenReceived and
// QuerySettings re-post themselves there when called elsewhere (bound to a weak
// pointer: dropped once the handler is gone); UpdateAuthTokens, AddDataKeyCallback
// and RemoveDataKeyCallbacks must be called there. Failures are logged and the
// message dropped. App-data values, registration tokens and target users are logged
// only under the personal-data switch; access tokens never.
#ifndef INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_VOCARI_TIDEWIRE_HANDLER_H_
#define INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_VOCARI_TIDEWIRE_HANDLER_H_

#include <string>
#include <unordered_map>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/tidewire/tidewire_dispatcher.h"
#include "internal/vocari/action/action_result.h"
#include "internal/vocari/config/config_string.h"
#include "shared/auth/auth_types.h"

namespace vocari_client {

class LibvocariRuntime;

class VocariTidewireHandler : public TidewireDispatcher::Listener {
 public:
  using DataKeyCallback =
      base::RepeatingCallback<void(const std::string& key, const std::string& value)>;

  static const char kAppId[];
  static const char kSenderId[];

  // |runtime| and |dispatcher| are borrowed and outlive the handler. |libvocari_id| is
  // the installation id that device filters are matched against.
  VocariTidewireHandler(LibvocariRuntime* runtime, TidewireDispatcher* dispatcher,
                        const std::string& libvocari_id,
                        const UserConfig::PushServerOverrides& push_server_overrides);
  VocariTidewireHandler(const VocariTidewireHandler&) = delete;
  VocariTidewireHandler& operator=(const VocariTidewireHandler&) = delete;
  ~VocariTidewireHandler() override;

  // TidewireDispatcher::Listener: only the app data is read.
  void OnMessageReceived(const std::string& app_id, const std::string& from,
                         const TidewireDispatcher::AppData& app_data,
                         const std::string& raw_data) override;
  void OnIidTokenReceived(const std::string& token) override;

  // Sends the settings query with an empty conversation state.
  virtual void QuerySettings();
  // The signed-in users' tokens, in order; sends the device-group requests when a
  // registration token is known.
  virtual void UpdateAuthTokens(const std::vector<vocari::AuthToken>& tokens);
  // |callback| (not empty) runs for every app-data pair with |key|, before any other
  // processing; replaces an earlier one of the same owner and key.
  virtual void AddDataKeyCallback(const std::string& owner_id, const std::string& key,
                                  DataKeyCallback callback);
  virtual void RemoveDataKeyCallbacks(const std::string& owner_id);

 protected:
  // For test fakes: registers with no dispatcher.
  VocariTidewireHandler();

 private:
  bool IsTargetingThisDevice(const std::string& text) const;
  void SendSettingsQuery(const std::string& settings);
  void HandleNotification(const std::string& notification, const std::string& input_name);
  void HandleAsyncEvent(const std::string& event);
  void StopHold(const std::string& hold_bytes);
  void SendDeviceGroupRequests();
  static void OnStopHoldActionResult(const ActionResult& result);

  LibvocariRuntime* const runtime_;
  TidewireDispatcher* const dispatcher_;
  const std::string libvocari_id_;
  const UserConfig::PushServerOverrides push_server_overrides_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  std::string iid_token_;
  std::vector<std::string> access_tokens_;
  std::unordered_map<std::string, std::unordered_map<std::string, DataKeyCallback>>
      data_key_callbacks_;
  base::WeakPtrFactory<VocariTidewireHandler> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_VOCARI_TIDEWIRE_HANDLER_H_
