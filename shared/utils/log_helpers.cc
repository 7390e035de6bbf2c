/*
 * Thins repeated log lines with a counter the caller owns, and keeps the personal data switch in
 * one atomic flag.
 */
#include "shared/utils/log_helpers.h"

#include <atomic>

namespace vocari {
namespace {

std::atomic<bool> g_pii_logging_enabled{false};

}  // namespace

bool ShouldLogEveryN(unsigned* counter, unsigned n) {
  // Returns before the modulo, since dividing by zero is undefined.
  if (n == 0) return false;
  // With n = 3, the values 0, 1, 2, 3 give true, false, false, true.
  const unsigned value = (*counter)++;
  return value % n == 0;
}

bool IsPiiLoggingEnabled() { return g_pii_logging_enabled.load(std::memory_order_acquire); }

void SetPiiLoggingEnabled(bool enabled) {
  g_pii_logging_enabled.store(enabled, std::memory_order_release);
}

}  // namespace vocari
