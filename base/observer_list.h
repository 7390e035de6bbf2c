// A list of observers (borrowed pointers) for one sequence, safe to change while it is
// being iterated:
//
//   for (Observer& observer : observers_) observer.OnSomething();
//
// An observer removed during an iteration is not called afterwards, in that iteration
// or any other; one added during an iteration is called by the iterations still
// running. The list may even be destroyed by an observer during an iteration: the
// iteration then simply ends. Adding an observer twice is a programming error.
//
// Thread rules: one sequence (bound on first use). Observers must remove themselves
// before they die. With |check_empty| the list CHECKs on destruction that it is empty.
#ifndef BASE_OBSERVER_LIST_H_
#define BASE_OBSERVER_LIST_H_

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/logging.h"
#include "base/sequence_checker.h"

namespace base {

template <class ObserverType, bool check_empty = false>
class ObserverList {
 public:
  class Iter {
   public:
    explicit Iter(ObserverList* list) : list_(list) {
      if (!list_) return;
      list_->active_iterators_.push_back(this);
      SkipRemoved();
    }
    Iter(const Iter&) = delete;
    Iter& operator=(const Iter&) = delete;
    ~Iter() {
      if (!list_) return;
      auto& active = list_->active_iterators_;
      active.erase(std::find(active.begin(), active.end(), this));
      if (active.empty()) list_->Compact();
    }

    // Compares with the end() sentinel only.
    bool operator!=(const Iter&) const { return !AtEnd(); }
    bool operator==(const Iter& other) const { return AtEnd(); }
    Iter& operator++() {
      ++index_;
      SkipRemoved();
      return *this;
    }
    ObserverType& operator*() const { return *list_->observers_[index_]; }
    ObserverType* operator->() const { return list_->observers_[index_]; }

   private:
    friend class ObserverList;
    bool AtEnd() const { return !list_ || index_ >= list_->observers_.size(); }
    void SkipRemoved() {
      while (list_ && index_ < list_->observers_.size() && !list_->observers_[index_]) ++index_;
    }

    ObserverList* list_;  // Null at end, or once the list is gone.
    size_t index_ = 0;
  };

  ObserverList() { DETACH_FROM_SEQUENCE(sequence_checker_); }
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;
  ~ObserverList() {
    for (Iter* it : active_iterators_) it->list_ = nullptr;
    if (check_empty) {
      Compact();
      CHECK(observers_.empty()) << "observers left in the list at its destruction";
    }
  }

  void AddObserver(ObserverType* observer) {
    DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
    CHECK(observer);
    if (HasObserver(observer)) {
      LOG(DFATAL) << "observer added twice";
      return;
    }
    observers_.push_back(observer);
  }

  // Removing an observer that is not in the list does nothing.
  void RemoveObserver(const ObserverType* observer) {
    DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
    auto it = std::find(observers_.begin(), observers_.end(), observer);
    if (it == observers_.end()) return;
    if (active_iterators_.empty()) {
      observers_.erase(it);
    } else {
      *it = nullptr;  // Compacted when the last iteration ends.
    }
  }

  bool HasObserver(const ObserverType* observer) const {
    DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
    return observer &&
           std::find(observers_.begin(), observers_.end(), observer) != observers_.end();
  }

  void Clear() {
    DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
    if (active_iterators_.empty()) {
      observers_.clear();
    } else {
      std::fill(observers_.begin(), observers_.end(), nullptr);
    }
  }

  bool empty() const {
    DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
    return std::all_of(observers_.begin(), observers_.end(),
                       [](const ObserverType* o) { return o == nullptr; });
  }

  Iter begin() {
    DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
    return Iter(this);
  }
  Iter end() { return Iter(nullptr); }

 private:
  void Compact() {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), nullptr),
                     observers_.end());
  }

  std::vector<ObserverType*> observers_;
  std::vector<Iter*> active_iterators_;
  SEQUENCE_CHECKER(sequence_checker_);
};

}  // namespace base

#endif  // BASE_OBSERVER_LIST_H_
