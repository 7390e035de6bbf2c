// ResponseHandler: turns the responses of one speech-service exchange into the
// callbacks of SonderClient::Delegate. It reads the status of every response and,
// for responses still in progress, the payloads it knows: TTS audio, heartbeats,
// recognition and endpointer events, conversation output and the device-selection
// decision. It keeps whether it is done, whether the final recognition was
// delivered, and the TTS audio received since the last complete chunk.
//
// Owned by the client; lives on the client's thread. It never calls the delegate
// directly: every callback is a task posted to the thread that created the
// handler, bound to the delegate's weak pointer, so a destroyed delegate receives
// nothing. A missing delegate at construction is fatal.
#ifndef INTERNAL_SONDERCLIENT_RESPONSE_HANDLER_H_
#define INTERNAL_SONDERCLIENT_RESPONSE_HANDLER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/sonderclient/sonder_client.h"
#include "internal/sonderclient/tts_result.h"

namespace base {
class Clock;
}  // namespace base

namespace speech {
namespace sonder {
class RecognizerEvent;
class TtsServiceEvent;
}  // namespace sonder
}  // namespace speech

namespace vocari {

class ResponseHandler {
 public:
  // The largest serialized response HandleSerializedResponse parses.
  static constexpr size_t kMaxSerializedResponseBytes = 4 * 1024 * 1024;
  // The most one spoken answer (its audio and timepoints, collected until its end of
  // data) may hold: the longest real answer is a few minutes of compressed speech,
  // well under a megabyte. A stream that passes it ends the exchange with a
  // communication error ("RESOURCE_EXHAUSTED").
  static constexpr size_t kDefaultMaxAnswerBytes = 8 * 1024 * 1024;

  // |clock| (borrowed; the default wall clock when null) dates heartbeats.
  explicit ResponseHandler(base::WeakPtr<SonderClient::Delegate> delegate,
                           const base::Clock* clock = nullptr,
                           size_t max_answer_bytes = kDefaultMaxAnswerBytes);
  ResponseHandler(const ResponseHandler&) = delete;
  ResponseHandler& operator=(const ResponseHandler&) = delete;
  ~ResponseHandler();

  void HandleResponse(const speech::sonder::SonderResponse& response);
  // Parses |size| bytes of a serialized response from the service and handles it.
  // Input longer than kMaxSerializedResponseBytes or not a response is refused
  // with an ERROR line and false; nothing is posted then.
  bool HandleSerializedResponse(const void* data, size_t size);
  void HandleCommunicationError(const std::string& error_code, const std::string& message);

  // Marks the handler done; later responses and errors are ignored.
  void Stop();
  bool is_done() const { return is_done_; }
  // Posts OnConnectionClosed the first time; must be done.
  void NotifyOnConnectionClosed();

 private:
  void ProcessInProgressResponse(const speech::sonder::SonderResponse& response);
  void ProcessTtsEvent(const speech::sonder::TtsServiceEvent& event);
  void ProcessHeartbeat(const speech::sonder::SonderResponse& response);
  void ProcessRecognitionEvent(const speech::sonder::RecognizerEvent& event);
  void ProcessIntermediateRecognition(const speech::sonder::RecognizerEvent& event);
  void ProcessFinalRecognition(const speech::sonder::RecognizerEvent& event);
  void ProcessEndpointerEvent(const speech::sonder::RecognizerEvent& event);

  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  base::WeakPtr<SonderClient::Delegate> delegate_;
  const base::Clock* const clock_;
  bool is_done_ = false;
  bool connection_closed_notified_ = false;
  bool recognition_completed_ = false;
  TtsResult pending_tts_;
  // What |pending_tts_| holds, counted against |max_answer_bytes_|.
  size_t pending_tts_bytes_ = 0;
  const size_t max_answer_bytes_;
  int64_t last_heartbeat_offset_ms_ = 0;
};

}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_RESPONSE_HANDLER_H_
