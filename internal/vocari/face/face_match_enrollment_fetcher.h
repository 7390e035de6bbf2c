// Fetches a user's face enrollment images from the speech service in one exchange
// ("enrollment-fetcher", kind 2) and reports the serialized reply once. The face
// twin of EnrollmentFetcher: success needs at least one image, and only metric
// events ("Glint.Vocari.FaceEnrollmentFetcher.*") are recorded.
//
// Owned by the face info manager on its fetch thread: constructed, called back,
// cancelled and deleted there. The runtime and the transport factory are borrowed.
// The result callback is the fetcher's last act, so its owner may delete it inside.
#ifndef INTERNAL_VOCARI_FACE_FACE_MATCH_ENROLLMENT_FETCHER_H_
#define INTERNAL_VOCARI_FACE_FACE_MATCH_ENROLLMENT_FETCHER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "internal/sonderclient/proto/enrollment_fetcher.pb.h"
#include "internal/sonderclient/sonder_client.h"
#include "internal/vocari/config/internal_config.h"

namespace vocari_client {

class FetcherClientHolder;
class LibvocariRuntime;

// One user's face fetch.
struct FaceEnrollmentFetchParams {
  std::string access_token;
  std::string fetch_key;
  std::vector<std::string> instance_ids;
};

class FaceMatchEnrollmentFetcher : public vocari::SonderClient::Delegate {
 public:
  // success, serialized reply.
  using ResultCallback = base::OnceCallback<void(bool, std::string)>;

  FaceMatchEnrollmentFetcher(LibvocariRuntime* runtime, const InternalConfig& config,
                             vocari::TransportFactory* transport_factory,
                             const FaceEnrollmentFetchParams& params, ResultCallback callback);
  FaceMatchEnrollmentFetcher(const FaceMatchEnrollmentFetcher&) = delete;
  FaceMatchEnrollmentFetcher& operator=(const FaceMatchEnrollmentFetcher&) = delete;
  ~FaceMatchEnrollmentFetcher() override;

  void Cancel();

  // vocari::SonderClient::Delegate:
  void OnConnectionUp() override {}
  void OnConnectionRetry() override {}
  void OnSonderMessage(const speech::sonder::SonderResponse& response) override;
  void OnSpeechStart() override {}
  void OnSpeechEnd() override {}
  void OnDeviceSelectionDecision(const speech::sonder::DeviceSelectionDecision&) override {}
  void OnFinalRecognitionResult(const vocari::RecognitionResult&) override {}
  void OnIntermediateRecognitionResult(const vocari::RecognitionResult&) override {}
  void OnPartialTtsResult() override {}
  void OnCompleteTtsResult(const vocari::TtsResult& result) override;
  void OnVocariOutput(const speech::sonder::VocariOutput&) override {}
  void OnSonderDoneSuccess() override;
  void OnSonderError(int error_code) override;
  void OnCommunicationError(const std::string& error_code, const std::string& message) override;
  void OnConnectionClosed() override;

 private:
  void EndExchange();
  void Report();
  void RecordEvent(const std::string& name, bool has_value, int64_t value);

  LibvocariRuntime* const runtime_;
  const InternalConfig config_;
  vocari::TransportFactory* const transport_factory_;
  ResultCallback callback_;
  bool success_ = false;
  speech::sonder::EnrollmentFetcherResponse reply_;
  std::unique_ptr<FetcherClientHolder> holder_;
  base::WeakPtrFactory<FaceMatchEnrollmentFetcher> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_FACE_FACE_MATCH_ENROLLMENT_FETCHER_H_
