/*
 * Checks that thread and sequence checkers accept the thread they are bound to and refuse others,
 * that a detached checker binds anew, and that misuse through the macro is fatal when DCHECKs are
 * on.
 */
#include "base/threading/thread_checker.h"

#include <thread>

#include "base/sequence_checker.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ThreadCheckerTest, BindsToCreatorAndRebindsAfterDetach) {
  ThreadCheckerImpl checker;
  EXPECT_TRUE(checker.CalledOnValidThread());
  bool on_other = true;
  std::thread([&] { on_other = checker.CalledOnValidThread(); }).join();
  EXPECT_FALSE(on_other);

  checker.DetachFromThread();
  // The first call after detaching binds the checker, so the asking thread gets true and the
  // creator is refused from then on.
  std::thread([&] { on_other = checker.CalledOnValidThread(); }).join();
  EXPECT_TRUE(on_other);
  EXPECT_FALSE(checker.CalledOnValidThread()) << "bound to the other thread now";

  SequenceCheckerImpl sequence_checker;
  EXPECT_TRUE(sequence_checker.CalledOnValidSequence());
  std::thread([&] { on_other = sequence_checker.CalledOnValidSequence(); }).join();
  EXPECT_FALSE(on_other);
}

#if DCHECK_IS_ON()
struct Guarded {
  void Use() { DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_); }
  SEQUENCE_CHECKER(sequence_checker_);
};

TEST(ThreadCheckerDeathTest, MacroIsFatalOffTheSequence) {
  // The death statement starts a thread; this style runs it in a freshly executed copy of the test
  // program instead of a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Guarded guarded;
  // Shows that use on the creating thread passes, so the death below comes from the change of
  // thread.
  guarded.Use();
  EXPECT_DEATH(std::thread([&] { guarded.Use(); }).join(), "called off its sequence");
}
#endif

}  // namespace
}  // namespace base
