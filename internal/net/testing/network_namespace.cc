/*
 * Isolates a test process from the machine's network and shapes what it sees there, using Linux
 * namespaces, mounts, `ip` commands and a seccomp filter. Entering the namespaces comes first,
 * while the process has one thread; the silent name server and the veth links are then set up
 * inside them. Set-up functions that can be refused by the system return a reason as text, empty
 * on success, so that tests can skip with it. The socket filter cannot be removed, so the probe
 * for it runs in a forked child.
 */
#include "internal/net/testing/network_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "base/posix/eintr_wrapper.h"
#include "base/time/time.h"
#include "internal/net/testing/local_peer_process.h"

namespace vocari_client {
namespace net {
namespace test {
namespace {

// The text is buffered and reaches the kernel at close, so the stream is tested only afterwards.
// That matters for the /proc files, where the kernel refuses the write rather than the open.
bool WriteFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Moves the process into a new network namespace and the namespaces of
// |extra_flags|, inside a new user namespace when plain ones are refused.
std::string EnterNamespaces(int extra_flags) {
  if (unshare(CLONE_NEWNET | extra_flags) == 0) return "";
  // Saved before later calls overwrite errno, so the message can give both reasons.
  const int plain_error = errno;
  // Without CAP_SYS_ADMIN: a user namespace of our own grants it over a network
  // namespace created with it. Mapping the caller to root lets `ip` work inside.
  const uid_t uid = getuid();
  // Both ids are read before the new user namespace is entered: inside it, until the maps are
  // written, they would read as the overflow id.
  const gid_t gid = getgid();
  // With both flags in one call the kernel creates the user namespace first and makes it the owner
  // of the others, which is what gives the caller rights over them. CLONE_NEWUSER fails in a
  // process with several threads.
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET | extra_flags) != 0) {
    return std::string("network namespaces are refused here (") + strerror(plain_error) +
           "; with a user namespace: " + strerror(errno) + ")";
  }
  // The order matters: an unprivileged process may write gid_map only after setgroups is denied. A
  // map line reads inside id, outside id, count, so for uid 1000 "0 1000 1" makes that one user
  // root inside.
  if (!WriteFile("/proc/self/setgroups", "deny") ||
      !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return "could not map the user into the new user namespace";
  }
  return "";
}

}  // namespace

std::string EnterPrivateNetworkNamespace() { return EnterNamespaces(0); }

std::string EnterPrivateNetworkAndMountNamespaces() {
  const std::string error = EnterNamespaces(CLONE_NEWNS);
  if (!error.empty()) return error;
  // A new mount namespace starts as a copy that may still share its mounts with
  // the machine's: without this a mount over /etc/resolv.conf would reach it.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make the mount namespace private: ") + strerror(errno);
  }
  return "";
}

std::unique_ptr<SilentNameServer> SilentNameServer::Start(base::TimeDelta query_timeout,
                                                          std::string* error) {
  // Created first so that each early return below destroys it, and the destructor undoes just the
  // steps that were completed.
  std::unique_ptr<SilentNameServer> server(new SilentNameServer());
  // Loopback comes up without `ip`, so a missing tool cannot hide the real reason.
  const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq link = {};
  strncpy(link.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that setting IFF_UP keeps the others.
  bool up = control >= 0 && ioctl(control, SIOCGIFFLAGS, &link) == 0;
  if (up) {
    link.ifr_flags |= IFF_UP;
    up = ioctl(control, SIOCSIFFLAGS, &link) == 0;
  }
  // Saved because close() may change errno.
  const int up_error = errno;
  if (control >= 0) close(control);
  if (!up) {
    *error = std::string("cannot bring the loopback link up: ") + strerror(up_error);
    return nullptr;
  }
  // The socket is bound but never answered from. Without a bound socket the kernel would reject
  // queries as port unreachable, and lookups could fail at once instead of hanging.
  server->fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server->fd_ < 0 ||
      bind(server->fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    *error = std::string("cannot bind 127.0.0.1:53: ") + strerror(errno);
    return nullptr;
  }
  char directory[] = "/tmp/silent-name-server-XXXXXX";
  if (!mkdtemp(directory)) {
    *error = std::string("cannot make a directory: ") + strerror(errno);
    return nullptr;
  }
  server->directory_ = directory;
  const std::string path = server->directory_ + "/resolv.conf";
  // The resolver takes whole seconds: 2500 ms becomes 2, and 300 ms, which would become 0, is
  // raised to 1.
  const int64_t seconds = std::max<int64_t>(1, query_timeout.InSeconds());
  if (!WriteFile(path.c_str(), "nameserver 127.0.0.1\noptions timeout:" +
                                   std::to_string(seconds) + " attempts:1\n")) {
    *error = "cannot write " + path;
    return nullptr;
  }
  if (mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    *error = std::string("cannot mount over /etc/resolv.conf: ") + strerror(errno);
    return nullptr;
  }
  // Set only after the mount succeeded, so the destructor never unmounts a file that this object
  // did not mount.
  server->mounted_ = true;
  return server;
}

SilentNameServer::~SilentNameServer() {
  // MNT_DETACH removes the mount from view even while some descriptor still has the file open. The
  // file is unlinked before rmdir, which needs an empty directory.
  if (mounted_) umount2("/etc/resolv.conf", MNT_DETACH);
  if (!directory_.empty()) {
    unlink((directory_ + "/resolv.conf").c_str());
    rmdir(directory_.c_str());
  }
  if (fd_ >= 0) close(fd_);
}

bool SilentNameServer::WaitForQuery(base::TimeDelta limit) {
  pollfd entry = {fd_, POLLIN, 0};
  if (HANDLE_EINTR(poll(&entry, 1, static_cast<int>(limit.InMilliseconds()))) != 1) return false;
  char query[512];
  // One receive removes one datagram, even one longer than the buffer, whose rest is dropped.
  // MSG_DONTWAIT keeps the limit if poll reported a packet that the kernel then discarded.
  return recv(fd_, query, sizeof(query), MSG_DONTWAIT) > 0;
}

bool RunIp(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  const int status = RunProcess(argv, base::Seconds(10), &output);
  if (status == 0) return true;
  std::string command;
  for (const std::string& arg : argv) command += arg + " ";
  ADD_FAILURE() << command << "exited with " << status << ": " << output;
  return false;
}

void RemoveTestLinks() {
  // Deleting one end of a veth pair deletes its peer, so two names cover four links. RunProcess is
  // used instead of RunIp because a link that does not exist is normal here and must not add a
  // test failure.
  for (const char* link : {"vt0", "vt2"}) {
    RunProcess({"ip", "link", "del", link}, base::Seconds(10), nullptr);
  }
}

// The chain stops at the first failure, so only that one is reported. Address generation is turned
// off before the links go up, since that is when a link-local address would appear, and the routes
// come last because they need a link that is up.
bool SetUpVethWithDefaultRoutes() {
  return RunIp({"link", "set", "lo", "up"}) &&
         RunIp({"link", "add", "vt0", "type", "veth", "peer", "name", "vt1"}) &&
         RunIp({"link", "set", "vt0", "addrgenmode", "none"}) &&
         RunIp({"link", "set", "vt1", "addrgenmode", "none"}) &&
         RunIp({"link", "set", "vt0", "up"}) && RunIp({"link", "set", "vt1", "up"}) &&
         RunIp({"route", "add", "default", "dev", "vt0"}) &&
         RunIp({"-6", "route", "add", "default", "dev", "vt0"});
}

std::string DenySocketFamily(int family) {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
  constexpr uint32_t kArch = AUDIT_ARCH_ARM;
#else
  return "no seccomp architecture constant for this machine";
#endif
  // In a jump the last two numbers are how many instructions to skip on a match and on a mismatch.
  // The architecture is tested first because call numbers differ between them: 41 is socket on
  // x86-64 but dup for 32-bit x86. Other architectures and other calls are allowed. A matching
  // family falls through to the error; any other skips it and is allowed.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The low half of the first argument: the family.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(family), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {};
  // Counts instructions, not bytes: ten here.
  program.len = static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0]));
  program.filter = filter;
  // Without CAP_SYS_ADMIN the kernel accepts a filter only from a thread that has given up gaining
  // privileges through exec.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::string("PR_SET_NO_NEW_PRIVS refused: ") + strerror(errno);
  }
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return std::string("seccomp filter refused: ") + strerror(errno);
  }
  return "";
}

std::string SeccompFilterUnavailableReason() {
  const pid_t child = fork();
  // The child only tries to install the filter, so the family is of no importance. _exit avoids
  // running the parent's exit handlers and flushing its buffered output a second time.
  if (child == 0) _exit(DenySocketFamily(AF_APPLETALK).empty() ? 0 : 1);
  int status = 0;
  // A failed fork is tested first, because waitpid(-1) would wait for some other child.
  if (child < 0 || HANDLE_EINTR(waitpid(child, &status, 0)) != child) {
    return "cannot fork to try a seccomp filter";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "seccomp filters are refused here (a user-mode emulator does not apply them)";
}

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  // Listing the directory opens a descriptor of its own, which is left out of the result.
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

std::vector<int> NewDescriptorsWithoutCloseOnExec(const std::set<int>& before) {
  std::vector<int> result;
  for (int fd : OpenDescriptors()) {
    if (before.count(fd)) continue;
    const int flags = fcntl(fd, F_GETFD);
    // A flags value of -1 means that the descriptor was closed after the listing. With 0, 1 and 2
    // in the earlier set and 5 (close-on-exec) and 6 (not) opened since, the result is 6 alone.
    if (flags != -1 && !(flags & FD_CLOEXEC)) result.push_back(fd);
  }
  return result;
}

}  // namespace test
}  // namespace net
}  // namespace vocari_client
