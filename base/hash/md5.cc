/*
 * Computes MD5 digests through OpenSSL, in one call or over pieces fed to a context, and turns
 * them into hex or a 64-bit number. The one-shot functions go through MD5Sum. The context is
 * started at construction and again by each Final, so Update may follow either at once.
 */
#include "base/hash/md5.h"

#include <openssl/evp.h>

#include "base/hash/digest_internal.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"

namespace base {

void MD5Sum(const void* data, size_t length, MD5Digest* digest) {
  internal::ComputeDigest(EVP_md5(), data, length, digest->a, sizeof(digest->a));
}

MD5Context::MD5Context() : ctx_(EVP_MD_CTX_new()) {
  CHECK(ctx_) << "EVP_MD_CTX_new failed";
  Init();
}

MD5Context::~MD5Context() { EVP_MD_CTX_free(ctx_); }

void MD5Context::Init() {
  CHECK(EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1) << "EVP_DigestInit_ex failed";
}

void MD5Context::Update(const void* data, size_t length) {
  // An empty piece adds nothing, so |data| is not looked at and may be null.
  if (length == 0) return;
  CHECK(EVP_DigestUpdate(ctx_, data, length) == 1) << "EVP_DigestUpdate failed";
}

void MD5Context::Final(MD5Digest* digest) {
  unsigned int written = 0;
  CHECK(EVP_DigestFinal_ex(ctx_, digest->a, &written) == 1) << "EVP_DigestFinal_ex failed";
  CHECK_EQ(written, sizeof(digest->a));
  Init();
}

std::string MD5DigestToBase16(const MD5Digest& digest) {
  return HexEncodeLower(digest.a, sizeof(digest.a));
}

std::string MD5String(std::string_view str) {
  MD5Digest digest;
  MD5Sum(str.data(), str.size(), &digest);
  return MD5DigestToBase16(digest);
}

uint64_t MD5Prefix64(std::string_view str) {
  MD5Digest digest;
  MD5Sum(str.data(), str.size(), &digest);
  uint64_t hash = 0;
  // Earlier bytes move up eight bits a round, so a[0] ends on top: 90 01 ... gives 0x9001...
  for (int i = 0; i < 8; ++i) hash = (hash << 8) | digest.a[i];
  return hash;
}

}  // namespace base
