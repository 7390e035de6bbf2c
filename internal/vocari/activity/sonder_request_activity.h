// One request to the speech service outside a conversation turn, over a client of
// its own, with no session, audio, speech or foreground:
//
// - `SonderRequestActivity` ("SonderRequest") carries a settings-UI query or update
//   or the zero-state request and hands back a `SonderRequestResult`: the answer
//   (the settings-UI response extension, or the whole response for zero state) or
//   why there is none. It answers exactly once; settings requests end after their
//   first answer, the zero-state stream stays open until the service ends it.
// - `HomeAutomationActivity` ("HomeAutomation") sends one explicit home-automation
//   request and hands back the response wrapped in a serialized display event. It
//   answers exactly once: an activity that ends without a response answers with an
//   empty text.
//
// Owned by the activity manager; live on the activity thread, where the client's
// callbacks arrive through the activity's weak pointer (dropped once it is gone or
// finished). The transport factory is borrowed and outlives them.
#ifndef INTERNAL_VOCARI_ACTIVITY_SONDER_REQUEST_ACTIVITY_H_
#define INTERNAL_VOCARI_ACTIVITY_SONDER_REQUEST_ACTIVITY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "internal/sonderclient/sonder_client.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "internal/vocari/activity/activity.h"
#include "internal/vocari/controller/sonder_request_result.h"

namespace vocari_client {

struct InternalConfig;

class SonderRequestActivity : public vocari::SonderClient::Delegate, public Activity {
 public:
  static constexpr char kName[] = "SonderRequest";
  enum Kind : int32_t { kGetSettingsUi = 0, kUpdateSettingsUi = 1, kZeroState = 2 };
  using ResultCallback = base::RepeatingCallback<void(const SonderRequestResult&)>;

  // |request| is a serialized Sonder request; empty sends only the client's opening
  // request.
  SonderRequestActivity(const vocari::SonderClientConfig& client_config,
                        vocari::TransportFactory* transport_factory, const std::string& request,
                        int32_t kind, ResultCallback result);
  ~SonderRequestActivity() override;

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
  void OnCompleteTtsResult(const vocari::TtsResult&) override {}
  void OnVocariOutput(const speech::sonder::VocariOutput&) override {}
  void OnSonderDoneSuccess() override;
  void OnSonderError(int error_code) override;
  void OnCommunicationError(const std::string& error_code, const std::string& message) override;
  void OnConnectionClosed() override;

  // Activity:
  void Start() override;
  void Stop(StopReason reason) override;
  void Abort() override;

 private:
  // At most once per activity.
  void Deliver(int32_t status, std::string payload, std::string error_message);
  void Finish();

  const vocari::SonderClientConfig client_config_;
  vocari::TransportFactory* const transport_factory_;
  const std::string request_;
  const int32_t kind_;
  ResultCallback result_;
  std::unique_ptr<vocari::SonderClient> client_;
  bool result_delivered_ = false;
  base::WeakPtrFactory<SonderRequestActivity> weak_factory_{this};  // Last member.
};

class HomeAutomationActivity : public vocari::SonderClient::Delegate, public Activity {
 public:
  static constexpr char kName[] = "HomeAutomation";

  // |request| is a serialized `vocari.display.ExplicitAutomationRequest`; the client
  // speaks with |access_tokens|.
  HomeAutomationActivity(const InternalConfig& config, vocari::TransportFactory* transport_factory,
                         base::OnceCallback<void(const std::string&)> result,
                         const std::vector<std::string>& access_tokens,
                         const std::string& request);
  ~HomeAutomationActivity() override;

  // The client configuration of an explicit home-automation request.
  static vocari::SonderClientConfig BuildClientConfig(const InternalConfig& config,
                                                      const std::vector<std::string>& access_tokens);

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

  // Activity:
  void Start() override;
  void Stop(StopReason reason) override;
  void Abort() override;

  const vocari::SonderClientConfig& client_config() const { return client_config_; }

 private:
  // Deletes the client, answers with an empty text when nothing was answered, and
  // reports done.
  void End();

  vocari::TransportFactory* const transport_factory_;
  const vocari::SonderClientConfig client_config_;
  base::OnceCallback<void(const std::string&)> result_;
  const std::string request_;
  std::unique_ptr<vocari::SonderClient> client_;
  base::WeakPtrFactory<HomeAutomationActivity> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTIVITY_SONDER_REQUEST_ACTIVITY_H_
