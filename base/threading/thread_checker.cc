/*
 * Gives each thread a number of its own and compares the caller's number with the one a checker is
 * bound to.
 */
#include "base/threading/thread_checker.h"

namespace base {
namespace internal {

uint64_t CurrentThreadToken() {
  // Counting starts at 1 because 0 marks a detached checker.
  static std::atomic<uint64_t> next_token{1};
  thread_local const uint64_t token = next_token.fetch_add(1, std::memory_order_relaxed);
  return token;
}

}  // namespace internal

bool ThreadCheckerImpl::CalledOnValidThread() const {
  const uint64_t current = internal::CurrentThreadToken();
  uint64_t bound = token_.load(std::memory_order_relaxed);
  if (bound == 0) {
    // Detached: the first caller binds it.
    if (token_.compare_exchange_strong(bound, current, std::memory_order_relaxed)) return true;
  }
  // If another thread bound the checker first, the failed exchange has loaded that thread's token
  // into bound, so the loser gets false.
  return bound == current;
}

}  // namespace base
