// The private home of a process that runs the whole library in process: HOME and
// XDG_CONFIG_HOME point into a temporary directory whose ALSA configuration makes
// "default" a pair of file PCMs over "null".
//
// - Capture: the file PCM reads its samples from capture_path() in the capture's own
//   format (32-bit stereo at 16 kHz, no conversion in between); once a regular file is
//   read out the null PCM's silence follows. The null PCM sets no pace: a reader of a
//   regular file runs as fast as it can. A test that needs pace and order replaces
//   the file by a named pipe and writes whole 10 ms blocks into it (see TurnHarness).
// - Playback: each stream writes what it plays, raw, to a file of its own:
//   playback_path() for the first, then playback_path() + ".0001", ".0002", ...
//   (the first free name), each in the format its stream opened with.
//
// ALSA reads its configuration once per process, so one process has one home: it is
// made on first use and removed at exit. Not a test fixture: benchmarks use it too.
// Any thread may call these.
#ifndef INTERNAL_VOCARI_CONTROLLER_TESTING_WHOLE_RUN_HOME_H_
#define INTERNAL_VOCARI_CONTROLLER_TESTING_WHOLE_RUN_HOME_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/time/time.h"

namespace vocari_client {

struct ManagerCollaborators;

namespace test {

class WholeRunHome {
 public:
  // The process's home, made (and HOME and XDG_CONFIG_HOME set) on the first call.
  static const WholeRunHome& Get();

  const std::string& path() const { return path_; }
  // The library's configuration directory below the home.
  std::string ConfigDir() const;
  // The file provider's root below the home.
  std::string root() const { return path_ + "/root"; }
  std::string capture_path() const { return path_ + "/capture.raw"; }
  std::string playback_path() const { return path_ + "/playback.raw"; }
  // The playback files present now, in the order their streams opened them.
  std::vector<std::string> PlaybackFiles() const;

  // Empty stores for the next run: the root and the configuration directory are
  // emptied, "vocari/network_state" reads CONNECTED (no HTTP poll is needed), the
  // playback files are removed and the capture file holds a second of silence.
  void ResetStores() const;

  // Replaces the capture file by a named pipe and opens it for reading and writing,
  // non-blocking, so neither side's open waits for the other and a write never meets
  // a pipe without a reader. The descriptor (the caller's to close), or -1 with the
  // reason in |*error|.
  int OpenCapturePipe(std::string* error) const;

  // Writes |text| to |path|, making its directories.
  static void WriteFile(const std::string& path, const std::string& text);
  // Waits at most |bound| of real time for |condition|, looking every 5 ms.
  static bool WaitFor(const std::function<bool()>& condition,
                      base::TimeDelta bound = base::Seconds(20));
  // The names of this process's threads, as the kernel keeps them (at most 15 bytes).
  static std::multiset<std::string> ThreadNames();
  // True for a thread of gRPC's own process-wide pools (its event engine's workers,
  // the callback completion queue's thread, its executors and timer threads): they
  // serve every channel and server of the process and gRPC starts and ends them with
  // the load, so a run can neither own nor wait for them.
  static bool IsGrpcProcessThread(const std::string& name);
  // Open descriptors and threads of this process, from /proc/self/fd and
  // /proc/self/task (-1 when unreadable).
  static int OpenDescriptorCount();
  static int ThreadCount();
  // This process's resident memory in bytes, from VmRSS of /proc/self/status (-1 when
  // unreadable).
  static int64_t ResidentBytes();

 private:
  explicit WholeRunHome(std::string path) : path_(std::move(path)) {}

  const std::string path_;
};

// Points |collaborators| at a connection-status checker that reads the home's state
// file; its poll address is a closed loopback port.
void UseLocalConnectionStatus(ManagerCollaborators* collaborators);

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TESTING_WHOLE_RUN_HOME_H_
