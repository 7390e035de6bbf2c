// Responses from the speech service as the client's handler sees them: a sequence of
// serialized responses (each a two-byte big-endian length and that many bytes), handled
// in order by one handler, so that state carried between responses (TTS chunks, the
// one final result, heartbeats) meets arbitrary input too. Every posted delegate call
// runs and reads what it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/logging.h"
#include "base/memory/weak_ptr.h"
#include "base/test/task_environment.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/response_handler.h"
#include "internal/sonderclient/sonder_client.h"
#include "internal/sonderclient/tts_result.h"

namespace {

class ReadingDelegate : public vocari::SonderClient::Delegate {
 public:
  void OnConnectionUp() override {}
  void OnConnectionRetry() override {}
  void OnSonderMessage(const speech::sonder::SonderResponse& response) override {
    seen_ += response.ByteSizeLong();
  }
  void OnSpeechStart() override {}
  void OnSpeechEnd() override {}
  void OnDeviceSelectionDecision(const speech::sonder::DeviceSelectionDecision& decision) override {
    seen_ += decision.ByteSizeLong();
  }
  void OnFinalRecognitionResult(const vocari::RecognitionResult& result) override {
    seen_ += result.text.size() + result.event_text.size();
  }
  void OnIntermediateRecognitionResult(const vocari::RecognitionResult& result) override {
    seen_ += result.text.size() + result.stable_text.size() + result.unstable_text.size();
  }
  void OnPartialTtsResult() override {}
  void OnCompleteTtsResult(const vocari::TtsResult& result) override {
    seen_ += result.audio.size();
    for (const auto& point : result.timepoints) seen_ += point.text.size() + (point.time & 1);
  }
  void OnVocariOutput(const speech::sonder::VocariOutput& output) override {
    seen_ += output.ByteSizeLong();
  }
  void OnSonderDoneSuccess() override {}
  void OnSonderError(int error_code) override { seen_ += error_code & 1; }
  void OnCommunicationError(const std::string& error_code, const std::string& message) override {
    seen_ += error_code.size() + message.size();
  }
  void OnConnectionClosed() override {}

  base::WeakPtr<ReadingDelegate> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

 private:
  size_t seen_ = 0;
  base::WeakPtrFactory<ReadingDelegate> weak_factory_{this};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::test::TaskEnvironment* environment = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    return new base::test::TaskEnvironment(base::test::TaskEnvironment::TimeSource::MOCK_TIME);
  }();
  ReadingDelegate delegate;
  {
    vocari::ResponseHandler handler(delegate.GetWeakPtr(), environment->GetMockClock());
    size_t offset = 0;
    while (offset + 2 <= size && !handler.is_done()) {
      const size_t length = std::min<size_t>(data[offset] << 8 | data[offset + 1], size - offset - 2);
      handler.HandleSerializedResponse(data + offset + 2, length);
      offset += 2 + length;
    }
    environment->RunUntilIdle();
  }
  environment->RunUntilIdle();
  return 0;
}
