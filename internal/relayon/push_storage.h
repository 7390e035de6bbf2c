// The push library's persistent key-value storage. Keys are paths relative to the
// platform's file root. Used on the push client's thread.
#ifndef INTERNAL_RELAYON_PUSH_STORAGE_H_
#define INTERNAL_RELAYON_PUSH_STORAGE_H_

#include <string>

namespace vocari_client {
namespace relayon {

class PushStorage {
 public:
  virtual ~PushStorage() = default;

  // True when a non-empty value was found; it is stored in |value|.
  virtual bool Read(const std::string& key, std::string* value) = 0;
  // True when the value was stored.
  virtual bool Write(const std::string& key, const std::string& value) = 0;
  // True when the value was removed.
  virtual bool Delete(const std::string& key) = 0;
};

}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_PUSH_STORAGE_H_
