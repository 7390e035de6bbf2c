// Two devices, each a process in its own network namespace, joined by a veth pair
// (10.1.0.1/24 and 10.1.0.2/24). Each runs CommonClockIo over the netlink address
// tracker with a checker that reports CONNECTED; the cloud's choice "0.0.0.2" makes
// device B the source and device A a requester of B's clock, which runs 3 s ahead.
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "base/threading/thread_task_runner_handle.h"
#include "base/time/time.h"
#include "internal/net/base/address_tracker_netlink.h"
#include "internal/net/testing/network_namespace.h"
#include "internal/vocari/action/common_clock/common_clock_io.h"

extern char** environ;

namespace vocari_client {
namespace {

// Its presence marks a process as device B, and its value carries the two pipe descriptors that B
// needs, as in "5,6" for ready and go.
constexpr char kChildVariable[] = "VOCARI_COMMON_CLOCK_DEVICE_B";
constexpr int64_t kOffsetUs = 3000000;

// Device A enters a namespace of its own; device B (the child) leaves A's for a
// fresh one inside the same user namespace.
const std::string* const g_netns_error = new std::string(
    getenv(kChildVariable)
        ? (unshare(CLONE_NEWNET) == 0 ? std::string() : std::string("unshare refused"))
        : net::test::EnterPrivateNetworkNamespace());

net::IPAddress Ip(const char* literal) {
  net::IPAddress address;
  CHECK(address.AssignFromIPLiteral(literal));
  return address;
}

// Both devices run on one machine and read the same monotonic clock, so the offset added to B's
// clock is the whole true difference between them.
int64_t MonotonicUs() {
  return base::TimeTicks::Now().since_origin().InMicroseconds();
}

class ConnectedChecker : public net::ConnectionStatusChecker {
 public:
  net::ConnectionStatus GetConnectionStatus() override { return net::ConnectionStatus::CONNECTED; }
  void AddObserver(Observer*) override {}
  void RemoveObserver(Observer*) override {}
  void CheckNow() override {}
};

// Stops at the first command that fails. The device has to be up before a default route through it
// can be added, so the order matters.
bool Configure(const char* device, const char* address) {
  return net::test::RunIp({"link", "set", "lo", "up"}) &&
         net::test::RunIp({"addr", "add", address, "dev", device}) &&
         net::test::RunIp({"link", "set", device, "up"}) &&
         net::test::RunIp({"route", "add", "default", "dev", device});
}

// Runs one device until |done| holds or |bound| passes.
class Device {
 public:
  // A task environment must already exist on this thread, because the tracker starts listening
  // here; both tests create theirs before the Device.
  explicit Device(int64_t offset) {
    tracker_.Init();
    clock_offset_ = offset;
  }
  // The address reaches the tracker through netlink some time after it was configured, so Start
  // should follow only once this has returned true.
  bool WaitForAddress(const char* expected) {
    return base::test::RunUntil([&] { return tracker_.GetLocalAddress() == Ip(expected); },
                                base::Seconds(20));
  }
  void Start() {
    io_ = std::make_unique<CommonClockIo>(
        &checker_, &tracker_,
        base::BindRepeating([](int64_t offset) { return MonotonicUs() + offset; }, clock_offset_),
        base::ThreadTaskRunnerHandle::Get(),
        base::BindRepeating([](const net::IPAddress&, int) {}));
    base::test::RunLoop().RunUntilIdle();
    io_->OnNewAuthTokens({{"user", "token"}});
    io_->SetClockSource(Ip("0.0.0.2"));
    base::test::RunLoop().RunUntilIdle();
  }
  CommonClockIo* io() { return io_.get(); }
  // The I/O part borrows the checker and tracker, so it goes before them.
  ~Device() { io_.reset(); }

 private:
  net::AddressTrackerLinux tracker_;
  ConnectedChecker checker_;
  int64_t clock_offset_ = 0;
  std::unique_ptr<CommonClockIo> io_;
};

// Runs as device A and starts this same binary again as device B. B reports that it has its own
// namespace, A then creates the veth pair, moves one end over to B and tells it to go on.
TEST(CommonClockTwoDevicesTest, DeviceAConvertsToDeviceBsClock) {
  if (getenv(kChildVariable))
    GTEST_SKIP() << "device B";
  if (!g_netns_error->empty())
    GTEST_SKIP() << "no private network namespace: " << *g_netns_error;
  // The ready pipe carries one byte from B to A, the go pipe one byte from A to B. The child
  // inherits the descriptors under the same numbers.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  std::vector<std::string> args = {"/proc/self/exe",
                                   "--gtest_filter=CommonClockTwoDevicesTest.DeviceB"};
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<std::string> env = {std::string(kChildVariable) + "=" + std::to_string(ready[1]) +
                                  "," + std::to_string(go[0])};
  for (char** e = environ; *e; ++e)
    env.push_back(*e);
  // Pointers are taken only after env is complete, since growing the vector could move the strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (std::string& e : env)
    envp.push_back(&e[0]);
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  // With A's copy of the write end closed, the read below returns 0 instead of blocking forever if
  // B exits before reporting.
  close(ready[1]);
  close(go[0]);
  char byte = 0;
  // B enters its namespace before it writes this byte. Moving vt1 by process id any earlier could
  // put it in the namespace B is about to leave.
  const bool child_ready = read(ready[0], &byte, 1) == 1 && byte == 'r';
  bool linked = child_ready &&
                net::test::RunIp({"link", "add", "vt0", "type", "veth", "peer", "name", "vt1"}) &&
                net::test::RunIp({"link", "set", "vt1", "netns", std::to_string(child)}) &&
                Configure("vt0", "10.1.0.1/24");
  // B is waiting for a byte in either case; an x makes its check fail instead of leaving it
  // blocked.
  byte = linked ? 'g' : 'x';
  ASSERT_EQ(write(go[1], &byte, 1), 1);
  close(go[1]);
  close(ready[0]);
  if (!linked) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    FAIL() << (child_ready ? "could not link the namespaces" : "device B did not start");
  }

  base::test::TaskEnvironment env_(base::test::TaskEnvironment::MainThreadType::IO);
  Device device_a(0);
  ASSERT_TRUE(device_a.WaitForAddress("10.1.0.1"));
  device_a.Start();
  int64_t common = 0, error = 0, local = 0;
  const bool converted = base::test::RunUntil(
      [&] {
        // Read afresh on each poll, so that local and common belong to the same successful
        // conversion.
        local = MonotonicUs();
        return device_a.io()->ConvertToCommonTime(local, &common, &error);
      },
      base::Seconds(25));
  // B is stopped and reaped before the assertion, which would otherwise return early and leave it
  // running.
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(converted);
  // B's clock is 3,000,000 us ahead. With a reported error of 250, for example, the difference may
  // be off by at most 1,250 us.
  EXPECT_NEAR(static_cast<double>(common - local), kOffsetUs, static_cast<double>(error) + 1000);
}

// Device B, run only as the child of the test above: the source (identity).
TEST(CommonClockTwoDevicesTest, DeviceB) {
  const char* fds = getenv(kChildVariable);
  if (!fds)
    GTEST_SKIP() << "runs as device B only";
  ASSERT_TRUE(g_netns_error->empty()) << *g_netns_error;
  // atoi stops at the comma, so "5,6" gives 5 here and 6 from the text after the comma.
  const int ready = atoi(fds);
  const int go = atoi(strchr(fds, ',') + 1);
  char byte = 'r';
  ASSERT_EQ(write(ready, &byte, 1), 1);
  // Blocks until A has moved vt1 into this namespace; before that there is no device to configure.
  ASSERT_EQ(read(go, &byte, 1), 1);
  ASSERT_EQ(byte, 'g');
  ASSERT_TRUE(Configure("vt1", "10.1.0.2/24"));
  base::test::TaskEnvironment env(base::test::TaskEnvironment::MainThreadType::IO);
  Device device_b(kOffsetUs);
  ASSERT_TRUE(device_b.WaitForAddress("10.1.0.2"));
  device_b.Start();
  // The error starts at -1 so that the 0 expected below must have been written by the conversion.
  int64_t common = 0, error = -1;
  ASSERT_TRUE(device_b.io()->ConvertToCommonTime(5, &common, &error));
  EXPECT_EQ(common, 5);
  EXPECT_EQ(error, 0);
  // Serves device A until it is stopped (bounded).
  base::test::RunLoop loop(base::Seconds(40));
  // Thirty seconds is longer than the 25 s for which A polls, and shorter than the loop's own
  // limit of 40 s, so the loop ends by this task if A has not stopped the process.
  base::ThreadTaskRunnerHandle::Get()->PostDelayedTask(FROM_HERE, loop.QuitClosure(),
                                                       base::Seconds(30));
  loop.Run();
}

}  // namespace
}  // namespace vocari_client
