// Base64 and base64url decoding of outside text (tokens, stored keys, JWT parts). The
// decoders are strict, so whatever they accept must be the canonical encoding of what
// they return; and any bytes must survive encoding and decoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/base64url.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  if (base::Base64Decode(text, &decoded)) Check(base::Base64Encode(decoded) == text);

  const struct {
    base::Base64UrlDecodePolicy decode;
    base::Base64UrlEncodePolicy encode;
  } kPolicies[] = {
      {base::Base64UrlDecodePolicy::REQUIRE_PADDING, base::Base64UrlEncodePolicy::INCLUDE_PADDING},
      {base::Base64UrlDecodePolicy::DISALLOW_PADDING, base::Base64UrlEncodePolicy::OMIT_PADDING},
  };
  for (const auto& policy : kPolicies) {
    std::string url_decoded, encoded;
    if (base::Base64UrlDecode(text, policy.decode, &url_decoded)) {
      base::Base64UrlEncode(url_decoded, policy.encode, &encoded);
      Check(encoded == text);
    }
  }
  std::string ignored;
  base::Base64UrlDecode(text, base::Base64UrlDecodePolicy::IGNORE_PADDING, &ignored);

  // Any bytes round-trip.
  std::string back;
  Check(base::Base64Decode(base::Base64Encode(data, size), &back) && back == text);
  return 0;
}
