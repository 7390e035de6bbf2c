// What the push client remembers between runs: the check-in credentials (login id
// and login token) and, per application id, the sender id and registration token.
// The content is one relayon_proto.ClientStore under one storage key; it is read
// once at construction, written after every successful change and at destruction,
// and deleted only when the stored bytes do not parse.
//
// Owned by the push client; the storage is borrowed and must outlive the store. Used
// on the push client's thread only. Failures are logged warnings and false returns;
// a failed write keeps the change in memory for the next save.
#ifndef INTERNAL_RELAYON_RELAYON_STORE_H_
#define INTERNAL_RELAYON_RELAYON_STORE_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/relayon/push_storage.h"

namespace relayon_proto {
class ClientStore;
}  // namespace relayon_proto

namespace vocari_client {
namespace relayon {

class RelayonStore {
 public:
  RelayonStore(const std::string& store_path, PushStorage* storage);
  RelayonStore(const RelayonStore&) = delete;
  RelayonStore& operator=(const RelayonStore&) = delete;
  // Saves; the result is ignored.
  ~RelayonStore();

  // Reads and restores the stored content; false (and the store cleared when the bytes
  // do not parse) on failure.
  bool Load();
  // Writes the whole content; false when the storage refused it.
  bool Save();
  // Empties memory and deletes the stored value.
  bool Clear();

  void RestoreFromProto(const relayon_proto::ClientStore& store);
  void ToProto(relayon_proto::ClientStore* store) const;

  uint64_t GetTaloraId() const { return talora_id_; }
  uint64_t GetSecurityToken() const { return security_token_; }
  bool SetCheckinInfo(uint64_t talora_id, uint64_t security_token);

  // Empty when the application has no entry.
  std::string GetToken(const std::string& app_id) const;
  std::string GetSenderId(const std::string& app_id) const;
  // False, changing nothing, when the application already has an entry.
  bool AddRegistration(const std::string& app_id,
                       const std::string& sender_id,
                       const std::string& token);
  bool RemoveRegistration(const std::string& app_id);

 private:
  struct Registration {
    std::string sender_id;
    std::string token;
  };

  const std::string store_path_;
  PushStorage* const storage_;
  uint64_t talora_id_ = 0;
  uint64_t security_token_ = 0;
  std::unordered_map<std::string, Registration> registrations_;
};

}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_RELAYON_STORE_H_
