// The object behind the exported factory `NewLibvocariEntrypoint`: parses the user
// configuration, sets up the process-wide logging manager, builds the platform from
// platform modules when the caller brings none, and constructs the manager facade.
//
// Holds only the factory's context, which it hands to every platform-module loader it
// makes. Any thread may call; managers it made are independent of it.
#ifndef INTERNAL_VOCARI_CONTROLLER_LIBVOCARI_ENTRYPOINT_IMPL_H_
#define INTERNAL_VOCARI_CONTROLLER_LIBVOCARI_ENTRYPOINT_IMPL_H_

#include <memory>
#include <string>

#include "internal/vocari/controller/libvocari_entrypoint.h"

namespace vocari_client {

class LibvocariEntrypointImpl : public LibvocariEntrypoint {
 public:
  explicit LibvocariEntrypointImpl(void* context);
  LibvocariEntrypointImpl(const LibvocariEntrypointImpl&) = delete;
  LibvocariEntrypointImpl& operator=(const LibvocariEntrypointImpl&) = delete;
  ~LibvocariEntrypointImpl() override;

  // Null, with an ERROR line, for an invalid configuration, while a manager made
  // earlier still lives ("Multiple LoggingManagers may not exist in the same
  // process"), or when the platform modules miss a provider. Whatever was built for
  // a failed attempt is destroyed again; the process goes on.
  std::unique_ptr<VocariManager> CreateVocariManager(const std::string& config,
                                                     vocari::PlatformApi* platform) override;
  std::unique_ptr<vocari::PlatformEntrypoint> CreatePlatformModuleLoader() override;
  VocariManagerInternal* GetVocariManagerInternal(VocariManager* manager) override;

  void* context() const { return context_; }

 private:
  void* const context_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_LIBVOCARI_ENTRYPOINT_IMPL_H_
