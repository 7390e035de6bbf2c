// A test fixture that runs the mDNS and D-Bus daemons of testing/mdns_daemons.sh on a
// private bus, in a private network namespace, once per test process (the D-Bus
// library keeps the first bus address it reads, so every test of a process uses the
// same bus). Where the machine cannot start them, every test skips with the reason.
// The including target defines MDNS_DAEMONS_SCRIPT as the script's path.
#ifndef CONTRIB_PLATFORM_NET_BONJOUR_TESTING_MDNS_DAEMONS_FIXTURE_H_
#define CONTRIB_PLATFORM_NET_BONJOUR_TESTING_MDNS_DAEMONS_FIXTURE_H_

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#ifndef MDNS_DAEMONS_SCRIPT
#error "MDNS_DAEMONS_SCRIPT must name contrib/platform/net/bonjour/testing/mdns_daemons.sh"
#endif

namespace vocari {
namespace test {

// Runs |command| through the shell; its standard output, and its exit status in
// |status| when given.
inline std::string RunShell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  const int rc = pclose(pipe);
  if (status) *status = rc;
  return out;
}

// Stops a process (SIGSTOP) for its lifetime, so that its peers meet a daemon that
// accepts and never answers; continues it (SIGCONT) when it ends, also when an
// assertion ends the test first.
class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid) : pid_(pid) {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;
  ~StoppedProcess() { Continue(); }
  void Continue() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

class MdnsDaemonsTest : public testing::Test {
 protected:
  // The process id of the running "dbus" or "avahi" daemon, or 0.
  static pid_t DaemonPid(const std::string& name) {
    if (!dir_) return 0;
    std::ifstream file(*dir_ + "/" + name + ".pid");
    long pid = 0;
    file >> pid;
    return static_cast<pid_t>(pid);
  }

  static void SetUpTestSuite() {
    std::string tmpl = testing::TempDir() + "mdnsd.XXXXXX";
    dir_ = new std::string(mkdtemp(tmpl.data()));
    int status = 0;
    const std::string out =
        RunShell(std::string(MDNS_DAEMONS_SCRIPT) + " start " + *dir_ + " 2>&1", &status);
    if (status != 0) {
      skip_reason_ = new std::string(out);
      std::printf("skipped: %s\n", out.c_str());
      return;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + *dir_ + "/bus").c_str(), 1);
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
  }
  static void TearDownTestSuite() {
    if (!skip_reason_) RunShell(std::string(MDNS_DAEMONS_SCRIPT) + " stop " + *dir_);
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete skip_reason_;
    dir_ = nullptr;
    skip_reason_ = nullptr;
  }
  void SetUp() override {
    if (skip_reason_) GTEST_SKIP() << "mDNS daemon unavailable: " << *skip_reason_;
  }

 private:
  static inline std::string* dir_ = nullptr;
  static inline std::string* skip_reason_ = nullptr;
};

}  // namespace test
}  // namespace vocari

#endif  // CONTRIB_PLATFORM_NET_BONJOUR_TESTING_MDNS_DAEMONS_FIXTURE_H_
