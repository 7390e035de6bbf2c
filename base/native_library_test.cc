/*
 * Checks loading, symbol look-up and unloading against the system maths library, then the error
 * text for a missing file and for a file that is no shared object. Null libraries and null error
 * pointers are tried as well.
 */
#include "base/native_library.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/files/file_util.h"

namespace base {
namespace {

TEST(NativeLibraryTest, LoadsSystemLibraryAndFindsSymbol) {
  std::string error;
  NativeLibrary lib = LoadNativeLibrary(FilePath("libm.so.6"), &error);
  ASSERT_NE(lib, nullptr) << error;
  using CosFn = double (*)(double);
  auto cos_fn = reinterpret_cast<CosFn>(GetFunctionPointerFromNativeLibrary(lib, "cos"));
  ASSERT_NE(cos_fn, nullptr);
  EXPECT_EQ(cos_fn(0.0), 1.0);
  EXPECT_EQ(GetFunctionPointerFromNativeLibrary(lib, "no_such_symbol_here"), nullptr);
  std::string lookup_error;
  EXPECT_EQ(GetFunctionPointerFromNativeLibrary(lib, "no_such_symbol_here", &lookup_error),
            nullptr);
  EXPECT_NE(lookup_error.find("no_such_symbol_here"), std::string::npos) << lookup_error;
  lookup_error.clear();
  // A successful look-up leaves the error string alone, so it must still be empty after the
  // clear() above.
  EXPECT_NE(GetFunctionPointerFromNativeLibrary(lib, "cos", &lookup_error), nullptr);
  EXPECT_TRUE(lookup_error.empty());
  UnloadNativeLibrary(lib);
  UnloadNativeLibrary(nullptr);
  EXPECT_EQ(GetFunctionPointerFromNativeLibrary(nullptr, "cos"), nullptr);
}

TEST(NativeLibraryTest, FailureReturnsLoaderErrorText) {
  std::string error;
  EXPECT_EQ(LoadNativeLibrary(FilePath("/nonexistent/libvocari_nothing.so"), &error), nullptr);
  // The loader's own wording is not ours to pin; it names the file.
  EXPECT_NE(error.find("libvocari_nothing.so"), std::string::npos) << error;

  // A writable array, because mkdtemp() replaces the X characters in place.
  char tmpl[] = "/tmp/native_library_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const FilePath not_elf = FilePath(tmpl).Append("libfake.so");
  // The file exists, so the failure below comes from its contents and not from its path.
  ASSERT_TRUE(WriteFile(not_elf, "this is not an ELF file"));
  // Drops the text of the first failure, so that what is found below belongs to this load.
  error.clear();
  EXPECT_EQ(LoadNativeLibrary(not_elf, &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(LoadNativeLibrary(not_elf, nullptr), nullptr);
  EXPECT_TRUE(DeletePathRecursively(FilePath(tmpl)));
}

}  // namespace
}  // namespace base
