// Small callback utilities.
//
// DoNothing(): a value that converts to any OnceCallback or RepeatingCallback
// returning void, which ignores its arguments. For call sites that need a callback
// but have nothing to do with the result.
//
// ScopedClosureRunner: runs its closure when it goes out of scope (or when RunAndReset
// is called), unless the closure was released. Lives on one sequence.
#ifndef BASE_CALLBACK_HELPERS_H_
#define BASE_CALLBACK_HELPERS_H_

#include <utility>

#include "base/bind.h"
#include "base/callback.h"

namespace base {

class DoNothingHelper {
 public:
  template <typename... Args>
  operator OnceCallback<void(Args...)>() const {  // NOLINT: converts on purpose
    return BindOnce([](Args...) {});
  }
  template <typename... Args>
  operator RepeatingCallback<void(Args...)>() const {  // NOLINT: converts on purpose
    return BindRepeating([](Args...) {});
  }
};

inline DoNothingHelper DoNothing() {
  return DoNothingHelper();
}

class ScopedClosureRunner {
 public:
  ScopedClosureRunner() = default;
  explicit ScopedClosureRunner(OnceClosure closure) : closure_(std::move(closure)) {}
  ScopedClosureRunner(ScopedClosureRunner&& other) noexcept
      : closure_(other.Release()) {}
  ScopedClosureRunner& operator=(ScopedClosureRunner&& other) noexcept {
    if (this != &other) {
      RunAndReset();
      closure_ = other.Release();
    }
    return *this;
  }
  ~ScopedClosureRunner() { RunAndReset(); }

  explicit operator bool() const { return !!closure_; }

  void RunAndReset() {
    if (closure_) std::move(closure_).Run();
  }
  // Hands the closure back without running it.
  OnceClosure Release() { return std::move(closure_); }

 private:
  OnceClosure closure_;
};

}  // namespace base

#endif  // BASE_CALLBACK_HELPERS_H_
