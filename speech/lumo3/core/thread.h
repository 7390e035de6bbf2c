// The engine's own threading kit: a result type (Status), a base for runnable work
// (Runnable) and a system thread over POSIX threads (Thread). These are not the base
// layer's threads and have no task runner; the network runtime's worker pool
// (threadpool.h) is built on them.
//
// Errors are Status values with negative codes; nothing here ends the process.
#ifndef SPEECH_LUMO3_CORE_THREAD_H_
#define SPEECH_LUMO3_CORE_THREAD_H_

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace lumo3 {

// Error codes of the kit.
constexpr int32_t kThreadStartError = -73520;   // Started already, or creation refused.
constexpr int32_t kThreadJoinError = -73521;    // Never started, or the join failed.
constexpr int32_t kPoolInterrupted = -73522;    // Scheduling on an interrupted pool.
constexpr int32_t kPoolAlreadyInterrupted = -73523;

// A result: 0 for success, negative for an error, with a message. Copies share the
// message and the optional sub-result.
class Status {
 public:
  // Success with an empty message.
  Status();
  Status(int32_t code, const std::string& message);

  int32_t code() const { return code_; }
  bool ok() const { return code_ == 0; }
  const std::string& message() const;
  // "*** Error status -73521: <message> ***\n" (or "Success", and "<no msg>" for an
  // empty message), followed by "With Sub-Res:\n" and the sub-result's text when
  // there is one.
  std::string ToString() const;

 private:
  int32_t code_;
  std::shared_ptr<const std::string> detail_;
  std::shared_ptr<const Status> sub_result_;
};

std::ostream& operator<<(std::ostream& out, const Status& status);

// Base of tasks and threads. The interrupted flag is guarded by the object's own
// mutex, so any thread may set or read it.
class Runnable {
 public:
  Runnable() = default;
  Runnable(const Runnable&) = delete;
  Runnable& operator=(const Runnable&) = delete;
  virtual ~Runnable() = default;

  virtual Status Run() = 0;

  void Interrupt();
  bool IsInterrupted() const;

 private:
  mutable std::mutex interrupt_lock_;
  bool interrupted_ = false;
};

// A system thread whose body is Run(). Start and Join are called by the owner's
// thread only. Destroying a started thread without joining it is a programming error.
class Thread : public Runnable {
 public:
  Thread() = default;
  ~Thread() override = default;

  // Does nothing and succeeds; derived threads do their work here.
  Status Run() override;

  // kThreadStartError when started already ("Thread already created.") or when the
  // system refuses the thread (its error text, also logged).
  Status Start();
  // kThreadJoinError when never started ("Join called on an uncreated thread.") or
  // when the join fails; a negative result of Run is returned as it is.
  Status Join();

 private:
  static void* Body(void* self);

  pthread_t handle_{};
  bool started_ = false;
  Status result_;
};

}  // namespace lumo3

#endif  // SPEECH_LUMO3_CORE_THREAD_H_
