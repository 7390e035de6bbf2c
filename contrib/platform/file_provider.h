// The platform's storage: persisted state by relative path, secrets through secure
// files, the built-in audio prompts by resource id, and the wipe of everything stored
// on a factory reset.
//
// Owned by the `PlatformApi` that hands it out; callers borrow it. Every operation
// may be called from any thread.
#ifndef CONTRIB_PLATFORM_FILE_PROVIDER_H_
#define CONTRIB_PLATFORM_FILE_PROVIDER_H_

#include <string>

namespace vocari {

class FileProvider {
 public:
  // Resource ids of the built-in prompts.
  enum ResourceId {
    kGeneralError = 1000,
    kWifiNeedsSetupError = 1001,
    kWifiNotConnectedError = 1002,
    kWifiCannotConnectError = 1003,
    kNetworkCannotReachServerError = 1004,
    kNetworkConnectingError = 1005,
  };

  virtual ~FileProvider() = default;

  // The whole content; empty when the file cannot be read.
  virtual std::string ReadFile(const std::string& path) = 0;
  // Writes atomically; false when the content is not in place.
  virtual bool WriteFile(const std::string& path, const std::string& content) = 0;
  // As ReadFile/WriteFile, for content that is kept scrambled at rest.
  virtual std::string ReadSecureFile(const std::string& path) = 0;
  virtual bool WriteSecureFile(const std::string& path, const std::string& content) = 0;
  // True and the resource's bytes in |out| when |id| is known; otherwise false and
  // |out| untouched.
  virtual bool GetResource(int id, std::string* out) = 0;
  // Removes everything stored. Failures are logged, not returned.
  virtual void DeleteAllData() = 0;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_FILE_PROVIDER_H_
