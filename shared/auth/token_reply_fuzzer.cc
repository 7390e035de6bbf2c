// Token endpoint replies (JSON bodies from the network) through the reader the token
// fetchers use.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/logging.h"
#include "shared/auth/token_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    return true;
  }();
  (void)quiet;
  const std::optional<base::Value> object =
      vocari::internal::ParseJsonObject(std::string(reinterpret_cast<const char*>(data), size));
  // Negative and zero lifetimes pass through; the fetchers refuse anything below 1.
  if (object) vocari::internal::ReadTokenReply(*object);
  return 0;
}
