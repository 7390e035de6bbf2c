// The EC keys of the reference auth provider: the `CredentialKey` record, keys
// made on P-256 or read back from PEM (P-256 or P-224), and the store in which the
// provider keeps its credential keys across restarts.
//
// Key functions are plain and may run on any thread. A CredentialKeyStore is owned
// by its auth provider and used only under that provider's mutex. Failures are
// ERROR or WARNING lines (never with key material) and empty results.
#ifndef CONTRIB_PLATFORM_AUTH_CREDENTIAL_KEY_H_
#define CONTRIB_PLATFORM_AUTH_CREDENTIAL_KEY_H_

#include <memory>
#include <string>
#include <unordered_map>

#include "contrib/platform/auth/openssl_wrapper.h"

namespace vocari {

class FileProvider;

struct CredentialKey {
  ScopedEvpPkey key;
  int curve = 0;  // kCurveP256 or kCurveP224.
  // base64url without padding of the public point's coordinates, each as a
  // big-endian number of the curve's full coordinate size.
  std::string x;
  std::string y;
  // The key's PEM text: as written for a new key, as given for one read back.
  std::string private_key_pem;
  // base64url without padding of SHA-256 of the DER SubjectPublicKeyInfo.
  std::string key_identifier;
};

// A new P-256 key, or null.
std::unique_ptr<CredentialKey> CreateCredentialKey();

// The key of PEM text |pem| (PKCS#8 "PRIVATE KEY" or SEC1 "EC PRIVATE KEY") when
// it is on P-256 or P-224, or null.
std::unique_ptr<CredentialKey> ReadCredentialKey(const std::string& pem);

// The credential keys by identifier, with the secure file that holds them: one
// line per key, the standard base64 of its PEM text, each ended by a line feed.
class CredentialKeyStore {
 public:
  static constexpr char kKeysFile[] = "vocari/auth_provider_impl/keys";

  CredentialKeyStore();
  CredentialKeyStore(const CredentialKeyStore&) = delete;
  CredentialKeyStore& operator=(const CredentialKeyStore&) = delete;
  ~CredentialKeyStore();

  // Reads the keys file once. A line that does not decode is skipped with a
  // WARNING and the others load, so the next save keeps them; an invalid key is
  // skipped with an ERROR. An absent or empty file is an empty store.
  void Load(FileProvider* files);
  // Writes every key to the keys file; an empty store removes it. Failures are
  // logged only.
  void Save(FileProvider* files);

  // Adds |key| unless its identifier is already held. False when it was not added.
  bool Add(std::unique_ptr<CredentialKey> key);
  const CredentialKey* Find(const std::string& key_identifier) const;
  bool Remove(const std::string& key_identifier);
  void Clear();

  bool loaded() const { return loaded_; }
  size_t size() const { return keys_.size(); }

 private:
  std::unordered_map<std::string, std::unique_ptr<CredentialKey>> keys_;
  bool loaded_ = false;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUTH_CREDENTIAL_KEY_H_
