// printf-style formatting into std::string. Plain functions; any thread.
#ifndef BASE_STRINGS_STRINGPRINTF_H_
#define BASE_STRINGS_STRINGPRINTF_H_

#include <cstdarg>
#include <string>

namespace base {

// Returns the text that printf would print for |format| and the arguments.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends the formatted text to |*dst|.
void StringAppendF(std::string* dst, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The va_list forms of the two above.
std::string StringPrintV(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));
void StringAppendV(std::string* dst, const char* format, va_list ap)
    __attribute__((format(printf, 2, 0)));

}  // namespace base

#endif  // BASE_STRINGS_STRINGPRINTF_H_
