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
// A once callback keeps a small bound state (the functor and arguments of most posted
// tasks) inside itself rather than on the heap, so making, posting and running one
// allocates nothing; moving such a callback moves the bound arguments.
//
// Thread rules: a callback object is not itself synchronised, but it may be moved or
// copied to another thread and run there; the shared state's reference count is
// atomic. Whatever the bound arguments require (for example a WeakPtr receiver, which
// must be run on its own sequence) still applies.
#ifndef BASE_CALLBACK_H_
#define BASE_CALLBACK_H_

#include <atomic>
#include <cstddef>
#include <new>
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

  // Ends a state that lives inside a callback rather than on the heap.
  void DestroyInPlace() { this->~BindStateBase(); }

 protected:
  BindStateBase() = default;
  virtual ~BindStateBase() = default;

 private:
  mutable std::atomic<int> ref_count_{0};
};

// Room for a bound state inside a once callback: a method, its receiver and an
// argument or two.
constexpr size_t kInlineStateSize = 56;
constexpr size_t kInlineStateAlign = 8;
struct alignas(kInlineStateAlign) InlineStateStorage {
  unsigned char bytes[kInlineStateSize];
};

// The typed entry point of a bound state.
template <typename R, typename... Args>
class TypedBindState : public BindStateBase {
 public:
  virtual R Run(Args&&... args) = 0;
  // Moves a state kept inside a callback into |storage| (kInlineStateSize bytes) and
  // ends this one; returns the moved state.
  virtual TypedBindState* RelocateTo(void* storage) = 0;
};

// Selects the constructor of a once callback that builds its state in place.
template <typename State>
struct InPlaceState {};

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
  // Hands the reference over to the caller.
  State* release() {
    State* state = state_;
    state_ = nullptr;
    return state;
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

  OnceCallback() = default;
  OnceCallback(std::nullptr_t) {}  // NOLINT: null callback literal
  // Shares a heap state.
  explicit OnceCallback(State* state) : state_(state) {
    if (state_) state_->AddRef();
  }
  // Builds the state |Inline| inside the callback.
  template <typename Inline, typename... StateArgs>
  OnceCallback(internal::InPlaceState<Inline>, StateArgs&&... state_args) {
    static_assert(sizeof(Inline) <= sizeof(Storage) && alignof(Inline) <= alignof(Storage),
                  "state too large to keep inside the callback");
    state_ = new (&storage_) Inline(std::forward<StateArgs>(state_args)...);
    DCHECK(IsInline()) << "a bound state starts at its own address";
  }
  OnceCallback(OnceCallback&& other) noexcept { TakeStateOf(other); }
  OnceCallback& operator=(OnceCallback&& other) noexcept {
    if (this != &other) {
      // The old state ends after the new one is in place, as its arguments' destructors
      // may reach this callback.
      StateHolder old(this);
      TakeStateOf(other);
    }
    return *this;
  }
  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;
  // A repeating callback may be handed where a once callback is expected.
  OnceCallback(RepeatingCallback<R(Args...)> other)  // NOLINT: implicit on purpose
      : state_(other.state_.release()) {}
  OnceCallback& operator=(RepeatingCallback<R(Args...)> other) {
    StateHolder old(this);
    state_ = other.state_.release();
    return *this;
  }
  ~OnceCallback() { EndState(state_, IsInline()); }

  bool is_null() const { return !state_; }
  explicit operator bool() const { return !is_null(); }
  void Reset() { StateHolder old(this); }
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
  using Storage = internal::InlineStateStorage;

  // Takes a callback's state out of it, leaving it null; the state ends with the
  // holder.
  class StateHolder {
   public:
    explicit StateHolder(OnceCallback* from) : inline_(from->IsInline()) {
      state_ = inline_ ? from->state_->RelocateTo(&storage_) : from->state_;
      from->state_ = nullptr;
    }
    StateHolder(const StateHolder&) = delete;
    StateHolder& operator=(const StateHolder&) = delete;
    ~StateHolder() { EndState(state_, inline_); }
    State* get() const { return state_; }

   private:
    Storage storage_;
    bool inline_;
    State* state_;
  };

  static void EndState(State* state, bool in_place) {
    if (!state) return;
    if (in_place) {
      state->DestroyInPlace();
    } else {
      state->Release();
    }
  }

  bool IsInline() const {
    return static_cast<const void*>(state_) == static_cast<const void*>(&storage_);
  }

  void TakeStateOf(OnceCallback& other) {
    if (other.IsInline()) {
      state_ = other.state_->RelocateTo(&storage_);
    } else {
      state_ = other.state_;
    }
    other.state_ = nullptr;
  }

  R RunOnce(Args... args) {
    CHECK(state_) << "Running a null OnceCallback";
    StateHolder state(this);
    return state.get()->Run(std::forward<Args>(args)...);
  }

  template <typename>
  friend class RepeatingCallback;
  Storage storage_;
  // Null, the heap state (holding one reference), or the state in |storage_|.
  State* state_ = nullptr;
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
