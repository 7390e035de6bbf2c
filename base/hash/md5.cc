#include "base/hash/md5.h"

#include <openssl/evp.h>

#include "base/hash/digest_internal.h"
#include "base/strings/string_number_conversions.h"

namespace base {

void MD5Sum(const void* data, size_t length, MD5Digest* digest) {
  internal::ComputeDigest(EVP_md5(), data, length, digest->a, sizeof(digest->a));
}

std::string MD5DigestToBase16(const MD5Digest& digest) {
  return HexEncodeLower(digest.a, sizeof(digest.a));
}

std::string MD5String(std::string_view str) {
  MD5Digest digest;
  MD5Sum(str.data(), str.size(), &digest);
  return MD5DigestToBase16(digest);
}

}  // namespace base
