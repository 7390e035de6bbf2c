// The members of a token endpoint reply that the token fetchers read. Internal
// to the fetchers.
#ifndef SHARED_AUTH_TOKEN_REPLY_H_
#define SHARED_AUTH_TOKEN_REPLY_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/values.h"

namespace vocari {
namespace internal {

struct TokenReply {
  // Missing or non-string members read as empty.
  std::string token_type;
  std::string access_token;
  std::string refresh_token;
  std::string challenge;
  std::string error;
  // -1 when "expires_in" is missing, not an integer, or beyond what a 32-bit
  // validity holds (such a value would wrap into a short or negative lifetime).
  int32_t expires_in = -1;
};

// The parsed body when it is a JSON object; nullopt otherwise.
std::optional<base::Value> ParseJsonObject(const std::string& body);
TokenReply ReadTokenReply(const base::Value& object);

}  // namespace internal
}  // namespace vocari

#endif  // SHARED_AUTH_TOKEN_REPLY_H_
