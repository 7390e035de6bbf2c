// The reference `MdnsResponder`: a client of the system's mDNS daemon through the
// DNS-SD client library. Every request runs on the responder's own thread
// "BonjourMdnsResponder", one at a time, in order; each outcome is logged and handed
// to the request's callback there.
//
// A registration waits for the daemon's reply on the DNS-SD socket together with a
// wake-up descriptor, never longer than the reply time-out: a daemon that never
// answers fails that request (status 1, retryable) instead of blocking every later
// request and the destructor. Destruction wakes a wait in progress, withdraws every
// registration, lets the queued requests finish (queued registrations fail at once
// with status 1) and joins the thread.
//
// Owned by the network provider. Operations may be called from any thread.
#ifndef CONTRIB_PLATFORM_NET_BONJOUR_BONJOUR_MDNS_RESPONDER_H_
#define CONTRIB_PLATFORM_NET_BONJOUR_BONJOUR_MDNS_RESPONDER_H_

#include <dns_sd.h>

#include <atomic>
#include <cstdint>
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

  BonjourMdnsResponder();
  // |functions| must outlive the responder.
  BonjourMdnsResponder(const DnsSdFunctions* functions, int reply_timeout_ms);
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
  friend class AddServiceTask;

  static std::string InstanceId(const std::string& service_type,
                                const std::string& instance_name);
  static void Report(int32_t status, const std::string& message, const std::string& id,
                     MdnsResultCallback* done);
  static void DNSSD_API OnRegisterReply(DNSServiceRef ref, DNSServiceFlags flags,
                                        DNSServiceErrorType error, const char* name,
                                        const char* type, const char* domain, void* context);

  // Tasks, on the responder's thread.
  void DoAddService(AddServiceTask* task);
  void DoRemoveService(const std::string& id);
  void DoUpdateTxtRecord(const std::string& id, const std::string& txt_record,
                         MdnsResultCallback* done);
  void DoRemoveAll();

  const DnsSdFunctions* const functions_;
  const int reply_timeout_ms_;
  // Readable once destruction began. Closed only after the thread has joined.
  struct WakeFd {
    WakeFd();
    ~WakeFd();
    int fd;
  } wake_;
  std::unordered_map<std::string, DNSServiceRef> services_;  // Responder thread only.
  core::Thread thread_{"BonjourMdnsResponder"};
  core::TaskQueue task_queue_{&thread_};  // Last: its destructor drains and joins.
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_NET_BONJOUR_BONJOUR_MDNS_RESPONDER_H_
