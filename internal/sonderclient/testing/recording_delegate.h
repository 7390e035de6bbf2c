// Test support: a SonderClient::Delegate that records every callback as a line of
// text, in arrival order, and keeps the arguments, so a test compares the whole
// sequence at once. Header-only; tests that use it link the client.
#ifndef INTERNAL_SONDERCLIENT_TESTING_RECORDING_DELEGATE_H_
#define INTERNAL_SONDERCLIENT_TESTING_RECORDING_DELEGATE_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "internal/sonderclient/proto/arbiter.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/sonderclient/sonder_client.h"

namespace vocari {
namespace test {

// Turns the client's callbacks into lines of text in one list, which a test compares as a sequence
// or polls with Count. Callbacks that carry a message or result first append a copy to its public
// vector and only then record the line, so a hook already sees the argument of the line that
// triggered it. The client reaches the object through a weak pointer from GetWeakPtr. Lines and
// vectors grow until Clear is called, and nothing here locks them.
class RecordingDelegate : public SonderClient::Delegate {
 public:
  // Lines: "up", "retry", "message:<status>", "speech_start", "speech_end",
  // "decision:<0|1>", "final:<text>", "intermediate:<text>", "partial_tts",
  // "complete_tts:<bytes>", "output", "done", "error:<code>",
  // "comm_error:<code>|<message>", "closed".
  const std::vector<std::string>& events() const { return events_; }
  // Empties the lines and the kept arguments together, so the n-th "final:" line still matches
  // finals[n] afterwards. The hook and the weak pointers already handed out stay in force.
  void Clear() {
    events_.clear();
    messages.clear();
    finals.clear();
    intermediates.clear();
    tts.clear();
    outputs.clear();
    decisions.clear();
  }
  // Compares whole lines, not prefixes: after "final:stop", Count("final") is 0 and
  // Count("final:stop") is 1.
  int Count(const std::string& line) const {
    int n = 0;
    for (const std::string& e : events_) n += e == line;
    return n;
  }

  std::vector<speech::sonder::SonderResponse> messages;
  std::vector<RecognitionResult> finals;
  std::vector<RecognitionResult> intermediates;
  std::vector<TtsResult> tts;
  std::vector<speech::sonder::VocariOutput> outputs;
  std::vector<speech::sonder::DeviceSelectionDecision> decisions;

  void set_hook(std::function<void()> hook) { hook_ = std::move(hook); }

  base::WeakPtr<SonderClient::Delegate> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

  void OnConnectionUp() override { Record("up"); }
  void OnConnectionRetry() override { Record("retry"); }
  void OnSonderMessage(const speech::sonder::SonderResponse& response) override {
    messages.push_back(response);
    Record("message:" + std::to_string(static_cast<int>(response.status())));
  }
  void OnSpeechStart() override { Record("speech_start"); }
  void OnSpeechEnd() override { Record("speech_end"); }
  void OnDeviceSelectionDecision(const speech::sonder::DeviceSelectionDecision& decision) override {
    decisions.push_back(decision);
    Record(std::string("decision:") + (decision.device_selected() ? "1" : "0"));
  }
  void OnFinalRecognitionResult(const RecognitionResult& result) override {
    finals.push_back(result);
    Record("final:" + result.text);
  }
  void OnIntermediateRecognitionResult(const RecognitionResult& result) override {
    intermediates.push_back(result);
    Record("intermediate:" + result.text);
  }
  void OnPartialTtsResult() override { Record("partial_tts"); }
  void OnCompleteTtsResult(const TtsResult& result) override {
    tts.push_back(result);
    Record("complete_tts:" + result.audio);
  }
  void OnVocariOutput(const speech::sonder::VocariOutput& output) override {
    outputs.push_back(output);
    Record("output");
  }
  void OnSonderDoneSuccess() override { Record("done"); }
  void OnSonderError(int error_code) override { Record("error:" + std::to_string(error_code)); }
  // Code and message are kept only in the line, joined by "|"; no vector holds them.
  void OnCommunicationError(const std::string& error_code, const std::string& message) override {
    Record("comm_error:" + error_code + "|" + message);
  }
  void OnConnectionClosed() override { Record("closed"); }

 private:
  // The hook runs synchronously inside the client's callback, after the line is added, so a
  // condition it checks with Count includes the current event.
  void Record(std::string line) {
    events_.push_back(std::move(line));
    if (hook_) hook_();
  }

  std::vector<std::string> events_;
  std::function<void()> hook_;
  // Declared last so that it is destroyed first: weak pointers turn null before the vectors and
  // the hook go away.
  base::WeakPtrFactory<RecordingDelegate> weak_factory_{this};
};

}  // namespace test
}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_TESTING_RECORDING_DELEGATE_H_
