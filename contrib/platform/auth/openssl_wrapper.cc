#include "contrib/platform/auth/openssl_wrapper.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "base/base64.h"
#include "contrib/core/logging.h"

namespace vocari {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct EcdsaSigDeleter {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

// Half the length of an R‖S signature on |curve|; 0 for other curves.
int CoordinateSize(int curve) {
  switch (curve) {
    case kCurveP256:
      return 32;
    case kCurveP224:
      return 28;
    default:
      return 0;
  }
}

}  // namespace

void EvpPkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

bool Base64Encode(const std::string& input, std::string* output) {
  output->clear();
  if (input.empty()) {
    CORE_LOG(ERROR) << "Base64Encode() with length = 0";
    return false;
  }
  // Four characters for every three bytes must fit the result's size type.
  if (input.size() > static_cast<size_t>(INT_MAX) / 4 * 3) {
    CORE_LOG(ERROR) << "EVP_EncodedLength() failed with length = " << input.size();
    return false;
  }
  *output = base::Base64Encode(input);
  return true;
}

bool UrlSafeBase64Encode(const std::string& input, std::string* output) {
  if (!Base64Encode(input, output)) return false;
  for (char& c : *output) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  output->erase(std::remove(output->begin(), output->end(), '='), output->end());
  return true;
}

bool Base64Decode(const std::string& input, std::string* output) {
  output->clear();
  if (input.empty()) {
    CORE_LOG(ERROR) << "Base64Decode() with length = 0";
    return false;
  }
  if (!base::Base64Decode(input, output)) {
    CORE_LOG(ERROR) << "EVP_DecodeBase64() failed with length = " << input.size();
    return false;
  }
  return true;
}

int GetECKeyCurve(const EVP_PKEY* key) {
  char name[80] = {};
  size_t length = 0;
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name),
                                     &length) != 1) {
    ERR_clear_error();
    CORE_LOG(ERROR) << "EC_KEY_get0_group() failed";
    return -1;
  }
  // Group names come as OpenSSL's short names ("prime256v1") or NIST names.
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  if (nid == NID_undef) {
    CORE_LOG(ERROR) << "EC_KEY_get0_group() failed";
    return -1;
  }
  return nid;
}

bool PemCertificateToDer(const std::string& pem, std::string* der) {
  der->clear();
  if (pem.size() > static_cast<size_t>(INT_MAX)) {
    CORE_LOG(ERROR) << "BIO_new_memory_buf() returned nullptr with length = " << pem.size();
    return false;
  }
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(pem.empty() ? "" : pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    CORE_LOG(ERROR) << "BIO_new_memory_buf() returned nullptr with length = " << pem.size();
    return false;
  }
  std::unique_ptr<X509, X509Deleter> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    // A certificate is public: its text may be logged.
    CORE_LOG(ERROR) << "PEM_read_bio_X509() returns nullptr for cert: " << pem;
    return false;
  }
  unsigned char* out = nullptr;
  const int length = i2d_X509(cert.get(), &out);
  if (length <= 0) {
    ERR_clear_error();
    CORE_LOG(ERROR) << "i2d_X509() returns " << length << " for cert: " << pem;
    return false;
  }
  der->assign(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
  OPENSSL_free(out);
  return true;
}

bool SignEcdsaSha256(EVP_PKEY* key, const std::string& data, std::string* signature) {
  signature->clear();
  const auto* input = reinterpret_cast<const unsigned char*>(data.data());

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> sign_ctx(EVP_MD_CTX_new());
  size_t der_length = 0;
  if (!sign_ctx || EVP_DigestSignInit(sign_ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(sign_ctx.get(), nullptr, &der_length, input, data.size()) != 1) {
    ERR_clear_error();
    CORE_LOG(ERROR) << "ECDSA_do_sign() failed for data: " << data;
    return false;
  }
  std::vector<unsigned char> der(der_length);
  if (EVP_DigestSign(sign_ctx.get(), der.data(), &der_length, input, data.size()) != 1) {
    ERR_clear_error();
    CORE_LOG(ERROR) << "ECDSA_do_sign() failed for data: " << data;
    return false;
  }
  der.resize(der_length);

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> verify_ctx(EVP_MD_CTX_new());
  if (!verify_ctx ||
      EVP_DigestVerifyInit(verify_ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestVerify(verify_ctx.get(), der.data(), der.size(), input, data.size()) != 1) {
    ERR_clear_error();
    CORE_LOG(ERROR) << "ECDSA_do_verify() failed for data: " << data;
    return false;
  }

  const int curve = GetECKeyCurve(key);
  if (curve < 0) {
    CORE_LOG(ERROR) << "GetECKeyCurveName() failed";
    return false;
  }
  const int size = CoordinateSize(curve);
  if (size == 0) {
    CORE_LOG(ERROR) << "EC key is not P256 or P224";
    return false;
  }

  const unsigned char* der_in = der.data();
  std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter> sig(
      d2i_ECDSA_SIG(nullptr, &der_in, static_cast<long>(der.size())));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  if (sig) ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(static_cast<size_t>(2 * size), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(&out[0]);
  if (!r || !s || BN_bn2binpad(r, bytes, size) != size ||
      BN_bn2binpad(s, bytes + size, size) != size) {
    ERR_clear_error();
    CORE_LOG(ERROR) << "BN_bn2bin() failed for data: " << data;
    return false;
  }
  *signature = std::move(out);
  return true;
}

}  // namespace vocari
