// Calls a callback whenever a watched file is closed after writing, moved into its
// directory (an atomic replace) or deleted. One process-wide instance, created on
// first use and never destroyed, serves the reference providers; tests may build
// their own, which stop and join when destroyed.
//
// inotify watches directories, so every watched file's directory is watched once and
// the events of the files in it are told apart by name. A file whose directory does
// not exist yet (a first run, before the configuration folder is made) is watched
// through its nearest existing ancestor; as the missing folders appear the watch
// moves down to them, and when it reaches the file's own directory with the file
// already there, the callback runs once, since the file may have been written before
// the watch could see it. Callbacks run on the
// watcher's thread "FileWatcher", outside its lock, so a callback may add watches.
// AddWatch and RemoveWatch may be called from any thread.
#ifndef CONTRIB_PLATFORM_UTILS_FILE_WATCHER_H_
#define CONTRIB_PLATFORM_UTILS_FILE_WATCHER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "contrib/core/mutex.h"
#include "contrib/core/thread.h"

namespace vocari {

class FileWatcher {
 public:
  using Callback = std::function<void()>;

  // Names one added watch. A default handle names none.
  struct WatchHandle {
    int watch_descriptor = -1;
    std::string file_name;
    uint64_t id = 0;  // 0: no watch.
    bool is_valid() const { return id != 0; }
  };

  static FileWatcher* GetInstance();

  // Starts the thread; when inotify cannot be initialised, logs the ERROR line and
  // stays idle (AddWatch then adds nothing).
  FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  // Stops and joins the thread. Not for the process-wide instance.
  ~FileWatcher();

  // Watches |path|. An invalid handle when the path has no "/", the file already has a
  // callback ("previously added"; the first stays), inotify is unavailable, or neither
  // the directory nor any ancestor can be watched (an ERROR line names the reason).
  WatchHandle AddWatch(const std::string& path, Callback callback);
  // Drops the callback of |handle|; the directory's inotify watch goes with its last
  // file. Returns only once no callback of that file is running, unless called from a
  // callback itself. An invalid or already removed handle does nothing.
  void RemoveWatch(const WatchHandle& handle);

  // Hands every counted event record of |buffer| (as read from inotify) to its
  // callback. Records are checked against the bytes present: a record that runs past
  // |size| ends the parse. Exposed for tests.
  void HandleEventBuffer(const char* buffer, size_t size);

 private:
  struct FileEntry {
    std::string directory;
    std::string file_name;
    Callback callback;
    // The inotify watch of |directory|, or while |pending| that of its nearest
    // existing ancestor.
    int watch_descriptor = -1;
    bool pending = false;
  };

  // One pass of the thread body; false ends the thread.
  bool WaitAndDispatch();
  void Dispatch(int watch_descriptor, const std::string& file_name);
  // A directory appeared somewhere: pending watches move down.
  void OnDirectoryAppeared();
  void RunCallback(uint64_t id);
  // With |mutex_| held. Watches |entry|'s directory, or its nearest existing ancestor;
  // false (errno set) when neither can be watched.
  bool WatchLocked(FileEntry* entry);
  // With |mutex_| held: drops the inotify watch |wd| unless an entry still uses it.
  void ReleaseIfUnusedLocked(int wd);

  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  core::Thread thread_{"FileWatcher"};
  bool thread_started_ = false;
  core::Mutex mutex_;
  core::CondVar callback_done_{&mutex_};
  std::map<uint64_t, FileEntry> files_;  // By handle id.
  uint64_t next_id_ = 1;
  // The callback that runs now, so RemoveWatch can wait for it; 0 when none.
  uint64_t running_id_ = 0;
  pthread_t thread_handle_{};  // Set by the thread itself, read under |mutex_|.
  bool thread_handle_set_ = false;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_UTILS_FILE_WATCHER_H_
