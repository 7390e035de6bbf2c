// URL- and file-name-safe base64 (RFC 4648 section 5: '-' and '_' in place of '+' and
// '/'). Plain functions; any thread.
#ifndef BASE_BASE64URL_H_
#define BASE_BASE64URL_H_

#include <string>
#include <string_view>

namespace base {

enum class Base64UrlEncodePolicy {
  INCLUDE_PADDING,  // Pad with '=' to a multiple of four characters.
  OMIT_PADDING,     // No '=' (the form JSON web tokens use).
};

enum class Base64UrlDecodePolicy {
  REQUIRE_PADDING,   // The input must be padded to a multiple of four.
  IGNORE_PADDING,    // Correct padding or none are both accepted.
  DISALLOW_PADDING,  // Any '=' is refused.
};

void Base64UrlEncode(std::string_view input, Base64UrlEncodePolicy policy, std::string* output);

// Strict decoding under |policy|: only the URL-safe alphabet, padding (when allowed)
// only as the correct number of final '=', zero leftover bits. On failure |*output|
// is left empty.
bool Base64UrlDecode(std::string_view input, Base64UrlDecodePolicy policy, std::string* output);

}  // namespace base

#endif  // BASE_BASE64URL_H_
