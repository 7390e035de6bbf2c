// An observer list for observers on different sequences. Each observer is notified on
// the sequence from which it was added, by a task posted to that sequence's runner.
//
//   observers_->AddObserver(this);                        // on the observer's sequence
//   observers_->Notify(FROM_HERE, &Observer::OnChange, value);  // from any thread
//
// Notify() copies its arguments for every observer and returns at once; observers are
// called later, never synchronously, even on the notifying sequence. A removed observer
// receives none of the notifications still in flight to it: when it is removed on its
// own sequence, nothing reaches it afterwards.
//
// Reference counted and thread-safe: AddObserver needs a current sequenced runner;
// RemoveObserver and Notify may be called anywhere. Observers are borrowed and must be
// removed before they die.
#ifndef BASE_OBSERVER_LIST_THREADSAFE_H_
#define BASE_OBSERVER_LIST_THREADSAFE_H_

#include <cstdint>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/sequenced_task_runner_handle.h"

namespace base {

template <class ObserverType>
class ObserverListThreadSafe
    : public RefCountedThreadSafe<ObserverListThreadSafe<ObserverType>> {
 public:
  ObserverListThreadSafe() = default;
  ObserverListThreadSafe(const ObserverListThreadSafe&) = delete;
  ObserverListThreadSafe& operator=(const ObserverListThreadSafe&) = delete;

  // Adding an observer twice is a programming error.
  void AddObserver(ObserverType* observer) {
    CHECK(observer);
    scoped_refptr<SequencedTaskRunner> runner = SequencedTaskRunnerHandle::Get();
    AutoLock hold(lock_);
    if (observers_.count(observer)) {
      LOG(DFATAL) << "observer added twice";
      return;
    }
    observers_.emplace(observer, Registration{std::move(runner), next_registration_id_++});
  }

  void RemoveObserver(const ObserverType* observer) {
    AutoLock hold(lock_);
    observers_.erase(const_cast<ObserverType*>(observer));
  }

  template <typename Method, typename... Params>
  void Notify(const Location& from_here, Method method, Params&&... params) {
    RepeatingCallback<void(ObserverType*)> call = BindRepeating(
        [](Method m, const std::decay_t<Params>&... args, ObserverType* observer) {
          (observer->*m)(args...);
        },
        method, std::forward<Params>(params)...);
    AutoLock hold(lock_);
    for (const auto& entry : observers_) {
      entry.second.task_runner->PostTask(
          from_here, BindOnce(&ObserverListThreadSafe::NotifyIfStillRegistered,
                              scoped_refptr<ObserverListThreadSafe>(this), entry.first,
                              entry.second.id, call));
    }
  }

 private:
  friend class RefCountedThreadSafe<ObserverListThreadSafe<ObserverType>>;
  ~ObserverListThreadSafe() = default;

  struct Registration {
    scoped_refptr<SequencedTaskRunner> task_runner;
    uint64_t id;  // Tells a re-added observer from the registration a task was for.
  };

  void NotifyIfStillRegistered(ObserverType* observer, uint64_t registration_id,
                               const RepeatingCallback<void(ObserverType*)>& call) {
    {
      AutoLock hold(lock_);
      auto it = observers_.find(observer);
      if (it == observers_.end() || it->second.id != registration_id) return;
    }
    call.Run(observer);
  }

  Lock lock_;
  std::unordered_map<ObserverType*, Registration> observers_;
  uint64_t next_registration_id_ = 0;
};

}  // namespace base

#endif  // BASE_OBSERVER_LIST_THREADSAFE_H_
