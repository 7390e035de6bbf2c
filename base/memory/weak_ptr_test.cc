/*
 * Checks when weak pointers turn null and which calls may be made off the owning thread. Pointers
 * from one factory share a flag, which the tests clear explicitly or by destroying the Target.
 */
#include "base/memory/weak_ptr.h"

#include <memory>
#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

struct Target {
  int value = 7;
  WeakPtrFactory<Target> weak_factory{this};
};

struct DerivedTarget : Target {};

TEST(WeakPtrTest, InvalidatedByFactoryAndByOwnerDeath) {
  auto target = std::make_unique<Target>();
  WeakPtr<Target> first = target->weak_factory.GetWeakPtr();
  EXPECT_TRUE(target->weak_factory.HasWeakPtrs());
  EXPECT_EQ(first->value, 7);

  // The factory also drops its flag here, so HasWeakPtrs() turns false although first still
  // exists.
  target->weak_factory.InvalidateWeakPtrs();
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_FALSE(target->weak_factory.HasWeakPtrs());

  // Pointers handed out after invalidation are valid again.
  WeakPtr<Target> second = target->weak_factory.GetWeakPtr();
  WeakPtr<Target> copy = second;
  EXPECT_TRUE(copy);
  // The factory's destructor clears the flag that second and copy share; their references keep the
  // flag itself alive.
  target.reset();
  EXPECT_FALSE(second);
  EXPECT_FALSE(copy);
  EXPECT_EQ(copy, nullptr);
}

TEST(WeakPtrTest, UpcastAndHasWeakPtrsFollowsOutstandingPointers) {
  DerivedTarget derived;
  {
    WeakPtr<Target> base_ptr = derived.weak_factory.GetWeakPtr();
    EXPECT_TRUE(derived.weak_factory.HasWeakPtrs());
    EXPECT_EQ(base_ptr.get(), &derived);
  }
  EXPECT_FALSE(derived.weak_factory.HasWeakPtrs());
}

TEST(WeakPtrTest, CopiedToAnotherThreadAndMaybeValidThere) {
  Target target;
  WeakPtr<Target> weak = target.weak_factory.GetWeakPtr();
  ASSERT_TRUE(weak);  // Binds the pointers to this thread.
  bool maybe_valid_before = false;
  // Joining before the result is read orders the thread's write ahead of it.
  std::thread([copy = weak, &maybe_valid_before] { maybe_valid_before = copy.MaybeValid(); })
      .join();
  target.weak_factory.InvalidateWeakPtrs();
  bool maybe_valid_after = true;
  std::thread([copy = weak, &maybe_valid_after] { maybe_valid_after = copy.MaybeValid(); })
      .join();
  EXPECT_TRUE(maybe_valid_before);
  EXPECT_FALSE(maybe_valid_after);
}

#if DCHECK_IS_ON()
TEST(WeakPtrDeathTest, DereferenceOffTheOwningSequenceIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Target target;
  WeakPtr<Target> weak = target.weak_factory.GetWeakPtr();
  // The bool test binds the flag to this thread; without it the new thread's get() would bind it
  // instead and nothing would fail.
  ASSERT_TRUE(weak);
  EXPECT_DEATH(std::thread([weak] { (void)weak.get(); }).join(), "off the sequence");
}
#endif

}  // namespace
}  // namespace base
