/*
 * Stores push data as files, wrapping values on the way out and unwrapping them on the way in;
 * deletion goes through the same write path.
 */
#include "internal/tidewire/relayon_file_storage.h"

#include "contrib/platform/file_provider.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {
namespace tidewire {

RelayonFileStorage::RelayonFileStorage(vocari::FileProvider* file_provider)
    : file_provider_(file_provider) {}

RelayonFileStorage::~RelayonFileStorage() = default;

bool RelayonFileStorage::Read(const std::string& key, std::string* value) {
  *value = vocari::UnwrapScrambledBlob(file_provider_->ReadFile(key), file_provider_);
  // An empty result counts as no value, so a deleted key reads as false.
  return !value->empty();
}

bool RelayonFileStorage::Write(const std::string& key, const std::string& value) {
  // Empty values skip the envelope, so Delete passes the provider a truly empty string.
  if (vocari::ScrambledBlobWritesEnabled() && !value.empty())
    return file_provider_->WriteFile(key, vocari::WrapScrambledBlob(value, file_provider_));
  return file_provider_->WriteFile(key, value);
}

bool RelayonFileStorage::Delete(const std::string& key) {
  return Write(key, std::string());
}

}  // namespace tidewire
}  // namespace vocari_client
