/*
 * Formats status values and runs an object's Run() on a POSIX thread. Start passes the object to
 * pthread_create, Body stores what Run returns in result_, and Join reads it after pthread_join,
 * which orders the two accesses. started_ has no lock and links the calls: each successful Start
 * needs a Join before the next Start.
 */
#include "speech/lumo3/core/thread.h"

#include <cstring>
#include <sstream>

#include "base/logging.h"

namespace lumo3 {
namespace {

std::string ErrorText(int error) {
  char buffer[128];
  // GNU strerror_r returns the text, which may or may not be |buffer|.
  return std::string(strerror_r(error, buffer, sizeof(buffer)));
}

}  // namespace

Status::Status() : Status(0, std::string()) {}

Status::Status(int32_t code, const std::string& message)
    : code_(code), detail_(std::make_shared<const std::string>(message)) {}

const std::string& Status::message() const {
  static const std::string kEmpty;
  // Both constructors set detail_, but a moved-from Status holds null; the static string keeps the
  // returned reference valid then.
  return detail_ ? *detail_ : kEmpty;
}

std::string Status::ToString() const {
  std::ostringstream out;
  // Only the sign decides the word: code 3 prints as Success although ok() is false for it.
  out << "*** " << (code_ < 0 ? "Error" : "Success") << " status " << code_;
  if (detail_) out << ": " << (detail_->empty() ? std::string("<no msg>") : *detail_);
  out << " ***\n";
  if (sub_result_) out << "With Sub-Res:\n" << sub_result_->ToString();
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const Status& status) {
  return out << status.ToString();
}

void Runnable::Interrupt() {
  std::lock_guard<std::mutex> hold(interrupt_lock_);
  interrupted_ = true;
}

bool Runnable::IsInterrupted() const {
  std::lock_guard<std::mutex> hold(interrupt_lock_);
  return interrupted_;
}

Status Thread::Run() { return Status(); }

void* Thread::Body(void* self) {
  auto* thread = static_cast<Thread*>(self);
  thread->result_ = thread->Run();
  return nullptr;
}

Status Thread::Start() {
  if (started_) return Status(kThreadStartError, "Thread already created.");
  const int error = pthread_create(&handle_, nullptr, &Thread::Body, this);
  if (error != 0) {
    const std::string text = ErrorText(error);
    LOG(ERROR) << "Thread create failed: " << text << "\n";
    return Status(kThreadStartError, text);
  }
  // Set only after creation succeeded, so a refused Start can be tried again.
  started_ = true;
  return Status();
}

Status Thread::Join() {
  if (!started_) return Status(kThreadJoinError, "Join called on an uncreated thread.");
  const int error = pthread_join(handle_, nullptr);
  const Status result = result_;
  // A joined thread cannot be joined again, whatever its body returned.
  if (error == 0) started_ = false;
  // A negative result of Run wins over a join error. A positive one is dropped: if Run returns 5,
  // Join returns 0.
  if (result.code() < 0) return result;
  if (error != 0) {
    const std::string text = ErrorText(error);
    LOG(ERROR) << "Thread join failed: " << text << "\n";
    return Status(kThreadJoinError, text);
  }
  return Status();
}

}  // namespace lumo3
