#include "contrib/platform/net/bonjour/bonjour_mdns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace vocari {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

// Collects the results of the responder's callbacks and counts runs and frees, so a
// test sees every callback run exactly once.
class Results {
 public:
  MdnsResultCallback Callback() {
    return MdnsResultCallback(
        this,
        [](void* data, int32_t status, const std::string& message) {
          static_cast<Results*>(data)->Add(status, message);
        },
        [](void* data) { static_cast<Results*>(data)->frees_.fetch_add(1); });
  }
  // Waits (bounded) for |n| results.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    return cond_.wait_for(hold, kWait, [&] { return results_.size() >= n; });
  }
  std::vector<std::pair<int32_t, std::string>> results() {
    std::lock_guard<std::mutex> hold(lock_);
    return results_;
  }
  int frees() const { return frees_.load(); }

 private:
  void Add(int32_t status, const std::string& message) {
    std::lock_guard<std::mutex> hold(lock_);
    results_.emplace_back(status, message);
    cond_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<std::pair<int32_t, std::string>> results_;
  std::atomic<int> frees_{0};
};

// A scripted stand-in for the DNS-SD library. Each registration gets a pipe whose
// read end is its socket; every scripted step is one byte in the pipe, handled by one
// ProcessResult call.
struct Step {
  enum Kind { kIntermediate, kReply, kProcessError } kind;
  DNSServiceErrorType code;
};

struct FakeRef {
  int read_fd;
  int write_fd;
  DNSServiceRegisterReply callback;
  void* context;
  std::string name, type;
  std::deque<Step> steps;
};

struct FakeDnsSd {
  std::mutex lock;
  std::condition_variable changed;  // Any field below changed.
  // Set by the test before a request; read on the library's thread.
  DNSServiceErrorType register_result = kDNSServiceErr_NoError;
  DNSServiceErrorType update_result = kDNSServiceErr_NoError;
  std::vector<Step> script = {{Step::kReply, kDNSServiceErr_NoError}};
  bool never_readable = false;
  // Register, update and deallocate block while set, as they do on a daemon that
  // does not answer.
  bool frozen = false;
  // Observed.
  int registered = 0;
  int deallocated = 0;
  int updates = 0;
  DNSServiceFlags last_update_flags = 99;
  uint16_t last_port = 0;
};

FakeDnsSd* g_fake = nullptr;

void WaitWhileFrozen(std::unique_lock<std::mutex>* hold) {
  g_fake->changed.wait(*hold, [] { return !g_fake->frozen; });
}

DNSServiceErrorType FakeRegister(DNSServiceRef* ref, DNSServiceFlags, uint32_t,
                                 const char* name, const char* regtype, const char*,
                                 const char*, uint16_t port, uint16_t, const void*,
                                 DNSServiceRegisterReply callback, void* context) {
  std::unique_lock<std::mutex> hold(g_fake->lock);
  WaitWhileFrozen(&hold);
  if (g_fake->register_result != kDNSServiceErr_NoError) return g_fake->register_result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return kDNSServiceErr_Unknown;
  auto* fake = new FakeRef{fds[0], fds[1], callback, context, name, regtype, {}};
  for (const Step& step : g_fake->script) {
    fake->steps.push_back(step);
    if (!g_fake->never_readable) {
      char byte = 1;
      if (write(fds[1], &byte, 1) != 1) return kDNSServiceErr_Unknown;
    }
  }
  g_fake->last_port = port;
  ++g_fake->registered;
  g_fake->changed.notify_all();
  *ref = reinterpret_cast<DNSServiceRef>(fake);
  return kDNSServiceErr_NoError;
}

DNSServiceErrorType FakeProcessResult(DNSServiceRef ref) {
  auto* fake = reinterpret_cast<FakeRef*>(ref);
  char byte;
  if (read(fake->read_fd, &byte, 1) != 1 || fake->steps.empty()) return kDNSServiceErr_Unknown;
  const Step step = fake->steps.front();
  fake->steps.pop_front();
  switch (step.kind) {
    case Step::kIntermediate:
      return kDNSServiceErr_NoError;
    case Step::kProcessError:
      return step.code;
    case Step::kReply:
      // The handler may release |ref|; nothing of it is touched afterwards.
      fake->callback(ref, 0, step.code, fake->name.c_str(), fake->type.c_str(), "local.",
                     fake->context);
      return kDNSServiceErr_NoError;
  }
  return kDNSServiceErr_Unknown;
}

int FakeRefSockFd(DNSServiceRef ref) { return reinterpret_cast<FakeRef*>(ref)->read_fd; }

void FakeDeallocate(DNSServiceRef ref) {
  std::unique_lock<std::mutex> hold(g_fake->lock);
  WaitWhileFrozen(&hold);
  auto* fake = reinterpret_cast<FakeRef*>(ref);
  close(fake->read_fd);
  close(fake->write_fd);
  delete fake;
  ++g_fake->deallocated;
  g_fake->changed.notify_all();
}

DNSServiceErrorType FakeUpdate(DNSServiceRef, DNSRecordRef, DNSServiceFlags flags, uint16_t,
                               const void*, uint32_t) {
  std::unique_lock<std::mutex> hold(g_fake->lock);
  WaitWhileFrozen(&hold);
  ++g_fake->updates;
  g_fake->last_update_flags = flags;
  return g_fake->update_result;
}

const DnsSdFunctions kFakeFunctions = {&FakeRegister, &FakeProcessResult, &FakeRefSockFd,
                                       &FakeDeallocate, &FakeUpdate};

class FakeMdnsTest : public testing::Test {
 protected:
  FakeMdnsTest() { g_fake = &fake_; }
  ~FakeMdnsTest() override { g_fake = nullptr; }

  std::unique_ptr<BonjourMdnsResponder> MakeResponder(int timeout_ms = 5000,
                                                      int shutdown_timeout_ms = 5000) {
    return std::make_unique<BonjourMdnsResponder>(&kFakeFunctions, timeout_ms,
                                                  shutdown_timeout_ms);
  }
  template <typename F>
  void WithFake(F f) {
    {
      std::lock_guard<std::mutex> hold(fake_.lock);
      f(fake_);
    }
    fake_.changed.notify_all();
  }
  // Waits (bounded) until |predicate| holds for the fake.
  template <typename P>
  bool WaitForFake(P predicate) {
    std::unique_lock<std::mutex> hold(fake_.lock);
    return fake_.changed.wait_for(hold, kWait, [&] { return predicate(fake_); });
  }
  int Deallocated() {
    std::lock_guard<std::mutex> hold(fake_.lock);
    return fake_.deallocated;
  }

  FakeDnsSd fake_;
};

TEST(ClassifyDnsSdErrorTest, Table) {
  struct Case {
    DNSServiceErrorType code;
    int32_t status;
  } cases[] = {
      {kDNSServiceErr_NoError, 2},      {kDNSServiceErr_Incompatible, 0},
      {kDNSServiceErr_BadParam, 0},     {kDNSServiceErr_NoMemory, 0},
      {kDNSServiceErr_Unknown, 1},      {kDNSServiceErr_NameConflict, 1},
      {kDNSServiceErr_Unsupported, 1},  {kDNSServiceErr_Firewall, 1},
      {-1, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyDnsSdError(c.code), c.status) << c.code;
}

TEST_F(FakeMdnsTest, AddAfterIntermediateMessagesThenDuplicateUpdateAndRemove) {
  WithFake([](FakeDnsSd& f) {
    f.script = {{Step::kIntermediate, 0}, {Step::kIntermediate, 0}, {Step::kReply, 0}};
  });
  Results results;  // Outlives the responder, whose thread reports into it.
  auto responder = MakeResponder();
  responder->AddService("_ovsetup._udp", "kitchen", 8009, "\x03" "a=1", results.Callback());
  ASSERT_TRUE(results.WaitFor(1));
  responder->AddService("_ovsetup._udp", "kitchen", 8009, "", results.Callback());
  responder->UpdateTxtRecord("_ovsetup._udp", "kitchen", "\x03" "a=2", results.Callback());
  ASSERT_TRUE(results.WaitFor(3));
  WithFake([](FakeDnsSd& f) { f.update_result = kDNSServiceErr_Unknown; });
  responder->UpdateTxtRecord("_ovsetup._udp", "kitchen", "\x03" "a=3", results.Callback());
  ASSERT_TRUE(results.WaitFor(4));
  responder->RemoveService("_ovsetup._udp", "kitchen");
  responder.reset();

  const std::vector<std::pair<int32_t, std::string>> expected = {
      {2, ""},
      {0, "Duplicate service instance encountered"},
      {2, ""},
      {1, "DNSServiceUpdateRecord failed. error_code=-65537"},
  };
  EXPECT_EQ(results.results(), expected);
  EXPECT_EQ(results.frees(), 4);
  WithFake([](FakeDnsSd& f) {
    EXPECT_EQ(f.registered, 1);
    EXPECT_EQ(f.deallocated, 1);
    EXPECT_EQ(f.last_update_flags, 0u);
    EXPECT_EQ(f.last_port, htons(8009));
  });
}

TEST_F(FakeMdnsTest, FailuresAreClassifiedAndLeaveNoEntry) {
  Results results;  // Outlives the responder, whose thread reports into it.
  auto responder = MakeResponder();
  // The library refuses the registration.
  WithFake([](FakeDnsSd& f) { f.register_result = kDNSServiceErr_BadParam; });
  responder->AddService("_t._udp", "n", 1, "", results.Callback());
  ASSERT_TRUE(results.WaitFor(1));
  // The daemon's reply carries an error.
  WithFake([](FakeDnsSd& f) {
    f.register_result = kDNSServiceErr_NoError;
    f.script = {{Step::kReply, kDNSServiceErr_NameConflict}};
  });
  responder->AddService("_t._udp", "n", 1, "", results.Callback());
  ASSERT_TRUE(results.WaitFor(2));
  // Reading the reply fails.
  WithFake([](FakeDnsSd& f) { f.script = {{Step::kProcessError, kDNSServiceErr_NoMemory}}; });
  responder->AddService("_t._udp", "n", 1, "", results.Callback());
  ASSERT_TRUE(results.WaitFor(3));
  // Nothing was left behind: the same id registers now.
  WithFake([](FakeDnsSd& f) { f.script = {{Step::kReply, 0}}; });
  responder->AddService("_t._udp", "n", 1, "", results.Callback());
  ASSERT_TRUE(results.WaitFor(4));

  const std::vector<std::pair<int32_t, std::string>> expected = {
      {0, "DNSServiceRegister() failed error_code=-65540"},
      {1, "OnDNSServiceRegisterReply() failed error_code=-65548"},
      {0, "DNSServiceProcessResult() failed error_code=-65539"},
      {2, ""},
  };
  EXPECT_EQ(results.results(), expected);
  EXPECT_EQ(Deallocated(), 2);
  responder.reset();
  EXPECT_EQ(Deallocated(), 3);
  EXPECT_EQ(results.frees(), 4);
}

TEST_F(FakeMdnsTest, UnknownUpdateAndRemove) {
  Results results;  // Outlives the responder, whose thread reports into it.
  auto responder = MakeResponder();
  testing::internal::CaptureStderr();
  responder->UpdateTxtRecord("_t._udp", "ghost", "", results.Callback());
  responder->RemoveService("_t._udp", "ghost");
  ASSERT_TRUE(results.WaitFor(1));
  responder.reset();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(results.results(),
            (std::vector<std::pair<int32_t, std::string>>{
                {0, "Unknown service instance encountered"}}));
  EXPECT_NE(err.find("[WARNING:bonjour_mdns_responder.cc("), std::string::npos) << err;
  EXPECT_NE(err.find("Can't remove unknown service instance: ghost._t._udp"), std::string::npos);
}

TEST_F(FakeMdnsTest, SilentDaemonTimesOutAndLaterRequestsRun) {
  WithFake([](FakeDnsSd& f) { f.never_readable = true; });
  Results results;  // Outlives the responder, whose thread reports into it.
  auto responder = MakeResponder(/*timeout_ms=*/200);
  responder->AddService("_t._udp", "slow", 1, "", results.Callback());
  ASSERT_TRUE(results.WaitFor(1));
  WithFake([](FakeDnsSd& f) { f.never_readable = false; });
  responder->AddService("_t._udp", "fast", 1, "", results.Callback());
  ASSERT_TRUE(results.WaitFor(2));
  EXPECT_EQ(results.results(), (std::vector<std::pair<int32_t, std::string>>{
                                   {1, "DNSServiceProcessResult() timed out"}, {2, ""}}));
  EXPECT_EQ(Deallocated(), 1);
}

TEST_F(FakeMdnsTest, DestroyingDuringAWaitReturnsAtOnce) {
  WithFake([](FakeDnsSd& f) { f.never_readable = true; });
  Results results;  // Outlives the responder, whose thread reports into it.
  auto responder = MakeResponder(/*timeout_ms=*/60000);
  responder->AddService("_t._udp", "waiting", 1, "", results.Callback());
  responder->AddService("_t._udp", "queued", 1, "", results.Callback());
  ASSERT_TRUE(WaitForFake([](FakeDnsSd& f) { return f.registered > 0; }));
  const auto start = std::chrono::steady_clock::now();
  responder.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The first was in its library call or already waiting for the reply; the queued
  // registration is not started at all.
  const auto got = results.results();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 1);
  EXPECT_NE(got[0].second.find("() cancelled: the responder is shutting down"),
            std::string::npos) << got[0].second;
  EXPECT_EQ(got[1],
            std::make_pair(1, std::string("DNSServiceRegister() cancelled: the responder is "
                                          "shutting down")));
  EXPECT_EQ(results.frees(), 2);
  WithFake([](FakeDnsSd& f) {
    EXPECT_EQ(f.registered, 1);
    EXPECT_EQ(f.deallocated, 1);
  });
}

// The library's calls block while the daemon does not answer: the responder fails the
// request within its bound, and a registration that completes afterwards is withdrawn
// without being reported.
TEST_F(FakeMdnsTest, BlockedRegistrationFailsInBoundAndIsWithdrawnWhenItReturns) {
  Results results;  // Outlives the responder, whose thread reports into it.
  auto responder = MakeResponder(/*timeout_ms=*/200);
  WithFake([](FakeDnsSd& f) { f.frozen = true; });
  responder->AddService("_t._udp", "late", 1, "", results.Callback());
  ASSERT_TRUE(results.WaitFor(1));
  EXPECT_EQ(results.results()[0], std::make_pair(1, std::string("DNSServiceRegister() timed out")));
  WithFake([](FakeDnsSd& f) { f.frozen = false; });
  ASSERT_TRUE(WaitForFake([](FakeDnsSd& f) { return f.deallocated == 1; }));
  // Nothing of the late registration stays: the same id registers again.
  responder->AddService("_t._udp", "late", 1, "", results.Callback());
  ASSERT_TRUE(results.WaitFor(2));
  EXPECT_EQ(results.results()[1], std::make_pair(2, std::string()));
  responder.reset();
  EXPECT_EQ(results.frees(), 2);
  WithFake([](FakeDnsSd& f) {
    EXPECT_EQ(f.registered, 2);
    EXPECT_EQ(f.deallocated, 2);
  });
}

// An update blocked in the library fails within its bound; destruction returns within
// its bound although the withdrawal is blocked too, and the withdrawal happens once the
// library returns.
TEST_F(FakeMdnsTest, BlockedUpdateAndWithdrawalDoNotHoldTheResponder) {
  Results results;  // Outlives the responder, whose thread reports into it.
  auto responder = MakeResponder(/*timeout_ms=*/200, /*shutdown_timeout_ms=*/200);
  responder->AddService("_t._udp", "kept", 1, "", results.Callback());
  ASSERT_TRUE(results.WaitFor(1));
  WithFake([](FakeDnsSd& f) { f.frozen = true; });
  responder->UpdateTxtRecord("_t._udp", "kept", "\x03" "a=1", results.Callback());
  ASSERT_TRUE(results.WaitFor(2));
  const auto start = std::chrono::steady_clock::now();
  responder.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(results.results(), (std::vector<std::pair<int32_t, std::string>>{
                                   {2, ""}, {1, "DNSServiceUpdateRecord timed out"}}));
  EXPECT_EQ(Deallocated(), 0);
  WithFake([](FakeDnsSd& f) { f.frozen = false; });
  // The fake must not be gone before the library's thread is done with it.
  ASSERT_TRUE(WaitForFake([](FakeDnsSd& f) { return f.deallocated == 1; }));
  WithFake([](FakeDnsSd& f) { EXPECT_EQ(f.updates, 1); });
}

TEST_F(FakeMdnsTest, DestructionWithdrawsEveryRegistration) {
  Results results;  // Outlives the responder, whose thread reports into it.
  auto responder = MakeResponder();
  responder->AddService("_t._udp", "one", 1, "", results.Callback());
  responder->AddService("_t._udp", "two", 2, "", results.Callback());
  ASSERT_TRUE(results.WaitFor(2));
  EXPECT_EQ(Deallocated(), 0);
  responder.reset();
  EXPECT_EQ(Deallocated(), 2);
}

TEST_F(FakeMdnsTest, OversizedTxtRecordIsRefused) {
  Results results;  // Outlives the responder, whose thread reports into it.
  auto responder = MakeResponder();
  responder->AddService("_t._udp", "big", 1, std::string(70000, 'x'), results.Callback());
  ASSERT_TRUE(results.WaitFor(1));
  EXPECT_EQ(results.results()[0], std::make_pair(0, std::string("TXT record too long")));
  WithFake([](FakeDnsSd& f) { EXPECT_EQ(f.registered, 0); });
}

// The real library with no daemon behind the bus address. One process per test case
// (CTest runs each case on its own), so the bus address is read fresh.
TEST(BonjourMdnsResponderNoDaemonTest, RegisterFailsRetryably) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vocari-test-bus", 1);
  setenv("AVAHI_COMPAT_NOWARN", "1", 1);
  Results results;  // Both outlive the responder, whose thread reports into them.
  Results update;
  BonjourMdnsResponder responder;
  const auto start = std::chrono::steady_clock::now();
  responder.AddService("_ovsetup._udp", "absent", 8009, "", results.Callback());
  responder.AddService("_ovsetup._udp", "absent", 8009, "", results.Callback());
  ASSERT_TRUE(results.WaitFor(2));
  std::printf("two registrations without a daemon took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  for (const auto& [status, message] : results.results()) {
    EXPECT_EQ(status, 1) << message;
    EXPECT_EQ(message.rfind("DNSServiceRegister() failed error_code=", 0), 0u) << message;
  }
  responder.UpdateTxtRecord("_ovsetup._udp", "absent", "", update.Callback());
  ASSERT_TRUE(update.WaitFor(1));
  EXPECT_EQ(update.results()[0],
            std::make_pair(0, std::string("Unknown service instance encountered")));
}

}  // namespace
}  // namespace vocari
