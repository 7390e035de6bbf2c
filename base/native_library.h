// Loading shared objects at run time (dlopen/dlsym). Plain functions; any thread. The
// caller owns a loaded library and unloads it when no pointer into it is in use.
#ifndef BASE_NATIVE_LIBRARY_H_
#define BASE_NATIVE_LIBRARY_H_

#include <string>

#include "base/files/file_path.h"

namespace base {

using NativeLibrary = void*;

// Loads |library_path| with every symbol resolved at once and kept local to the
// library. A bare file name ("libmpg123.so") is searched on the loader's path. Returns
// null on failure and, when |error| is not null, stores the loader's error text there.
NativeLibrary LoadNativeLibrary(const FilePath& library_path, std::string* error);

// Drops one reference to |library|; null is ignored.
void UnloadNativeLibrary(NativeLibrary library);

// The address of |name| in |library|, or null when it is absent; then, when |error| is
// not null, the loader's error text is stored there.
void* GetFunctionPointerFromNativeLibrary(NativeLibrary library, const char* name,
                                          std::string* error = nullptr);

}  // namespace base

#endif  // BASE_NATIVE_LIBRARY_H_
