// The responder against a real mDNS daemon on a private bus, in a private network
// namespace (see testing/mdns_daemons.sh). Skips, with the reason, where the machine
// cannot start them.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contrib/platform/net/bonjour/bonjour_mdns_responder.h"
#include "contrib/platform/net/bonjour/testing/mdns_daemons_fixture.h"
#include "gtest/gtest.h"

namespace vocari {
namespace {

constexpr auto kWait = std::chrono::seconds(10);
constexpr char kType[] = "_ovsetup._udp";
// The reply bound of the frozen-bus tests, shorter than the default to keep them short.
constexpr int kReplyBoundMs = 2000;
// What a loaded machine may add to a bound.
constexpr auto kSlack = std::chrono::seconds(4);

class Results {
 public:
  MdnsResultCallback Callback() {
    return MdnsResultCallback(
        this,
        [](void* data, int32_t status, const std::string& message) {
          auto* self = static_cast<Results*>(data);
          std::lock_guard<std::mutex> hold(self->lock_);
          self->results_.emplace_back(status, message);
          self->cond_.notify_all();
        },
        nullptr);
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    return cond_.wait_for(hold, kWait, [&] { return results_.size() >= n; });
  }
  std::pair<int32_t, std::string> at(size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    return results_.at(i);
  }

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<std::pair<int32_t, std::string>> results_;
};

class MdnsDaemonTest : public test::MdnsDaemonsTest {
 protected:

  // Lines of `avahi-browse -prt` for the type: "=;lo;IPv4;name;type;local;host;addr;port;txt".
  std::vector<std::string> Browse() {
    const std::string out = test::RunShell("timeout 5 avahi-browse -prt " + std::string(kType) + " 2>/dev/null");
    std::vector<std::string> resolved;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(start, end - start);
      if (line.rfind("=;", 0) == 0) resolved.push_back(line);
      start = end + 1;
    }
    return resolved;
  }
  // Polls the browser (bounded) until |predicate| holds for its lines.
  template <typename Predicate>
  bool BrowseUntil(Predicate predicate, std::vector<std::string>* last) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    do {
      *last = Browse();
      if (predicate(*last)) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  static bool Shows(const std::vector<std::string>& lines, const std::string& name,
                    const std::string& tail) {
    for (const std::string& line : lines) {
      if (line.find(";" + name + ";") != std::string::npos &&
          line.size() >= tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
        return true;
      }
    }
    return false;
  }
  // Result |n| (counting from 1) of |results| is |expected| and came within the reply
  // bound of |start|.
  static void ExpectResultInBound(Results* results, size_t n,
                                  const std::pair<int32_t, std::string>& expected,
                                  std::chrono::steady_clock::time_point start) {
    ASSERT_TRUE(results->WaitFor(n));
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(kReplyBoundMs) + kSlack);
    EXPECT_EQ(results->at(n - 1), expected);
  }
  static void ExpectDestroyedInBound(std::unique_ptr<BonjourMdnsResponder>* responder) {
    const auto start = std::chrono::steady_clock::now();
    responder->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(BonjourMdnsResponder::kDefaultShutdownTimeoutMs) +
                  kSlack);
  }
  static bool ShowsName(const std::vector<std::string>& lines, const std::string& name) {
    for (const std::string& line : lines) {
      if (line.find(";" + name + ";") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(MdnsDaemonTest, AddUpdateRemove) {
  Results results;  // Outlives the responder, whose thread reports into it.
  BonjourMdnsResponder responder;
  responder.AddService(kType, "vocari-one", 8009, std::string("\x05" "v=one", 6),
                       results.Callback());
  ASSERT_TRUE(results.WaitFor(1));
  EXPECT_EQ(results.at(0), std::make_pair(2, std::string()));
  std::vector<std::string> lines;
  EXPECT_TRUE(BrowseUntil([](const auto& l) { return Shows(l, "vocari-one", ";8009;\"v=one\""); },
                          &lines))
      << testing::PrintToString(lines);

  responder.UpdateTxtRecord(kType, "vocari-one", std::string("\x05" "v=two", 6),
                            results.Callback());
  ASSERT_TRUE(results.WaitFor(2));
  EXPECT_EQ(results.at(1), std::make_pair(2, std::string()));
  EXPECT_TRUE(BrowseUntil([](const auto& l) { return Shows(l, "vocari-one", ";8009;\"v=two\""); },
                          &lines))
      << testing::PrintToString(lines);

  responder.RemoveService(kType, "vocari-one");
  EXPECT_TRUE(BrowseUntil([](const auto& l) { return !ShowsName(l, "vocari-one"); }, &lines))
      << testing::PrintToString(lines);
}

TEST_F(MdnsDaemonTest, DestructionWithdrawsBoth) {
  Results results;  // Outlives the responder, also when an assertion ends the test.
  auto responder = std::make_unique<BonjourMdnsResponder>();
  responder->AddService(kType, "vocari-a", 8009, "", results.Callback());
  responder->AddService(kType, "vocari-b", 8010, "", results.Callback());
  ASSERT_TRUE(results.WaitFor(2));
  std::vector<std::string> lines;
  EXPECT_TRUE(BrowseUntil(
      [](const auto& l) { return ShowsName(l, "vocari-a") && ShowsName(l, "vocari-b"); }, &lines))
      << testing::PrintToString(lines);
  responder.reset();
  EXPECT_TRUE(BrowseUntil(
      [](const auto& l) { return !ShowsName(l, "vocari-a") && !ShowsName(l, "vocari-b"); },
      &lines))
      << testing::PrintToString(lines);
}

// With the bus stopped, the library's registration call blocks inside D-Bus: the
// request fails within its bound and destruction returns within its bound.
TEST_F(MdnsDaemonTest, FrozenBusRegistrationAndDestructionAreBounded) {
  const pid_t bus = DaemonPid("dbus");
  ASSERT_GT(bus, 0);
  Results results;  // Outlives the responder, whose thread reports into it.
  auto responder =
      std::make_unique<BonjourMdnsResponder>(&DnsSdFunctions::Library(), kReplyBoundMs);
  test::StoppedProcess frozen(bus);
  const auto start = std::chrono::steady_clock::now();
  responder->AddService(kType, "vocari-frozen", 8009, "", results.Callback());
  ExpectResultInBound(&results, 1, {1, "DNSServiceRegister() timed out"}, start);
  ExpectDestroyedInBound(&responder);
}

// A service registered before the bus stopped: its update fails within its bound,
// destruction returns within its bound, and the withdrawal left behind happens once
// the bus runs again.
TEST_F(MdnsDaemonTest, FrozenBusUpdateAndWithdrawalAreBounded) {
  const pid_t bus = DaemonPid("dbus");
  ASSERT_GT(bus, 0);
  Results results;  // Outlives the responder, whose thread reports into it.
  auto responder =
      std::make_unique<BonjourMdnsResponder>(&DnsSdFunctions::Library(), kReplyBoundMs);
  responder->AddService(kType, "vocari-stuck", 8009, "", results.Callback());
  ASSERT_TRUE(results.WaitFor(1));
  ASSERT_EQ(results.at(0), std::make_pair(2, std::string()));
  std::vector<std::string> lines;
  ASSERT_TRUE(BrowseUntil([](const auto& l) { return ShowsName(l, "vocari-stuck"); }, &lines))
      << testing::PrintToString(lines);

  test::StoppedProcess frozen(bus);
  const auto start = std::chrono::steady_clock::now();
  responder->UpdateTxtRecord(kType, "vocari-stuck", std::string("\x05" "v=two", 6),
                             results.Callback());
  ExpectResultInBound(&results, 2, {1, "DNSServiceUpdateRecord timed out"}, start);
  ExpectDestroyedInBound(&responder);

  frozen.Continue();
  EXPECT_TRUE(BrowseUntil([](const auto& l) { return !ShowsName(l, "vocari-stuck"); }, &lines))
      << testing::PrintToString(lines);
}

}  // namespace
}  // namespace vocari
