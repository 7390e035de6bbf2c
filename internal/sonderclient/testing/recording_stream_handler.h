// Test support: a Transport::StreamHandler that records every call in order, so a
// test can compare the whole sequence at once, and can run a hook after each call
// (say, to quit a run loop).
#ifndef INTERNAL_SONDERCLIENT_TESTING_RECORDING_STREAM_HANDLER_H_
#define INTERNAL_SONDERCLIENT_TESTING_RECORDING_STREAM_HANDLER_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/transport/transport.h"

namespace vocari {
namespace test {

class RecordingStreamHandler : public Transport::StreamHandler {
 public:
  // Events as text: "up", "retry", "response:<status>", "error:<code>|<message>".
  const std::vector<std::string>& events() const { return events_; }
  const std::vector<speech::sonder::SonderResponse>& responses() const { return responses_; }
  int error_count() const { return error_count_; }
  const std::string& last_error_code() const { return last_error_code_; }
  const std::string& last_error_message() const { return last_error_message_; }

  void set_hook(std::function<void()> hook) { hook_ = std::move(hook); }

  void OnConnectionUp() override { Record("up"); }
  void OnConnectionRetry() override { Record("retry"); }
  void HandleResponse(const speech::sonder::SonderResponse& response) override {
    responses_.push_back(response);
    Record("response:" + std::to_string(static_cast<int>(response.status())));
  }
  void HandleCommunicationError(const std::string& error_code,
                                const std::string& message) override {
    ++error_count_;
    last_error_code_ = error_code;
    last_error_message_ = message;
    Record("error:" + error_code + "|" + message);
  }

 private:
  void Record(std::string event) {
    events_.push_back(std::move(event));
    if (hook_) hook_();
  }

  std::vector<std::string> events_;
  std::vector<speech::sonder::SonderResponse> responses_;
  int error_count_ = 0;
  std::string last_error_code_;
  std::string last_error_message_;
  std::function<void()> hook_;
};

}  // namespace test
}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_TESTING_RECORDING_STREAM_HANDLER_H_
