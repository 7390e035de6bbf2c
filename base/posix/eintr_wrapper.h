// Retrying system calls that an arriving signal interrupted.
//
// HANDLE_EINTR(call) repeats |call| while it fails with EINTR and yields its last
// result. IGNORE_EINTR(call) runs it once and turns an EINTR failure into 0: use it for
// close(), which must never be retried on Linux (the descriptor is already released
// and may belong to another thread by then).
#ifndef BASE_POSIX_EINTR_WRAPPER_H_
#define BASE_POSIX_EINTR_WRAPPER_H_

#include <errno.h>

namespace base {
namespace internal {

template <typename Fn>
auto HandleEintr(Fn fn) {
  auto result = fn();
  while (result == -1 && errno == EINTR) result = fn();
  return result;
}

template <typename Fn>
auto IgnoreEintr(Fn fn) {
  auto result = fn();
  if (result == -1 && errno == EINTR) return decltype(result){0};
  return result;
}

}  // namespace internal
}  // namespace base

#define HANDLE_EINTR(x) ::base::internal::HandleEintr([&]() { return (x); })
#define IGNORE_EINTR(x) ::base::internal::IgnoreEintr([&]() { return (x); })

#endif  // BASE_POSIX_EINTR_WRAPPER_H_
