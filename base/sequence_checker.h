// Checks that an object is used on one sequence.
//
// In this library every sequence is a single thread: task runners run a sequence's
// tasks on one thread (a Thread's message loop, or the thread that drives a
// TestMockTimeTaskRunner). A SequenceChecker is therefore a thread checker under the
// sequence names, so that classes state the rule they actually rely on.
//
//   class Foo {
//     void Bar() { DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_); }
//     SEQUENCE_CHECKER(sequence_checker_);
//   };
//
// Fatal in debug builds; the macros compile to nothing in release builds.
#ifndef BASE_SEQUENCE_CHECKER_H_
#define BASE_SEQUENCE_CHECKER_H_

#include "base/threading/thread_checker.h"

namespace base {

class SequenceCheckerImpl {
 public:
  SequenceCheckerImpl() = default;
  SequenceCheckerImpl(const SequenceCheckerImpl&) = delete;
  SequenceCheckerImpl& operator=(const SequenceCheckerImpl&) = delete;

  bool CalledOnValidSequence() const { return checker_.CalledOnValidThread(); }
  void DetachFromSequence() { checker_.DetachFromThread(); }

 private:
  ThreadCheckerImpl checker_;
};

class SequenceCheckerDoNothing {
 public:
  bool CalledOnValidSequence() const { return true; }
  void DetachFromSequence() {}
};

#if DCHECK_IS_ON()
using SequenceChecker = SequenceCheckerImpl;
#define SEQUENCE_CHECKER(name) ::base::SequenceChecker name
#define DCHECK_CALLED_ON_VALID_SEQUENCE(name) \
  CHECK((name).CalledOnValidSequence()) << "called off its sequence "
#define DETACH_FROM_SEQUENCE(name) (name).DetachFromSequence()
#else
using SequenceChecker = SequenceCheckerDoNothing;
#define SEQUENCE_CHECKER(name) static_assert(true, "")
#define DCHECK_CALLED_ON_VALID_SEQUENCE(name) LAZY_STREAM(LOG_STREAM(FATAL), false)
#define DETACH_FROM_SEQUENCE(name) (void)0
#endif

}  // namespace base

#endif  // BASE_SEQUENCE_CHECKER_H_
