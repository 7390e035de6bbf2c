#include "contrib/platform/utils/file_watcher.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "contrib/core/logging.h"

namespace vocari {

namespace {

constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE;
// One event header plus the longest file name and its terminator.
constexpr size_t kReadBufferSize = sizeof(struct inotify_event) + 255 + 1;

bool SplitPath(const std::string& path, std::string* directory, std::string* filename) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  *directory = path.substr(0, slash);
  *filename = path.substr(slash + 1);
  return true;
}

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

  core::MutexLock lock(&mutex_);
  // The result is deliberately not examined: a directory that does not exist yet
  // simply yields no notifications.
  const int wd = inotify_add_watch(inotify_fd_, directory.c_str(), kWatchMask);
  auto it = watches_.find(wd);
  if (it == watches_.end()) {
    it = watches_.emplace(wd, WatchEntry{directory, {}}).first;
  } else if (it->second.files.count(filename)) {
    CORE_LOG(ERROR) << "path: '" << path << "' previously added.";
    return WatchHandle();
  }
  const uint64_t id = next_id_++;
  it->second.files.emplace(filename, FileEntry{std::move(callback), id});
  return WatchHandle{wd, filename, id};
}

void FileWatcher::RemoveWatch(const WatchHandle& handle) {
  if (!handle.is_valid()) return;
  Callback dropped;  // Destroyed outside the lock.
  core::MutexLock lock(&mutex_);
  auto it = watches_.find(handle.watch_descriptor);
  if (it != watches_.end()) {
    auto file = it->second.files.find(handle.file_name);
    if (file != it->second.files.end() && file->second.id == handle.id) {
      dropped = std::move(file->second.callback);
      it->second.files.erase(file);
      if (it->second.files.empty()) {
        inotify_rm_watch(inotify_fd_, handle.watch_descriptor);
        watches_.erase(it);
      }
    }
  }
  const bool on_watcher_thread =
      thread_handle_set_ && pthread_equal(thread_handle_, pthread_self());
  if (on_watcher_thread) return;
  while (running_id_ == handle.id) callback_done_.Wait();
}

bool FileWatcher::WaitAndDispatch() {
  {
    core::MutexLock lock(&mutex_);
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
  if (fds[1].revents & POLLIN) return false;  // Asked to stop.
  if (!(fds[0].revents & POLLIN)) return true;

  char buffer[kReadBufferSize] __attribute__((aligned(__alignof__(struct inotify_event))));
  for (;;) {
    const ssize_t length = read(inotify_fd_, buffer, sizeof(buffer));
    if (length <= 0) break;
    HandleEventBuffer(buffer, static_cast<size_t>(length));
  }
  return true;
}

void FileWatcher::HandleEventBuffer(const char* buffer, size_t size) {
  size_t offset = 0;
  while (size - offset >= sizeof(struct inotify_event)) {
    struct inotify_event event;
    std::memcpy(&event, buffer + offset, sizeof(event));
    const size_t name_offset = offset + sizeof(event);
    if (event.len > size - name_offset) break;  // Runs past what was read.
    offset = name_offset + event.len;
    if (!(event.mask & kWatchMask) || (event.mask & IN_ISDIR) || event.len == 0) continue;
    // The name is padded with NULs up to |len|.
    const char* name = buffer + name_offset;
    const std::string file_name(name, strnlen(name, event.len));
    if (file_name.empty()) continue;
    Dispatch(event.wd, file_name);
  }
}

void FileWatcher::Dispatch(int watch_descriptor, const std::string& file_name) {
  Callback callback;
  uint64_t id = 0;
  {
    core::MutexLock lock(&mutex_);
    auto it = watches_.find(watch_descriptor);
    if (it == watches_.end()) return;
    auto file = it->second.files.find(file_name);
    if (file == it->second.files.end()) return;
    callback = file->second.callback;
    id = file->second.id;
    running_id_ = id;
  }
  callback();
  core::MutexLock lock(&mutex_);
  running_id_ = 0;
  callback_done_.SignalAll();
}

}  // namespace vocari
