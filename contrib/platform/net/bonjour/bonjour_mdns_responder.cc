#include "contrib/platform/net/bonjour/bonjour_mdns_responder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "contrib/core/logging.h"

namespace vocari {

namespace {

// The DNS-SD calls take the TXT length as 16 bits; a longer record would be cut.
constexpr size_t kMaxTxtRecordSize = 0xFFFF;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// static
const DnsSdFunctions& DnsSdFunctions::Library() {
  static const DnsSdFunctions functions = {
      &DNSServiceRegister,  &DNSServiceProcessResult, &DNSServiceRefSockFD,
      &DNSServiceRefDeallocate, &DNSServiceUpdateRecord,
  };
  return functions;
}

int32_t ClassifyDnsSdError(DNSServiceErrorType error) {
  switch (error) {
    case kDNSServiceErr_NoError:
      return kMdnsSucceeded;
    case kDNSServiceErr_Incompatible:
    case kDNSServiceErr_BadParam:
    case kDNSServiceErr_NoMemory:
      return kMdnsFailedForGood;
    default:
      return kMdnsFailedRetry;
  }
}

class BonjourMdnsResponder::AddServiceTask : public core::TaskQueue::Task {
 public:
  AddServiceTask(BonjourMdnsResponder* responder, std::string service_type,
                 std::string instance_name, uint16_t port, std::string txt_record,
                 MdnsResultCallback done)
      : responder(responder),
        service_type(std::move(service_type)),
        instance_name(std::move(instance_name)),
        id(InstanceId(this->service_type, this->instance_name)),
        port(port),
        txt_record(std::move(txt_record)),
        done(std::move(done)) {}
  void Run() override { responder->DoAddService(this); }

  BonjourMdnsResponder* const responder;
  const std::string service_type;
  const std::string instance_name;
  const std::string id;
  const uint16_t port;
  const std::string txt_record;
  MdnsResultCallback done;
  bool reported = false;
};

class BonjourMdnsResponder::RemoveServiceTask : public core::TaskQueue::Task {
 public:
  RemoveServiceTask(BonjourMdnsResponder* responder, std::string id)
      : responder_(responder), id_(std::move(id)) {}
  void Run() override { responder_->DoRemoveService(id_); }

 private:
  BonjourMdnsResponder* const responder_;
  const std::string id_;
};

class BonjourMdnsResponder::UpdateTxtRecordTask : public core::TaskQueue::Task {
 public:
  UpdateTxtRecordTask(BonjourMdnsResponder* responder, std::string id, std::string txt_record,
                      MdnsResultCallback done)
      : responder_(responder),
        id_(std::move(id)),
        txt_record_(std::move(txt_record)),
        done_(std::move(done)) {}
  void Run() override { responder_->DoUpdateTxtRecord(id_, txt_record_, &done_); }

 private:
  BonjourMdnsResponder* const responder_;
  const std::string id_;
  const std::string txt_record_;
  MdnsResultCallback done_;
};

class BonjourMdnsResponder::RemoveAllTask : public core::TaskQueue::Task {
 public:
  explicit RemoveAllTask(BonjourMdnsResponder* responder) : responder_(responder) {}
  void Run() override { responder_->DoRemoveAll(); }

 private:
  BonjourMdnsResponder* const responder_;
};

BonjourMdnsResponder::WakeFd::WakeFd() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd < 0) CORE_LOG(ERROR) << "eventfd() failed: " << strerror(errno);
}

BonjourMdnsResponder::WakeFd::~WakeFd() {
  if (fd >= 0) close(fd);
}

BonjourMdnsResponder::BonjourMdnsResponder()
    : BonjourMdnsResponder(&DnsSdFunctions::Library(), kDefaultReplyTimeoutMs) {}

BonjourMdnsResponder::BonjourMdnsResponder(const DnsSdFunctions* functions,
                                           int reply_timeout_ms)
    : functions_(functions), reply_timeout_ms_(reply_timeout_ms) {
  CORE_CHECK(functions_);
}

BonjourMdnsResponder::~BonjourMdnsResponder() {
  // End a wait in progress; queued registrations then fail at once.
  if (wake_.fd >= 0) {
    const uint64_t one = 1;
    ssize_t written = write(wake_.fd, &one, sizeof(one));
    (void)written;
  }
  task_queue_.Post(std::make_unique<RemoveAllTask>(this));
  // The task queue's destructor (it is the last member) runs everything queued, the
  // removal last, and joins the thread.
}

// static
std::string BonjourMdnsResponder::InstanceId(const std::string& service_type,
                                             const std::string& instance_name) {
  return instance_name + "." + service_type;
}

void BonjourMdnsResponder::AddService(const std::string& service_type,
                                      const std::string& instance_name, uint16_t port,
                                      const std::string& txt_record, MdnsResultCallback done) {
  task_queue_.Post(std::make_unique<AddServiceTask>(this, service_type, instance_name, port,
                                                    txt_record, std::move(done)));
}

void BonjourMdnsResponder::RemoveService(const std::string& service_type,
                                         const std::string& instance_name) {
  task_queue_.Post(
      std::make_unique<RemoveServiceTask>(this, InstanceId(service_type, instance_name)));
}

void BonjourMdnsResponder::UpdateTxtRecord(const std::string& service_type,
                                           const std::string& instance_name,
                                           const std::string& txt_record,
                                           MdnsResultCallback done) {
  task_queue_.Post(std::make_unique<UpdateTxtRecordTask>(
      this, InstanceId(service_type, instance_name), txt_record, std::move(done)));
}

// static
void BonjourMdnsResponder::Report(int32_t status, const std::string& message,
                                  const std::string& id, MdnsResultCallback* done) {
  if (status == kMdnsSucceeded) {
    CORE_LOG(INFO) << "Request succeeded service_instance_id=" << id << " message: " << message;
  } else {
    CORE_LOG(WARNING) << "Request failed service_instance_id=" << id << " message: " << message;
  }
  done->RunOnce(status, message);
}

void BonjourMdnsResponder::DoAddService(AddServiceTask* task) {
  if (services_.count(task->id)) {
    task->reported = true;
    Report(kMdnsFailedForGood, "Duplicate service instance encountered", task->id, &task->done);
    return;
  }
  if (task->txt_record.size() > kMaxTxtRecordSize) {
    task->reported = true;
    Report(kMdnsFailedForGood, "TXT record too long", task->id, &task->done);
    return;
  }
  CORE_LOG(INFO) << "Registering mdns service instance: " << task->id;
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType error = functions_->service_register(
      &ref, 0, 0, task->instance_name.c_str(), task->service_type.c_str(), nullptr, nullptr,
      htons(task->port), static_cast<uint16_t>(task->txt_record.size()),
      task->txt_record.data(), &BonjourMdnsResponder::OnRegisterReply, task);
  if (error != kDNSServiceErr_NoError) {
    task->reported = true;
    Report(ClassifyDnsSdError(error),
           "DNSServiceRegister() failed error_code=" + std::to_string(error), task->id,
           &task->done);
    return;
  }

  // One ProcessResult may handle only an intermediate message of the daemon and return
  // without running the reply handler, so wait and process until the handler has
  // reported. A handler that failed released |ref|: it is not touched afterwards.
  const int sock_fd = functions_->ref_sock_fd(ref);
  const int64_t deadline = NowMs() + reply_timeout_ms_;
  while (!task->reported) {
    struct pollfd fds[2] = {{sock_fd, POLLIN, 0}, {wake_.fd, POLLIN, 0}};
    const int64_t remaining = deadline - NowMs();
    const int ready = remaining > 0 ? poll(fds, 2, static_cast<int>(remaining)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    std::string failure;
    if (ready < 0) {
      failure = std::string("poll() failed: ") + strerror(errno);
    } else if (ready == 0) {
      failure = "DNSServiceProcessResult() timed out";
    } else if (fds[1].revents & POLLIN) {
      failure = "DNSServiceProcessResult() cancelled: the responder is shutting down";
    } else {
      const DNSServiceErrorType result = functions_->process_result(ref);
      if (task->reported) break;
      if (result == kDNSServiceErr_NoError) continue;
      functions_->ref_deallocate(ref);
      task->reported = true;
      Report(ClassifyDnsSdError(result),
             "DNSServiceProcessResult() failed error_code=" + std::to_string(result), task->id,
             &task->done);
      return;
    }
    functions_->ref_deallocate(ref);
    task->reported = true;
    Report(kMdnsFailedRetry, failure, task->id, &task->done);
    return;
  }
}

// static
void DNSSD_API BonjourMdnsResponder::OnRegisterReply(DNSServiceRef ref, DNSServiceFlags flags,
                                                     DNSServiceErrorType error,
                                                     const char* name, const char* type,
                                                     const char* domain, void* context) {
  auto* task = static_cast<AddServiceTask*>(context);
  if (task->reported) return;  // A stray second reply.
  BonjourMdnsResponder* responder = task->responder;
  task->reported = true;
  if (error != kDNSServiceErr_NoError) {
    responder->functions_->ref_deallocate(ref);
    Report(ClassifyDnsSdError(error),
           "OnDNSServiceRegisterReply() failed error_code=" + std::to_string(error), task->id,
           &task->done);
    return;
  }
  // The daemon may have renamed the service after a conflict; it stays known by the
  // requested name.
  responder->services_[task->id] = ref;
  Report(kMdnsSucceeded, "", task->id, &task->done);
}

void BonjourMdnsResponder::DoRemoveService(const std::string& id) {
  auto it = services_.find(id);
  if (it == services_.end()) {
    CORE_LOG(WARNING) << "Can't remove unknown service instance: " << id;
    return;
  }
  CORE_LOG(INFO) << "Unregistering mdns service instance: " << id;
  functions_->ref_deallocate(it->second);
  services_.erase(it);
}

void BonjourMdnsResponder::DoUpdateTxtRecord(const std::string& id,
                                             const std::string& txt_record,
                                             MdnsResultCallback* done) {
  auto it = services_.find(id);
  if (it == services_.end()) {
    Report(kMdnsFailedForGood, "Unknown service instance encountered", id, done);
    return;
  }
  if (txt_record.size() > kMaxTxtRecordSize) {
    Report(kMdnsFailedForGood, "TXT record too long", id, done);
    return;
  }
  CORE_LOG(INFO) << "Updating txt record for service instance: " << id;
  // Flags 0: the compatibility library refuses any other value, and the primary TXT
  // record needs none.
  const DNSServiceErrorType error = functions_->update_record(
      it->second, nullptr, 0, static_cast<uint16_t>(txt_record.size()), txt_record.data(), 0);
  if (error != kDNSServiceErr_NoError) {
    Report(ClassifyDnsSdError(error),
           "DNSServiceUpdateRecord failed. error_code=" + std::to_string(error), id, done);
    return;
  }
  Report(kMdnsSucceeded, "", id, done);
}

void BonjourMdnsResponder::DoRemoveAll() {
  while (!services_.empty()) DoRemoveService(services_.begin()->first);
}

}  // namespace vocari
