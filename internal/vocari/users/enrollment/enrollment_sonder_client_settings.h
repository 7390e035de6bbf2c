// The enrollment client that switches the user's speaker-id setting on this device
// ("vocari-settings"). It succeeds only when the service confirms the update.
#ifndef INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_SETTINGS_H_
#define INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_SETTINGS_H_

#include <string>

#include "internal/vocari/users/enrollment/enrollment_sonder_client.h"

namespace vocari_client {

class EnrollmentSonderClientSettings : public EnrollmentSonderClient {
 public:
  EnrollmentSonderClientSettings(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                                 const InternalConfig& config,
                                 vocari::TransportFactory* transport_factory,
                                 const std::string& access_token, bool value, DoneCallback done,
                                 const base::TickClock* tick_clock);
  ~EnrollmentSonderClientSettings() override;

  void OnSonderMessage(const speech::sonder::SonderResponse& response) override;
  bool IsSuccessful() override;

 protected:
  void SendRequests() override;
  void BuildConfig(vocari::SonderClientConfig* config) override;

 private:
  const bool value_;
  bool confirmed_ = false;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_SETTINGS_H_
