/*
 * Feeds hand-built netlink messages straight to AddressTrackerLinux::HandleMessages, then runs the
 * tracker against the kernel in a private network namespace. The byte builders nest: attributes go
 * into an address or link body, a body into a message, and messages into one receive buffer. In
 * the kernel tests the main thread is the tracker's I/O thread, so changes made after Init stay
 * queued until the test runs its loop. Observers sit on threads of their own and count their
 * calls; a test typically waits for the expected count, then settles and checks that no further
 * call came.
 */
#include "internal/net/base/address_tracker_netlink.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_thread.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/thread.h"
#include "base/threading/thread_task_runner_handle.h"
#include "internal/net/testing/network_namespace.h"

namespace vocari_client {
namespace net {
namespace {

// Entered before main, while the process has one thread: every test of this
// binary, and every `ip` command it runs, sees only the private namespace.
const std::string* const g_netns_error = new std::string(test::EnterPrivateNetworkNamespace());

// Upper bound of a single wait, not a delay: the waits end as soon as their condition holds.
constexpr base::TimeDelta kTimeout = base::Seconds(10);

// ---- Synthetic netlink messages ----

using Bytes = std::vector<char>;

// Copies the object's bytes as they lie in memory, which suits netlink because its headers use
// host byte order. T has to be a plain struct without pointers.
template <typename T>
void Append(Bytes* out, const T& value) {
  const char* p = reinterpret_cast<const char*>(&value);
  out->insert(out->end(), p, p + sizeof(T));
}

// Netlink starts each attribute and message on a 4-byte boundary. The padding is counted from the
// start of |out|, so the builders call this on a buffer that holds just their own item.
void PadTo4(Bytes* out) {
  while (out->size() % 4) out->push_back(0);
}

// An attribute; |declared| overrides the length field (0: the true length).
Bytes Attribute(uint16_t type, const Bytes& payload, uint16_t declared = 0) {
  Bytes out;
  rtattr header = {};
  // The length covers the 4-byte header and the payload but not the padding: 8 for an IPv4
  // address, 20 for an IPv6 one. Since 0 selects the true length, a length field of 0 has to be
  // written into the finished bytes.
  header.rta_len = declared ? declared : static_cast<uint16_t>(RTA_LENGTH(payload.size()));
  header.rta_type = type;
  Append(&out, header);
  out.insert(out.end(), payload.begin(), payload.end());
  PadTo4(&out);
  return out;
}

// Gives 4 or 16 bytes in network order, as the kernel sends them. A mistyped literal stops the
// test binary instead of producing an empty attribute.
Bytes AddressBytes(const char* literal) {
  IPAddress address;
  CHECK(address.AssignFromIPLiteral(literal));
  return Bytes(address.bytes().begin(), address.bytes().end());
}

// A preferred lifetime of 0 marks an address as deprecated although it stays valid; the valid
// lifetime is set to the kernel's value for "forever".
Bytes CacheInfo(uint32_t preferred) {
  ifa_cacheinfo info = {};
  info.ifa_prefered = preferred;
  info.ifa_valid = 0xFFFFFFFF;
  Bytes out;
  Append(&out, info);
  return out;
}

// The attributes must come already padded from Attribute, since they are joined without further
// alignment. The header takes 8 bytes, so an IPv4 body with one address attribute has 16.
Bytes AddressBody(uint8_t family, uint8_t prefix, uint8_t flags, int index,
                  const std::vector<Bytes>& attributes) {
  Bytes out;
  ifaddrmsg header = {};
  header.ifa_family = family;
  header.ifa_prefixlen = prefix;
  header.ifa_flags = flags;
  header.ifa_scope = RT_SCOPE_UNIVERSE;
  header.ifa_index = static_cast<uint32_t>(index);
  Append(&out, header);
  for (const Bytes& a : attributes) out.insert(out.end(), a.begin(), a.end());
  return out;
}

// |flags| is the link's state after the event and |change| the mask of flags the event altered.
// The mask matters for wireless events, which the tracker ignores when it is 0.
Bytes LinkBody(int index, unsigned flags, unsigned change, const std::vector<Bytes>& attributes) {
  Bytes out;
  ifinfomsg header = {};
  header.ifi_family = AF_UNSPEC;
  header.ifi_index = index;
  header.ifi_flags = flags;
  header.ifi_change = change;
  Append(&out, header);
  for (const Bytes& a : attributes) out.insert(out.end(), a.begin(), a.end());
  return out;
}

// A netlink message; |declared| overrides the length field (0: the true length).
Bytes Message(uint16_t type, const Bytes& body, uint32_t declared = 0) {
  Bytes out;
  nlmsghdr header = {};
  // Counts the 16-byte header and the body, without padding. An IPv4 address message with one
  // attribute is thus 16 + 8 + 8 = 32 bytes long.
  header.nlmsg_len = declared ? declared : static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
  header.nlmsg_type = type;
  Append(&out, header);
  out.insert(out.end(), body.begin(), body.end());
  PadTo4(&out);
  return out;
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Works on its own copy, so a shared message such as |v4| stays whole. The length fields inside
// are not adjusted: they go on promising the bytes that were cut off.
Bytes Truncated(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// The kernel reports errors as negative errno values, so the tests pass them with their sign.
Bytes ErrorBody(int error) {
  Bytes out;
  nlmsgerr e = {};
  e.error = error;
  Append(&out, e);
  return out;
}

std::string Describe(const AddressList& list) {
  std::string out;
  for (const auto& entry : list) {
    out += entry.first.ToString() + "/" + std::to_string(entry.second.prefix_length) + " f" +
           std::to_string(entry.second.flags) + " i" +
           std::to_string(entry.second.interface_index) + ";";
  }
  return out;
}

// Flags of a link that the tracker counts as online. The "link down" case leaves only IFF_UP set,
// and that is enough to take the link offline again.
const unsigned kOnline = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;

// Each case starts from an empty tracker and checks the state after its last receive. In "two
// deprecated forms alike" the first message carries the deprecated flag (32) and the second a
// preferred lifetime of 0; both must end up as f32, so the second reports no change. In "message
// cut inside an attribute" 30 bytes remain of a declared 44: 16 of message header, 8 of address
// header and 6 of a 20-byte attribute.
TEST(AddressTrackerMessagesTest, Table) {
  const Bytes v4 = Message(RTM_NEWADDR, AddressBody(AF_INET, 24, 0, 2,
                                                    {Attribute(IFA_ADDRESS,
                                                               AddressBytes("192.168.1.5"))}));
  const struct Case {
    const char* name;
    std::vector<Bytes> receives;  // Each one is handed over as one exact-size buffer.
    std::string addresses;
    bool address_changed;  // Of the last receive.
    bool link_changed;     // Of the last receive.
    const char* log;       // Expected in the log, or null.
  } cases[] = {
      {"new IPv4 address", {v4}, "192.168.1.5/24 f0 i2;", true, false, nullptr},
      {"repeated unchanged", {v4, v4}, "192.168.1.5/24 f0 i2;", false, false, nullptr},
      {"prefix change", {v4, Message(RTM_NEWADDR, AddressBody(AF_INET, 20, 0, 2, {Attribute(IFA_ADDRESS, AddressBytes("192.168.1.5"))}))},
       "192.168.1.5/20 f0 i2;", true, false, nullptr},
      {"point-to-point keyed by local",
       {Message(RTM_NEWADDR,
                AddressBody(AF_INET, 32, 0, 3,
                            {Attribute(IFA_ADDRESS, AddressBytes("10.0.0.2")),
                             Attribute(IFA_LOCAL, AddressBytes("10.0.0.1"))}))},
       "10.0.0.1/32 f0 i3;", true, false, nullptr},
      {"two deprecated forms alike",
       {Message(RTM_NEWADDR, AddressBody(AF_INET6, 64, IFA_F_DEPRECATED, 2,
                                         {Attribute(IFA_ADDRESS, AddressBytes("2001:db8::5")),
                                          Attribute(IFA_CACHEINFO, CacheInfo(100))})),
        Message(RTM_NEWADDR, AddressBody(AF_INET6, 64, 0, 2,
                                         {Attribute(IFA_ADDRESS, AddressBytes("2001:db8::5")),
                                          Attribute(IFA_CACHEINFO, CacheInfo(0))}))},
       "2001:db8::5/64 f32 i2;", false, false, nullptr},
      {"delete", {v4, Message(RTM_DELADDR, AddressBody(AF_INET, 24, 0, 2, {Attribute(IFA_ADDRESS, AddressBytes("192.168.1.5"))}))},
       "", true, false, nullptr},
      {"delete unknown",
       {Message(RTM_DELADDR, AddressBody(AF_INET, 24, 0, 2, {Attribute(IFA_ADDRESS, AddressBytes("192.168.1.9"))}))},
       "", false, false, nullptr},
      {"other family ignored",
       {Message(RTM_NEWADDR, AddressBody(AF_UNIX, 24, 0, 2, {Attribute(IFA_ADDRESS, AddressBytes("192.168.1.5"))}))},
       "", false, false, nullptr},
      {"no address attribute", {Message(RTM_NEWADDR, AddressBody(AF_INET, 24, 0, 2, {}))},
       "", false, false, nullptr},
      {"wireless event with change mask 0 ignored",
       {Message(RTM_NEWLINK, LinkBody(4, kOnline, 0, {Attribute(IFLA_WIRELESS, Bytes(8, 1))}))},
       "", false, false, "Ignoring RTM_NEWLINK message"},
      {"wireless event with a change counts",
       {Message(RTM_NEWLINK, LinkBody(4, kOnline, IFF_UP, {Attribute(IFLA_WIRELESS, Bytes(8, 1))}))},
       "", false, true, nullptr},
      {"link up then again", {Message(RTM_NEWLINK, LinkBody(4, kOnline, IFF_UP, {})), Message(RTM_NEWLINK, LinkBody(4, kOnline, IFF_UP, {}))},
       "", false, false, nullptr},
      {"loopback never online", {Message(RTM_NEWLINK, LinkBody(1, kOnline | IFF_LOOPBACK, IFF_UP, {}))},
       "", false, false, nullptr},
      {"link down", {Message(RTM_NEWLINK, LinkBody(4, kOnline, IFF_UP, {})), Message(RTM_NEWLINK, LinkBody(4, IFF_UP, IFF_RUNNING, {}))},
       "", false, true, nullptr},
      {"link deleted", {Message(RTM_NEWLINK, LinkBody(4, kOnline, IFF_UP, {})), Message(RTM_DELLINK, LinkBody(4, 0, 0, {}))},
       "", false, true, nullptr},
      {"error ends the buffer",
       {Concat({Message(NLMSG_ERROR, ErrorBody(-13)), v4})},
       "", false, false, "Unexpected netlink error -13."},
      {"done ends the buffer", {Concat({Message(NLMSG_DONE, Bytes(4, 0)), v4})}, "", false, false,
       nullptr},
      {"two messages in one buffer",
       {Concat({Message(RTM_NEWLINK, LinkBody(4, kOnline, IFF_UP, {})), v4})},
       "192.168.1.5/24 f0 i2;", true, true, nullptr},
      // Malformed input: nothing is read past what the buffer and the lengths allow.
      {"truncated message", {Truncated(v4, v4.size() - 1)}, "", false, false, nullptr},
      {"header only", {Truncated(v4, 16)}, "", false, false, nullptr},
      {"shorter than a header", {Truncated(v4, 15)}, "", false, false, nullptr},
      {"empty buffer", {Bytes()}, "", false, false, nullptr},
      {"zero message length", {Concat({Message(RTM_NEWADDR, Bytes(), 0xFFFFFFFF), v4})}, "", false, false, nullptr},
      {"message length 0 then data", {[] { Bytes b = Message(RTM_NEWADDR, Bytes(8, 0)); b[0] = b[1] = b[2] = b[3] = 0; return b; }()},
       "", false, false, nullptr},
      {"over-long message length",
       {Message(RTM_NEWADDR, AddressBody(AF_INET, 24, 0, 2, {Attribute(IFA_ADDRESS, AddressBytes("192.168.1.5"))}), 5000)},
       "", false, false, nullptr},
      {"body shorter than the address header", {Message(RTM_NEWADDR, Bytes(4, 2))}, "", false, false, nullptr},
      {"link body too short", {Message(RTM_NEWLINK, Bytes(8, 0)), Message(RTM_DELLINK, Bytes(3, 0))}, "", false, false, nullptr},
      {"address attribute too short",
       {Message(RTM_NEWADDR, AddressBody(AF_INET6, 64, 0, 2, {Attribute(IFA_ADDRESS, AddressBytes("192.168.1.5"))}))},
       "", false, false, nullptr},
      {"attribute length beyond the message",
       {Message(RTM_NEWADDR, AddressBody(AF_INET, 24, 0, 2, {Attribute(IFA_ADDRESS, AddressBytes("192.168.1.5"), 200)}))},
       "", false, false, nullptr},
      {"attribute length below its header",
       {Message(RTM_NEWADDR, AddressBody(AF_INET, 24, 0, 2, {Attribute(IFA_ADDRESS, AddressBytes("192.168.1.5"), 2)}))},
       "", false, false, nullptr},
      {"cache information too short: lifetime unknown",
       {Message(RTM_NEWADDR, AddressBody(AF_INET6, 64, 0, 2,
                                         {Attribute(IFA_ADDRESS, AddressBytes("2001:db8::5")),
                                          Attribute(IFA_CACHEINFO, Bytes(8, 0))}))},
       "2001:db8::5/64 f0 i2;", true, false, nullptr},
      {"message cut inside an attribute",
       {Truncated(Message(RTM_NEWADDR, AddressBody(AF_INET6, 64, 0, 2, {Attribute(IFA_ADDRESS, AddressBytes("2001:db8::5"))})), 30)},
       "", false, false, nullptr},
  };
  // Raised for the whole table because some cases look for log text, and set to 0 again after the
  // loop.
  base::SetVlogLevel(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log(/*also_print=*/false);
    // Init is not called, so there is no socket and the addresses can come only from the synthetic
    // messages.
    AddressTrackerLinux tracker;
    bool address_changed = false;
    bool link_changed = false;
    for (const Bytes& receive : c.receives) {
      // Without this reset a change from an earlier receive could hide the result of the last one:
      // in "repeated unchanged" the first receive reports a change and the second must not.
      address_changed = false;
      link_changed = false;
      // An exact-size heap copy: a read past its end is an ASan error.
      std::unique_ptr<char[]> exact(new char[receive.size() + (receive.empty() ? 1 : 0)]);
      // An empty vector may return a null data pointer, which memcpy does not accept even for zero
      // bytes.
      if (!receive.empty()) memcpy(exact.get(), receive.data(), receive.size());
      tracker.HandleMessages(exact.get(), receive.size(), &address_changed, &link_changed);
    }
    // Also shows that parsing stopped where it should: after an error or done message the valid
    // address behind it must not appear here.
    EXPECT_EQ(Describe(tracker.GetAddresses()), c.addresses);
    EXPECT_EQ(address_changed, c.address_changed);
    EXPECT_EQ(link_changed, c.link_changed);
    // A null |log| means that the case makes no claim about the log, not that the log has to be
    // empty.
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << c.log;
    }
  }
  // Reached even when a case fails, because the loop uses EXPECT checks, which do not leave the
  // function.
  base::SetVlogLevel(0);
}

// ---- The tracker against the kernel, in the private namespace ----

class CountingObserver : public AddressTracker::Observer {
 public:
  // Runs on the thread that registered the observer while the test reads the counters from the
  // main thread, hence the atomics. A call on another thread is counted rather than asserted, so
  // that the test can report it.
  void OnAddressChanged() override {
    if (runner_ && !runner_->BelongsToCurrentThread()) ++wrong_thread_;
    ++count_;
    // Wakes the test's loop, which waits for the count.
    main_runner_->PostTask(FROM_HERE, base::BindOnce([] {}));
  }
  // Must be called before the observer is added: notifications read both runners without a lock
  // and use |main_runner_| without a null check.
  void set_runners(base::scoped_refptr<base::SingleThreadTaskRunner> runner,
                   base::scoped_refptr<base::SingleThreadTaskRunner> main_runner) {
    runner_ = std::move(runner);
    main_runner_ = std::move(main_runner);
  }
  int count() const { return count_; }
  int wrong_thread() const { return wrong_thread_; }

 private:
  // The thread on which calls are expected; null turns the thread check off.
  base::scoped_refptr<base::SingleThreadTaskRunner> runner_;
  base::scoped_refptr<base::SingleThreadTaskRunner> main_runner_;
  std::atomic<int> count_{0};
  std::atomic<int> wrong_thread_{0};
};

// Gives each test a tracker that is not yet initialized, so that links can be prepared before
// Init. The namespace, unlike the tracker, is shared by the whole binary, and what one test leaves
// there is visible to the next.
class AddressTrackerNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine that does not permit private namespaces skips these tests with the reason instead
    // of failing them.
    if (!g_netns_error->empty()) GTEST_SKIP() << *g_netns_error;
    // Clears links that an earlier test left in the shared namespace.
    test::RemoveTestLinks();
  }
  // Relies on |threads_| and |observers_| having one entry each for every added observer, at the
  // same index. The threads are stopped here because |observers_| is destroyed before |threads_|,
  // and a notification still queued would otherwise run on a destroyed observer.
  void TearDown() override {
    for (size_t i = 0; i < threads_.size(); ++i) {
      // An observer that the test has already removed is removed a second time here, so
      // RemoveObserver has to tolerate an unknown observer.
      if (tracker_) tracker_->RemoveObserver(observers_[i].get());
      threads_[i]->Stop();
    }
  }

  // Runs |task| on |thread| and waits for it.
  static void RunOn(base::Thread* thread, base::OnceClosure task) {
    // |thread| must not be the calling thread: the wait below would keep it from ever reaching the
    // task.
    base::WaitableEvent done;
    thread->task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                   [](base::OnceClosure t, base::WaitableEvent* d) {
                                                     std::move(t).Run();
                                                     d->Signal();
                                                   },
                                                   std::move(task), &done));
    // A timeout fails the test but returns only from this helper, so the caller carries on.
    ASSERT_TRUE(done.TimedWait(kTimeout));
  }

  // Adds an observer registered from a thread of its own.
  CountingObserver* AddObserverOnThread(const std::string& name) {
    threads_.push_back(std::make_unique<base::Thread>(name));
    CHECK(threads_.back()->Start());
    observers_.push_back(std::make_unique<CountingObserver>());
    CountingObserver* observer = observers_.back().get();
    // Set before the observer is registered, since a notification may arrive as soon as it is.
    observer->set_runners(threads_.back()->task_runner(), env_.GetMainThreadTaskRunner());
    // The tracker notifies an observer on the sequence that added it, so AddObserver itself has to
    // run on the new thread. Waiting for it ensures that changes the test makes afterwards find
    // the observer registered.
    RunOn(threads_.back().get(), base::BindOnce(
                                     [](AddressTracker* t, CountingObserver* o) {
                                       t->AddObserver(o);
                                     },
                                     tracker_.get(), observer));
    // Owned by |observers_|. The pointer stays valid when the vector grows, because only the
    // unique_ptr moves.
    return observer;
  }

  // Lets the tracker read what the kernel has queued (the kernel queues its
  // messages before `ip` returns), then lets every observer thread run what was
  // posted to it.
  void Settle() {
    env_.GetMainThreadTaskRunner()->PostTask(FROM_HERE, base::BindOnce([] {}));
    // Comes before the observer threads are drained, because reading the socket is what posts the
    // notifications to them.
    env_.RunUntilIdle();
    // The empty task queues behind the notifications already posted to that thread, so those have
    // run once it has.
    for (auto& thread : threads_) RunOn(thread.get(), base::BindOnce([] {}));
  }

  // Waits for at least |count| calls per observer, counted since its creation. Extra calls go
  // unnoticed here, so tests that need an exact number call Settle and compare afterwards.
  bool WaitForCounts(int count) {
    return base::test::RunUntil(
        [&] {
          for (auto& o : observers_) {
            if (o->count() < count) return false;
          }
          return true;
        },
        kTimeout);
  }

  // Declared first so that the loop exists before the tracker and outlives it. The I/O type is
  // needed for watching the netlink descriptor.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::MainThreadType::IO};
  std::unique_ptr<AddressTrackerLinux> tracker_ = std::make_unique<AddressTrackerLinux>();
  std::vector<std::unique_ptr<base::Thread>> threads_;
  std::vector<std::unique_ptr<CountingObserver>> observers_;
};

TEST_F(AddressTrackerNamespaceTest, InitLoadsCurrentAddressesAndNotifiesNobody) {
  // In a new namespace the loopback link starts down; bringing it up makes the kernel assign the
  // two addresses looked for below.
  ASSERT_TRUE(test::RunIp({"link", "set", "lo", "up"}));
  // Added before Init, so a notification caused by the initial load would be counted.
  CountingObserver* observer = AddObserverOnThread("Observer1");
  // Taken after the observer's thread has started, so that descriptors opened by that thread are
  // not attributed to Init.
  const std::set<int> before = test::OpenDescriptors();
  tracker_->Init();
  tracker_->Init();  // Once is enough.
  // One descriptor more after two calls: the second Init opened none.
  EXPECT_EQ(test::OpenDescriptors().size(), before.size() + 1);
  // Without close-on-exec the socket would be inherited by child processes, such as the `ip`
  // commands run here.
  EXPECT_TRUE(test::NewDescriptorsWithoutCloseOnExec(before).empty());

  const std::string addresses = Describe(tracker_->GetAddresses());
  // The space after the prefix length ends the number, so "/8 " cannot match "/80".
  EXPECT_NE(addresses.find("127.0.0.1/8 "), std::string::npos) << addresses;
  EXPECT_NE(addresses.find("::1/128 "), std::string::npos) << addresses;
  Settle();
  EXPECT_EQ(observer->count(), 0);
}

TEST_F(AddressTrackerNamespaceTest, AddressChangesNotifyEachObserverOnItsThread) {
  ASSERT_TRUE(test::SetUpVethWithDefaultRoutes());
  tracker_->Init();
  CountingObserver* first = AddObserverOnThread("Observer1");
  CountingObserver* second = AddObserverOnThread("Observer2");
  // No IPv4 address yet: no netmask for the (unspecified) local address.
  {
    base::test::ScopedLogCapture log;
    EXPECT_TRUE(tracker_->GetNetmask().empty());
    EXPECT_TRUE(log.Contains("Failed to get netmask"));
  }

  ASSERT_TRUE(test::RunIp({"addr", "add", "10.1.2.3/20", "dev", "vt0"}));
  ASSERT_TRUE(WaitForCounts(1));
  // The wait ends at the first call; settling gives a surplus notification the chance to show
  // before the exact comparison.
  Settle();
  EXPECT_EQ(first->count(), 1);
  EXPECT_EQ(second->count(), 1);
  EXPECT_EQ(first->wrong_thread() + second->wrong_thread(), 0);
  EXPECT_EQ(tracker_->GetLocalAddress().ToString(), "10.1.2.3");
  // A /20 prefix covers two full bytes and the upper four bits of the third: 11110000 is 240.
  EXPECT_EQ(tracker_->GetNetmask().ToString(), "255.255.240.0");

  // The kernel repeats the address with the same attributes: nothing to tell.
  ASSERT_TRUE(test::RunIp({"addr", "replace", "10.1.2.3/20", "dev", "vt0"}));
  // There is no count to wait for when nothing should happen, so the queues are drained instead.
  Settle();
  EXPECT_EQ(first->count(), 1);
  EXPECT_EQ(second->count(), 1);

  ASSERT_TRUE(test::RunIp({"addr", "del", "10.1.2.3/20", "dev", "vt0"}));
  ASSERT_TRUE(WaitForCounts(2));
  Settle();
  EXPECT_EQ(first->count(), 2);
  EXPECT_EQ(second->count(), 2);
  EXPECT_EQ(Describe(tracker_->GetAddresses()).find("10.1.2.3"), std::string::npos);

  // "nodad" skips duplicate address detection, so the address is not held back as tentative. A
  // preferred lifetime of 0 makes it deprecated from the start while it remains valid.
  ASSERT_TRUE(test::RunIp({"-6", "addr", "add", "2001:db8::7/64", "dev", "vt0", "nodad",
                           "valid_lft", "forever", "preferred_lft", "0"}));
  ASSERT_TRUE(WaitForCounts(3));
  bool found = false;
  for (const auto& entry : tracker_->GetAddresses()) {
    if (entry.first.ToString() != "2001:db8::7") continue;
    found = true;
    // Tests the single bit, because the kernel may set other flags on the same address.
    EXPECT_TRUE(entry.second.flags & IFA_F_DEPRECATED);
    EXPECT_EQ(entry.second.family, ADDRESS_FAMILY_IPV6);
    EXPECT_EQ(entry.second.prefix_length, 64);
  }
  // If the address were absent, the loop above would have checked nothing.
  EXPECT_TRUE(found);
}

TEST_F(AddressTrackerNamespaceTest, LinkChangesAloneNotifyNobody) {
  ASSERT_TRUE(test::RunIp({"link", "set", "lo", "up"}));
  ASSERT_TRUE(test::RunIp({"link", "add", "vt2", "type", "veth", "peer", "name", "vt3"}));
  // Otherwise the kernel would give each end a link-local IPv6 address when it comes up, and that
  // address change would rightly notify the observer.
  ASSERT_TRUE(test::RunIp({"link", "set", "vt2", "addrgenmode", "none"}));
  ASSERT_TRUE(test::RunIp({"link", "set", "vt3", "addrgenmode", "none"}));
  tracker_->Init();
  CountingObserver* observer = AddObserverOnThread("Observer1");
  // A veth end has a carrier only while its peer is up too, so both ends are switched. Settling in
  // each round lets the tracker process every transition.
  for (const char* state : {"up", "down", "up"}) {
    ASSERT_TRUE(test::RunIp({"link", "set", "vt2", state}));
    ASSERT_TRUE(test::RunIp({"link", "set", "vt3", state}));
    Settle();
  }
  EXPECT_EQ(observer->count(), 0);
}

// The notification is already queued for the first observer when that observer is removed, so it
// has to be dropped at delivery time rather than at posting time.
TEST_F(AddressTrackerNamespaceTest, RemovedObserverMissesPostedNotification) {
  ASSERT_TRUE(test::SetUpVethWithDefaultRoutes());
  tracker_->Init();
  CountingObserver* removed = AddObserverOnThread("Observer1");
  CountingObserver* kept = AddObserverOnThread("Observer2");

  // Hold the first observer's thread so the notification waits in its queue.
  base::WaitableEvent release;
  base::WaitableEvent holding;
  threads_[0]->task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](base::WaitableEvent* h, base::WaitableEvent* r) {
                       h->Signal();
                       r->TimedWait(kTimeout);
                     },
                     &holding, &release));
  // The address must not change before the thread is really held, or the notification could be
  // delivered ahead of the removal.
  ASSERT_TRUE(holding.TimedWait(kTimeout));

  ASSERT_TRUE(test::RunIp({"addr", "add", "10.1.2.3/20", "dev", "vt0"}));
  // WaitForCounts would also wait for the held observer. Once the other observer has counted its
  // call, the tracker has sent out the change.
  ASSERT_TRUE(base::test::RunUntil([&] { return kept->count() == 1; }, kTimeout));
  // Has to precede the release: the held thread could otherwise deliver the notification first.
  tracker_->RemoveObserver(removed);
  release.Signal();
  Settle();
  EXPECT_EQ(removed->count(), 0);
  EXPECT_EQ(kept->count(), 1);
}

// A burst larger than the socket can queue: the kernel drops part of it, and the
// tracker reloads the addresses, so the address deleted in the burst is gone and
// every one added is there.
TEST_F(AddressTrackerNamespaceTest, OverrunIsFollowedByAFreshDump) {
  ASSERT_TRUE(test::SetUpVethWithDefaultRoutes());
  tracker_->Init();
  CountingObserver* observer = AddObserverOnThread("Observer1");
  ASSERT_TRUE(test::RunIp({"addr", "add", "10.1.2.3/20", "dev", "vt0"}));
  ASSERT_TRUE(WaitForCounts(1));

  // The tracker reads only when this thread's loop runs: until then it all queues.
  constexpr int kAdded = 1500;
  // A writable array, since mkstemp replaces the X characters in place; the finished name is then
  // passed to `ip`.
  char path[] = "/tmp/address_burst_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string batch;
  for (int i = 0; i < kAdded; ++i) {
    // Hosts run from 1 to 250 within each third byte, so the last one, i = 1499, is 10.2.5.250.
    batch += "addr add 10.2." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250) +
             "/32 dev vt0\n";
  }
  // Placed last, when the queue is likely to be full already, so that the deletion is among the
  // messages the kernel drops.
  batch += "addr del 10.1.2.3/20 dev vt0\n";
  ASSERT_EQ(write(fd, batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
  close(fd);
  base::test::ScopedLogCapture log(false);
  // The result is kept so that the temporary file is removed before a failed assertion can leave
  // the test.
  const bool ran = test::RunIp({"-batch", path});
  unlink(path);
  ASSERT_TRUE(ran);

  ASSERT_TRUE(base::test::RunUntil(
      [&] {
        // Asks for both ends of the burst: the deleted address is gone and the last added one is
        // present.
        const std::string addresses = Describe(tracker_->GetAddresses());
        return addresses.find("10.1.2.3/") == std::string::npos &&
               addresses.find("10.2.5.250/32") != std::string::npos;
      },
      kTimeout));
  // Proves that the burst did overflow the queue; if it fitted, the rest of the test would say
  // nothing about reloading.
  EXPECT_TRUE(log.Contains("NETLINK socket overran; reloading the addresses"));
  int added = 0;
  for (const auto& entry : tracker_->GetAddresses()) {
    if (entry.first.ToString().rfind("10.2.", 0) == 0) ++added;
  }
  EXPECT_EQ(added, kAdded);
  Settle();
  // One call for the first address and at least one for the burst. The exact number depends on how
  // the messages are spread over the reads.
  EXPECT_GE(observer->count(), 2);
}

// Any process may send to the tracker's socket; only the kernel is believed.
TEST_F(AddressTrackerNamespaceTest, MessageFromAnotherSenderChangesNothing) {
  ASSERT_TRUE(test::SetUpVethWithDefaultRoutes());
  tracker_->Init();
  CountingObserver* observer = AddObserverOnThread("Observer1");
  const int sender = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  ASSERT_GE(sender, 0);
  sockaddr_nl local = {};
  local.nl_family = AF_NETLINK;
  // With a port id of 0 in |local| the kernel picks a free one for the sender.
  ASSERT_EQ(bind(sender, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  sockaddr_nl destination = {};
  destination.nl_family = AF_NETLINK;
  destination.nl_pid = tracker_->PortIdForTesting();
  // Port id 0 addresses the kernel itself, so the message would never reach the tracker.
  ASSERT_NE(destination.nl_pid, 0u);
  // Well formed throughout, so that the sender is the only reason left for ignoring it.
  const Bytes forged = Message(
      RTM_NEWADDR, AddressBody(AF_INET, 24, 0, 2, {Attribute(IFA_LOCAL, AddressBytes("192.0.2.7"))}));
  ASSERT_EQ(sendto(sender, forged.data(), forged.size(), 0,
                   reinterpret_cast<const sockaddr*>(&destination), sizeof(destination)),
            static_cast<ssize_t>(forged.size()));
  close(sender);

  // A real change queued after the forged message: once it is read, so is that.
  ASSERT_TRUE(test::RunIp({"addr", "add", "10.1.2.3/20", "dev", "vt0"}));
  ASSERT_TRUE(WaitForCounts(1));
  Settle();
  const std::string addresses = Describe(tracker_->GetAddresses());
  EXPECT_EQ(addresses.find("192.0.2.7"), std::string::npos) << addresses;
  EXPECT_NE(addresses.find("10.1.2.3/20"), std::string::npos) << addresses;
  // Exactly the real change: a second call would mean that the other sender's message had an
  // effect.
  EXPECT_EQ(observer->count(), 1);
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
