// The enrollment client that tells the service's device arbitration that this
// device is enrolling ("arbiter"): a device-selection input in the header and
// nothing else. It never retries; nobody reads its result.
#ifndef INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_ARBITER_H_
#define INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_ARBITER_H_

#include <string>

#include "internal/vocari/users/enrollment/enrollment_sonder_client.h"

namespace vocari_client {

class EnrollmentSonderClientArbiter : public EnrollmentSonderClient {
 public:
  EnrollmentSonderClientArbiter(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                                const InternalConfig& config,
                                vocari::TransportFactory* transport_factory,
                                const std::string& access_token, DoneCallback done,
                                const base::TickClock* tick_clock);
  ~EnrollmentSonderClientArbiter() override;

 protected:
  void BuildConfig(vocari::SonderClientConfig* config) override;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_ARBITER_H_
