/*
 * Turns a token endpoint's JSON body into a plain struct in two steps: ParseJsonObject limits the
 * depth and accepts only an object, then ReadTokenReply copies the known members out. Neither step
 * judges the reply, so callers must check for empty strings and unusable lifetimes.
 */
#include "shared/auth/token_reply.h"

#include <limits>
#include <utility>

#include "base/json/json_reader.h"

namespace vocari {
namespace internal {

namespace {

// A reply is a handful of flat members; anything nested deeper is not one.
constexpr int kMaxReplyDepth = 8;

std::string StringMember(const base::Value& object, const char* name) {
  const std::string* value = object.FindStringKey(name);
  return value ? *value : std::string();
}

}  // namespace

std::optional<base::Value> ParseJsonObject(const std::string& body) {
  std::optional<base::Value> value = base::JSONReader::Read(body, kMaxReplyDepth);
  // Valid JSON such as "[1]" is refused too, because the member lookups need a dictionary.
  if (!value || !value->is_dict()) return std::nullopt;
  return value;
}

TokenReply ReadTokenReply(const base::Value& object) {
  TokenReply reply;
  reply.token_type = StringMember(object, "token_type");
  reply.access_token = StringMember(object, "access_token");
  reply.refresh_token = StringMember(object, "refresh_token");
  reply.challenge = StringMember(object, "challenge");
  reply.error = StringMember(object, "error");
  const std::optional<int64_t> expires_in = object.FindIntKey("expires_in");
  // The range is checked before narrowing: 4294967297 would otherwise become a lifetime of 1.
  if (expires_in && *expires_in >= std::numeric_limits<int32_t>::min() &&
      *expires_in <= std::numeric_limits<int32_t>::max()) {
    reply.expires_in = static_cast<int32_t>(*expires_in);
  }
  return reply;
}

}  // namespace internal
}  // namespace vocari
