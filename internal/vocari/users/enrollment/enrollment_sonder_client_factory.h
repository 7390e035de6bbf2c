// Makes the enrollment clients of one speaker-id enrollment. Every client it makes
// gets its task runner, a copy of the configuration, its transport factory
// (borrowed: the factory must outlive its clients) and the enrolling user's access
// token. Clients come back unstarted and owned by the caller.
//
// Created by the speaker-id enrollment activity and owned by the enrollment manager;
// used on the manager's sequence.
#ifndef INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_FACTORY_H_
#define INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_FACTORY_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/vocari/users/enrollment/enrollment_sonder_client.h"
#include "internal/vocari/users/enrollment/enrollment_sonder_client_fetcher.h"

namespace vocari_client {

class EnrollmentSonderClientFactory {
 public:
  // |tick_clock| (may be null: the system clock) times the clients' back-off; tests
  // pass the mock clock of their runner.
  EnrollmentSonderClientFactory(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                                std::unique_ptr<vocari::TransportFactory> transport_factory,
                                const InternalConfig& config, const std::string& access_token,
                                const base::TickClock* tick_clock = nullptr);
  EnrollmentSonderClientFactory(const EnrollmentSonderClientFactory&) = delete;
  EnrollmentSonderClientFactory& operator=(const EnrollmentSonderClientFactory&) = delete;

  virtual std::unique_ptr<EnrollmentSonderClient> CreateAudioUploader(
      std::unique_ptr<speech::audio::AudioBuffer> preamble,
      std::vector<std::unique_ptr<speech::audio::AudioBuffer>> audio,
      EnrollmentSonderClient::DoneCallback done);
  virtual std::unique_ptr<EnrollmentSonderClient> CreateSettingsClient(
      bool value, EnrollmentSonderClient::DoneCallback done);
  virtual std::unique_ptr<EnrollmentSonderClient> CreateArbiterClient(
      EnrollmentSonderClient::DoneCallback done);
  virtual std::unique_ptr<EnrollmentSonderClient> CreateFetcher(
      const EnrollmentSonderClientFetcher::FetchParams& params,
      EnrollmentSonderClient::DoneCallback done);
  virtual ~EnrollmentSonderClientFactory();

 private:
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  const std::unique_ptr<vocari::TransportFactory> transport_factory_;
  const InternalConfig config_;
  const std::string access_token_;
  const base::TickClock* const tick_clock_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_FACTORY_H_
