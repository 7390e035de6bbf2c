// LazyInstance<T>: a namespace-scope global whose T is built on first use, exactly
// once even when several threads ask at the same time, and never destroyed. The
// LazyInstance itself is constant-initialised, so declaring one runs no code at start
// and has no destruction-order issues at exit:
//
//   base::LazyInstance<KeyStore> g_key_store;
//   KeyStore* store = g_key_store.Get();
//
// T is built with its default constructor. Thread-safe.
#ifndef BASE_LAZY_INSTANCE_H_
#define BASE_LAZY_INSTANCE_H_

#include <atomic>
#include <mutex>
#include <new>

namespace base {

template <typename T>
class LazyInstance {
 public:
  constexpr LazyInstance() = default;
  LazyInstance(const LazyInstance&) = delete;
  LazyInstance& operator=(const LazyInstance&) = delete;

  T* Get() {
    T* instance = instance_.load(std::memory_order_acquire);
    if (instance) return instance;
    std::call_once(once_, [this] {
      instance_.store(new (storage_) T(), std::memory_order_release);
    });
    return instance_.load(std::memory_order_acquire);
  }
  T& operator*() { return *Get(); }
  T* operator->() { return Get(); }
  // Whether Get() has built the instance yet.
  bool IsCreated() const { return instance_.load(std::memory_order_acquire) != nullptr; }

 private:
  std::once_flag once_;
  std::atomic<T*> instance_{nullptr};
  alignas(T) unsigned char storage_[sizeof(T)] = {};
};

}  // namespace base

#endif  // BASE_LAZY_INSTANCE_H_
