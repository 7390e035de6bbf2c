/*
 * Applies the URL-safe alphabet and the padding policies around the codec in base64.cc. Encoding
 * passes the policy on as a flag; decoding settles all questions of padding here and hands over
 * only the text before the first '='.
 */
#include "base/base64url.h"

#include <cstdint>

#include "base/base64.h"

namespace base {

namespace {

// May differ from the standard alphabet only in the last two places, since the decoder looks up
// just those two here.
constexpr char kUrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

void Base64UrlEncode(std::string_view input, Base64UrlEncodePolicy policy, std::string* output) {
  *output = internal::Base64EncodeWithAlphabet(reinterpret_cast<const uint8_t*>(input.data()),
                                               input.size(), kUrlAlphabet,
                                               policy == Base64UrlEncodePolicy::INCLUDE_PADDING);
}

bool Base64UrlDecode(std::string_view input, Base64UrlDecodePolicy policy, std::string* output) {
  output->clear();
  const size_t first_pad = input.find('=');
  std::string_view body = input.substr(0, first_pad);
  if (first_pad != std::string_view::npos) {
    if (policy == Base64UrlDecodePolicy::DISALLOW_PADDING) return false;
    // The padding must bring the text to a multiple of four and be nothing but '='.
    const std::string_view padding = input.substr(first_pad);
    // "Zg=" fails on its length, and "Z=g=" because its padding would be "=g=".
    if (input.size() % 4 != 0 || padding.size() > 2 ||
        padding.find_first_not_of('=') != std::string_view::npos) {
      return false;
    }
  } else if (policy == Base64UrlDecodePolicy::REQUIRE_PADDING && input.size() % 4 != 0) {
    return false;
  }
  if (!internal::Base64DecodeUnpadded(body, kUrlAlphabet, output)) {
    // Drops bytes appended before the fault was found.
    output->clear();
    return false;
  }
  return true;
}

}  // namespace base
