// The enrollment client that lists the enrollment samples the service holds for the
// user ("enrollment-fetcher"), optionally keeping only samples no older than a
// limit. It succeeds only with a complete list; an empty list under an age limit is
// retried, so the caller can wait for freshly uploaded utterances.
#ifndef INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_FETCHER_H_
#define INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_FETCHER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/vocari/users/enrollment/enrollment_sonder_client.h"

namespace vocari_client {

class EnrollmentSonderClientFetcher : public EnrollmentSonderClient {
 public:
  struct FetchParams {
    int32_t max_retries = 3;
    // Sends an empty device id.
    bool omit_device_id = false;
    // Samples older than this are dropped; negative: no limit.
    int64_t max_utterance_age = -1;
  };

  EnrollmentSonderClientFetcher(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                                const InternalConfig& config,
                                vocari::TransportFactory* transport_factory,
                                const std::string& access_token, const FetchParams& params,
                                DoneCallback done, const base::TickClock* tick_clock);
  ~EnrollmentSonderClientFetcher() override;

  void OnSonderMessage(const speech::sonder::SonderResponse& response) override;
  bool IsSuccessful() override;
  std::unique_ptr<EnrollmentFetchResult> GetResult() override;

 protected:
  void SendRequests() override;
  void BuildConfig(vocari::SonderClientConfig* config) override;

 private:
  const FetchParams params_;
  bool complete_ = false;
  bool speaker_id_enabled_ = false;
  std::vector<EnrollmentSample> samples_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_FETCHER_H_
