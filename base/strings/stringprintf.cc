#include "base/strings/stringprintf.h"

#include <cstdio>

#include "base/logging.h"

namespace base {

void StringAppendV(std::string* dst, const char* format, va_list ap) {
  // Most texts are short: try a stack buffer first, then size the string exactly.
  char stack_buf[256];
  va_list ap_copy;
  va_copy(ap_copy, ap);
  int needed = vsnprintf(stack_buf, sizeof(stack_buf), format, ap_copy);
  va_end(ap_copy);
  if (needed < 0) {
    // Only an invalid format or a wide-character conversion error gets here.
    DLOG(WARNING) << "Unable to printf the requested string";
    return;
  }
  if (static_cast<size_t>(needed) < sizeof(stack_buf)) {
    dst->append(stack_buf, static_cast<size_t>(needed));
    return;
  }
  const size_t old_size = dst->size();
  dst->resize(old_size + static_cast<size_t>(needed) + 1);
  va_copy(ap_copy, ap);
  int written = vsnprintf(&(*dst)[old_size], static_cast<size_t>(needed) + 1, format, ap_copy);
  va_end(ap_copy);
  dst->resize(written == needed ? old_size + static_cast<size_t>(needed) : old_size);
}

std::string StringPrintV(const char* format, va_list ap) {
  std::string result;
  StringAppendV(&result, format, ap);
  return result;
}

std::string StringPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string result = StringPrintV(format, ap);
  va_end(ap);
  return result;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  va_end(ap);
}

}  // namespace base
