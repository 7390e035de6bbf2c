// The home-device registration handler. It registers for its own push application id;
// each instance-id token starts a fresh registration of the device with the
// home-device registration service (DovecoteRegister); a pushed credentials message
// signs a user in (exchanging the pushed auth code through the auth manager, then
// posting the outcome to the message's callback URL) or out; and on a factory reset
// it unlinks the signed-in users and unregisters the device.
//
// Created by the manager's start-up, owned by the manager, and created, used and
// destroyed on the manager thread; registered with the push dispatcher for its whole
// life. OnIidTokenReceived and OnMessageReceived re-post themselves there when called
// elsewhere (bound to a weak pointer: dropped once the handler is gone);
// UnlinkUsersAndUnregister must be called there. The platform, the runtime's
// connection-status checker, the HTTP connection factory, the dispatcher and the auth
// manager are borrowed and outlive the handler.
//
// Failures (unparsable or unsupported pushes, failed exchanges and posts) are logged;
// requests are not retried, except the registration, which retries until accepted.
// Auth codes and access tokens never reach the log; the instance-id token only under
// the personal-data switch.
#ifndef INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_DOVECOTE_TIDEWIRE_HANDLER_H_
#define INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_DOVECOTE_TIDEWIRE_HANDLER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/net/http/http_connection.h"
#include "internal/net/status/connection_status_checker.h"
#include "internal/tidewire/tidewire_dispatcher.h"
#include "internal/vocari/config/internal_config.h"
#include "shared/auth/auth_types.h"

namespace home {
namespace dovecote {
namespace proto {
namespace device {
class TidewireMessage;
}  // namespace device
}  // namespace proto
}  // namespace dovecote
}  // namespace home

namespace vocari {
class AuthManager;
class PlatformApi;
struct HttpResponse;
}  // namespace vocari

namespace vocari_client {

class DovecoteRegister;
class LibvocariRuntime;

// Where the home-device registration service lives. The service is the maker's; these
// defaults are placeholders that a deployment replaces. Read whenever a URL or a type
// URL is built; replaced only while no handler runs.
struct DovecoteServiceSettings {
  // Backend types 0 and 4.
  std::string first_production_host = "dovecote.vocari.invalid";
  // Backend type 1.
  std::string staging_host = "dovecote-staging.vocari.invalid";
  // Backend types 2 and 3.
  std::string second_production_host = "dovecote-beta.vocari.invalid";
  // Starts the type URL of every payload; "/" and the full type name follow.
  std::string type_url_prefix = "type.dovecote.vocari.invalid";
};

const DovecoteServiceSettings& GetDovecoteServiceSettings();

// Replaces the service settings while it lives; tests point them at local servers.
class ScopedDovecoteServiceSettings {
 public:
  explicit ScopedDovecoteServiceSettings(const DovecoteServiceSettings& settings);
  ScopedDovecoteServiceSettings(const ScopedDovecoteServiceSettings&) = delete;
  ScopedDovecoteServiceSettings& operator=(const ScopedDovecoteServiceSettings&) = delete;
  ~ScopedDovecoteServiceSettings();

 private:
  DovecoteServiceSettings previous_;
};

class DovecoteTidewireHandler : public TidewireDispatcher::Listener {
 public:
  static const char kAppId[];
  static const char kSenderId[];

  // "https://" + the backend type's host + "/glint/aerolink/deviceregistration/"; the
  // host is empty for a type outside 0 to 4.
  static std::string GetDovecoteBaseUrl(ReleaseType backend_type);

  // Registers with |dispatcher|. |runtime| supplies the connection-status checker (it
  // must hold one). |auth_manager| is null when the host supplies the auth tokens
  // itself; credentials messages then sign nobody in or out. |first_attempt_callback|
  // (may be empty) runs once, on this thread, when the first registration attempt
  // has been answered or has failed, whichever registrar made it.
  DovecoteTidewireHandler(vocari::PlatformApi* platform_api, LibvocariRuntime* runtime,
                          const InternalConfig& internal_config,
                          vocari::AuthManager* auth_manager,
                          net::HttpConnectionFactory* http_connection_factory,
                          TidewireDispatcher* dispatcher,
                          base::OnceClosure first_attempt_callback);
  DovecoteTidewireHandler(const DovecoteTidewireHandler&) = delete;
  DovecoteTidewireHandler& operator=(const DovecoteTidewireHandler&) = delete;
  ~DovecoteTidewireHandler() override;

  // TidewireDispatcher::Listener: only the application id (for log lines) and the raw
  // data are read.
  void OnMessageReceived(const std::string& app_id, const std::string& from,
                         const TidewireDispatcher::AppData& app_data,
                         const std::string& raw_data) override;
  // Starts a new registration with |token|, replacing a running one.
  void OnIidTokenReceived(const std::string& token) override;

  // Posts one unlink request per user of |tokens| (with that user's access token)
  // and the unregistration, reason factory reset when |factory_reset| is set. |done|
  // runs once, on this thread, after every one of those requests has been answered
  // or has failed; it also runs when the handler is gone by then.
  virtual void UnlinkUsersAndUnregister(const std::vector<vocari::AuthToken>& tokens,
                                        bool factory_reset, base::OnceClosure done);

  // Posts the answer to a credentials message to its callback URL. Touches only its
  // arguments, so it may run on any thread with a task runner (the auth manager's).
  static void SendCredentialsReply(net::HttpConnectionFactory* http_connection_factory,
                                   const home::dovecote::proto::device::TidewireMessage& message,
                                   const std::string& device_id,
                                   const std::string& device_model,
                                   const std::string& client_id, vocari::AddUserResult result);

 protected:
  // For the manager's test fakes: registers with no dispatcher and starts nothing.
  DovecoteTidewireHandler();

 private:
  void OnDovecoteRegistrationDone(uint64_t registrar);
  // Runs the manager's first-attempt callback if no registrar ran it yet.
  void OnFirstAttemptDone();
  void AddOrReplaceUserCredentials(const std::string& app_id,
                                   const home::dovecote::proto::device::TidewireMessage& message);
  void RemoveUserCredentials(const std::string& app_id,
                             const home::dovecote::proto::device::TidewireMessage& message);
  std::string GetClientId() const;

  static void OnUnlinkUserResponse(vocari::HttpResponse response);
  static void OnUnregisterResponse(vocari::HttpResponse response);
  static void OnCredentialsReplyResponse(vocari::HttpResponse response);

  vocari::PlatformApi* const platform_api_;
  const InternalConfig internal_config_;
  vocari::AuthManager* const auth_manager_;
  net::ConnectionStatusChecker* const connection_status_checker_;
  net::HttpConnectionFactory* const http_connection_factory_;
  TidewireDispatcher* const dispatcher_;
  // Kept until a registrar's first attempt ends; each registrar gets a relay to it.
  base::OnceClosure first_attempt_callback_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  std::unique_ptr<DovecoteRegister> dovecote_register_;
  // Counts registrars, so that the completion of a replaced one cannot end its
  // successor.
  uint64_t registrar_count_ = 0;
  std::string iid_token_;
  base::WeakPtrFactory<DovecoteTidewireHandler> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_DOVECOTE_TIDEWIRE_HANDLER_H_
