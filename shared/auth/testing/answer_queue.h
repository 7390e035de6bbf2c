// Test support: how a fake platform provider delivers its answers: inside the
// call, or from a thread of its own, and optionally held back until released.
// Thread-safe.
#ifndef SHARED_AUTH_TESTING_ANSWER_QUEUE_H_
#define SHARED_AUTH_TESTING_ANSWER_QUEUE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace base {
class Thread;
}

namespace vocari {
namespace test {

class AnswerQueue {
 public:
  enum class Mode { kInsideCall, kOtherThread };

  AnswerQueue();
  ~AnswerQueue();

  // Starts or stops the answering thread (pending thread answers run first).
  void set_mode(Mode mode);
  // While set, answers wait until Release.
  void set_hold(bool hold);
  void Release();
  // Returns once every answer handed to the answering thread has run.
  void Flush();
  // Delivers |answer| as the mode and the hold say.
  void Answer(std::function<void()> answer);

 private:
  std::mutex lock_;
  std::unique_ptr<base::Thread> thread_;
  bool hold_ = false;
  std::vector<std::function<void()>> held_;
};

}  // namespace test
}  // namespace vocari

#endif  // SHARED_AUTH_TESTING_ANSWER_QUEUE_H_
