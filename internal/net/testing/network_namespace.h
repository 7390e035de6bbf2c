// Test support for tests that change the network configuration: a private network
// namespace for the whole test process (so nothing the test does can reach the
// machine's real network), `ip` commands inside it, a name server that never
// answers, a seccomp filter that makes the system look as if it had no IPv4 or no
// IPv6, and a check that descriptors are close-on-exec.
//
// A network namespace belongs to a thread, and threads inherit it when created:
// enter it before the process starts any thread, from a static initializer of the
// test binary:
//
//   const std::string* const g_netns_error =
//       new std::string(vocari_client::net::test::EnterPrivateNetworkNamespace());
//
// and skip the namespace tests with the reason when it is not empty.
#ifndef INTERNAL_NET_TESTING_NETWORK_NAMESPACE_H_
#define INTERNAL_NET_TESTING_NETWORK_NAMESPACE_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/time/time.h"

namespace vocari_client {
namespace net {
namespace test {

// Moves the (still single-threaded) process into a new network namespace, inside a
// new user namespace when a plain one is refused. Returns "" on success, else why
// it was refused. Inside, only a down loopback link exists.
std::string EnterPrivateNetworkNamespace();

// As EnterPrivateNetworkNamespace, with a private mount namespace besides whose
// mounts never propagate to the machine's, so that a test may mount over system
// files (SilentNameServer). The same rule: call it while the process has one thread.
std::string EnterPrivateNetworkAndMountNamespaces();

// A name server that takes every query and never answers: a UDP socket on
// 127.0.0.1 port 53, named by a resolv.conf mounted over /etc/resolv.conf that
// gives one try of |query_timeout| (whole seconds) per lookup. Every name lookup
// of the process then hangs for |query_timeout| (use an absolute name, ending in
// ".", so no search domain adds a round). Only inside the namespaces of
// EnterPrivateNetworkAndMountNamespaces; it brings the loopback link up.
// Destroying it unmounts the file and closes the socket.
class SilentNameServer {
 public:
  // Null, with the reason in |*error|, when it cannot be set up.
  static std::unique_ptr<SilentNameServer> Start(base::TimeDelta query_timeout,
                                                 std::string* error);
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  ~SilentNameServer();

  // Waits up to |limit| for a query to arrive, and swallows it; true when one came.
  bool WaitForQuery(base::TimeDelta limit);

 private:
  SilentNameServer() = default;

  int fd_ = -1;
  std::string directory_;
  bool mounted_ = false;
};

// Runs `ip` with |args| (10 s bound). Returns true on exit status 0; otherwise
// adds a test failure with the command and its output.
bool RunIp(const std::vector<std::string>& args);

// Inside the private namespace: brings the loopback link up and adds a veth pair
// "vt0"/"vt1", both up, without generated IPv6 addresses, with default IPv4 and
// IPv6 routes over vt0 (no gateway), so that a connect finds a route and picks a
// source address that the test puts on vt0. Reports failures as test failures.
bool SetUpVethWithDefaultRoutes();

// Deletes the veth pairs "vt0"/"vt1" and "vt2"/"vt3" where they exist, so tests
// that share one process (and namespace) start alike.
void RemoveTestLinks();

// Installs, for the calling thread and its future children, a seccomp filter that
// makes socket(|family|, ...) fail with EAFNOSUPPORT. Irreversible: call it only in
// a child process (a death-test statement). Returns "" on success, else why not.
std::string DenySocketFamily(int family);

// "" when DenySocketFamily works here (tried in a forked child), else why not: a
// user-mode emulator (qemu-user) refuses guest seccomp filters. Tests that need
// the filter skip with this reason.
std::string SeccompFilterUnavailableReason();

// The descriptors open in this process now.
std::set<int> OpenDescriptors();

// The descriptors of OpenDescriptors() not in |before| that lack FD_CLOEXEC.
std::vector<int> NewDescriptorsWithoutCloseOnExec(const std::set<int>& before);

}  // namespace test
}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_TESTING_NETWORK_NAMESPACE_H_
