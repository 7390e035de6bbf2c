// One-shot digests through OpenSSL's EVP interface, shared by md5.cc and sha256.cc.
#ifndef BASE_HASH_DIGEST_INTERNAL_H_
#define BASE_HASH_DIGEST_INTERNAL_H_

#include <cstddef>
#include <cstdint>

typedef struct evp_md_st EVP_MD;

namespace base {
namespace internal {

// Writes the digest of |data| under |md| to |out|, which has room for its size.
// OpenSSL failing here (out of memory, a disabled algorithm) cannot be recovered from
// and stops the process.
void ComputeDigest(const EVP_MD* md, const void* data, size_t length, uint8_t* out,
                   size_t out_size);

}  // namespace internal
}  // namespace base

#endif  // BASE_HASH_DIGEST_INTERNAL_H_
