// The hotword library's checks of values that outside data can break. Each macro
// evaluates to true when the check holds; otherwise it prints
// "<file>:<line> CHECK_INT_GE(<a>, <b>)\n<a>=<value>\n<b>=<value>\n" (or the GT, LE,
// EQ, UINT_EQ and FALSE forms) to stderr and evaluates to false, and the caller fails
// the creation in progress. The file tag and line are given explicitly, so the texts
// stay fixed whatever the build. Any thread.
#ifndef SPEECH_MICRO_MATH_CHECK_H_
#define SPEECH_MICRO_MATH_CHECK_H_

namespace speech {
namespace micro {

bool CheckInt(const char* file, int line, const char* form, const char* a_text, long a,
              const char* b_text, long b, bool holds);
bool CheckUint(const char* file, int line, const char* form, const char* a_text,
               unsigned long a, const char* b_text, unsigned long b, bool holds);
bool CheckFalse(const char* file, int line, const char* text, bool value);

}  // namespace micro
}  // namespace speech

#define CHECK_INT_GE(file, line, a, b)                                                 \
  ::speech::micro::CheckInt(file, line, "CHECK_INT_GE", #a, static_cast<long>(a), #b, \
                            static_cast<long>(b), static_cast<long>(a) >= static_cast<long>(b))
#define CHECK_INT_GT(file, line, a, b)                                                 \
  ::speech::micro::CheckInt(file, line, "CHECK_INT_GT", #a, static_cast<long>(a), #b, \
                            static_cast<long>(b), static_cast<long>(a) > static_cast<long>(b))
#define CHECK_INT_LE(file, line, a, b)                                                 \
  ::speech::micro::CheckInt(file, line, "CHECK_INT_LE", #a, static_cast<long>(a), #b, \
                            static_cast<long>(b), static_cast<long>(a) <= static_cast<long>(b))
#define CHECK_INT_EQ(file, line, a, b)                                                 \
  ::speech::micro::CheckInt(file, line, "CHECK_INT_EQ", #a, static_cast<long>(a), #b, \
                            static_cast<long>(b), static_cast<long>(a) == static_cast<long>(b))
#define CHECK_UINT_EQ(file, line, a, b)                                                 \
  ::speech::micro::CheckUint(file, line, "CHECK_UINT_EQ", #a,                           \
                             static_cast<unsigned long>(a), #b,                         \
                             static_cast<unsigned long>(b),                             \
                             static_cast<unsigned long>(a) == static_cast<unsigned long>(b))
#define CHECK_FALSE(file, line, a) \
  ::speech::micro::CheckFalse(file, line, #a, static_cast<bool>(a))

#endif  // SPEECH_MICRO_MATH_CHECK_H_
