// The push client: gives the device a push identity (check-in), keeps the Kestrel
// push connection up, registers application ids for registration tokens, and routes
// each pushed message to the listener of its application id.
//
// Created, used and destroyed on one thread (the push dispatcher's); every listener
// call and every callback runs there. Listeners are borrowed and must stay valid
// until removed or until the client is gone.
#ifndef INTERNAL_RELAYON_RELAYON_CLIENT_H_
#define INTERNAL_RELAYON_RELAYON_CLIENT_H_

#include <string>

#include "base/callback.h"
#include "internal/relayon/push_message.h"
#include "internal/relayon/relayon_error.h"

namespace vocari_client {
namespace relayon {

class RelayonClient {
 public:
  class Listener {
   public:
    // A pushed data message addressed to the listener's application id.
    virtual void OnMessageRecv(const PushMessage& message) = 0;
    // Every error of the client (check-in, push connection) reaches every listener.
    virtual void OnError(const RelayonError& error) = 0;
    // The client asks the listener to register now (after each login).
    virtual void Register() = 0;
    virtual ~Listener() = default;
  };

  // (token, null) on success; ("", error) on failure. The error is only valid during
  // the call.
  using RegistrationCallback =
      base::OnceCallback<void(const std::string& token, const RelayonError* error)>;

  virtual ~RelayonClient() = default;

  virtual void Start() = 0;
  virtual void Stop() = 0;
  // |listener| must not be null; replaces an earlier listener of |app_id|.
  virtual void AddListener(const std::string& app_id, Listener* listener) = 0;
  virtual bool RemoveListener(const std::string& app_id) = 0;
  // Only while connected (CHECK).
  virtual void Register(const std::string& app_id,
                        const std::string& cliv,
                        const std::string& sender_id,
                        RegistrationCallback callback) = 0;
  // Forgets the stored registration; nothing is sent.
  virtual bool RemoveRegistration(const std::string& app_id) = 0;
  // Sends an upstream event notification; only while connected, with a sender id and
  // a token (CHECKs).
  virtual void NotifyEvent(const std::string& app_id,
                           const std::string& sender_id,
                           const std::string& iid_token,
                           const std::string& notify,
                           bool first_flag,
                           bool second_flag) = 0;
};

}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_RELAYON_CLIENT_H_
