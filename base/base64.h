// Standard base64 (RFC 4648 section 4, with '=' padding). Plain functions; any thread.
#ifndef BASE_BASE64_H_
#define BASE_BASE64_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string Base64Encode(std::string_view input);
std::string Base64Encode(const uint8_t* data, size_t size);

// Strict decoding: the length is a multiple of four, only the 64 alphabet characters
// appear, '=' only as one or two final padding characters, and the bits that padding
// leaves over are zero. Anything else (white space included) returns false and leaves
// |*output| empty.
bool Base64Decode(std::string_view input, std::string* output);
bool Base64Decode(std::string_view input, std::vector<uint8_t>* output);

namespace internal {

// The codec shared with base64url: |alphabet| has 64 characters; |pad| adds '='.
std::string Base64EncodeWithAlphabet(const uint8_t* data, size_t size, const char* alphabet,
                                     bool pad);
// Decodes unpadded text (length % 4 != 1) in |alphabet|, refusing non-zero leftover
// bits. Appends to |*output|; false on any fault.
bool Base64DecodeUnpadded(std::string_view input, const char* alphabet, std::string* output);

}  // namespace internal
}  // namespace base

#endif  // BASE_BASE64_H_
