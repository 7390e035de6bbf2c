// What the kernel tells of the calling process's threads: their names (at most 15
// bytes), for tests that check which threads a component leaves behind, and whether
// one is asleep, for tests that must know another thread has reached a blocking wait.
#ifndef BASE_TEST_THREAD_NAMES_H_
#define BASE_TEST_THREAD_NAMES_H_

#include <sys/types.h>

#include <set>
#include <string>

namespace base {
namespace test {

// Empty when /proc/self/task cannot be read.
std::multiset<std::string> ThreadNames();

// Whether thread |tid| of this process sleeps in the kernel: it waits on a lock, a
// condition, a join or I/O. False when /proc cannot tell.
bool IsThreadAsleep(pid_t tid);

}  // namespace test
}  // namespace base

#endif  // BASE_TEST_THREAD_NAMES_H_
