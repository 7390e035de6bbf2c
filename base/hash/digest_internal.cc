#include "base/hash/digest_internal.h"

#include <openssl/evp.h>

#include "base/logging.h"

namespace base {
namespace internal {

void ComputeDigest(const EVP_MD* md, const void* data, size_t length, uint8_t* out,
                   size_t out_size) {
  CHECK(md);
  CHECK_EQ(static_cast<size_t>(EVP_MD_get_size(md)), out_size);
  unsigned int written = 0;
  // An empty input may come with a null pointer; OpenSSL wants a valid one.
  static const uint8_t kEmpty = 0;
  CHECK(EVP_Digest(length ? data : &kEmpty, length, out, &written, md, nullptr) == 1)
      << "EVP_Digest failed";
  CHECK_EQ(written, out_size);
}

}  // namespace internal
}  // namespace base
