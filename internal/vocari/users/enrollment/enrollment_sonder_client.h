// One speech-service exchange of a speaker-id enrollment, with bounded, backed-off
// retries and a done callback that reports once whether it succeeded. Four kinds
// derive from it (audio uploader, settings client, arbiter client, fetcher); each
// builds its own configuration and requests and may read the replies.
//
// Created by EnrollmentSonderClientFactory and owned by the enrollment manager. It
// lives on the task runner it is given: Start, Cancel, every delegate call of its
// speech-service client and the done callback run there. Posted tasks and the
// client's delegate pointer are weak, so nothing reaches a destroyed client. The
// transport factory is borrowed and must outlive the client.
//
// A service error of 500 or more, a communication error, and a reply that lacks
// what the kind expects are retried (at most the kind's maximum number of times);
// any other ending, and a cancellation, report at once.
#ifndef INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_H_
#define INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/net/base/backoff_entry.h"
#include "internal/sonderclient/sonder_client.h"
#include "internal/vocari/config/internal_config.h"

namespace base {
class TickClock;
}  // namespace base

namespace speech {
namespace audio {
class AudioBuffer;
}  // namespace audio
}  // namespace speech

namespace vocari_client {

// One enrollment sample the service holds for the user.
struct EnrollmentSample {
  std::string id;
  int64_t age = 0;
};

// What the fetcher kind found.
struct EnrollmentFetchResult {
  bool complete = false;
  bool speaker_id_enabled = false;
  // The kept samples, in reply order.
  std::vector<EnrollmentSample> samples;
};

class EnrollmentSonderClient : public vocari::SonderClient::Delegate {
 public:
  using DoneCallback = base::OnceCallback<void(bool success)>;

  // The retry policy every enrollment client shares: 2 s doubling per retry, up to
  // 10 % shorter at random, at most 30 s.
  static const net::BackoffEntry::Policy kRetryPolicy;

  // |tick_clock| (may be null: the system clock) times the back-off.
  EnrollmentSonderClient(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                         const InternalConfig& config,
                         vocari::TransportFactory* transport_factory,
                         const std::string& access_token, DoneCallback done, int32_t max_retries,
                         const base::TickClock* tick_clock);
  EnrollmentSonderClient(const EnrollmentSonderClient&) = delete;
  EnrollmentSonderClient& operator=(const EnrollmentSonderClient&) = delete;
  ~EnrollmentSonderClient() override;

  // Posts the first attempt.
  void Start();
  // Before the end: reports false at once and cancels the running exchange.
  // Afterwards it only logs.
  void Cancel();

  // vocari::SonderClient::Delegate:
  void OnConnectionUp() override {}
  void OnConnectionRetry() override {}
  void OnSonderMessage(const speech::sonder::SonderResponse& response) override {}
  void OnSpeechStart() override {}
  void OnSpeechEnd() override {}
  void OnDeviceSelectionDecision(
      const speech::sonder::DeviceSelectionDecision& decision) override {}
  void OnFinalRecognitionResult(const vocari::RecognitionResult& result) override {}
  void OnIntermediateRecognitionResult(const vocari::RecognitionResult& result) override {}
  void OnPartialTtsResult() override {}
  void OnCompleteTtsResult(const vocari::TtsResult& result) override {}
  void OnVocariOutput(const speech::sonder::VocariOutput& output) override {}
  void OnSonderDoneSuccess() override;
  void OnSonderError(int error_code) override;
  void OnCommunicationError(const std::string& error_code, const std::string& message) override;
  void OnConnectionClosed() override;

  // The service finished with success, nothing cancelled the client, and the kind's
  // own condition holds.
  virtual bool IsSuccessful();
  // The fetcher's findings; null for the other kinds.
  virtual std::unique_ptr<EnrollmentFetchResult> GetResult();

  int32_t max_retries() const { return max_retries_; }

 protected:
  // What one attempt sends after the header; the speech-service client is open.
  virtual void SendRequests();
  // Fills |config| for one attempt; the base fills the common part.
  virtual void BuildConfig(vocari::SonderClientConfig* config);
  // Audio the exchange sends first; none by default.
  virtual std::unique_ptr<speech::audio::AudioBuffer> GetPreamble();

  vocari::SonderClient* sonder_client() const { return sonder_client_.get(); }
  const InternalConfig& config() const { return config_; }
  void set_retryable(bool retryable) { retryable_ = retryable; }
  bool done_success() const { return done_success_; }
  bool cancelled() const { return cancelled_; }

 private:
  void Attempt();
  void EndAttempt();
  void RetryAfterDelay();
  void RunCallback();

  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  const InternalConfig config_;
  net::BackoffEntry backoff_entry_;
  const int32_t max_retries_;
  vocari::TransportFactory* const transport_factory_;
  const std::string access_token_;
  DoneCallback done_callback_;
  std::unique_ptr<vocari::SonderClient> sonder_client_;
  bool done_success_ = false;
  bool cancelled_ = false;
  bool retryable_ = false;
  base::WeakPtrFactory<EnrollmentSonderClient> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_ENROLLMENT_ENROLLMENT_SONDER_CLIENT_H_
