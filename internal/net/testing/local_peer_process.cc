/*
 * Runs other programs for tests, either to their end with the output collected or as a long-lived
 * peer that listens on a port. Both kinds are spawned the same way, with only the three standard
 * descriptors open. For a peer, Start spawns the child, starts a thread that moves data through
 * its pipes, and polls the kernel's socket tables until the port is listening. That thread shares
 * the collected output and two request flags with the callers under one lock; a caller sets a flag
 * first and then writes to a wake pipe to get the thread out of its poll.
 */
#include "internal/net/testing/local_peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/posix/eintr_wrapper.h"

extern char** environ;

namespace vocari_client {
namespace net {
namespace test {
namespace {

void CloseFd(int* fd) {
  if (*fd >= 0) IGNORE_EINTR(close(*fd));
  *fd = -1;
}

int RemainingMs(base::TimeTicks deadline) {
  const base::TimeDelta left = deadline - base::TimeTicks::Now();
  if (left <= base::TimeDelta()) return 0;
  // Rounded up, so 0.3 ms left gives 1 and not a poll that returns at once; capped, so 4500 ms
  // left gives 1000 and the caller's loop looks at the deadline again.
  return static_cast<int>(std::min<int64_t>(left.InMillisecondsRoundedUp(), 1000));
}

// Short pause of the polling loops below; they wait on other processes, whose
// progress no descriptor of ours announces.
void PauseBriefly() { poll(nullptr, 0, 5); }

// Spawns |argv| with the given descriptors as its stdin, stdout and stderr, and
// nothing else open. Returns the pid, or -1 with |*error| set.
pid_t SpawnChild(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd,
                 int stderr_fd, const std::string& working_directory, std::string* error) {
  if (argv.empty()) {
    *error = "empty command line";
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose close-on-exec, so they survive into the child while the test's
  // own pipe ends, opened with O_CLOEXEC, do not. The actions run in the order added.
  posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  // Sockets of the test must not live on in the peer: a leaked client socket
  // would keep a connection open after the test closed it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A spawned child inherits blocked and ignored signals; without this reset, a test that ignores
  // SIGTERM could pass that on to a peer, and Stop would have to kill it.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rv = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rv != 0) {
    *error = "cannot start " + argv[0] + ": " + std::strerror(rv);
    return -1;
  }
  return pid;
}

// Waits for |pid| to exit until |deadline|. Returns true with its status once
// reaped.
bool WaitForExit(pid_t pid, base::TimeTicks deadline, int* status) {
  for (;;) {
    const pid_t rv = HANDLE_EINTR(waitpid(pid, status, WNOHANG));
    if (rv == pid || (rv < 0 && errno == ECHILD)) return true;
    if (base::TimeTicks::Now() >= deadline) return false;
    PauseBriefly();
  }
}

// SIGKILL cannot be caught and also ends a stopped process, so the wait has no deadline.
void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  HANDLE_EINTR(waitpid(pid, &status, 0));
}

// Whether a socket listens on |port|, read from the kernel's socket tables. A
// probing connection would not do: a peer such as s_server serves it, and may
// spend part of its input on it.
bool IsListening(int port) {
  // An IPv6 socket shows up only in the second table, even when it also takes IPv4 connections.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // Header.
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      // The address is in hex, as in 0100007F:1F90; the part after the colon, 1F90, is port 8080.
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) return true;
    }
  }
  return false;
}

}  // namespace

// Reads the child's output until it ends, then waits for the exit, both under one deadline.
// Returns the exit code, or -1 when the child could not start, ran too long or was ended by a
// signal. Stdout and stderr share one pipe, so |output| holds them in the order written.
int RunProcess(const std::vector<std::string>& argv, base::TimeDelta timeout,
               std::string* output) {
  const base::TimeTicks deadline = base::TimeTicks::Now() + timeout;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::string error;
  const pid_t pid = SpawnChild(argv, null_fd, out[1], out[1], std::string(), &error);
  // While the test holds a write end, the read below would never see the end of output.
  CloseFd(&out[1]);
  int null_copy = null_fd;
  CloseFd(&null_copy);
  std::string collected;
  if (pid < 0) {
    CloseFd(&out[0]);
    if (output) *output = error;
    return -1;
  }

  bool timed_out = false;
  for (;;) {
    pollfd pfd = {out[0], POLLIN, 0};
    const int ready = HANDLE_EINTR(poll(&pfd, 1, RemainingMs(deadline)));
    if (ready > 0) {
      char buf[4096];
      const ssize_t n = HANDLE_EINTR(read(out[0], buf, sizeof(buf)));
      if (n <= 0) break;  // The child closed its output: it is exiting.
      collected.append(buf, static_cast<size_t>(n));
    } else if (base::TimeTicks::Now() >= deadline) {
      timed_out = true;
      break;
    }
  }
  CloseFd(&out[0]);

  int status = 0;
  if (timed_out || !WaitForExit(pid, deadline, &status)) {
    KillAndReap(pid);
    collected += "\n[killed: ran longer than " + std::to_string(timeout.InMilliseconds()) + " ms]";
    if (output) *output = std::move(collected);
    return -1;
  }
  if (output) *output = std::move(collected);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// A TCP socket bound to 127.0.0.1 with an ephemeral port, listening when |backlog|
// is not negative; -1 on failure.
int BindLoopback(int backlog, int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The zeroed port asks the kernel to choose one; getsockname then reads back which.
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (backlog >= 0 && listen(fd, backlog) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    IGNORE_EINTR(close(fd));
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// The socket never listened, so closing it frees the port at once for the peer; nothing reserves
// it from then on.
int PickUnusedLoopbackPort() {
  int port = -1;
  const int fd = BindLoopback(-1, &port);
  if (fd < 0) return -1;
  IGNORE_EINTR(close(fd));
  return port;
}

int ListenOnLoopback(int backlog, int* port) { return BindLoopback(std::max(backlog, 0), port); }

// static
std::unique_ptr<LocalPeerProcess> LocalPeerProcess::Start(Options options,
                                                          std::string* error) {
  std::unique_ptr<LocalPeerProcess> peer(new LocalPeerProcess(std::move(options)));
  if (!peer->Spawn(error)) return nullptr;
  if (!peer->WaitUntilListening(error)) {
    // Stop joins the pipe thread after it has drained the pipes, so the stderr text added next is
    // complete.
    peer->Stop();
    *error += "; stderr: " + peer->Stderr();
    return nullptr;
  }
  return peer;
}

LocalPeerProcess::LocalPeerProcess(Options options) : options_(std::move(options)) {}

LocalPeerProcess::~LocalPeerProcess() { Stop(); }

bool LocalPeerProcess::Spawn(std::string* error) {
  int child_stdin = -1, child_stdout = -1, child_stderr = -1;
  // Closes only the child's ends; the test's ends are already in members and are left to Stop.
  // errno is read first, as close may change it.
  auto fail = [&](const std::string& what) {
    *error = what + ": " + std::strerror(errno);
    CloseFd(&child_stdin);
    CloseFd(&child_stdout);
    CloseFd(&child_stderr);
    return false;
  };

  if (!options_.stdin_path.empty()) {
    child_stdin = open(options_.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (child_stdin < 0) return fail("open " + options_.stdin_path);
  } else {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail("pipe");
    child_stdin = fds[0];
    stdin_fd_ = fds[1];
    // Without this, a peer that reads slowly would block the pipe thread in write, and its output
    // would go undrained. The child's end is a separate open file and stays blocking.
    fcntl(stdin_fd_, F_SETFL, O_NONBLOCK);
  }
  if (!options_.stdout_path.empty()) {
    child_stdout = open(options_.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        0600);
    if (child_stdout < 0) return fail("open " + options_.stdout_path);
  } else {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail("pipe");
    stdout_fd_ = fds[0];
    child_stdout = fds[1];
  }
  int err_fds[2];
  if (pipe2(err_fds, O_CLOEXEC) != 0) return fail("pipe");
  stderr_fd_ = err_fds[0];
  child_stderr = err_fds[1];
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe");
  wake_read_fd_ = wake[0];
  wake_write_fd_ = wake[1];

  pid_ = SpawnChild(options_.argv, child_stdin, child_stdout, child_stderr,
                    options_.working_directory, error);
  // The child has its own copies; with these kept open, the pipe thread would never see the end of
  // output.
  CloseFd(&child_stdin);
  CloseFd(&child_stdout);
  CloseFd(&child_stderr);
  pipe_thread_ = std::thread(&LocalPeerProcess::PumpPipes, this);
  return pid_ > 0;
}

bool LocalPeerProcess::WaitUntilListening(std::string* error) {
  const base::TimeTicks deadline = base::TimeTicks::Now() + options_.start_timeout;
  for (;;) {
    // Asked before the port, so a peer that has exited is not taken for ready because something
    // else listens there.
    if (ReapIfExited()) {
      *error = options_.argv[0] + " exited before listening on port " +
               std::to_string(options_.port);
      return false;
    }
    if (IsListening(options_.port)) return true;
    if (base::TimeTicks::Now() >= deadline) {
      *error = options_.argv[0] + " did not listen on port " + std::to_string(options_.port) +
               " within " + std::to_string(options_.start_timeout.InMilliseconds()) + " ms";
      return false;
    }
    PauseBriefly();
  }
}

bool LocalPeerProcess::ReapIfExited() {
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t rv = HANDLE_EINTR(waitpid(pid_, &status, WNOHANG));
  if (rv == pid_ || (rv < 0 && errno == ECHILD)) {
    // The pid may be reused once reaped, so it is forgotten here and no later signal can reach
    // another process.
    pid_ = -1;
    return true;
  }
  return false;
}

// The order matters: the child ends first, so its last output is in the pipes; the thread then
// drains them and is joined; only then are the descriptors it uses closed. A second call finds
// nothing left to do.
void LocalPeerProcess::Stop(base::TimeDelta grace) {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // A paused peer does not act on SIGTERM until it is continued.
    kill(pid_, SIGCONT);
    int status = 0;
    if (!WaitForExit(pid_, base::TimeTicks::Now() + grace, &status)) KillAndReap(pid_);
    pid_ = -1;
  }
  if (pipe_thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      stopping_ = true;
    }
    Wake();
    pipe_thread_.join();
  }
  CloseFd(&stdin_fd_);
  CloseFd(&stdout_fd_);
  CloseFd(&stderr_fd_);
  CloseFd(&wake_read_fd_);
  CloseFd(&wake_write_fd_);
}

// Leaves the pipe thread and the collected output in place; Stop ends the thread later.
void LocalPeerProcess::Kill() {
  if (pid_ > 0) {
    KillAndReap(pid_);
    pid_ = -1;
  }
}

bool LocalPeerProcess::Pause() {
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
  // Wait until the stop has taken effect, so the caller can rely on it.
  int status = 0;
  // WUNTRACED makes waitpid report a stop too; WIFSTOPPED tells it from an exit.
  return HANDLE_EINTR(waitpid(pid_, &status, WUNTRACED)) == pid_ && WIFSTOPPED(status);
}

bool LocalPeerProcess::Resume() { return pid_ > 0 && kill(pid_, SIGCONT) == 0; }

// Only asks: the pipe thread closes the descriptor once it has written the whole of stdin_data, so
// no input is cut off.
void LocalPeerProcess::CloseStdin() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    close_stdin_ = true;
  }
  Wake();
}

std::string LocalPeerProcess::Stdout() const {
  std::lock_guard<std::mutex> lock(lock_);
  return stdout_;
}

std::string LocalPeerProcess::Stderr() const {
  std::lock_guard<std::mutex> lock(lock_);
  return stderr_;
}

bool LocalPeerProcess::WaitForStdout(const std::string& needle, base::TimeDelta timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  // Looks through everything received since the start, so text that came before the call counts. A
  // peer that exits does not end the wait early.
  return output_changed_.wait_for(lock, std::chrono::microseconds(timeout.InMicroseconds()),
                                  [&] { return stdout_.find(needle) != std::string::npos; });
}

bool LocalPeerProcess::WaitForStdoutSize(size_t size, base::TimeDelta timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  return output_changed_.wait_for(lock, std::chrono::microseconds(timeout.InMicroseconds()),
                                  [&] { return stdout_.size() >= size; });
}

void LocalPeerProcess::Wake() {
  if (wake_write_fd_ >= 0) {
    const char c = 0;
    (void)!write(wake_write_fd_, &c, 1);
  }
}

void LocalPeerProcess::PumpPipes() {
  // A peer that exits while stdin data is pending must not kill the test with
  // SIGPIPE; blocked here, the write fails with EPIPE instead.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  size_t stdin_written = 0;
  int out_fds[2] = {stdout_fd_, stderr_fd_};
  std::string* sinks[2] = {&stdout_, &stderr_};
  for (;;) {
    bool stopping, close_stdin;
    {
      std::lock_guard<std::mutex> lock(lock_);
      stopping = stopping_;
      close_stdin = close_stdin_;
    }
    if (stdin_fd_ >= 0 && close_stdin && stdin_written == options_.stdin_data.size()) {
      CloseFd(&stdin_fd_);
    }

    pollfd pfds[4];
    int n = 0;
    pfds[n++] = {wake_read_fd_, POLLIN, 0};
    // Polled only while data is left; a pipe with room is always writable and would make the loop
    // spin.
    const int stdin_index =
        (stdin_fd_ >= 0 && stdin_written < options_.stdin_data.size()) ? n : -1;
    if (stdin_index >= 0) pfds[n++] = {stdin_fd_, POLLOUT, 0};
    int out_index[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (out_fds[i] >= 0) {
        out_index[i] = n;
        pfds[n++] = {out_fds[i], POLLIN, 0};
      }
    }
    // Once stopping, the child is gone: drain what is left without waiting.
    const int ready = HANDLE_EINTR(poll(pfds, n, stopping ? 0 : -1));
    if (ready < 0) break;

    if (pfds[0].revents) {
      char drain[64];
      while (read(wake_read_fd_, drain, sizeof(drain)) > 0) {
      }
    }
    if (stdin_index >= 0 && pfds[stdin_index].revents) {
      const ssize_t w = write(stdin_fd_, options_.stdin_data.data() + stdin_written,
                              options_.stdin_data.size() - stdin_written);
      if (w > 0) {
        // A pipe may take only part: of 100000 bytes, a write of 65536 leaves 34464 for later
        // rounds.
        stdin_written += static_cast<size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        CloseFd(&stdin_fd_);  // The peer closed its stdin or exited.
      }
    }
    bool read_any = false;
    for (int i = 0; i < 2; ++i) {
      // Tests for any event and not just POLLIN, as a hang-up may come without it and must still
      // lead to the read that finds the end.
      if (out_index[i] < 0 || !pfds[out_index[i]].revents) continue;
      char buf[16384];
      const ssize_t r = HANDLE_EINTR(read(out_fds[i], buf, sizeof(buf)));
      if (r > 0) {
        std::lock_guard<std::mutex> lock(lock_);
        sinks[i]->append(buf, static_cast<size_t>(r));
        read_any = true;
      } else {
        out_fds[i] = -1;  // End of output; the descriptor is closed by Stop().
      }
    }
    if (read_any) output_changed_.notify_all();
    // One read takes at most 16384 bytes, so with 40000 left in a pipe the loop needs three
    // rounds; it ends at the first round that reads nothing.
    if (stopping && !read_any) break;
  }
}

}  // namespace test
}  // namespace net
}  // namespace vocari_client
