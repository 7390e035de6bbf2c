#include "contrib/platform/file/file_provider_impl.h"

#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "contrib/core/file_utils.h"
#include "contrib/core/logging.h"
#include "contrib/platform/file/builtin_clips.h"

namespace vocari {
namespace {

constexpr char kSectionName[] = "platform_config";
constexpr char kRootPathKey[] = "root_path";
// Files may hold credentials (the scrambled stores go through WriteFile too).
constexpr mode_t kFileMode = 0600;
constexpr int kMaxOpenDirectories = 5;

static_assert(sizeof(FileProviderImpl::kDefaultSecureFileKey) - 1 ==
                  FileProviderImpl::kSecureFileKeyLength,
              "the secure-file key has a fixed length");

// Which of the three general-error clips was handed out last; process-wide, starting
// before the first.
std::atomic<int> g_general_error_index{kClipGeneralError3 - kClipGeneralError1};

int NextGeneralErrorClip() {
  int current = g_general_error_index.load();
  int next;
  do {
    next = (current + 1) % 3;
  } while (!g_general_error_index.compare_exchange_weak(current, next));
  return kClipGeneralError1 + next;
}

int ClipForResource(int id) {
  switch (id) {
    case FileProvider::kGeneralError:
      return NextGeneralErrorClip();
    case FileProvider::kWifiNeedsSetupError:
      return kClipWifiNeedsSetup;
    case FileProvider::kWifiNotConnectedError:
      return kClipWifiNotConnected;
    case FileProvider::kWifiCannotConnectError:
      return kClipWifiCannotConnect;
    case FileProvider::kNetworkCannotReachServerError:
      return kClipNetworkCannotReachServer;
    case FileProvider::kNetworkConnectingError:
      return kClipNetworkConnecting;
  }
  return -1;
}

// Entries the current wipe could not remove, and the first error. nftw's
// callback takes no context of its own; a wipe runs on one thread.
thread_local int t_wipe_failures = 0;
thread_local int t_wipe_first_error = 0;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  // remove() unlinks files and symbolic links (never their targets) and removes
  // directories, which the depth-first walk has already emptied. One that stays
  // does not stop the walk: everything else still goes.
  if (remove(path) != 0) {
    if (t_wipe_failures++ == 0) t_wipe_first_error = errno;
  }
  return 0;
}

}  // namespace

bool IsDeletableDataRoot(const std::string& root) {
  if (root.find_first_not_of('/') == std::string::npos) return false;
  // A relative root depends on the working directory of the moment.
  if (root[0] != '/') return false;
  // Another spelling of the file-system root ("/data/../", a link to "/") is the
  // file-system root all the same.
  struct stat root_stat;
  struct stat file_system_root;
  if (stat(root.c_str(), &root_stat) == 0 && stat("/", &file_system_root) == 0 &&
      root_stat.st_dev == file_system_root.st_dev &&
      root_stat.st_ino == file_system_root.st_ino) {
    return false;
  }
  return true;
}

FileProviderImpl::FileProviderImpl(const std::string& config_text,
                                   const std::string& secure_file_key)
    : config_(config_text, kSectionName), secure_file_key_(secure_file_key) {
  CORE_CHECK(kSecureFileKeyLength == secure_file_key_.size());
  const std::string config_directory = core::GetConfigDirectory();
  root_path_ = config_.GetString(
      kRootPathKey, config_directory.empty() ? std::string() : config_directory + "/");
  if (root_path_.empty()) CORE_LOG(ERROR) << "No data directory; no file will be stored";
  else if (root_path_ == config_directory + "/" && core::ConfigDirectoryIsFallback())
    CORE_LOG(WARNING) << "No root path, HOME or XDG_CONFIG_HOME: stored state (the device "
                         "id, alarms, timers) lives under \""
                      << root_path_ << "\", which is lost when the system clears it at boot";
  // Paths are appended without a separator; a root without the final "/" would run
  // into them.
  if (!root_path_.empty() && root_path_.back() != '/') root_path_ += '/';
}

FileProviderImpl::~FileProviderImpl() = default;

std::string FileProviderImpl::ReadFile(const std::string& path) {
  // Without a root, paths would name files relative to whatever the working
  // directory happens to be.
  if (root_path_.empty()) return std::string();
  return core::ReadFileToString(root_path_ + path, /*trim=*/false);
}

bool FileProviderImpl::WriteFile(const std::string& path, const std::string& content) {
  if (root_path_.empty()) return false;
  return core::WriteFileAtomically(root_path_ + path, content, kFileMode);
}

std::string FileProviderImpl::ReadSecureFile(const std::string& path) {
  return Scramble(ReadFile(path));
}

bool FileProviderImpl::WriteSecureFile(const std::string& path,
                                       const std::string& content) {
  return WriteFile(path, Scramble(content));
}

bool FileProviderImpl::GetResource(int id, std::string* out) {
  const int clip = ClipForResource(id);
  if (clip < 0) return false;
  const BuiltinClip& bytes = kBuiltinClips[clip];
  out->assign(reinterpret_cast<const char*>(bytes.data), bytes.size);
  return true;
}

void FileProviderImpl::DeleteAllData() { DeleteDataTree(root_path_); }

bool DeleteDataTree(const std::string& root) {
  if (!IsDeletableDataRoot(root)) {
    CORE_LOG(ERROR) << "Unable to clean Vocari data! Refusing to remove the root path \""
                    << root << "\"";
    return false;
  }
  t_wipe_failures = 0;
  t_wipe_first_error = 0;
  if (nftw(root.c_str(), &RemoveEntry, kMaxOpenDirectories,
           FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0) {
    const int error = errno;
    CORE_LOG(ERROR) << "Unable to clean Vocari data! " << error;
    return false;
  }
  if (t_wipe_failures > 0) {
    CORE_LOG(ERROR) << "Unable to clean Vocari data! " << t_wipe_first_error << " ("
                    << t_wipe_failures << " entries left)";
    return false;
  }
  return true;
}

std::string FileProviderImpl::Scramble(const std::string& content) const {
  std::string out = content;
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(out[i] ^ secure_file_key_[i % kSecureFileKeyLength]);
  }
  return out;
}

}  // namespace vocari
