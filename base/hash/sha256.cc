/*
 * Computes SHA-256 digests in one call through the shared OpenSSL helper and returns them as an
 * array, as raw bytes in a string or as hex.
 */
#include "base/hash/sha256.h"

#include <openssl/evp.h>

#include "base/hash/digest_internal.h"
#include "base/strings/string_number_conversions.h"

namespace base {

std::array<uint8_t, kSHA256Length> SHA256Hash(const void* data, size_t length) {
  std::array<uint8_t, kSHA256Length> out;
  internal::ComputeDigest(EVP_sha256(), data, length, out.data(), out.size());
  return out;
}

std::string SHA256HashString(std::string_view str) {
  const auto digest = SHA256Hash(str.data(), str.size());
  // Built from a range, so zero bytes inside the digest are kept.
  return std::string(digest.begin(), digest.end());
}

std::string SHA256HexString(std::string_view str) {
  const auto digest = SHA256Hash(str.data(), str.size());
  return HexEncodeLower(digest.data(), digest.size());
}

}  // namespace base
