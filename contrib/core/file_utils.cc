#include "contrib/core/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

namespace vocari {
namespace core {
namespace {

constexpr char kTrimSet[] = "\n\t\r\f ";

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool CreateParentDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writers of one path share its ".tmp" name: one could rename the other's half-written
// file into place. So writers of one path take turns; paths are spread over a fixed
// set of locks, and two paths that share one merely wait for each other.
std::mutex& WriterLockOf(const std::string& path) {
  static std::mutex locks[64];
  return locks[std::hash<std::string>()(path) % 64];
}

}  // namespace

std::string GetConfigDirectory() { return GetConfigDirectoryWithFallback("/tmp"); }

bool ConfigDirectoryIsFallback() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty value would put the directory at the root of the file system.
  return !(xdg && *xdg) && !std::getenv("HOME");
}

std::string GetConfigDirectoryWithFallback(const std::string& fallback) {
  constexpr char kName[] = "/orvane-vocari-library";
  if (!ConfigDirectoryIsFallback()) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) return std::string(xdg) + kName;
    return std::string(std::getenv("HOME")) + "/.config" + kName;
  }

  // Everyone may create names in /tmp: a directory someone else made there, or
  // one others can write to, could hand our files to them.
  const std::string dir = fallback + kName;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? dir : std::string();
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    return std::string();
  }
  return dir;
}

std::string ReadFileToString(const std::string& path, bool trim) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string content;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      // A directory or a failing device: no partial content.
      close(fd);
      return std::string();
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (trim) {
    const size_t first = content.find_first_not_of(kTrimSet);
    if (first == std::string::npos) return std::string();
    const size_t last = content.find_last_not_of(kTrimSet);
    content = content.substr(first, last - first + 1);
  }
  return content;
}

bool WriteFileAtomically(const std::string& path, const std::string& data,
                         mode_t mode) {
  std::lock_guard<std::mutex> hold(WriterLockOf(path));
  if (data.empty()) {
    if (!PathExists(path)) return true;
    if (std::remove(path.c_str()) == 0) return true;
    // Could not remove it: fall through and leave an empty file instead.
  }
  if (!PathExists(path) && !CreateParentDirectories(path)) return false;

  const std::string tmp = path + ".tmp";
  // Always a new file of our own: a stale ".tmp" would keep its old mode, and a
  // link planted at that name would send the data wherever it points. unlink
  // removes a link itself, never its target; O_EXCL | O_NOFOLLOW refuses
  // anything that appears at the name in between.
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data);
  ok = ok && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  // The rename itself is durable once the directory is synced. Best effort: the
  // new content is in place either way.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return true;
}

}  // namespace core
}  // namespace vocari
