/*
 * Reports failed checks: the macros have already done the comparison, so these functions only
 * print the operands and hand the verdict back.
 */
#include "speech/micro/math/check.h"

#include <cstdio>

namespace speech {
namespace micro {

bool CheckInt(const char* file, int line, const char* form, const char* a_text, long a,
              const char* b_text, long b, bool holds) {
  if (!holds) {
    fprintf(stderr, "%s:%d %s(%s, %s)\n%s=%ld\n%s=%ld\n", file, line, form, a_text, b_text,
            a_text, a, b_text, b);
  }
  return holds;
}

// Separate from CheckInt so that values above LONG_MAX print as themselves, not as negatives.
bool CheckUint(const char* file, int line, const char* form, const char* a_text,
               unsigned long a, const char* b_text, unsigned long b, bool holds) {
  if (!holds) {
    fprintf(stderr, "%s:%d %s(%s, %s)\n%s=%lu\n%s=%lu\n", file, line, form, a_text, b_text,
            a_text, a, b_text, b);
  }
  return holds;
}

// Polarity is inverted here: a true value is the failure, so it prints and returns false.
bool CheckFalse(const char* file, int line, const char* text, bool value) {
  if (value) fprintf(stderr, "%s:%d CHECK_FALSE(%s)\n", file, line, text);
  return !value;
}

}  // namespace micro
}  // namespace speech
