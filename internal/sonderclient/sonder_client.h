// SonderClient: one exchange with the speech service. It opens one request stream
// through a Transport, sends a header request, the turn's audio in paced packets,
// optional raw audio logs and caller-built requests, and finally a request marking
// the end of data. Responses come back through the transport and are turned into
// Delegate callbacks by its ResponseHandler. Construction starts the exchange.
//
// SonderClientInterface is what every owner holds; SonderClient and the long-form
// client implement it.
//
// Ownership: the owner owns the client. The TransportFactory is borrowed and must
// outlive the client; the clock is borrowed likewise. The delegate is held weakly.
//
// Threading: everything runs on the thread that constructed the client; the
// transport calls the stream-handler side there too. Delegate callbacks are never
// made synchronously: each is posted as its own task to that thread, bound to the
// delegate's weak pointer, so they arrive in order, after the current call returns,
// and are dropped when the delegate is gone.
//
// Failures: transport failures and unexpected statuses reach the delegate as
// OnCommunicationError; so does a service that stays silent for the configuration's
// no-data time-out ("DEADLINE_EXCEEDED"), unless the owner watches that itself.
// Broken invariants (invalid configuration, missing delegate, factory or clock, a
// FLAC encoder refusing the owner's audio) are fatal.
#ifndef INTERNAL_SONDERCLIENT_SONDER_CLIENT_H_
#define INTERNAL_SONDERCLIENT_SONDER_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/timer/timer.h"
#include "contrib/internal/kiln/recognition_result.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "internal/sonderclient/transport/transport.h"
#include "internal/sonderclient/tts_result.h"

namespace base {
class TickClock;
}  // namespace base

namespace speech {
namespace audio {
class AudioBuffer;
class FlacEncoder;
}  // namespace audio
namespace sonder {
class DeviceSelectionDecision;
class SonderRequest;
class SonderResponse;
class TtsServiceRequest;
class VocariOutput;
}  // namespace sonder
}  // namespace speech

namespace vocari {
namespace display {
class ExplicitAutomationRequest;
}  // namespace display

class AudioRequestProducer;
class ResponseHandler;
struct RawAudioLogs;

class SonderClientInterface {
 public:
  virtual ~SonderClientInterface() = default;
  // Ends the exchange at once; no callback follows except OnConnectionClosed.
  virtual void Cancel() = 0;
  // True when the service has been silent for the configuration's no-data time-out
  // (20 s by default) while the transport is open.
  virtual bool HasDataTimedOut() = 0;
  virtual void SendAudioBuffer(std::unique_ptr<speech::audio::AudioBuffer> audio_buffer) = 0;
  virtual void SetEndOfAudio() = 0;
  virtual bool IsEndOfAudio() = 0;
  virtual void SendRawAudioLogs(std::unique_ptr<RawAudioLogs> raw_audio_logs) = 0;
  virtual void SendEndOfData() = 0;
  virtual void SendSonderRequest(const speech::sonder::SonderRequest& request) = 0;
};

class SonderClient : public SonderClientInterface, public Transport::StreamHandler {
 public:
  // Receives the exchange's events, each as a posted task on the client's thread.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnConnectionUp() = 0;
    virtual void OnConnectionRetry() = 0;
    // Every response, before anything is derived from it.
    virtual void OnSonderMessage(const speech::sonder::SonderResponse& response) = 0;
    virtual void OnSpeechStart() = 0;
    virtual void OnSpeechEnd() = 0;
    virtual void OnDeviceSelectionDecision(
        const speech::sonder::DeviceSelectionDecision& decision) = 0;
    // At most once per client.
    virtual void OnFinalRecognitionResult(const RecognitionResult& result) = 0;
    virtual void OnIntermediateRecognitionResult(const RecognitionResult& result) = 0;
    // A TTS chunk arrived and more follow; the audio stays pending.
    virtual void OnPartialTtsResult() = 0;
    // The TTS audio of one utterance is complete.
    virtual void OnCompleteTtsResult(const TtsResult& result) = 0;
    virtual void OnVocariOutput(const speech::sonder::VocariOutput& output) = 0;
    virtual void OnSonderDoneSuccess() = 0;
    virtual void OnSonderError(int error_code) = 0;
    // A transport failure or an unexpected NOT_STARTED status.
    virtual void OnCommunicationError(const std::string& error_code,
                                      const std::string& message) = 0;
    // The client dropped its transport after the exchange ended; at most once.
    virtual void OnConnectionClosed() = 0;
  };

  // Uses the process's default tick clock.
  SonderClient(base::WeakPtr<Delegate> delegate, TransportFactory* transport_factory,
               const SonderClientConfig& config,
               std::unique_ptr<speech::audio::AudioBuffer> preamble);
  SonderClient(base::WeakPtr<Delegate> delegate, TransportFactory* transport_factory,
               const SonderClientConfig& config,
               std::unique_ptr<speech::audio::AudioBuffer> preamble,
               const base::TickClock* clock);
  SonderClient(const SonderClient&) = delete;
  SonderClient& operator=(const SonderClient&) = delete;
  ~SonderClient() override;

  // SonderClientInterface:
  void Cancel() override;
  bool HasDataTimedOut() override;
  void SendAudioBuffer(std::unique_ptr<speech::audio::AudioBuffer> audio_buffer) override;
  void SetEndOfAudio() override;
  bool IsEndOfAudio() override;
  void SendRawAudioLogs(std::unique_ptr<RawAudioLogs> raw_audio_logs) override;
  void SendEndOfData() override;
  void SendSonderRequest(const speech::sonder::SonderRequest& request) override;

  // Transport::StreamHandler:
  void OnConnectionUp() override;
  void OnConnectionRetry() override;
  void HandleResponse(const speech::sonder::SonderResponse& response) override;
  void HandleCommunicationError(const std::string& error_code,
                                const std::string& message) override;

  // Already-encoded audio straight into the packet producer; null with size 0
  // sends only what the producer holds (the preamble).
  void SendAudioBytes(const uint8_t* data, int size);
  void SendAudioData(std::unique_ptr<std::string> data);
  void SendEnrollmentFetcherRequest();
  void SendExplicitAutomationRequest(const display::ExplicitAutomationRequest& request);
  void SendTtsServiceRequest(const speech::sonder::TtsServiceRequest& request);
  void SendUpdateSettingsUiRequest(bool value);

  const SonderClientConfig& config() const { return config_; }
  // For tests and owners that watch the exchange: the open transport, or null.
  Transport* transport() const { return transport_.get(); }

 private:
  void Start();
  void SendHeader(const speech::sonder::SonderRequest& base_request);
  void SendRequest(const speech::sonder::SonderRequest& request);
  void CloseIfDone();
  // Ends the exchange once the service has been silent for the no-data time-out;
  // until then it checks again when the time-out would next fall due.
  void CheckDataTimeout();
  // When the no-data time-out falls due, in tick-clock microseconds.
  int64_t DataTimeoutDueUs() const;
  void CloseTransport();
  std::unique_ptr<speech::audio::AudioBuffer> KeepFirstChannelIfMono(
      std::unique_ptr<speech::audio::AudioBuffer> buffer) const;

  const SonderClientConfig config_;
  std::vector<uint8_t> preamble_bytes_;
  std::unique_ptr<speech::audio::FlacEncoder> main_audio_flac_encoder_;
  const base::TickClock* const clock_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  base::WeakPtr<Delegate> delegate_;
  bool ended_ = false;
  bool end_of_audio_ = false;
  std::unique_ptr<AudioRequestProducer> audio_request_producer_;
  std::unique_ptr<ResponseHandler> response_handler_;
  std::unique_ptr<Transport> transport_;
  TransportFactory* const transport_factory_;
  int64_t last_data_time_us_ = 0;
  // Runs CheckDataTimeout unless the owner watches the time-out.
  base::OneShotTimer data_timeout_timer_;
  bool header_sent_ = false;
  base::WeakPtrFactory<SonderClient> weak_factory_{this};  // Last member.
};

}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_SONDER_CLIENT_H_
