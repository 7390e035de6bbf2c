// Whole-file reads and writes and simple directory operations on POSIX paths. Plain
// functions that block on the file system: call them where blocking is allowed. Any
// thread. Failures are reported through the return value; errno is left as the failing
// system call set it, so callers may PLOG.
#ifndef BASE_FILES_FILE_UTIL_H_
#define BASE_FILES_FILE_UTIL_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>
#include <string_view>

#include "base/files/file_path.h"

namespace base {

// Reads the whole file into |*contents| (which may be null to test readability). Files
// that report no size (procfs, pipes) are read to their end as well.
bool ReadFileToString(const FilePath& path, std::string* contents);

// Reads at most |max_size| bytes. A file larger than |max_size| returns false and
// leaves its first |max_size| bytes in |*contents|; memory never grows beyond the cap,
// whatever size the file reports.
bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents, size_t max_size);

// Creates or truncates the file (mode 0666 minus the umask) and writes |data|. Not
// atomic: a reader may see a partial file, and a failure may leave one.
bool WriteFile(const FilePath& path, std::string_view data);

bool PathExists(const FilePath& path);
bool DirectoryExists(const FilePath& path);
// True when the calling process may write to the path.
bool PathIsWritable(const FilePath& path);

// Creates the directory and any missing parents, each with |mode| (minus the umask).
// An existing directory is success; an existing non-directory anywhere on the way is
// failure.
bool CreateDirectory(const FilePath& path, mode_t mode = 0700);

// Deletes a file, a symbolic link (not its target) or an empty directory. A path that
// does not exist counts as deleted.
bool DeleteFile(const FilePath& path);

// Deletes the path and, for a directory, everything below it. Symbolic links are
// removed, never followed. A path that does not exist counts as deleted; an empty
// path is refused.
bool DeletePathRecursively(const FilePath& path);

// Size in bytes of the file at |path| (following symbolic links).
bool GetFileSize(const FilePath& path, int64_t* file_size);

// Moves (renames) |from| to |to| within one file system, replacing a file at |to|.
bool Move(const FilePath& from, const FilePath& to);

// The entries directly in |dir| that are not directories (symbolic links are judged by
// themselves, not their targets) and whose names match |pattern| ('*' and '?'
// wildcards). In no particular order; empty when |dir| cannot be read.
std::vector<FilePath> EnumerateFiles(const FilePath& dir, const std::string& pattern);

// A non-blocking advisory write lock over the whole file open at |fd| (F_SETLK),
// retried only when interrupted. False when another process holds a conflicting lock
// or |fd| is not an open file. Record locks exclude other processes only.
bool LockFileExclusive(int fd);
bool UnlockFile(int fd);

}  // namespace base

#endif  // BASE_FILES_FILE_UTIL_H_
