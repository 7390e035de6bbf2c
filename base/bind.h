// BindOnce / BindRepeating: make callbacks from a functor and leading bound arguments.
//
//   base::BindOnce(&Free, 1)                      -> OnceCallback<R(rest...)>
//   base::BindRepeating([](int a, int b) {...}, 1) -> RepeatingCallback<R(int)>
//   base::BindOnce(&Foo::Method, weak_ptr, args...)
//
// A functor is a function pointer, a member function pointer, a lambda or other
// class with a single operator(), or another callback (partial application).
// Bound arguments are stored by value (decayed) in the callback. A once callback moves
// them into the call, so move-only arguments such as std::unique_ptr may be bound;
// a repeating callback passes them as lvalues.
//
// The receiver of a member function must be bound in a form that states ownership:
//   base::Unretained(p)  borrowed; the caller guarantees that |p| outlives the call.
//   base::Owned(p)       the callback owns |p| and deletes it with its bound state.
//   scoped_refptr<T>     the callback holds a reference.
//   WeakPtr<T>           the call is silently dropped when the pointer was invalidated
//                        by then; such methods must return void.
// A raw pointer receiver does not compile.
#ifndef BASE_BIND_H_
#define BASE_BIND_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/callback.h"

namespace base {

template <typename T>
class WeakPtr;

// Borrowed pointer, see the comment at the top.
template <typename T>
class UnretainedWrapper {
 public:
  explicit UnretainedWrapper(T* ptr) : ptr_(ptr) {}
  T* get() const { return ptr_; }

 private:
  T* ptr_;
};

// Owned pointer, see the comment at the top.
template <typename T>
class OwnedWrapper {
 public:
  explicit OwnedWrapper(std::unique_ptr<T> ptr) : ptr_(std::move(ptr)) {}
  T* get() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

template <typename T>
UnretainedWrapper<T> Unretained(T* ptr) {
  return UnretainedWrapper<T>(ptr);
}

template <typename T>
OwnedWrapper<T> Owned(T* ptr) {
  return OwnedWrapper<T>(std::unique_ptr<T>(ptr));
}

template <typename T>
OwnedWrapper<T> Owned(std::unique_ptr<T> ptr) {
  return OwnedWrapper<T>(std::move(ptr));
}

namespace internal {

template <typename... Ts>
struct TypeList {};

template <size_t N, typename List, typename = void>
struct DropTypeListImpl {
  using Type = List;
};
template <size_t N, typename T, typename... Ts>
struct DropTypeListImpl<N, TypeList<T, Ts...>, std::enable_if_t<(N > 0)>> {
  using Type = typename DropTypeListImpl<N - 1, TypeList<Ts...>>::Type;
};
template <size_t N, typename List>
using DropTypeList = typename DropTypeListImpl<N, List>::Type;

template <typename List>
struct TypeListSize;
template <typename... Ts>
struct TypeListSize<TypeList<Ts...>> : std::integral_constant<size_t, sizeof...(Ts)> {};

template <typename T>
struct IsWeakPtr : std::false_type {};
template <typename T>
struct IsWeakPtr<WeakPtr<T>> : std::true_type {};

template <typename T>
struct IsOnceCallback : std::false_type {};
template <typename Sig>
struct IsOnceCallback<OnceCallback<Sig>> : std::true_type {};

template <typename T>
struct IsRepeatingCallback : std::false_type {};
template <typename Sig>
struct IsRepeatingCallback<RepeatingCallback<Sig>> : std::true_type {};

// Signature of a functor: ReturnType, Params (a TypeList, with the receiver pointer
// first for member functions) and whether it is a member function.
template <typename Method>
struct CallOperatorTraits;
#define BASE_CALL_OPERATOR_TRAITS(qualifiers)                        \
  template <typename R, typename C, typename... A>                   \
  struct CallOperatorTraits<R (C::*)(A...) qualifiers> {             \
    using ReturnType = R;                                            \
    using Params = TypeList<A...>;                                   \
  };
BASE_CALL_OPERATOR_TRAITS()
BASE_CALL_OPERATOR_TRAITS(const)
BASE_CALL_OPERATOR_TRAITS(noexcept)
BASE_CALL_OPERATOR_TRAITS(const noexcept)
#undef BASE_CALL_OPERATOR_TRAITS

template <typename Functor, typename = void>
struct FunctorTraits;

template <typename R, typename... A>
struct FunctorTraits<R (*)(A...)> {
  using ReturnType = R;
  using Params = TypeList<A...>;
  static constexpr bool kIsMethod = false;
};
template <typename R, typename... A>
struct FunctorTraits<R (*)(A...) noexcept> : FunctorTraits<R (*)(A...)> {};

#define BASE_METHOD_TRAITS(qualifiers)                               \
  template <typename R, typename C, typename... A>                   \
  struct FunctorTraits<R (C::*)(A...) qualifiers> {                  \
    using ReturnType = R;                                            \
    using Params = TypeList<C*, A...>;                               \
    static constexpr bool kIsMethod = true;                          \
  };
BASE_METHOD_TRAITS()
BASE_METHOD_TRAITS(const)
BASE_METHOD_TRAITS(noexcept)
BASE_METHOD_TRAITS(const noexcept)
#undef BASE_METHOD_TRAITS

template <typename R, typename... A>
struct FunctorTraits<OnceCallback<R(A...)>> {
  using ReturnType = R;
  using Params = TypeList<A...>;
  static constexpr bool kIsMethod = false;
};
template <typename R, typename... A>
struct FunctorTraits<RepeatingCallback<R(A...)>> : FunctorTraits<OnceCallback<R(A...)>> {};

// Lambdas and other classes with exactly one, non-template operator().
template <typename F>
struct FunctorTraits<F, std::void_t<decltype(&F::operator())>>
    : CallOperatorTraits<decltype(&F::operator())> {
  static constexpr bool kIsMethod = false;
};

// Bound arguments are passed on as stored, except the pointer wrappers.
template <typename T>
struct BoundArgUnwrapper {
  template <typename U>
  static U&& Unwrap(U&& u) {
    return std::forward<U>(u);
  }
};
template <typename T>
struct BoundArgUnwrapper<UnretainedWrapper<T>> {
  template <typename U>
  static T* Unwrap(U&& u) {
    return u.get();
  }
};
template <typename T>
struct BoundArgUnwrapper<OwnedWrapper<T>> {
  template <typename U>
  static T* Unwrap(U&& u) {
    return u.get();
  }
};
template <typename U>
decltype(auto) UnwrapBound(U&& u) {
  return BoundArgUnwrapper<std::decay_t<U>>::Unwrap(std::forward<U>(u));
}

template <typename Functor, typename... Args>
decltype(auto) InvokeFunctor(Functor&& functor, Args&&... args) {
  using F = std::decay_t<Functor>;
  if constexpr (IsOnceCallback<F>::value) {
    return std::move(functor).Run(std::forward<Args>(args)...);
  } else if constexpr (IsRepeatingCallback<F>::value) {
    return functor.Run(std::forward<Args>(args)...);
  } else {
    return std::invoke(std::forward<Functor>(functor), std::forward<Args>(args)...);
  }
}

template <bool kIsOnce, typename Functor, typename R, typename UnboundList, typename... Bound>
class BindState;

template <bool kIsOnce, typename Functor, typename R, typename... Unbound, typename... Bound>
class BindState<kIsOnce, Functor, R, TypeList<Unbound...>, Bound...> final
    : public TypedBindState<R, Unbound...> {
 public:
  template <typename F, typename... B>
  explicit BindState(F&& functor, B&&... bound)
      : functor_(std::forward<F>(functor)), bound_(std::forward<B>(bound)...) {}

  // Once states that fit, and whose parts move without throwing, live inside their
  // callback.
  static constexpr bool KeptInline() {
    return kIsOnce && sizeof(BindState) <= kInlineStateSize &&
           alignof(BindState) <= kInlineStateAlign &&
           std::is_nothrow_move_constructible_v<Functor> &&
           std::is_nothrow_move_constructible_v<std::tuple<Bound...>>;
  }

  TypedBindState<R, Unbound...>* RelocateTo(void* storage) override {
    if constexpr (KeptInline()) {
      auto* moved = new (storage) BindState(std::move(*this));
      this->~BindState();
      return moved;
    } else {
      CHECK(false) << "a heap state is never relocated";
      return nullptr;
    }
  }

  R Run(Unbound&&... unbound) override {
    if constexpr (kWeakReceiver) {
      auto& receiver = std::get<0>(bound_);
      if (!receiver) return;
      return RunWithReceiver(receiver.get(),
                             std::make_index_sequence<sizeof...(Bound) - 1>(),
                             std::forward<Unbound>(unbound)...);
    } else {
      return RunAll(std::index_sequence_for<Bound...>(), std::forward<Unbound>(unbound)...);
    }
  }

  bool IsCancelled() const override {
    if constexpr (kWeakReceiver) {
      return !std::get<0>(bound_);
    } else if constexpr (IsOnceCallback<Functor>::value ||
                         IsRepeatingCallback<Functor>::value) {
      return functor_.IsCancelled();
    } else {
      return false;
    }
  }

  bool MaybeValid() const override {
    if constexpr (kWeakReceiver) {
      return std::get<0>(bound_).MaybeValid();
    } else if constexpr (IsOnceCallback<Functor>::value ||
                         IsRepeatingCallback<Functor>::value) {
      return functor_.MaybeValid();
    } else {
      return true;
    }
  }

 private:
  static constexpr bool kWeakReceiver = [] {
    if constexpr (sizeof...(Bound) > 0) {
      return FunctorTraits<Functor>::kIsMethod &&
             IsWeakPtr<std::tuple_element_t<0, std::tuple<Bound...>>>::value;
    } else {
      return false;
    }
  }();

  template <size_t I>
  decltype(auto) Arg() {
    if constexpr (kIsOnce) {
      return UnwrapBound(std::move(std::get<I>(bound_)));
    } else {
      return UnwrapBound(std::get<I>(bound_));
    }
  }

  decltype(auto) TakeFunctor() {
    if constexpr (kIsOnce) {
      return std::move(functor_);
    } else {
      return (functor_);
    }
  }

  template <size_t... I>
  R RunAll(std::index_sequence<I...>, Unbound&&... unbound) {
    return InvokeFunctor(TakeFunctor(), Arg<I>()..., std::forward<Unbound>(unbound)...);
  }

  template <typename Receiver, size_t... I>
  R RunWithReceiver(Receiver* receiver, std::index_sequence<I...>, Unbound&&... unbound) {
    return InvokeFunctor(TakeFunctor(), receiver, Arg<I + 1>()...,
                         std::forward<Unbound>(unbound)...);
  }

  // Relocation only (RelocateTo).
  BindState(BindState&& other) noexcept
      : functor_(std::move(other.functor_)), bound_(std::move(other.bound_)) {}

  Functor functor_;
  std::tuple<Bound...> bound_;
};

template <template <typename> class CallbackType, bool kIsOnce, typename R,
          typename... Unbound, typename F, typename... B>
auto MakeBoundCallback(TypeList<Unbound...>, F&& functor, B&&... bound) {
  using State = BindState<kIsOnce, std::decay_t<F>, R, TypeList<Unbound...>, std::decay_t<B>...>;
  if constexpr (State::KeptInline()) {
    return CallbackType<R(Unbound...)>(InPlaceState<State>(), std::forward<F>(functor),
                                       std::forward<B>(bound)...);
  } else {
    return CallbackType<R(Unbound...)>(
        new State(std::forward<F>(functor), std::forward<B>(bound)...));
  }
}

template <template <typename> class CallbackType, bool kIsOnce, typename F, typename... B>
auto BindImpl(F&& functor, B&&... bound) {
  using Functor = std::decay_t<F>;
  using Traits = FunctorTraits<Functor>;
  using R = typename Traits::ReturnType;
  using Params = typename Traits::Params;
  static_assert(sizeof...(B) <= TypeListSize<Params>::value,
                "more bound arguments than the functor takes");
  static_assert(kIsOnce || !IsOnceCallback<Functor>::value,
                "a OnceCallback cannot be bound into a RepeatingCallback");
  if constexpr (Traits::kIsMethod && sizeof...(B) > 0) {
    using Receiver = std::decay_t<std::tuple_element_t<0, std::tuple<B...>>>;
    static_assert(!std::is_pointer_v<Receiver>,
                  "bind the receiver as base::Unretained(p), base::Owned(p), a "
                  "scoped_refptr or a WeakPtr");
    static_assert(!IsWeakPtr<Receiver>::value || std::is_void_v<R>,
                  "a method bound to a WeakPtr must return void");
  }
  return MakeBoundCallback<CallbackType, kIsOnce, R>(
      DropTypeList<sizeof...(B), Params>(), std::forward<F>(functor), std::forward<B>(bound)...);
}

}  // namespace internal

template <typename F, typename... Args>
auto BindOnce(F&& functor, Args&&... args) {
  return internal::BindImpl<OnceCallback, true>(std::forward<F>(functor),
                                                std::forward<Args>(args)...);
}

template <typename F, typename... Args>
auto BindRepeating(F&& functor, Args&&... args) {
  return internal::BindImpl<RepeatingCallback, false>(std::forward<F>(functor),
                                                      std::forward<Args>(args)...);
}

}  // namespace base

#endif  // BASE_BIND_H_
