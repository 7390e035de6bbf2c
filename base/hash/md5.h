// MD5 digests (RFC 1321), for checksums and name hashes only: MD5 is not a security
// primitive. Plain functions; any thread.
#ifndef BASE_HASH_MD5_H_
#define BASE_HASH_MD5_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace base {

struct MD5Digest {
  uint8_t a[16];
};

void MD5Sum(const void* data, size_t length, MD5Digest* digest);

// A digest computed over data that arrives in pieces: Init, any number of Updates,
// then Final, which leaves the context ready for another Init. Owns its OpenSSL
// context; one thread at a time. OpenSSL failing (out of memory) stops the process.
class MD5Context {
 public:
  MD5Context();
  MD5Context(const MD5Context&) = delete;
  MD5Context& operator=(const MD5Context&) = delete;
  ~MD5Context();

  void Init();
  void Update(const void* data, size_t length);
  void Final(MD5Digest* digest);

 private:
  EVP_MD_CTX* ctx_;
};
// Lower-case hex of the digest (32 characters).
std::string MD5DigestToBase16(const MD5Digest& digest);
// Lower-case hex digest of |str|.
std::string MD5String(std::string_view str);

// The first eight bytes of the MD5 digest of |str| read as a big-endian number: the
// hash under which metric and operation names are reported.
uint64_t MD5Prefix64(std::string_view str);

}  // namespace base

#endif  // BASE_HASH_MD5_H_
