#include "contrib/platform/net/bonjour/bonjour_mdns_responder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "contrib/core/logging.h"

namespace vocari {

namespace {

// The DNS-SD calls take the TXT length as 16 bits; a longer record would be cut.
constexpr size_t kMaxTxtRecordSize = 0xFFFF;

constexpr char kShuttingDown[] = " cancelled: the responder is shutting down";

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Signal(int fd) {
  const uint64_t one = 1;
  ssize_t written = write(fd, &one, sizeof(one));
  (void)written;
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

// A call to make on the library's thread. |withdraw|, when set, undoes what |run|
// leaves behind for a responder that gave up waiting: it runs after |run| when the
// responder gave up during it, and in its place when the responder gave up before.
struct BonjourMdnsResponder::LibraryCall {
  std::function<void()> run;
  std::function<void()> withdraw;
  bool done = false;      // Guarded by the library thread's lock.
  bool given_up = false;  // Guarded by the library thread's lock.
};

// The thread that makes the library's calls, one at a time, in posting order. What it
// works on is held by the calls and by its own shared state, never by the responder,
// so it may outlive the responder when a call stays blocked.
class BonjourMdnsResponder::LibraryThread {
 public:
  LibraryThread() : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread(&LibraryThread::Loop, shared_);
  }
  LibraryThread(const LibraryThread&) = delete;
  LibraryThread& operator=(const LibraryThread&) = delete;

  // Joins the thread when it has nothing left to do. A thread still inside a call is
  // left to finish its calls, withdrawals included, on its own: joining it could wait
  // as long as the daemon does not answer.
  ~LibraryThread() {
    bool idle;
    {
      std::lock_guard<std::mutex> hold(shared_->lock);
      shared_->stopping = true;
      idle = !shared_->busy && shared_->calls.empty();
    }
    shared_->cond.notify_all();
    if (idle) {
      thread_.join();
      return;
    }
    CORE_LOG(WARNING) << "DNS-SD calls still blocked at shutdown are left to finish on their "
                         "own thread";
    thread_.detach();
  }

  std::shared_ptr<LibraryCall> Post(std::function<void()> run,
                                    std::function<void()> withdraw = nullptr) {
    auto call = std::make_shared<LibraryCall>();
    call->run = std::move(run);
    call->withdraw = std::move(withdraw);
    {
      std::lock_guard<std::mutex> hold(shared_->lock);
      shared_->calls.push_back(call);
    }
    shared_->cond.notify_all();
    return call;
  }

  // Readable after a call has finished.
  int done_fd() const { return shared_->done_fd; }

  bool Finished(LibraryCall* call) {
    uint64_t count;
    ssize_t got = read(shared_->done_fd, &count, sizeof(count));
    (void)got;
    std::lock_guard<std::mutex> hold(shared_->lock);
    return call->done;
  }

  // False when |call| finished first, and the caller has its results after all.
  bool GiveUp(LibraryCall* call) {
    std::lock_guard<std::mutex> hold(shared_->lock);
    if (call->done) return false;
    call->given_up = true;
    return true;
  }

 private:
  struct Shared {
    Shared() : done_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
      if (done_fd < 0) CORE_LOG(ERROR) << "eventfd() failed: " << strerror(errno);
    }
    ~Shared() {
      if (done_fd >= 0) close(done_fd);
    }
    std::mutex lock;
    std::condition_variable cond;
    std::deque<std::shared_ptr<LibraryCall>> calls;
    bool busy = false;
    bool stopping = false;
    const int done_fd;
  };

  static void Loop(std::shared_ptr<Shared> shared) {
    pthread_setname_np(pthread_self(), "MdnsDnsSdCalls");
    for (;;) {
      std::shared_ptr<LibraryCall> call;
      bool given_up;
      {
        std::unique_lock<std::mutex> hold(shared->lock);
        shared->cond.wait(hold, [&] { return shared->stopping || !shared->calls.empty(); });
        if (shared->calls.empty()) return;
        call = std::move(shared->calls.front());
        shared->calls.pop_front();
        shared->busy = true;
        given_up = call->given_up;
      }
      if (!given_up) call->run();
      bool withdraw;
      {
        std::lock_guard<std::mutex> hold(shared->lock);
        call->done = true;
        withdraw = call->given_up && call->withdraw;
        // Idle from here unless a withdrawal is due, so a destructor that saw the last
        // call finish joins this thread.
        if (!withdraw) shared->busy = false;
      }
      Signal(shared->done_fd);
      if (!withdraw) continue;
      call->withdraw();
      std::lock_guard<std::mutex> hold(shared->lock);
      shared->busy = false;
    }
  }

  const std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// One registration, shared by the calls made for it. The library's thread writes it
// (the reply handler too, inside ProcessResult); the responder reads it only after the
// call that wrote it has finished.
struct BonjourMdnsResponder::Registration {
  explicit Registration(const DnsSdFunctions* functions) : functions(functions) {}

  void Register(const std::string& instance_name, const std::string& service_type,
                uint16_t port, const std::string& txt_record) {
    DNSServiceRef new_ref = nullptr;
    register_error = functions->service_register(
        &new_ref, 0, 0, instance_name.c_str(), service_type.c_str(), nullptr, nullptr,
        htons(port), static_cast<uint16_t>(txt_record.size()), txt_record.data(),
        &BonjourMdnsResponder::OnRegisterReply, this);
    if (register_error != kDNSServiceErr_NoError) return;
    ref = new_ref;
    sock_fd = functions->ref_sock_fd(ref);
  }

  void Process() {
    process_error = functions->process_result(ref);
    if (!replied && process_error != kDNSServiceErr_NoError) Release();
  }

  // Withdraws the registration unless it was never made or is released already.
  void Release() {
    if (!ref || released) return;
    released = true;
    functions->ref_deallocate(ref);
  }

  const DnsSdFunctions* const functions;
  DNSServiceRef ref = nullptr;
  DNSServiceErrorType register_error = kDNSServiceErr_NoError;
  int sock_fd = -1;
  DNSServiceErrorType process_error = kDNSServiceErr_NoError;
  bool replied = false;
  DNSServiceErrorType reply_error = kDNSServiceErr_NoError;
  bool released = false;
};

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
                                           int reply_timeout_ms, int shutdown_timeout_ms)
    : functions_(functions),
      reply_timeout_ms_(reply_timeout_ms),
      shutdown_timeout_ms_(shutdown_timeout_ms),
      library_(std::make_unique<LibraryThread>()) {
  CORE_CHECK(functions_);
}

BonjourMdnsResponder::~BonjourMdnsResponder() {
  // Every wait from here on ends by this deadline. The wake-up ends a registration's
  // wait in progress; queued registrations then fail at once.
  shutdown_deadline_ms_.store(NowMs() + shutdown_timeout_ms_);
  if (wake_.fd >= 0) Signal(wake_.fd);
  task_queue_.Post(std::make_unique<RemoveAllTask>(this));
  // The task queue's destructor (it is the last member) runs everything queued, the
  // removal last, and joins the thread; the library's thread goes after it.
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

bool BonjourMdnsResponder::WaitReadable(int fd, int64_t deadline_ms, bool cancellable,
                                        const std::string& call, std::string* failure) {
  for (;;) {
    const int64_t shutdown_deadline = shutdown_deadline_ms_.load();
    int64_t end = deadline_ms;
    if (shutdown_deadline != 0) {
      if (cancellable) {
        *failure = call + kShuttingDown;
        return false;
      }
      end = std::min(end, shutdown_deadline);
    }
    const int64_t remaining = end - NowMs();
    if (remaining <= 0) {
      *failure = call + " timed out";
      return false;
    }
    // Once destruction began the wake-up stays readable: only the deadline ends the wait.
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.fd, POLLIN, 0}};
    const int ready = poll(fds, shutdown_deadline != 0 ? 1 : 2, static_cast<int>(remaining));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      *failure = std::string("poll() failed: ") + strerror(errno);
      return false;
    }
    if (fds[1].revents & POLLIN) continue;
    if (fds[0].revents) return true;
  }
}

bool BonjourMdnsResponder::WaitForCall(LibraryCall* pending, int64_t deadline_ms,
                                       bool cancellable, const std::string& call,
                                       std::string* failure) {
  for (;;) {
    if (library_->Finished(pending)) return true;
    if (!WaitReadable(library_->done_fd(), deadline_ms, cancellable, call, failure)) {
      return !library_->GiveUp(pending);
    }
  }
}

void BonjourMdnsResponder::DoAddService(AddServiceTask* task) {
  if (services_.count(task->id)) {
    Report(kMdnsFailedForGood, "Duplicate service instance encountered", task->id, &task->done);
    return;
  }
  if (task->txt_record.size() > kMaxTxtRecordSize) {
    Report(kMdnsFailedForGood, "TXT record too long", task->id, &task->done);
    return;
  }
  CORE_LOG(INFO) << "Registering mdns service instance: " << task->id;
  const int64_t deadline = NowMs() + reply_timeout_ms_;
  if (shutdown_deadline_ms_.load() != 0) {
    Report(kMdnsFailedRetry, std::string("DNSServiceRegister()") + kShuttingDown, task->id,
           &task->done);
    return;
  }
  // Whatever the responder gives up on is withdrawn on the library's thread once the
  // call returns.
  auto registration = std::make_shared<Registration>(functions_);
  std::string failure;
  std::shared_ptr<LibraryCall> call = library_->Post(
      [registration, name = task->instance_name, type = task->service_type, port = task->port,
       txt = task->txt_record] { registration->Register(name, type, port, txt); },
      [registration] { registration->Release(); });
  if (!WaitForCall(call.get(), deadline, true, "DNSServiceRegister()", &failure)) {
    Report(kMdnsFailedRetry, failure, task->id, &task->done);
    return;
  }
  if (registration->register_error != kDNSServiceErr_NoError) {
    Report(ClassifyDnsSdError(registration->register_error),
           "DNSServiceRegister() failed error_code=" +
               std::to_string(registration->register_error),
           task->id, &task->done);
    return;
  }

  // One ProcessResult may handle only an intermediate message of the daemon and return
  // without running the reply handler, so wait and process until the handler has run.
  for (;;) {
    if (!WaitReadable(registration->sock_fd, deadline, true, "DNSServiceProcessResult()",
                      &failure)) {
      library_->Post([registration] { registration->Release(); });
      Report(kMdnsFailedRetry, failure, task->id, &task->done);
      return;
    }
    call = library_->Post([registration] { registration->Process(); },
                          [registration] { registration->Release(); });
    if (!WaitForCall(call.get(), deadline, true, "DNSServiceProcessResult()", &failure)) {
      Report(kMdnsFailedRetry, failure, task->id, &task->done);
      return;
    }
    if (registration->replied) break;
    if (registration->process_error != kDNSServiceErr_NoError) {
      Report(ClassifyDnsSdError(registration->process_error),
             "DNSServiceProcessResult() failed error_code=" +
                 std::to_string(registration->process_error),
             task->id, &task->done);
      return;
    }
  }
  if (registration->reply_error != kDNSServiceErr_NoError) {
    Report(ClassifyDnsSdError(registration->reply_error),
           "OnDNSServiceRegisterReply() failed error_code=" +
               std::to_string(registration->reply_error),
           task->id, &task->done);
    return;
  }
  // The daemon may have renamed the service after a conflict; it stays known by the
  // requested name.
  services_[task->id] = registration->ref;
  Report(kMdnsSucceeded, "", task->id, &task->done);
}

// static
void DNSSD_API BonjourMdnsResponder::OnRegisterReply(DNSServiceRef ref, DNSServiceFlags flags,
                                                     DNSServiceErrorType error,
                                                     const char* name, const char* type,
                                                     const char* domain, void* context) {
  auto* registration = static_cast<Registration*>(context);
  if (registration->replied) return;  // A stray second reply.
  registration->replied = true;
  registration->reply_error = error;
  if (error != kDNSServiceErr_NoError) {
    registration->released = true;
    registration->functions->ref_deallocate(ref);
  }
}

void BonjourMdnsResponder::DoRemoveService(const std::string& id) {
  auto it = services_.find(id);
  if (it == services_.end()) {
    CORE_LOG(WARNING) << "Can't remove unknown service instance: " << id;
    return;
  }
  CORE_LOG(INFO) << "Unregistering mdns service instance: " << id;
  // Not waited for: it runs on the library's thread after every call posted before it.
  library_->Post([functions = functions_, ref = it->second] { functions->ref_deallocate(ref); });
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
  auto error = std::make_shared<DNSServiceErrorType>(kDNSServiceErr_NoError);
  // Flags 0: the compatibility library refuses any other value, and the primary TXT
  // record needs none.
  std::shared_ptr<LibraryCall> call =
      library_->Post([functions = functions_, ref = it->second, txt_record, error] {
        *error = functions->update_record(ref, nullptr, 0,
                                          static_cast<uint16_t>(txt_record.size()),
                                          txt_record.data(), 0);
      });
  std::string failure;
  if (!WaitForCall(call.get(), NowMs() + reply_timeout_ms_, false, "DNSServiceUpdateRecord",
                   &failure)) {
    Report(kMdnsFailedRetry, failure, id, done);
    return;
  }
  if (*error != kDNSServiceErr_NoError) {
    Report(ClassifyDnsSdError(*error),
           "DNSServiceUpdateRecord failed. error_code=" + std::to_string(*error), id, done);
    return;
  }
  Report(kMdnsSucceeded, "", id, done);
}

void BonjourMdnsResponder::DoRemoveAll() {
  while (!services_.empty()) DoRemoveService(services_.begin()->first);
  // The withdrawals, and every call still ahead of them, get until the shutdown
  // deadline; what a silent daemon holds up then finishes on the library's thread.
  std::shared_ptr<LibraryCall> drained = library_->Post([] {});
  std::string failure;
  WaitForCall(drained.get(), shutdown_deadline_ms_.load(), false, "DNS-SD withdrawal",
              &failure);
}

}  // namespace vocari
