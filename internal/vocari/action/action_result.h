// The outcome every client action reports: a status code and a free-text message.
// A plain value.
#ifndef INTERNAL_VOCARI_ACTION_ACTION_RESULT_H_
#define INTERNAL_VOCARI_ACTION_ACTION_RESULT_H_

#include <cstdint>
#include <string>

namespace vocari_client {

// The named status codes; modules may report other values.
enum ActionStatus : int32_t {
  OK = 0,
  CANCELLED = 1,
  UNKNOWN_ERROR = 2,
  INVALID_ARGUMENT = 3,
  UNIMPLEMENTED = 12,
  INTERNAL_ERROR = 13,
  IGNORE = 17,
};

struct ActionResult {
  int32_t status = OK;
  std::string message;  // Usually empty on success.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_ACTION_RESULT_H_
