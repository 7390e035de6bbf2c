#include "internal/vocari/controller/vocari_data_deleter.h"

#include "base/logging.h"
#include "contrib/platform/auth_provider.h"
#include "contrib/platform/file_provider.h"
#include "contrib/platform/platform_api.h"

namespace vocari_client {

VocariDataDeleter::VocariDataDeleter(vocari::PlatformApi* platform_api)
    : platform_api_(platform_api) {
  CHECK(platform_api_);
}

VocariDataDeleter::~VocariDataDeleter() {
  // A platform may come without one of the two providers; what it lacks holds no
  // data of ours.
  if (vocari::AuthProvider* auth = platform_api_->GetAuthProvider())
    auth->RemoveAllCredentialKeys();
  if (vocari::FileProvider* files = platform_api_->GetFileProvider())
    files->DeleteAllData();
  LOG(INFO) << "Completed deletion of data.";
}

}  // namespace vocari_client
