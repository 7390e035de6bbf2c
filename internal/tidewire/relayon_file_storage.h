// The push library's storage over the platform's FileProvider: each key is a file
// path below the provider's root, and each non-empty value is kept in the scrambled
// envelope of the stored files (written so while the process-wide switch is on; read
// back in either form). Delete writes an empty value, which removes the file.
//
// Owned by the push client; the provider is borrowed and must outlive it. Used on the
// push client's thread; it keeps no state of its own. Write failures are reported by
// the returned false only.
#ifndef INTERNAL_TIDEWIRE_RELAYON_FILE_STORAGE_H_
#define INTERNAL_TIDEWIRE_RELAYON_FILE_STORAGE_H_

#include <string>

#include "internal/relayon/push_storage.h"

namespace vocari {
class FileProvider;
}  // namespace vocari

namespace vocari_client {
namespace tidewire {

class RelayonFileStorage : public relayon::PushStorage {
 public:
  explicit RelayonFileStorage(vocari::FileProvider* file_provider);
  RelayonFileStorage(const RelayonFileStorage&) = delete;
  RelayonFileStorage& operator=(const RelayonFileStorage&) = delete;
  ~RelayonFileStorage() override;

  // relayon::PushStorage:
  bool Read(const std::string& key, std::string* value) override;
  bool Write(const std::string& key, const std::string& value) override;
  bool Delete(const std::string& key) override;

 private:
  vocari::FileProvider* const file_provider_;
};

}  // namespace tidewire
}  // namespace vocari_client

#endif  // INTERNAL_TIDEWIRE_RELAYON_FILE_STORAGE_H_
