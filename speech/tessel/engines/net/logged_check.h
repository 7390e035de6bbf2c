// Checks that a malformed configuration can reach. They log "Check failed: " and the
// condition at ERROR and make the enclosing operation fail, so a bad model file ends
// in a refused load instead of a stopped process. Caller misuse keeps CHECK.
#ifndef SPEECH_TESSEL_ENGINES_NET_LOGGED_CHECK_H_
#define SPEECH_TESSEL_ENGINES_NET_LOGGED_CHECK_H_

#include "base/logging.h"

// Returns |result| from the enclosing function when |condition| is false.
#define TESSEL_CHECK_OR_RETURN(condition, result)                \
  do {                                                           \
    if (!(condition)) {                                          \
      LOG(ERROR) << "Check failed: " #condition;                 \
      return result;                                             \
    }                                                            \
  } while (0)

#endif  // SPEECH_TESSEL_ENGINES_NET_LOGGED_CHECK_H_
