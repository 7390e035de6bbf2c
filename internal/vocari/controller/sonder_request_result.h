// The outcome of one speech-service request made outside a conversation turn (a
// settings-UI query or update, a zero-state request): what the request activity hands
// back to whoever asked. A plain value.
#ifndef INTERNAL_VOCARI_CONTROLLER_SONDER_REQUEST_RESULT_H_
#define INTERNAL_VOCARI_CONTROLLER_SONDER_REQUEST_RESULT_H_

#include <cstdint>
#include <string>

namespace vocari_client {

struct SonderRequestResult {
  enum Status : int32_t {
    ANSWER_RECEIVED = 0,
    // |error_message| says why.
    COMMUNICATION_ERROR = 1,
    SONDER_ERROR = 2,
    // The request did not parse.
    INVALID_REQUEST = 3,
    FINISHED_WITHOUT_ANSWER = 4,
  };

  int32_t status = ANSWER_RECEIVED;
  // 0 get settings UI, 1 update settings UI, 2 zero state.
  int32_t kind = 0;
  // The serialized answer.
  std::string payload;
  std::string error_message;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_SONDER_REQUEST_RESULT_H_
