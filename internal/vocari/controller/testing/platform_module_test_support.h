// Helpers of the tests that load the test platform modules: a temporary directory
// removed with the helper, and copying a built module (or any bytes) into it under
// the file name the loader looks for.
#ifndef INTERNAL_VOCARI_CONTROLLER_TESTING_PLATFORM_MODULE_TEST_SUPPORT_H_
#define INTERNAL_VOCARI_CONTROLLER_TESTING_PLATFORM_MODULE_TEST_SUPPORT_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vocari_client {
namespace test {

class ModuleDirectory {
 public:
  ModuleDirectory() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vocari_modules_XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ModuleDirectory(const ModuleDirectory&) = delete;
  ModuleDirectory& operator=(const ModuleDirectory&) = delete;
  ~ModuleDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  std::string FilePath(const std::string& name) const { return path_ + "/" + name; }

  // Copies the module at |source| to |name| here.
  bool AddModule(const std::string& source, const std::string& name) const {
    std::error_code error;
    return std::filesystem::copy_file(source, FilePath(name),
                                      std::filesystem::copy_options::overwrite_existing, error);
  }
  // Writes |bytes| to |name| here.
  bool AddFile(const std::string& name, const std::string& bytes) const {
    std::ofstream out(FilePath(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
  }
  // The first |count| bytes of the file at |source|.
  static std::string Head(const std::string& source, size_t count) {
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.substr(0, count);
  }

 private:
  std::string path_;
};

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TESTING_PLATFORM_MODULE_TEST_SUPPORT_H_
