// Test support: runs real peer programs (openssl s_server, nginx, the openssl
// command line) as child processes, with a bound on time, on loopback only.
//
// Used from test threads. A LocalPeerProcess owns its child: it stops it by its
// process id when stopped or destroyed, and never leaves it running.
#ifndef INTERNAL_NET_TESTING_LOCAL_PEER_PROCESS_H_
#define INTERNAL_NET_TESTING_LOCAL_PEER_PROCESS_H_

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time/time.h"

namespace vocari_client {
namespace net {
namespace test {

// Runs |argv| (argv[0] is looked up on PATH) to completion, with stdin from
// /dev/null and stdout and stderr collected into |*output| (may be null). A child
// still running after |timeout| is killed. Returns the exit status, or -1 when the
// program could not be started, died by a signal or was killed for running long.
int RunProcess(const std::vector<std::string>& argv, base::TimeDelta timeout,
               std::string* output);

// A TCP port on 127.0.0.1 that was free when asked. Another process may take it
// before the caller binds it; starters retry with a new port when that happens.
int PickUnusedLoopbackPort();

// A listening TCP socket on 127.0.0.1 with an ephemeral port (in |*port|) and
// |backlog|, close-on-exec; -1 when it cannot be made. Nothing accepts on it: the
// caller owns and closes it (a peer that never answers, or, with its accept queue
// filled, one that drops every further SYN).
int ListenOnLoopback(int backlog, int* port);

// A long-running peer that listens on a TCP port of 127.0.0.1.
class LocalPeerProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH.
    // The port the peer listens on; Start() returns once a socket listens on it.
    int port = 0;
    // Bound on the start-up, from spawning to the first accepted connection.
    base::TimeDelta start_timeout = base::Seconds(10);
    std::string working_directory;  // Empty: the test's own.
    // Stdin: a file (for example "/dev/zero"), or, when empty, a pipe held open
    // until Stop() or CloseStdin(), through which |stdin_data| is fed.
    std::string stdin_path;
    std::string stdin_data;
    // Stdout: a file (for example "/dev/null"), or, when empty, captured.
    // Stderr is always captured.
    std::string stdout_path;
  };

  // Spawns the peer and waits until it listens on its port. Returns null,
  // with the reason in |*error|, when the program cannot start, exits early or
  // does not listen within the time bound; the child is then stopped.
  static std::unique_ptr<LocalPeerProcess> Start(Options options, std::string* error);

  LocalPeerProcess(const LocalPeerProcess&) = delete;
  LocalPeerProcess& operator=(const LocalPeerProcess&) = delete;
  ~LocalPeerProcess();  // Stop().

  pid_t pid() const { return pid_; }
  int port() const { return options_.port; }

  // Ends the peer: SIGTERM (and SIGCONT, in case it is paused), then SIGKILL if
  // it has not exited after |grace|. Reaps the child. Idempotent.
  void Stop(base::TimeDelta grace = base::Seconds(5));
  // SIGKILL at once, then reaps the child: the peer gets no chance to say goodbye.
  void Kill();
  // SIGSTOP / SIGCONT: a paused peer neither reads nor writes.
  bool Pause();
  bool Resume();

  // Closes the stdin pipe once |stdin_data| is written (no-op for file stdin).
  void CloseStdin();

  // Captured stdout (when not sent to a file) and stderr so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until captured stdout holds |needle| or at least |size| bytes; false
  // after |timeout|.
  bool WaitForStdout(const std::string& needle, base::TimeDelta timeout);
  bool WaitForStdoutSize(size_t size, base::TimeDelta timeout);

 private:
  explicit LocalPeerProcess(Options options);

  bool Spawn(std::string* error);
  bool WaitUntilListening(std::string* error);
  bool ReapIfExited();  // True when the child has exited (and is reaped).
  void PumpPipes();     // The pipe thread.
  void Wake();

  const Options options_;
  pid_t pid_ = -1;

  int stdin_fd_ = -1;   // Write end; owned by the pipe thread once started.
  int stdout_fd_ = -1;  // Read ends.
  int stderr_fd_ = -1;
  int wake_read_fd_ = -1;
  int wake_write_fd_ = -1;
  std::thread pipe_thread_;

  mutable std::mutex lock_;
  std::condition_variable output_changed_;
  std::string stdout_;
  std::string stderr_;
  bool close_stdin_ = false;
  bool stopping_ = false;
};

}  // namespace test
}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_TESTING_LOCAL_PEER_PROCESS_H_
