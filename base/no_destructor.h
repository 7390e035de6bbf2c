// NoDestructor<T>: holds a T that is built in place and never destroyed, for
// process-wide objects that must stay usable until the very end (no destruction-order
// problems at exit). The usual lazily created, thread-safe process-wide instance is a
// function-local static (C++ guarantees one initialisation even under concurrent
// first calls):
//
//   Registry* Registry::GetInstance() {
//     static base::NoDestructor<Registry> instance;
//     return instance.get();
//   }
//
// For a namespace-scope global without static constructors, see LazyInstance
// (base/lazy_instance.h).
#ifndef BASE_NO_DESTRUCTOR_H_
#define BASE_NO_DESTRUCTOR_H_

#include <new>
#include <utility>

namespace base {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // Leaves the T alone on purpose.

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace base

#endif  // BASE_NO_DESTRUCTOR_H_
