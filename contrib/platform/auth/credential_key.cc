#include "contrib/platform/auth/credential_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <utility>

#include "base/hash/sha256.h"
#include "contrib/core/logging.h"
#include "contrib/platform/file_provider.h"

namespace vocari {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using ScopedBn = std::unique_ptr<BIGNUM, BnDeleter>;

int CoordinateSize(int curve) { return curve == kCurveP224 ? 28 : 32; }

// The public coordinates and the identifier of |key|, whose key and curve are set.
bool FillPublicParts(CredentialKey* key) {
  BIGNUM* raw_x = nullptr;
  BIGNUM* raw_y = nullptr;
  const bool have_x = EVP_PKEY_get_bn_param(key->key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &raw_x);
  const bool have_y = EVP_PKEY_get_bn_param(key->key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &raw_y);
  ScopedBn bn_x(raw_x);
  ScopedBn bn_y(raw_y);
  if (!have_x || !have_y) {
    ERR_clear_error();
    CORE_LOG(ERROR) << "EC_POINT_get_affine_coordinates_GFp() failed";
    return false;
  }
  // The full coordinate size, leading zero bytes included: a short X is still a
  // 32-byte (P-256) or 28-byte (P-224) number.
  const int size = CoordinateSize(key->curve);
  std::string x(static_cast<size_t>(size), '\0');
  std::string y(static_cast<size_t>(size), '\0');
  if (BN_bn2binpad(bn_x.get(), reinterpret_cast<unsigned char*>(&x[0]), size) != size ||
      BN_bn2binpad(bn_y.get(), reinterpret_cast<unsigned char*>(&y[0]), size) != size) {
    ERR_clear_error();
    CORE_LOG(ERROR) << "BN_bn2bin() failed";
    return false;
  }
  if (!UrlSafeBase64Encode(x, &key->x) || !UrlSafeBase64Encode(y, &key->y)) return false;

  unsigned char* der = nullptr;
  const int der_length = i2d_PUBKEY(key->key.get(), &der);
  if (der_length <= 0) {
    ERR_clear_error();
    CORE_LOG(ERROR) << "EVP_marshal_public_key() failed";
    return false;
  }
  const std::string spki(reinterpret_cast<const char*>(der), static_cast<size_t>(der_length));
  OPENSSL_free(der);
  if (!UrlSafeBase64Encode(base::SHA256HashString(spki), &key->key_identifier)) {
    CORE_LOG(ERROR) << "UrlSafeBase64Encode() failed";
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<CredentialKey> CreateCredentialKey() {
  auto key = std::make_unique<CredentialKey>();
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx) {
    ERR_clear_error();
    CORE_LOG(ERROR) << "EC_KEY_new() failed";
    return nullptr;
  }
  if (EVP_PKEY_keygen_init(ctx.get()) != 1) {
    ERR_clear_error();
    CORE_LOG(ERROR) << "EC_KEY_new() failed";
    return nullptr;
  }
  if (EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") != 1) {
    ERR_clear_error();
    CORE_LOG(ERROR) << "EC_GROUP_new_by_curve_name() failed";
    return nullptr;
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1 || !raw) {
    ERR_clear_error();
    CORE_LOG(ERROR) << "EC_KEY_generate_key() failed";
    return nullptr;
  }
  key->key.reset(raw);
  key->curve = kCurveP256;
  if (!FillPublicParts(key.get())) return nullptr;

  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    CORE_LOG(ERROR) << "BIO_new() returned nullptr";
    return nullptr;
  }
  // Unencrypted PKCS#8: the keys file is a secure file.
  if (PEM_write_bio_PrivateKey(bio.get(), key->key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    ERR_clear_error();
    CORE_LOG(ERROR) << "PEM_write_bio_PrivateKey() failed";
    return nullptr;
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || !data) {
    CORE_LOG(ERROR) << "PEM_write_bio_PrivateKey() failed";
    return nullptr;
  }
  key->private_key_pem.assign(data, static_cast<size_t>(length));
  return key;
}

std::unique_ptr<CredentialKey> ReadCredentialKey(const std::string& pem) {
  if (pem.size() > static_cast<size_t>(INT_MAX)) {
    CORE_LOG(ERROR) << "BIO_new_mem_buf() returned nullptr with length = " << pem.size();
    return nullptr;
  }
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(pem.empty() ? "" : pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    CORE_LOG(ERROR) << "BIO_new_mem_buf() returned nullptr with length = " << pem.size();
    return nullptr;
  }
  auto key = std::make_unique<CredentialKey>();
  // A callback that refuses any pass phrase: an encrypted key is not ours, and no
  // prompt may ever reach a terminal.
  key->key.reset(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key->key) {
    ERR_clear_error();
    // The key text stays out of the log.
    CORE_LOG(ERROR) << "PEM_read_bio_PrivateKey() returned nullptr for key: ";
    return nullptr;
  }
  if (EVP_PKEY_get_base_id(key->key.get()) != EVP_PKEY_EC) {
    CORE_LOG(ERROR) << "EVP_PKEY_get1_EC_KEY() returned nullptr for key: ";
    return nullptr;
  }
  key->curve = GetECKeyCurve(key->key.get());
  if (key->curve < 0) return nullptr;
  if (key->curve != kCurveP256 && key->curve != kCurveP224) {
    CORE_LOG(ERROR) << "Private key is not P256 or P224: " << key->curve;
    return nullptr;
  }
  if (!FillPublicParts(key.get())) return nullptr;
  key->private_key_pem = pem;
  return key;
}

CredentialKeyStore::CredentialKeyStore() = default;
CredentialKeyStore::~CredentialKeyStore() = default;

void CredentialKeyStore::Load(FileProvider* files) {
  if (loaded_) return;
  const std::string content = files->ReadSecureFile(kKeysFile);
  bool undecodable = false;
  size_t start = 0;
  while (start < content.size()) {
    // The last line feed ends the last line; it does not start an empty one.
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(start, end - start);
    start = end + 1;

    std::string pem;
    if (line.empty() || !Base64Decode(line, &pem)) {
      // Skipped alone: abandoning the whole load would let the next save write a
      // store without the other keys, and lose them.
      CORE_LOG(WARNING) << "Failed to restore credential keys.";
      undecodable = true;
      continue;
    }
    std::unique_ptr<CredentialKey> key = ReadCredentialKey(pem);
    if (!key) {
      CORE_LOG(ERROR) << "Invalid CredentialKey: ";
      continue;
    }
    const std::string id = key->key_identifier;
    if (keys_.emplace(id, std::move(key)).second) {
      CORE_LOG(INFO) << "Read CredentialKey: " << id;
    }
  }
  if (undecodable) CORE_LOG(WARNING) << "Failed to load keys from: " << kKeysFile;
  loaded_ = true;
}

void CredentialKeyStore::Save(FileProvider* files) {
  std::string content;
  for (const auto& entry : keys_) {
    std::string line;
    if (!Base64Encode(entry.second->private_key_pem, &line)) {
      CORE_LOG(WARNING) << "Failed to pickle credential keys.";
      return;
    }
    content += line;
    content += '\n';
  }
  if (!files->WriteSecureFile(kKeysFile, content)) {
    CORE_LOG(ERROR) << "Failed to write file " << kKeysFile;
  }
}

bool CredentialKeyStore::Add(std::unique_ptr<CredentialKey> key) {
  const std::string id = key->key_identifier;
  return keys_.emplace(id, std::move(key)).second;
}

const CredentialKey* CredentialKeyStore::Find(const std::string& key_identifier) const {
  const auto it = keys_.find(key_identifier);
  return it == keys_.end() ? nullptr : it->second.get();
}

bool CredentialKeyStore::Remove(const std::string& key_identifier) {
  return keys_.erase(key_identifier) > 0;
}

void CredentialKeyStore::Clear() { keys_.clear(); }

}  // namespace vocari
