// The reference `FileProvider`: plain files below one root directory, secure files
// scrambled with a fixed key, and the built-in prompts compiled into the library.
//
// Owned by the reference platform bundle. Every operation may be called from any
// thread; the only changing state is the process-wide turn of the general-error clip.
// Failures show as an empty read, a false write, or an ERROR line from DeleteAllData.
#ifndef CONTRIB_PLATFORM_FILE_FILE_PROVIDER_IMPL_H_
#define CONTRIB_PLATFORM_FILE_FILE_PROVIDER_IMPL_H_

#include <cstddef>
#include <string>

#include "contrib/platform/file_provider.h"
#include "contrib/platform/utils/config_accessor.h"

namespace vocari {

class FileProviderImpl : public FileProvider {
 public:
  static constexpr size_t kSecureFileKeyLength = 63;
  // Secure files written with one key are read back only with the same key, so this
  // default never changes.
  static constexpr char kDefaultSecureFileKey[] =
      "~=6K;lhM~v8^q-5~[p92O+2yoRTNls_nKh>F7_{:wC&.e+Nw1xUm1hpt2Y+bV6)";

  // |config_text|: a platform configuration text; its "platform_config" member's
  // "root_path" is the directory below which every file lives (default: the
  // configuration directory). |secure_file_key| must be kSecureFileKeyLength long.
  // Without a root (an empty "root_path", or no safe configuration directory:
  // logged at ERROR) every read is empty and every write fails.
  explicit FileProviderImpl(const std::string& config_text,
                            const std::string& secure_file_key = kDefaultSecureFileKey);
  FileProviderImpl(const FileProviderImpl&) = delete;
  FileProviderImpl& operator=(const FileProviderImpl&) = delete;
  ~FileProviderImpl() override;

  // Relative paths are appended to the root without a separator; files are created
  // with mode 0600 and directories with 0700.
  std::string ReadFile(const std::string& path) override;
  bool WriteFile(const std::string& path, const std::string& content) override;
  // Byte i is XORed with key character i modulo the key length; its own inverse.
  std::string ReadSecureFile(const std::string& path) override;
  bool WriteSecureFile(const std::string& path, const std::string& content) override;
  // Ids 1000 to 1005; 1000 takes its three clips in turn, process-wide.
  bool GetResource(int id, std::string* out) override;
  // DeleteDataTree(root_path()).
  void DeleteAllData() override;

  // Always ends with "/" unless it is empty.
  const std::string& root_path() const { return root_path_; }

 private:
  std::string Scramble(const std::string& content) const;

  const ConfigAccessor config_;
  std::string root_path_;
  const std::string secure_file_key_;
};

// False for a root that must never be wiped: the empty text, a relative path and
// the file-system root, however it is spelled ("/", "//", "/data/..", a link to
// "/").
bool IsDeletableDataRoot(const std::string& root);

// Removes the whole tree at |root|, the root itself last, without following
// symbolic links or leaving the root's file system. An entry that cannot be
// removed does not stop the walk. Refuses a root IsDeletableDataRoot refuses.
// False, with an ERROR line "Unable to clean Vocari data! ...", when the root was
// refused or anything was left.
bool DeleteDataTree(const std::string& root);

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_FILE_FILE_PROVIDER_IMPL_H_
