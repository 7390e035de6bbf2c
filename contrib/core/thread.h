// A named POSIX thread that runs a body again and again until the body returns
// false. The reference platform's own loops (capture, playback, mDNS responder, file
// watcher, task queues) run on these.
//
// Owned by its creator; Start, Join and the destructor are called from the owning
// thread. States: NEW -> RUNNING (Start) -> JOINED (Join). Starting twice, or
// destroying a RUNNING thread (an owner must Join first), is a fatal check.
#ifndef CONTRIB_CORE_THREAD_H_
#define CONTRIB_CORE_THREAD_H_

#include <pthread.h>

#include <functional>
#include <string>

namespace vocari {
namespace core {

class Thread {
 public:
  enum class State { NEW, RUNNING, JOINED };

  // The kernel keeps the first 15 bytes of |name| as the thread's name.
  explicit Thread(std::string name);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Runs |body| on the new thread until it returns false.
  void Start(std::function<bool()> body);
  // Waits for the body to return false. Does nothing unless RUNNING.
  void Join();

  const std::string& name() const { return name_; }

 private:
  static void* Entry(void* arg);

  const std::string name_;
  std::function<bool()> body_;
  pthread_t handle_{};
  State state_ = State::NEW;
};

}  // namespace core
}  // namespace vocari

#endif  // CONTRIB_CORE_THREAD_H_
