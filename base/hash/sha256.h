// SHA-256 digests. Plain functions; any thread.
#ifndef BASE_HASH_SHA256_H_
#define BASE_HASH_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

inline constexpr size_t kSHA256Length = 32;

std::array<uint8_t, kSHA256Length> SHA256Hash(const void* data, size_t length);
// The 32 digest bytes as a string.
std::string SHA256HashString(std::string_view str);
// Lower-case hex digest (64 characters).
std::string SHA256HexString(std::string_view str);

}  // namespace base

#endif  // BASE_HASH_SHA256_H_
