// Weak pointers: references that do not keep their object alive and become null once
// the object's WeakPtrFactory invalidates them (explicitly, or by being destroyed).
//
//   class Controller {
//    public:
//     void SpawnWorker() { worker_runner_->PostTask(FROM_HERE, base::BindOnce(
//         &Worker::Start, weak_factory_.GetWeakPtr())); }
//    private:
//     base::WeakPtrFactory<Controller> weak_factory_{this};  // Last member.
//   };
//
// Thread rules: a WeakPtr may be copied, moved and destroyed on any thread, but it is
// dereferenced (get(), ->, *, bool test) only on the sequence where the object lives,
// and the factory invalidates on that same sequence; both are checked in debug builds.
// That sequence is fixed by the first dereference or invalidation; while no WeakPtr
// is outstanding, the factory may move to another sequence. MaybeValid() may be asked
// anywhere; it can be stale, but a false answer is final.
//
// Declare the factory as the last member, so that weak pointers are invalidated before
// the other members are destroyed.
#ifndef BASE_MEMORY_WEAK_PTR_H_
#define BASE_MEMORY_WEAK_PTR_H_

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/sequence_checker.h"

namespace base {

template <typename T>
class WeakPtr;

namespace internal {

// The shared validity bit behind one generation of weak pointers.
class WeakReferenceFlag : public RefCountedThreadSafe<WeakReferenceFlag> {
 public:
  WeakReferenceFlag() { DETACH_FROM_SEQUENCE(sequence_checker_); }

  bool IsValid() const {
    DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_)
        << "WeakPtr dereferenced off the sequence of its object";
    return valid_.load(std::memory_order_relaxed);
  }
  bool MaybeValid() const { return valid_.load(std::memory_order_acquire); }
  void Invalidate() {
    DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_)
        << "WeakPtrs invalidated off the sequence of their object";
    valid_.store(false, std::memory_order_release);
  }
  void DetachFromSequence() { DETACH_FROM_SEQUENCE(sequence_checker_); }

 private:
  friend class RefCountedThreadSafe<WeakReferenceFlag>;
  ~WeakReferenceFlag() = default;

  std::atomic<bool> valid_{true};
  SEQUENCE_CHECKER(sequence_checker_);
};

}  // namespace internal

template <typename T>
class WeakPtr {
 public:
  WeakPtr() = default;
  WeakPtr(std::nullptr_t) {}  // NOLINT: null literal

  // Upcasts: a WeakPtr<Derived> converts to a WeakPtr<Base>.
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  WeakPtr(const WeakPtr<U>& other) : flag_(other.flag_), ptr_(other.ptr_) {}  // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  WeakPtr(WeakPtr<U>&& other)  // NOLINT
      : flag_(std::move(other.flag_)), ptr_(other.ptr_) {}

  // Null once invalidated. Only on the object's sequence.
  T* get() const { return flag_ && flag_->IsValid() ? ptr_ : nullptr; }
  T& operator*() const {
    T* p = get();
    CHECK(p) << "dereferencing an invalid WeakPtr";
    return *p;
  }
  T* operator->() const {
    T* p = get();
    CHECK(p) << "dereferencing an invalid WeakPtr";
    return p;
  }
  explicit operator bool() const { return get() != nullptr; }

  // Any thread. False means invalidated for good; true may be stale.
  bool MaybeValid() const { return flag_ && flag_->MaybeValid(); }

  void reset() {
    flag_ = nullptr;
    ptr_ = nullptr;
  }

  bool operator==(std::nullptr_t) const { return get() == nullptr; }
  bool operator!=(std::nullptr_t) const { return get() != nullptr; }

 private:
  template <typename U>
  friend class WeakPtr;
  template <typename U>
  friend class WeakPtrFactory;

  WeakPtr(scoped_refptr<const internal::WeakReferenceFlag> flag, T* ptr)
      : flag_(std::move(flag)), ptr_(ptr) {}

  scoped_refptr<const internal::WeakReferenceFlag> flag_;
  T* ptr_ = nullptr;
};

// Hands out weak pointers to |ptr| and invalidates them. Owned by the object it points
// to (as its last member); lives on that object's sequence.
template <typename T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* ptr) : ptr_(ptr) {}
  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;
  ~WeakPtrFactory() {
    if (flag_) flag_->Invalidate();
  }

  WeakPtr<T> GetWeakPtr() const {
    if (!flag_) {
      flag_ = MakeRefCounted<internal::WeakReferenceFlag>();
    } else if (flag_->HasOneRef()) {
      // No weak pointer is outstanding: the object may have moved to another sequence.
      flag_->DetachFromSequence();
    }
    return WeakPtr<T>(flag_, ptr_);
  }

  // Invalidates every weak pointer handed out so far; later ones are valid again.
  void InvalidateWeakPtrs() {
    if (flag_) {
      flag_->Invalidate();
      flag_ = nullptr;
    }
  }

  bool HasWeakPtrs() const { return flag_ && !flag_->HasOneRef(); }

 private:
  T* const ptr_;
  mutable scoped_refptr<internal::WeakReferenceFlag> flag_;
};

}  // namespace base

#endif  // BASE_MEMORY_WEAK_PTR_H_
