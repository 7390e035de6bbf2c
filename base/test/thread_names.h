// The names of the calling process's threads, as the kernel keeps them (at most 15
// bytes), for tests that check which threads a component leaves behind.
#ifndef BASE_TEST_THREAD_NAMES_H_
#define BASE_TEST_THREAD_NAMES_H_

#include <set>
#include <string>

namespace base {
namespace test {

// Empty when /proc/self/task cannot be read.
std::multiset<std::string> ThreadNames();

}  // namespace test
}  // namespace base

#endif  // BASE_TEST_THREAD_NAMES_H_
