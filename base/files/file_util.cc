#include "base/files/file_util.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files/scoped_fd.h"
#include "base/posix/eintr_wrapper.h"

namespace base {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Reads up to |max_size| bytes. Sets |*truncated| when more data follows.
bool ReadFd(int fd, std::string* contents, size_t max_size, bool* truncated) {
  *truncated = false;
  // One byte beyond the cap tells whether the file is larger than the cap.
  const size_t limit = max_size == SIZE_MAX ? SIZE_MAX : max_size + 1;
  size_t chunk = kReadChunk;
  struct stat st;
  // A regular file's size makes a good first read, bounded by the cap; the loop goes
  // on regardless, so a file that grows or reports no size is still read to its end.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    chunk = std::min(static_cast<size_t>(st.st_size) + 1, limit);
  }
  std::string data;
  while (data.size() < limit) {
    const size_t want = std::min(chunk, limit - data.size());
    const size_t old_size = data.size();
    data.resize(old_size + want);
    const ssize_t n = HANDLE_EINTR(read(fd, &data[old_size], want));
    if (n < 0) {
      data.resize(old_size);
      if (contents) contents->swap(data);
      return false;
    }
    data.resize(old_size + static_cast<size_t>(n));
    if (n == 0) break;
    chunk = kReadChunk;
  }
  if (data.size() > max_size) {
    data.resize(max_size);
    *truncated = true;
  }
  if (contents) contents->swap(data);
  return true;
}

int RemoveEntry(const char* fpath, const struct stat*, int type, struct FTW*) {
  const int rv = (type == FTW_DP) ? rmdir(fpath) : unlink(fpath);
  return (rv == 0 || errno == ENOENT) ? 0 : -1;
}

}  // namespace

bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents, size_t max_size) {
  if (contents) contents->clear();
  ScopedFD fd(HANDLE_EINTR(open(path.value().c_str(), O_RDONLY | O_CLOEXEC)));
  if (!fd.is_valid()) return false;
  bool truncated = false;
  if (!ReadFd(fd.get(), contents, max_size, &truncated)) return false;
  return !truncated;
}

bool ReadFileToString(const FilePath& path, std::string* contents) {
  return ReadFileToStringWithMaxSize(path, contents, std::numeric_limits<size_t>::max());
}

bool WriteFile(const FilePath& path, std::string_view data) {
  ScopedFD fd(HANDLE_EINTR(
      open(path.value().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)));
  if (!fd.is_valid()) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = HANDLE_EINTR(write(fd.get(), data.data() + done, data.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  // close() reports delayed write errors on some file systems (NFS, full disks).
  return IGNORE_EINTR(close(fd.release())) == 0;
}

bool PathExists(const FilePath& path) { return access(path.value().c_str(), F_OK) == 0; }

bool DirectoryExists(const FilePath& path) {
  struct stat st;
  return stat(path.value().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathIsWritable(const FilePath& path) { return access(path.value().c_str(), W_OK) == 0; }

bool CreateDirectory(const FilePath& path, mode_t mode) {
  if (path.empty()) return false;
  // Walk down from the top, creating what is missing. Another process may create a
  // component at the same moment; EEXIST is then fine as long as it is a directory.
  FilePath current;
  for (const std::string& part : path.GetComponents()) {
    current = current.empty() ? FilePath(part) : current.Append(part);
    if (DirectoryExists(current)) continue;
    if (mkdir(current.value().c_str(), mode) != 0) {
      if (errno == EEXIST && DirectoryExists(current)) continue;
      if (errno == EEXIST) errno = ENOTDIR;
      return false;
    }
  }
  return true;
}

bool DeleteFile(const FilePath& path) {
  struct stat st;
  if (lstat(path.value().c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (S_ISDIR(st.st_mode)) return rmdir(path.value().c_str()) == 0;
  return unlink(path.value().c_str()) == 0 || errno == ENOENT;
}

bool DeletePathRecursively(const FilePath& path) {
  if (path.empty()) return false;
  struct stat st;
  if (lstat(path.value().c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (!S_ISDIR(st.st_mode)) return DeleteFile(path);
  // Depth-first, children before their directory, without following links or
  // leaving the file system of |path|.
  return nftw(path.value().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0;
}

bool GetFileSize(const FilePath& path, int64_t* file_size) {
  struct stat st;
  if (stat(path.value().c_str(), &st) != 0) return false;
  *file_size = static_cast<int64_t>(st.st_size);
  return true;
}

bool Move(const FilePath& from, const FilePath& to) {
  return rename(from.value().c_str(), to.value().c_str()) == 0;
}

std::vector<FilePath> EnumerateFiles(const FilePath& dir, const std::string& pattern) {
  std::vector<FilePath> found;
  DIR* handle = opendir(dir.value().c_str());
  if (!handle) return found;
  while (struct dirent* entry = readdir(handle)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
    const FilePath path = dir.Append(name);
    struct stat info;
    if (lstat(path.value().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    found.push_back(path);
  }
  closedir(handle);
  return found;
}

namespace {

bool SetWholeFileLock(int fd, short type) {
  if (fd < 0) return false;
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // To the end, however far the file grows.
  return HANDLE_EINTR(fcntl(fd, F_SETLK, &lock)) == 0;
}

}  // namespace

bool LockFileExclusive(int fd) { return SetWholeFileLock(fd, F_WRLCK); }

bool UnlockFile(int fd) { return SetWholeFileLock(fd, F_UNLCK); }

}  // namespace base
