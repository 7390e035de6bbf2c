#include "base/native_library.h"

#include <dlfcn.h>

#include "base/logging.h"

namespace base {

NativeLibrary LoadNativeLibrary(const FilePath& library_path, std::string* error) {
  void* handle = dlopen(library_path.value().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle && error) {
    const char* text = dlerror();
    *error = text ? text : "unknown dlopen error";
  }
  return handle;
}

void UnloadNativeLibrary(NativeLibrary library) {
  if (!library) return;
  if (dlclose(library) != 0) {
    const char* text = dlerror();
    LOG(ERROR) << "dlclose failed: " << (text ? text : "unknown error");
  }
}

void* GetFunctionPointerFromNativeLibrary(NativeLibrary library, const char* name) {
  if (!library) return nullptr;
  return dlsym(library, name);
}

}  // namespace base
