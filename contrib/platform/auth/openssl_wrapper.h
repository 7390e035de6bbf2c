// The encodings and EC primitives that the credential keys and the JWTs of the
// reference auth provider share: base64 (standard and URL-safe), the curve of a
// key, PEM certificates to DER, and ECDSA signatures as JWTs carry them.
//
// Plain functions on OpenSSL 3's EVP interfaces; any thread. Failures return
// false (or -1) after one ERROR line; no line holds key material.
#ifndef CONTRIB_PLATFORM_AUTH_OPENSSL_WRAPPER_H_
#define CONTRIB_PLATFORM_AUTH_OPENSSL_WRAPPER_H_

#include <memory>
#include <string>

// OpenSSL's key type, declared here so that this header does not pull OpenSSL in.
struct evp_pkey_st;

namespace vocari {

// Curve numbers of the keys the auth provider accepts (OpenSSL's object ids).
constexpr int kCurveP256 = 415;
constexpr int kCurveP224 = 713;

struct EvpPkeyDeleter {
  void operator()(evp_pkey_st* key) const;
};
using ScopedEvpPkey = std::unique_ptr<evp_pkey_st, EvpPkeyDeleter>;

// Standard base64 with padding. Empty input fails.
bool Base64Encode(const std::string& input, std::string* output);
// Base64 with "-" for "+", "_" for "/" and no padding. Empty input fails.
bool UrlSafeBase64Encode(const std::string& input, std::string* output);
// Exactly the bytes standard base64 |input| encodes: padding is checked and any
// stray character (white space included) refused. Empty input fails.
bool Base64Decode(const std::string& input, std::string* output);

// The curve number of an EC key, or -1 when it has none.
int GetECKeyCurve(const evp_pkey_st* key);

// The DER form of the first certificate of PEM text |pem|.
bool PemCertificateToDer(const std::string& pem, std::string* der);

// Signs SHA-256 of |data| with ECDSA and verifies the signature with the same key.
// |*signature| is R followed by S, each big-endian and zero-padded to 32 bytes
// (P-256) or 28 bytes (P-224). Other curves fail.
bool SignEcdsaSha256(evp_pkey_st* key, const std::string& data, std::string* signature);

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUTH_OPENSSL_WRAPPER_H_
