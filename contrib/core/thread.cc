/*
 * Runs a stored body in a loop on a pthread, with the owner's calls tracking its state.
 */
#include "contrib/core/thread.h"

#include <sys/prctl.h>

#include <utility>

#include "contrib/core/logging.h"

namespace vocari {
namespace core {

Thread::Thread(std::string name) : name_(std::move(name)) {}

// A thread whose body has already finished still counts as RUNNING until Join.
Thread::~Thread() { CORE_CHECK(State::RUNNING != state_); }

void Thread::Start(std::function<bool()> body) {
  CORE_CHECK(State::NEW == state_);
  body_ = std::move(body);
  CORE_CHECK(0 == pthread_create(&handle_, NULL, &Thread::Entry, this));
  state_ = State::RUNNING;
}

void Thread::Join() {
  // Covers NEW and JOINED alike; joining the same pthread twice would be undefined.
  if (state_ != State::RUNNING) return;
  CORE_CHECK(0 == pthread_join(handle_, NULL));
  state_ = State::JOINED;
}

// static
void* Thread::Entry(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  CORE_CHECK(self) << "|this| is null.";
  // PR_SET_NAME truncates to the 15 bytes the kernel keeps.
  prctl(PR_SET_NAME, self->name_.c_str(), 0, 0, 0);
  // The body does its work inside the loop condition.
  while (self->body_()) {
  }
  return nullptr;
}

}  // namespace core
}  // namespace vocari
