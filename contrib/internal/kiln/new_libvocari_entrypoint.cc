// The library's exported factory of the object entry point. A file of its own: the
// shared library compiles it as one of its own objects, since a symbol taken from an
// archive stays local there whatever the version script says.
#include <memory>

#include "contrib/internal/kiln/cstructs.h"
#include "contrib/internal/kiln/manager_cstructs.h"
#include "internal/vocari/controller/libvocari_entrypoint_impl.h"

extern "C" __attribute__((visibility("default"))) EntrypointCStruct* NewLibvocariEntrypoint(
    void* context) {
  return vocari::MakeEntrypointCStruct(
      std::make_unique<vocari_client::LibvocariEntrypointImpl>(context), context);
}
