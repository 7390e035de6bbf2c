/*
 * Runs an answer on the caller's thread or posts it to a single worker thread, after parking it in
 * a list while the hold is on. Release empties that list back through Answer, so parked answers
 * follow the mode in force at release. The lock covers state only; answers run outside it.
 */
#include "shared/auth/testing/answer_queue.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"

namespace vocari {
namespace test {

AnswerQueue::AnswerQueue() = default;

AnswerQueue::~AnswerQueue() { set_mode(Mode::kInsideCall); }

void AnswerQueue::set_mode(Mode mode) {
  std::unique_ptr<base::Thread> old;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (mode == Mode::kOtherThread && !thread_) {
      thread_ = std::make_unique<base::Thread>("FakeAnswers");
      thread_->Start();
    } else if (mode == Mode::kInsideCall) {
      old = std::move(thread_);
    }
  }
  // Stop lets posted answers finish, and one of them may call Answer, which takes the lock;
  // stopping under the lock could deadlock.
  if (old) old->Stop();
}

void AnswerQueue::set_hold(bool hold_answers) {
  std::lock_guard<std::mutex> hold(lock_);
  hold_ = hold_answers;
}

void AnswerQueue::Release() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard<std::mutex> hold(lock_);
    hold_ = false;
    held.swap(held_);
  }
  for (auto& answer : held) Answer(std::move(answer));
}

void AnswerQueue::Flush() {
  base::scoped_refptr<base::SingleThreadTaskRunner> runner;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (thread_) runner = thread_->task_runner();
  }
  if (!runner) return;
  base::WaitableEvent done;
  // Tasks run in posting order, so this signal comes after the answers posted before it. Held
  // answers are not waited for.
  runner->PostTask(FROM_HERE,
                   base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&done)));
  done.Wait();
}

void AnswerQueue::Answer(std::function<void()> answer) {
  base::scoped_refptr<base::SingleThreadTaskRunner> runner;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (hold_) {
      held_.push_back(std::move(answer));
      return;
    }
    if (thread_) runner = thread_->task_runner();
  }
  if (runner) {
    runner->PostTask(FROM_HERE, base::BindOnce([](std::function<void()> f) { f(); },
                                               std::move(answer)));
  } else {
    answer();
  }
}

}  // namespace test
}  // namespace vocari
