#include "contrib/core/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

std::string GetConfigDirectory() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME")) {
    base = std::string(home) + "/.config";
  } else {
    base = "/tmp";
  }
  return base + "/orvane-vocari-library";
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
  if (data.empty()) {
    if (!PathExists(path)) return true;
    if (std::remove(path.c_str()) == 0) return true;
    // Could not remove it: fall through and leave an empty file instead.
  }
  if (!PathExists(path) && !CreateParentDirectories(path)) return false;

  const std::string tmp = path + ".tmp";
  // A stale ".tmp" would keep its old mode through O_TRUNC; start from a new file so
  // |mode| holds from the first byte.
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data);
  ok = ok && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

}  // namespace core
}  // namespace vocari
