// Intrusive reference counting.
//
// Derive from RefCounted<T> (one sequence) or RefCountedThreadSafe<T> (references may
// be taken and dropped on any thread) and hold instances in scoped_refptr<T>. The
// object is deleted when the last reference goes. Make the destructor private or
// protected and befriend the base, so that nothing else deletes the object:
//
//   class Foo : public base::RefCountedThreadSafe<Foo> {
//    private:
//     friend class base::RefCountedThreadSafe<Foo>;
//     ~Foo();
//   };
//   scoped_refptr<Foo> foo = base::MakeRefCounted<Foo>();
//
// RefCountedThreadSafe takes an optional Traits type whose static Destruct(const T*)
// decides how the object goes (for example, by posting the deletion elsewhere).
#ifndef BASE_MEMORY_REF_COUNTED_H_
#define BASE_MEMORY_REF_COUNTED_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "base/logging.h"

namespace base {
namespace subtle {

class RefCountedBase {
 public:
  RefCountedBase(const RefCountedBase&) = delete;
  RefCountedBase& operator=(const RefCountedBase&) = delete;

  bool HasOneRef() const { return ref_count_ == 1; }
  bool HasAtLeastOneRef() const { return ref_count_ >= 1; }

 protected:
  RefCountedBase() = default;
  ~RefCountedBase() = default;

  void AddRef() const { ++ref_count_; }
  // Returns true when the object must now be deleted.
  bool Release() const {
    DCHECK_GT(ref_count_, 0) << "Release() without a reference";
    return --ref_count_ == 0;
  }

 private:
  mutable int ref_count_ = 0;
};

class RefCountedThreadSafeBase {
 public:
  RefCountedThreadSafeBase(const RefCountedThreadSafeBase&) = delete;
  RefCountedThreadSafeBase& operator=(const RefCountedThreadSafeBase&) = delete;

  bool HasOneRef() const { return ref_count_.load(std::memory_order_acquire) == 1; }
  bool HasAtLeastOneRef() const { return ref_count_.load(std::memory_order_acquire) >= 1; }

 protected:
  RefCountedThreadSafeBase() = default;
  ~RefCountedThreadSafeBase() = default;

  void AddRef() const { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  bool Release() const {
    const int before = ref_count_.fetch_sub(1, std::memory_order_acq_rel);
    DCHECK_GT(before, 0) << "Release() without a reference";
    return before == 1;
  }

 private:
  mutable std::atomic<int> ref_count_{0};
};

}  // namespace subtle

// Not thread-safe: all references are taken and dropped on one sequence.
template <class T>
class RefCounted : public subtle::RefCountedBase {
 public:
  void AddRef() const { subtle::RefCountedBase::AddRef(); }
  void Release() const {
    if (subtle::RefCountedBase::Release()) delete static_cast<const T*>(this);
  }

 protected:
  RefCounted() = default;
  ~RefCounted() = default;
};

template <class T, typename Traits>
class RefCountedThreadSafe;

// Deletes the object where the last reference is dropped.
template <typename T>
struct DefaultRefCountedThreadSafeTraits {
  static void Destruct(const T* x) {
    RefCountedThreadSafe<T, DefaultRefCountedThreadSafeTraits>::DeleteInternal(x);
  }
};

template <class T, typename Traits = DefaultRefCountedThreadSafeTraits<T>>
class RefCountedThreadSafe : public subtle::RefCountedThreadSafeBase {
 public:
  void AddRef() const { subtle::RefCountedThreadSafeBase::AddRef(); }
  void Release() const {
    if (subtle::RefCountedThreadSafeBase::Release()) Traits::Destruct(static_cast<const T*>(this));
  }

 protected:
  RefCountedThreadSafe() = default;
  ~RefCountedThreadSafe() = default;

 private:
  friend struct DefaultRefCountedThreadSafeTraits<T>;
  static void DeleteInternal(const T* x) { delete x; }
};

// Owning smart pointer for the classes above. Copying adds a reference. Not
// synchronised itself: one scoped_refptr object is used by one thread at a time.
template <class T>
class scoped_refptr {
 public:
  using element_type = T;

  constexpr scoped_refptr() = default;
  constexpr scoped_refptr(std::nullptr_t) {}  // NOLINT: null literal
  scoped_refptr(T* p) : ptr_(p) {             // NOLINT: adopts a new reference
    if (ptr_) ptr_->AddRef();
  }
  scoped_refptr(const scoped_refptr& r) : scoped_refptr(r.ptr_) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  scoped_refptr(const scoped_refptr<U>& r) : scoped_refptr(r.get()) {}  // NOLINT
  scoped_refptr(scoped_refptr&& r) noexcept : ptr_(r.ptr_) { r.ptr_ = nullptr; }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  scoped_refptr(scoped_refptr<U>&& r) noexcept : ptr_(r.ptr_) {  // NOLINT
    r.ptr_ = nullptr;
  }
  ~scoped_refptr() {
    if (ptr_) ptr_->Release();
  }

  scoped_refptr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }
  scoped_refptr& operator=(T* p) { return *this = scoped_refptr(p); }
  scoped_refptr& operator=(scoped_refptr r) noexcept {
    swap(r);
    return *this;
  }

  T* get() const { return ptr_; }
  T& operator*() const {
    DCHECK(ptr_);
    return *ptr_;
  }
  T* operator->() const {
    DCHECK(ptr_);
    return ptr_;
  }
  explicit operator bool() const { return ptr_ != nullptr; }

  void reset() { scoped_refptr().swap(*this); }
  void swap(scoped_refptr& r) noexcept { std::swap(ptr_, r.ptr_); }

  template <typename U>
  bool operator==(const scoped_refptr<U>& rhs) const { return ptr_ == rhs.get(); }
  template <typename U>
  bool operator!=(const scoped_refptr<U>& rhs) const { return ptr_ != rhs.get(); }
  template <typename U>
  bool operator<(const scoped_refptr<U>& rhs) const { return ptr_ < rhs.get(); }
  bool operator==(std::nullptr_t) const { return ptr_ == nullptr; }
  bool operator!=(std::nullptr_t) const { return ptr_ != nullptr; }

 private:
  template <typename U>
  friend class scoped_refptr;
  T* ptr_ = nullptr;
};

template <typename T>
bool operator==(std::nullptr_t, const scoped_refptr<T>& p) {
  return p == nullptr;
}
template <typename T>
bool operator!=(std::nullptr_t, const scoped_refptr<T>& p) {
  return p != nullptr;
}

template <typename T>
scoped_refptr<T> WrapRefCounted(T* t) {
  return scoped_refptr<T>(t);
}

template <typename T, typename... Args>
scoped_refptr<T> MakeRefCounted(Args&&... args) {
  return scoped_refptr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace base

namespace std {
template <typename T>
struct hash<base::scoped_refptr<T>> {
  size_t operator()(const base::scoped_refptr<T>& p) const { return std::hash<T*>()(p.get()); }
};
}  // namespace std

#endif  // BASE_MEMORY_REF_COUNTED_H_
