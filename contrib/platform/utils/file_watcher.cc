/*
 * Reports changes of single files by watching their directories with inotify on one background
 * thread. AddWatch registers a file; if its directory does not exist yet, the watch waits on the
 * nearest existing ancestor and moves down as folders appear. The thread waits in poll, splits
 * what it reads into events, and either matches a file name to an entry or retries the pending
 * watches. One mutex guards the table of entries, and callbacks run with it released. RemoveWatch
 * waits for a running callback to finish, unless it is called on the watcher thread.
 */
#include "contrib/platform/utils/file_watcher.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <vector>
#include <utility>

#include "contrib/core/logging.h"

namespace vocari {

namespace {

// Closing after a write reports a finished change rather than each partial write, and the move
// covers writers that rename a temporary file over the target.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE;
// Also told of new folders, through which a watch waiting for its directory moves down.
constexpr uint32_t kAddMask = kWatchMask | IN_CREATE;
// Folders that keep appearing and vanishing under a pending watch: it stays where it is
// after this many tries and moves on at the next folder that appears.
constexpr int kMoveDownTries = 8;
// One event header plus the longest file name and its terminator.
constexpr size_t kReadBufferSize = sizeof(struct inotify_event) + 255 + 1;

// "/a/f" gives "/a" and "f", while "/f" gives an empty directory, which AddWatch turns into "/". A
// path without a slash is refused.
bool SplitPath(const std::string& path, std::string* directory, std::string* filename) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  *directory = path.substr(0, slash);
  *filename = path.substr(slash + 1);
  return true;
}

// The parent of "/a" is "/", and "/" is its own parent. A relative name without a slash has the
// empty text as parent. WatchLocked ends its climb on either of the last two.
std::string ParentOf(const std::string& directory) {
  const size_t slash = directory.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? "/" : directory.substr(0, slash);
}

// The folder one level below |ancestor| on the way to |directory|.
std::string ChildTowards(const std::string& ancestor, const std::string& directory) {
  // Skips the slash after the ancestor; the root already ends in one. From "/a" towards "/a/b/c"
  // the search starts at index 3, finds the slash at 4 and returns "/a/b".
  const size_t start = ancestor == "/" ? 1 : ancestor.size() + 1;
  const size_t slash = directory.find('/', start);
  return slash == std::string::npos ? directory : directory.substr(0, slash);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

// static
FileWatcher* FileWatcher::GetInstance() {
  // Created once, thread-safely, and never destroyed: its thread runs until the
  // process ends.
  static FileWatcher* const instance = new FileWatcher();
  return instance;
}

FileWatcher::FileWatcher() {
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    CORE_LOG(ERROR) << "Failed: inotify_fd_ >= 0 "
                    << "There was an error intializing inotify.";
    return;
  }
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    CORE_LOG(ERROR) << "eventfd() failed: " << strerror(errno);
    close(inotify_fd_);
    // The negative descriptor marks the watcher as unusable, so every later AddWatch returns a
    // default handle.
    inotify_fd_ = -1;
    return;
  }
  thread_.Start([this] { return WaitAndDispatch(); });
  thread_started_ = true;
}

FileWatcher::~FileWatcher() {
  if (thread_started_) {
    const uint64_t one = 1;
    // The thread polls this descriptor too; a write ends its loop.
    ssize_t written = write(wake_fd_, &one, sizeof(one));
    (void)written;
    // The thread has to end before the descriptors are closed, since it polls both of them.
    thread_.Join();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  if (inotify_fd_ >= 0) close(inotify_fd_);
}

FileWatcher::WatchHandle FileWatcher::AddWatch(const std::string& path, Callback callback) {
  std::string directory, filename;
  if (!SplitPath(path, &directory, &filename)) {
    CORE_LOG(ERROR) << "Failed: SplitPath(path, &directory, &filename) ";
    return WatchHandle();
  }
  if (inotify_fd_ < 0) return WatchHandle();
  if (directory.empty()) directory = "/";

  core::MutexLock lock(&mutex_);
  for (const auto& file : files_) {
    // Compares the texts of directory and name, so one file gets at most one entry under the same
    // spelling.
    if (file.second.directory == directory && file.second.file_name == filename) {
      CORE_LOG(ERROR) << "path: '" << path << "' previously added.";
      return WatchHandle();
    }
  }
  FileEntry entry;
  entry.directory = directory;
  entry.file_name = filename;
  entry.callback = std::move(callback);
  if (!WatchLocked(&entry)) {
    CORE_LOG(ERROR) << "inotify_add_watch failed for '" << path << "': " << strerror(errno)
                    << "; changes of that file go unnoticed";
    return WatchHandle();
  }
  // Handles are looked up by this id, not by the watch descriptor: files in one directory share a
  // descriptor, and a pending watch changes its descriptor as it moves down.
  const uint64_t id = next_id_++;
  const int wd = entry.watch_descriptor;
  files_.emplace(id, std::move(entry));
  return WatchHandle{wd, filename, id};
}

// Watches the entry's directory or, while that is missing, its nearest existing ancestor. For
// "/a/b/c" with only "/a" present, two tries fail with ENOENT, "/a" is watched and the entry
// becomes pending. If "/a/b" has appeared in the meantime, the loop starts again from the full
// path. Any error other than ENOENT gives false. The caller holds the mutex.
bool FileWatcher::WatchLocked(FileEntry* entry) {
  const int previous = entry->watch_descriptor;
  for (int attempt = 0; attempt < kMoveDownTries; ++attempt) {
    std::string directory = entry->directory;
    int wd;
    while ((wd = inotify_add_watch(inotify_fd_, directory.c_str(), kAddMask)) < 0) {
      const std::string parent = ParentOf(directory);
      if (errno != ENOENT || parent.empty() || parent == directory) return false;
      directory = parent;
    }
    const int before = entry->watch_descriptor;
    entry->watch_descriptor = wd;
    // A descriptor taken in an earlier round is given up here, but the one held on entry stays
    // until the loop has ended.
    if (before >= 0 && before != wd && before != previous) ReleaseIfUnusedLocked(before);
    entry->pending = directory != entry->directory;
    // The folder below may have appeared before the ancestor's watch began.
    if (!entry->pending || !Exists(ChildTowards(directory, entry->directory))) break;
  }
  if (previous >= 0 && previous != entry->watch_descriptor) ReleaseIfUnusedLocked(previous);
  return true;
}

// inotify returns the same descriptor for each watch on one directory, so it may be removed only
// when no entry uses it. Callers first erase the entry or give it its new descriptor, as it would
// otherwise count as a user itself.
void FileWatcher::ReleaseIfUnusedLocked(int wd) {
  for (const auto& file : files_) {
    if (file.second.watch_descriptor == wd) return;
  }
  inotify_rm_watch(inotify_fd_, wd);
}

void FileWatcher::RemoveWatch(const WatchHandle& handle) {
  if (!handle.is_valid()) return;
  Callback dropped;  // Destroyed outside the lock.
  core::MutexLock lock(&mutex_);
  auto it = files_.find(handle.id);
  // The entry can already be gone, because OnDirectoryAppeared erases entries whose directory can
  // no longer be watched.
  if (it != files_.end()) {
    dropped = std::move(it->second.callback);
    const int wd = it->second.watch_descriptor;
    files_.erase(it);
    ReleaseIfUnusedLocked(wd);
  }
  const bool on_watcher_thread =
      thread_handle_set_ && pthread_equal(thread_handle_, pthread_self());
  // A callback may remove its own watch; waiting here would then make the thread wait for itself.
  if (on_watcher_thread) return;
  while (running_id_ == handle.id) callback_done_.Wait();
}

bool FileWatcher::WaitAndDispatch() {
  {
    core::MutexLock lock(&mutex_);
    // Recorded by the watcher thread itself on its first pass, for the comparison in RemoveWatch.
    if (!thread_handle_set_) {
      thread_handle_ = pthread_self();
      thread_handle_set_ = true;
    }
  }
  struct pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const int ready = poll(fds, 2, -1);
  if (ready < 0) {
    if (errno == EINTR) return true;
    CORE_LOG(ERROR) << "poll() failed: " << strerror(errno);
    return false;
  }
  // Checked before the file events, so a stop request is not delayed by events still waiting.
  if (fds[1].revents & POLLIN) return false;  // Asked to stop.
  if (!(fds[0].revents & POLLIN)) return true;

  char buffer[kReadBufferSize] __attribute__((aligned(__alignof__(struct inotify_event))));
  // Reads until nothing is left; the descriptor is non-blocking, so the last read fails instead of
  // blocking.
  for (;;) {
    const ssize_t length = read(inotify_fd_, buffer, sizeof(buffer));
    if (length <= 0) break;
    HandleEventBuffer(buffer, static_cast<size_t>(length));
  }
  return true;
}

void FileWatcher::HandleEventBuffer(const char* buffer, size_t size) {
  size_t offset = 0;
  // The offset never exceeds the size, because the length check below runs before each advance, so
  // the subtraction cannot wrap around.
  while (size - offset >= sizeof(struct inotify_event)) {
    struct inotify_event event;
    std::memcpy(&event, buffer + offset, sizeof(event));
    const size_t name_offset = offset + sizeof(event);
    if (event.len > size - name_offset) break;  // Runs past what was read.
    offset = name_offset + event.len;
    // Handled before the file filter, which skips directories. The event's name is not needed, as
    // every pending watch is tried again.
    if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
      OnDirectoryAppeared();
      continue;
    }
    // The creation of a plain file is skipped, since closing it after writing brings its own
    // event. Events without a name concern the watched directory itself.
    if (!(event.mask & kWatchMask) || (event.mask & IN_ISDIR) || event.len == 0) continue;
    // The name is padded with NULs up to |len|.
    const char* name = buffer + name_offset;
    const std::string file_name(name, strnlen(name, event.len));
    if (file_name.empty()) continue;
    Dispatch(event.wd, file_name);
  }
}

void FileWatcher::Dispatch(int watch_descriptor, const std::string& file_name) {
  uint64_t id = 0;
  {
    core::MutexLock lock(&mutex_);
    for (const auto& file : files_) {
      // A pending entry's descriptor belongs to an ancestor, where a file of the same name is a
      // different file: "/a/f" must not trigger a watch for "/a/b/f".
      if (!file.second.pending && file.second.watch_descriptor == watch_descriptor &&
          file.second.file_name == file_name) {
        id = file.first;
        break;
      }
    }
  }
  if (id) RunCallback(id);
}

void FileWatcher::OnDirectoryAppeared() {
  std::vector<uint64_t> arrived;
  {
    core::MutexLock lock(&mutex_);
    for (auto it = files_.begin(); it != files_.end();) {
      FileEntry& entry = it->second;
      if (!entry.pending) {
        ++it;
        continue;
      }
      if (!WatchLocked(&entry)) {
        CORE_LOG(ERROR) << "inotify_add_watch failed for '" << entry.directory << "/"
                        << entry.file_name << "': " << strerror(errno)
                        << "; changes of that file go unnoticed";
        // Saved before the entry is erased, and released only afterwards so that the entry no
        // longer counts as a user.
        const int wd = entry.watch_descriptor;
        it = files_.erase(it);
        ReleaseIfUnusedLocked(wd);
        continue;
      }
      // The file may have been written before its directory was watched, and no event would tell
      // of that, so its callback is run once now.
      if (!entry.pending && Exists(entry.directory + "/" + entry.file_name))
        arrived.push_back(it->first);
      ++it;
    }
  }
  // Run only after the loop, with the mutex released, because a callback that adds or removes
  // watches would change the table being walked.
  for (uint64_t id : arrived) RunCallback(id);
}

void FileWatcher::RunCallback(uint64_t id) {
  Callback callback;
  {
    core::MutexLock lock(&mutex_);
    auto it = files_.find(id);
    if (it == files_.end()) return;
    callback = it->second.callback;
    // Set under the same lock as the lookup. A concurrent RemoveWatch therefore either erases the
    // entry first, and the callback does not run, or sees this id and waits for the signal below.
    running_id_ = id;
  }
  callback();
  core::MutexLock lock(&mutex_);
  running_id_ = 0;
  callback_done_.SignalAll();
}

}  // namespace vocari
