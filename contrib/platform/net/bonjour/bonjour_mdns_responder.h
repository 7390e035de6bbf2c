// The reference `MdnsResponder`: a client of the system's mDNS daemon through the
// DNS-SD client library. Every request runs on the responder's own thread
// "BonjourMdnsResponder", one at a time, in order; each outcome is logged and handed
// to the request's callback there.
//
// The library's calls talk to the daemon over D-Bus and may block for minutes while it
// does not answer. They run one at a time, in order, on a thread
// of their own; the responder waits for each with a bound and gives up on it when the
// bound passes. What such a call works on is shared with that thread, so a call that
// returns late touches neither the responder nor its request, and a registration that
// completes after the responder gave up on it is withdrawn there at once.
//
// A registration (the library's call and the daemon's reply) is bounded by the reply
// time-out; a daemon that never answers fails that request (status 1, retryable)
// instead of blocking every later request and the destructor. A TXT record update has
// the same bound. Destruction wakes a wait in progress, fails queued registrations at
// once with status 1, withdraws every registration and lets the queued requests
// finish, all within the shutdown time-out; library calls still blocked then are left
// to finish on their own thread, which withdraws what is left once the daemon answers.
//
// Owned by the network provider. Operations may be called from any thread.
#ifndef CONTRIB_PLATFORM_NET_BONJOUR_BONJOUR_MDNS_RESPONDER_H_
#define CONTRIB_PLATFORM_NET_BONJOUR_BONJOUR_MDNS_RESPONDER_H_

#include <dns_sd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "contrib/core/task_queue.h"
#include "contrib/core/thread.h"
#include "contrib/platform/mdns_responder.h"

namespace vocari {

// The DNS-SD calls the responder makes. Production uses the library's; tests pass a
// table of fakes.
struct DnsSdFunctions {
  DNSServiceErrorType (*service_register)(DNSServiceRef* ref, DNSServiceFlags flags,
                                          uint32_t interface_index, const char* name,
                                          const char* regtype, const char* domain,
                                          const char* host, uint16_t port, uint16_t txt_len,
                                          const void* txt_record,
                                          DNSServiceRegisterReply callback, void* context);
  DNSServiceErrorType (*process_result)(DNSServiceRef ref);
  int (*ref_sock_fd)(DNSServiceRef ref);
  void (*ref_deallocate)(DNSServiceRef ref);
  DNSServiceErrorType (*update_record)(DNSServiceRef ref, DNSRecordRef record,
                                       DNSServiceFlags flags, uint16_t rdlen,
                                       const void* rdata, uint32_t ttl);

  static const DnsSdFunctions& Library();
};

// The status a DNS-SD error code maps to: 0 for the three codes that retrying cannot
// fix, 1 for every other non-zero code.
int32_t ClassifyDnsSdError(DNSServiceErrorType error);

class BonjourMdnsResponder : public MdnsResponder {
 public:
  static constexpr int kDefaultReplyTimeoutMs = 10000;
  static constexpr int kDefaultShutdownTimeoutMs = 2000;

  BonjourMdnsResponder();
  // |functions| must outlive every call made through it, also those left running when
  // the responder is gone.
  BonjourMdnsResponder(const DnsSdFunctions* functions, int reply_timeout_ms,
                       int shutdown_timeout_ms = kDefaultShutdownTimeoutMs);
  BonjourMdnsResponder(const BonjourMdnsResponder&) = delete;
  BonjourMdnsResponder& operator=(const BonjourMdnsResponder&) = delete;
  ~BonjourMdnsResponder() override;

  void AddService(const std::string& service_type, const std::string& instance_name,
                  uint16_t port, const std::string& txt_record,
                  MdnsResultCallback done) override;
  void RemoveService(const std::string& service_type,
                     const std::string& instance_name) override;
  void UpdateTxtRecord(const std::string& service_type, const std::string& instance_name,
                       const std::string& txt_record, MdnsResultCallback done) override;

 private:
  class AddServiceTask;
  class RemoveServiceTask;
  class UpdateTxtRecordTask;
  class RemoveAllTask;
  class LibraryThread;
  struct LibraryCall;
  struct Registration;
  friend class AddServiceTask;

  static std::string InstanceId(const std::string& service_type,
                                const std::string& instance_name);
  static void Report(int32_t status, const std::string& message, const std::string& id,
                     MdnsResultCallback* done);
  static void DNSSD_API OnRegisterReply(DNSServiceRef ref, DNSServiceFlags flags,
                                        DNSServiceErrorType error, const char* name,
                                        const char* type, const char* domain, void* context);

  // Waits until |fd| is readable (true) or |deadline_ms| passes. Once destruction began
  // a |cancellable| wait ends at once, any other at the shutdown deadline. On false,
  // |failure| says why, naming |call|.
  bool WaitReadable(int fd, int64_t deadline_ms, bool cancellable, const std::string& call,
                    std::string* failure);
  // Waits as WaitReadable does for |pending| to finish on the library's thread; on false
  // it has been given up on.
  bool WaitForCall(LibraryCall* pending, int64_t deadline_ms, bool cancellable,
                   const std::string& call, std::string* failure);

  // Tasks, on the responder's thread.
  void DoAddService(AddServiceTask* task);
  void DoRemoveService(const std::string& id);
  void DoUpdateTxtRecord(const std::string& id, const std::string& txt_record,
                         MdnsResultCallback* done);
  void DoRemoveAll();

  const DnsSdFunctions* const functions_;
  const int reply_timeout_ms_;
  const int shutdown_timeout_ms_;
  // Zero until destruction begins, then the monotonic time by which it ends.
  std::atomic<int64_t> shutdown_deadline_ms_{0};
  // Readable once destruction began. Closed only after the thread has joined.
  struct WakeFd {
    WakeFd();
    ~WakeFd();
    int fd;
  } wake_;
  // Destroyed after the responder's thread has joined.
  std::unique_ptr<LibraryThread> library_;
  std::unordered_map<std::string, DNSServiceRef> services_;  // Responder thread only.
  core::Thread thread_{"BonjourMdnsResponder"};
  core::TaskQueue task_queue_{&thread_};  // Last: its destructor drains and joins.
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_NET_BONJOUR_BONJOUR_MDNS_RESPONDER_H_
