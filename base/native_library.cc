/*
 * Wraps dlopen, dlsym and dlclose, turning a failure into a null result with the loader's text
 * copied out, or into a log line when unloading fails.
 */
#include "base/native_library.h"

#include <dlfcn.h>

#include "base/logging.h"

namespace base {

NativeLibrary LoadNativeLibrary(const FilePath& library_path, std::string* error) {
  void* handle = dlopen(library_path.value().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle && error) {
    // dlerror() may return null, which must not be assigned to a std::string.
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

void* GetFunctionPointerFromNativeLibrary(NativeLibrary library, const char* name,
                                          std::string* error) {
  if (!library) {
    if (error) *error = "no library";
    return nullptr;
  }
  dlerror();  // Clears an earlier text, so the one read below is this look-up's.
  void* address = dlsym(library, name);
  if (!address && error) {
    // A symbol can exist with a null address; dlerror() then reports nothing, and the fixed text
    // is used.
    const char* text = dlerror();
    *error = text ? text : "symbol has a null address";
  }
  return address;
}

}  // namespace base
