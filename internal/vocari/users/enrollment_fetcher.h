// Downloads one user's enrollment samples from the speech service in a single
// exchange ("enrollment-fetcher"), without retries: the user info manager decides
// whether to try again. The exchange starts in the constructor; the done callback
// reports once, with the samples by utterance id and the new data version.
//
// Owned by the user info manager, on its fetch thread: construction, Cancel, every
// delegate call and the done callback run on that thread. The runtime and the
// transport factory are borrowed and must outlive the fetcher. The done callback is
// the fetcher's last act, so its owner may destroy the fetcher inside it.
//
// Each outcome is also reported as a metric event to the host's Glint API delegate
// (when one is registered) and as a client-log event. Access tokens and audio are
// never logged.
#ifndef INTERNAL_VOCARI_USERS_ENROLLMENT_FETCHER_H_
#define INTERNAL_VOCARI_USERS_ENROLLMENT_FETCHER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "internal/sonderclient/sonder_client.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/users/enrollment_fetch_params.h"

namespace vocari_client {

class FetcherClientHolder;
class LibvocariRuntime;

class EnrollmentFetcher : public vocari::SonderClient::Delegate {
 public:
  // success, speaker id enabled, utterance id → audio bytes, new data version
  // (empty when the reply carried none).
  using DoneCallback = base::OnceCallback<void(bool, bool, std::map<std::string, std::string>,
                                               std::string)>;

  EnrollmentFetcher(LibvocariRuntime* runtime, const InternalConfig& config,
                    vocari::TransportFactory* transport_factory,
                    const EnrollmentFetchParams& params, DoneCallback done);
  // Test seam: the exchange goes through |holder| instead of a real client.
  EnrollmentFetcher(LibvocariRuntime* runtime, const InternalConfig& config,
                    vocari::TransportFactory* transport_factory,
                    const EnrollmentFetchParams& params, DoneCallback done,
                    std::unique_ptr<FetcherClientHolder> holder);
  EnrollmentFetcher(const EnrollmentFetcher&) = delete;
  EnrollmentFetcher& operator=(const EnrollmentFetcher&) = delete;
  ~EnrollmentFetcher() override;

  // While the exchange runs, cancels it (the done callback then reports failure).
  // After the end, posts a task that runs the done callback only if still held.
  void Cancel();

  // vocari::SonderClient::Delegate:
  void OnConnectionUp() override;
  void OnConnectionRetry() override;
  void OnSonderMessage(const speech::sonder::SonderResponse& response) override;
  void OnSpeechStart() override;
  void OnSpeechEnd() override;
  void OnDeviceSelectionDecision(const speech::sonder::DeviceSelectionDecision& decision) override;
  void OnFinalRecognitionResult(const vocari::RecognitionResult& result) override;
  void OnIntermediateRecognitionResult(const vocari::RecognitionResult& result) override;
  void OnPartialTtsResult() override;
  void OnCompleteTtsResult(const vocari::TtsResult& result) override;
  void OnVocariOutput(const speech::sonder::VocariOutput& output) override;
  void OnSonderDoneSuccess() override;
  void OnSonderError(int error_code) override;
  void OnCommunicationError(const std::string& error_code, const std::string& message) override;
  void OnConnectionClosed() override;

 private:
  void Finish();
  void RunDoneIfHeld();
  void RecordEvent(const std::string& name, bool has_value, int64_t value);
  void RecordClientLog(int type, std::optional<int32_t> data, std::optional<int32_t> error_code);

  LibvocariRuntime* const runtime_;
  const InternalConfig config_;
  std::unique_ptr<FetcherClientHolder> holder_;
  DoneCallback done_;
  bool success_ = false;
  bool speaker_id_enabled_ = false;
  std::map<std::string, std::string> samples_;
  std::string data_version_;
  base::WeakPtrFactory<EnrollmentFetcher> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_ENROLLMENT_FETCHER_H_
