// Type-erased callbacks.
//
// OnceCallback<R(Args...)> is move-only and runs at most once: Run() is called on an
// rvalue (`std::move(cb).Run(...)`) and leaves the callback null. Its bound arguments
// are moved into the call and destroyed when the run ends, or when the callback is
// destroyed without running.
//
// RepeatingCallback<R(Args...)> is copyable; copies share one bound state, and each
// Run() passes the bound arguments as lvalues. A RepeatingCallback converts to a
// OnceCallback of the same signature.
//
// Callbacks are made by BindOnce/BindRepeating (base/bind.h). A default-constructed
// callback is null; running a null callback is a programming error (CHECK).
//
// Thread rules: a callback object is not itself synchronised, but it may be moved or
// copied to another thread and run there; the shared state's reference count is
// atomic. Whatever the bound arguments require (for example a WeakPtr receiver, which
// must be run on its own sequence) still applies.
#ifndef BASE_CALLBACK_H_
#define BASE_CALLBACK_H_

#include <atomic>
#include <cstddef>
#include <utility>

#include "base/callback_forward.h"
#include "base/logging.h"

namespace base {
namespace internal {

// The shared, reference-counted part of a callback: the bound functor and arguments.
class BindStateBase {
 public:
  BindStateBase(const BindStateBase&) = delete;
  BindStateBase& operator=(const BindStateBase&) = delete;

  void AddRef() const { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // True when running would certainly do nothing because the receiver is gone
  // (a WeakPtr receiver that was invalidated). Must be asked on the receiver's
  // sequence.
  virtual bool IsCancelled() const { return false; }
  // False only when the callback is certainly cancelled. Any thread; may be stale.
  virtual bool MaybeValid() const { return true; }

 protected:
  BindStateBase() = default;
  virtual ~BindStateBase() = default;

 private:
  mutable std::atomic<int> ref_count_{0};
};

// The typed entry point of a bound state.
template <typename R, typename... Args>
class TypedBindState : public BindStateBase {
 public:
  virtual R Run(Args&&... args) = 0;
};

// Intrusive owning pointer to a bound state.
template <typename State>
class StateRef {
 public:
  StateRef() = default;
  explicit StateRef(State* state) : state_(state) {
    if (state_) state_->AddRef();
  }
  StateRef(const StateRef& other) : StateRef(other.state_) {}
  StateRef(StateRef&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
  StateRef& operator=(StateRef other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~StateRef() {
    if (state_) state_->Release();
  }
  State* get() const { return state_; }
  State* operator->() const { return state_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  State* state_ = nullptr;
};

}  // namespace internal

template <typename R, typename... Args>
class OnceCallback<R(Args...)> {
 public:
  using ResultType = R;
  using RunType = R(Args...);
  using State = internal::TypedBindState<R, Args...>;

  constexpr OnceCallback() = default;
  OnceCallback(std::nullptr_t) {}  // NOLINT: null callback literal
  explicit OnceCallback(State* state) : state_(state) {}
  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;
  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;
  // A repeating callback may be handed where a once callback is expected.
  OnceCallback(RepeatingCallback<R(Args...)> other)  // NOLINT: implicit on purpose
      : state_(std::move(other.state_)) {}
  OnceCallback& operator=(RepeatingCallback<R(Args...)> other) {
    state_ = std::move(other.state_);
    return *this;
  }

  bool is_null() const { return !state_; }
  explicit operator bool() const { return !is_null(); }
  void Reset() { state_ = internal::StateRef<State>(); }
  bool IsCancelled() const { return state_ && state_->IsCancelled(); }
  bool MaybeValid() const { return state_ && state_->MaybeValid(); }

  // Runs once; the callback is null afterwards and the bound state is destroyed when
  // the call returns (unless a RepeatingCallback shares it).
  R Run(Args... args) && { return RunOnce(std::forward<Args>(args)...); }

  // Arguments that only convert to the parameter types (nullptr for a unique_ptr, a
  // literal for a std::string) bind exactly here, so an rvalue call never falls to the
  // lvalue guard below, whose template parameters would bind them exactly too.
  template <typename... RunArgs>
  R Run(RunArgs&&... args) && {
    static_assert(sizeof...(RunArgs) == sizeof...(Args),
                  "OnceCallback::Run() called with the wrong number of arguments");
    return RunOnce(std::forward<RunArgs>(args)...);
  }

  template <typename... Unused>
  R Run(Unused&&...) const& {
    static_assert(sizeof...(Unused) < 0,
                  "OnceCallback::Run() needs an rvalue: std::move(callback).Run(...)");
  }

 private:
  R RunOnce(Args... args) {
    CHECK(state_) << "Running a null OnceCallback";
    internal::StateRef<State> state = std::move(state_);
    return state->Run(std::forward<Args>(args)...);
  }

  template <typename>
  friend class RepeatingCallback;
  internal::StateRef<State> state_;
};

template <typename R, typename... Args>
class RepeatingCallback<R(Args...)> {
 public:
  using ResultType = R;
  using RunType = R(Args...);
  using State = internal::TypedBindState<R, Args...>;

  constexpr RepeatingCallback() = default;
  RepeatingCallback(std::nullptr_t) {}  // NOLINT: null callback literal
  explicit RepeatingCallback(State* state) : state_(state) {}
  RepeatingCallback(const RepeatingCallback&) = default;
  RepeatingCallback& operator=(const RepeatingCallback&) = default;
  RepeatingCallback(RepeatingCallback&&) noexcept = default;
  RepeatingCallback& operator=(RepeatingCallback&&) noexcept = default;

  bool is_null() const { return !state_; }
  explicit operator bool() const { return !is_null(); }
  void Reset() { state_ = internal::StateRef<State>(); }
  bool IsCancelled() const { return state_ && state_->IsCancelled(); }
  bool MaybeValid() const { return state_ && state_->MaybeValid(); }

  // Two callbacks are equal when they share one bound state (copies of each other).
  bool operator==(const RepeatingCallback& other) const {
    return state_.get() == other.state_.get();
  }
  bool operator!=(const RepeatingCallback& other) const { return !(*this == other); }

  // The state is kept alive for the call even if the callback object itself is reset
  // or destroyed by what it runs.
  R Run(Args... args) const {
    CHECK(state_) << "Running a null RepeatingCallback";
    internal::StateRef<State> keep_alive = state_;
    return keep_alive->Run(std::forward<Args>(args)...);
  }

 private:
  template <typename>
  friend class OnceCallback;
  internal::StateRef<State> state_;
};

}  // namespace base

#endif  // BASE_CALLBACK_H_
