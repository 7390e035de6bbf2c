/*
 * Has objects report their destruction through a pointer to a test's local variable, which shows
 * exactly when the last scoped_refptr lets go. Base and Derived use the thread-safe count, Single
 * the plain one.
 */
#include "base/memory/ref_counted.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

class Base : public RefCountedThreadSafe<Base> {
 public:
  explicit Base(int* destroyed) : destroyed_(destroyed) {}

 protected:
  friend class RefCountedThreadSafe<Base>;
  // Virtual because the reference count deletes through a const Base*, even when the object is a
  // Derived.
  virtual ~Base() { ++*destroyed_; }

 private:
  int* destroyed_;
};

class Derived : public Base {
 public:
  using Base::Base;

 private:
  ~Derived() override = default;
};

class Single : public RefCounted<Single> {
 public:
  explicit Single(bool* destroyed) : destroyed_(destroyed) {}

 private:
  friend class RefCounted<Single>;
  ~Single() { *destroyed_ = true; }
  bool* destroyed_;
};

TEST(RefCountedTest, LastReferenceDeletesAcrossCopiesMovesAndUpcasts) {
  int destroyed = 0;
  {
    scoped_refptr<Derived> derived = MakeRefCounted<Derived>(&destroyed);
    EXPECT_TRUE(derived->HasOneRef());
    scoped_refptr<Base> base = derived;
    EXPECT_FALSE(derived->HasOneRef());
    // The move hands over base's reference without changing the count, which stays at 2 for
    // derived and moved.
    scoped_refptr<Base> moved = std::move(base);
    EXPECT_EQ(base, nullptr);
    EXPECT_EQ(moved, derived);
    derived = nullptr;
    EXPECT_EQ(destroyed, 0);
    EXPECT_TRUE(moved->HasOneRef());
  }
  EXPECT_EQ(destroyed, 1);

  bool single_destroyed = false;
  scoped_refptr<Single> single = WrapRefCounted(new Single(&single_destroyed));
  scoped_refptr<Single> copy = single;
  single.reset();
  EXPECT_FALSE(single_destroyed);
  copy = nullptr;
  EXPECT_TRUE(single_destroyed);
}

TEST(RefCountedTest, ThreadSafeCountSurvivesConcurrentCopies) {
  int destroyed = 0;
  scoped_refptr<Base> shared = MakeRefCounted<Base>(&destroyed);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Capturing by value gives each thread its own reference, so the count is back to 1 only after
    // the joins.
    threads.emplace_back([shared] {
      for (int i = 0; i < 10000; ++i) {
        scoped_refptr<Base> copy = shared;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(shared->HasOneRef());
  shared = nullptr;
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace base
