// Removes everything the library stored: all credential keys, then all stored files.
// The removal happens in the destructor, so that a factory reset can arm a deleter
// and let the manager destroy it last, after every component that might still write
// a file is gone.
//
// Owned by the manager implementation; destroyed on the manager thread. The platform
// is borrowed and must outlive the deleter. Failures are the providers' to report.
#ifndef INTERNAL_VOCARI_CONTROLLER_VOCARI_DATA_DELETER_H_
#define INTERNAL_VOCARI_CONTROLLER_VOCARI_DATA_DELETER_H_

namespace vocari {
class PlatformApi;
}  // namespace vocari

namespace vocari_client {

class VocariDataDeleter {
 public:
  explicit VocariDataDeleter(vocari::PlatformApi* platform_api);
  VocariDataDeleter(const VocariDataDeleter&) = delete;
  VocariDataDeleter& operator=(const VocariDataDeleter&) = delete;
  // Keys first, then files; logs "Completed deletion of data.".
  ~VocariDataDeleter();

 private:
  vocari::PlatformApi* const platform_api_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_VOCARI_DATA_DELETER_H_
