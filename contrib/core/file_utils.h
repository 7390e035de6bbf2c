// The configuration directory and the whole-file helpers of the C interface and the
// reference platform. Any thread. The helpers never log and never stop
// the process: a failure shows only as an empty read or a false write.
#ifndef CONTRIB_CORE_FILE_UTILS_H_
#define CONTRIB_CORE_FILE_UTILS_H_

#include <sys/types.h>

#include <string>

namespace vocari {
namespace core {

// Mode a file gets when the caller names none; the process umask still applies.
constexpr mode_t kDefaultFileMode = 0666;

// `XDG_CONFIG_HOME` (unless empty), else `HOME` + "/.config", else "/tmp"; then
// "/orvane-vocari-library". Computed on every call; nothing is created. The "/tmp"
// fallback is refused (empty result) when that name exists and is not a directory
// of this user that only this user can write.
std::string GetConfigDirectory();
// True when neither `XDG_CONFIG_HOME` (non-empty) nor `HOME` is set, so the directory
// is the fallback's, which many systems wipe at boot.
bool ConfigDirectoryIsFallback();
// The same with |fallback| in place of "/tmp", for tests.
std::string GetConfigDirectoryWithFallback(const std::string& fallback);

// The whole file, byte for byte; empty when it cannot be opened or read. With |trim|,
// leading and trailing "\n", "\t", "\r", "\f" and " " are removed (nothing else).
std::string ReadFileToString(const std::string& path, bool trim);

// Replaces the file at |path| with |data| so that readers see the old or the new
// content, never a mix. Missing parent directories are created with mode 0700. The
// data goes to |path| + ".tmp", created with |mode| (callers that store secrets pass
// 0600), is flushed to disk and renamed over |path|; the directory is then synced
// (best effort). Whatever was at the ".tmp" name before (a stale file, a symbolic
// link) is removed, never written through. Any failure on the way removes the
// ".tmp" file, leaves |path| as it was and returns false. Writers of one path in this
// process take turns, so each result is true to what happened to its own data.
//
// Empty |data| removes the file: true when nothing is left at |path|. When removal
// fails, an empty file is written instead.
bool WriteFileAtomically(const std::string& path, const std::string& data,
                         mode_t mode = kDefaultFileMode);

}  // namespace core
}  // namespace vocari

#endif  // CONTRIB_CORE_FILE_UTILS_H_
