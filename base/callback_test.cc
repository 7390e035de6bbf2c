#include "base/bind.h"
#include "base/callback.h"
#include "base/callback_helpers.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "gtest/gtest.h"

namespace base {
namespace {

int Add(int a, int b) {
  return a + b;
}

int TakeUnique(std::unique_ptr<int> p, int extra) {
  return *p + extra;
}

// Counts its live instances, so tests can see when bound arguments die.
class Tracked {
 public:
  explicit Tracked(int* live) : live_(live) { ++*live_; }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { --*live_; }

 private:
  int* live_;
};

class Counter {
 public:
  void Increment() { ++count; }
  void AddValue(int v) { count += v; }
  int Get() const { return count; }
  int count = 0;
};

class RefCountedCounter : public RefCountedThreadSafe<RefCountedCounter> {
 public:
  explicit RefCountedCounter(int* destroyed) : destroyed_(destroyed) {}
  void Increment() { ++count; }
  int count = 0;

 private:
  friend class RefCountedThreadSafe<RefCountedCounter>;
  ~RefCountedCounter() { ++*destroyed_; }
  int* destroyed_;
};

TEST(CallbackTest, NullStateAndReset) {
  OnceClosure once;
  RepeatingClosure repeating;
  EXPECT_TRUE(once.is_null());
  EXPECT_TRUE(repeating.is_null());
  EXPECT_FALSE(once);

  int calls = 0;
  repeating = BindRepeating([](int* c) { ++*c; }, &calls);
  EXPECT_FALSE(repeating.is_null());
  repeating.Run();
  repeating.Run();
  EXPECT_EQ(calls, 2);
  repeating.Reset();
  EXPECT_TRUE(repeating.is_null());
}

TEST(CallbackTest, BindsFreeFunctionsLambdasAndPartialArguments) {
  EXPECT_EQ(BindOnce(&Add, 2, 3).Run(), 5);
  EXPECT_EQ(BindRepeating(&Add, 2).Run(40), 42);
  EXPECT_EQ(BindOnce(&Add).Run(1, 1), 2);

  std::string prefix = "id-";
  auto cb = BindRepeating([](const std::string& p, int n) { return p + std::to_string(n); },
                          prefix);
  EXPECT_EQ(cb.Run(7), "id-7");
  EXPECT_EQ(cb.Run(8), "id-8");

  // A callback bound into another callback: partial application of the rest.
  RepeatingCallback<int(int, int)> add = BindRepeating(&Add);
  EXPECT_EQ(BindOnce(add, 10).Run(5), 15);
}

TEST(CallbackTest, OnceCallbackIsNullAfterRunAndDestroysBoundArgumentsThen) {
  int live = 0;
  OnceCallback<int()> cb = BindOnce(
      [](std::unique_ptr<Tracked> t, int v) { return v; }, std::make_unique<Tracked>(&live), 9);
  EXPECT_EQ(live, 1);
  EXPECT_EQ(std::move(cb).Run(), 9);
  EXPECT_TRUE(cb.is_null());  // NOLINT: checking the moved-from state on purpose
  EXPECT_EQ(live, 0);
}

TEST(CallbackTest, MoveOnlyArgumentsBoundAndUnbound) {
  EXPECT_EQ(BindOnce(&TakeUnique, std::make_unique<int>(40), 2).Run(), 42);
  OnceCallback<int(std::unique_ptr<int>)> cb =
      BindOnce([](int base, std::unique_ptr<int> p) { return base + *p; }, 1);
  EXPECT_EQ(std::move(cb).Run(std::make_unique<int>(2)), 3);
}

// Running a once callback with arguments that only convert to its parameter types
// (the usual way to answer "no result" with nullptr) must compile and run it.
TEST(CallbackTest, OnceRunAcceptsConvertibleArguments) {
  struct Base {
    virtual ~Base() = default;
    virtual int Kind() const { return 1; }
  };
  struct Derived : Base {
    int Kind() const override { return 2; }
  };

  OnceCallback<int(std::unique_ptr<int>)> null_result =
      BindOnce([](std::unique_ptr<int> p) { return p ? *p : -1; });
  EXPECT_EQ(std::move(null_result).Run(nullptr), -1);
  EXPECT_TRUE(null_result.is_null());  // NOLINT: checking the moved-from state on purpose

  OnceCallback<int(std::unique_ptr<Base>)> upcast =
      BindOnce([](std::unique_ptr<Base> p) { return p->Kind(); });
  EXPECT_EQ(std::move(upcast).Run(std::make_unique<Derived>()), 2);

  OnceCallback<size_t(std::string, int64_t)> converted =
      BindOnce([](std::string s, int64_t n) { return s.size() + static_cast<size_t>(n); });
  EXPECT_EQ(std::move(converted).Run("abc", 4), 7u);

  int value = 1;
  OnceCallback<void(int&, const std::string&)> by_reference =
      BindOnce([](int& v, const std::string& s) { v += static_cast<int>(s.size()); });
  std::move(by_reference).Run(value, "four");
  EXPECT_EQ(value, 5);
}

TEST(CallbackTest, DroppedCallbackDestroysMoveOnlyArguments) {
  int live = 0;
  {
    OnceClosure cb = BindOnce([](std::unique_ptr<Tracked>) {}, std::make_unique<Tracked>(&live));
    OnceClosure moved = std::move(cb);
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);
}

TEST(CallbackTest, RepeatingConvertsToOnceAndKeepsItsArguments) {
  int live = 0;
  RepeatingCallback<int(int)> repeating = BindRepeating(
      [](const std::unique_ptr<Tracked>& t, int v) { return t ? v : -1; },
      std::make_unique<Tracked>(&live));
  OnceCallback<int(int)> once = repeating;
  EXPECT_EQ(std::move(once).Run(3), 3);
  // The once run must not have moved the shared bound argument away.
  EXPECT_EQ(repeating.Run(4), 4);
  EXPECT_EQ(live, 1);
  repeating.Reset();
  EXPECT_EQ(live, 0);
}

TEST(CallbackTest, ReceiverForms) {
  Counter counter;
  BindRepeating(&Counter::Increment, Unretained(&counter)).Run();
  BindOnce(&Counter::AddValue, Unretained(&counter), 5).Run();
  EXPECT_EQ(counter.count, 6);
  EXPECT_EQ(BindOnce(&Counter::Get, Unretained(&counter)).Run(), 6);

  int live = 0;
  {
    auto cb = BindRepeating([](Tracked* t) { return t != nullptr; }, Owned(new Tracked(&live)));
    EXPECT_TRUE(cb.Run());
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0) << "Owned() deletes with the bound state";

  int destroyed = 0;
  {
    auto obj = MakeRefCounted<RefCountedCounter>(&destroyed);
    OnceClosure cb = BindOnce(&RefCountedCounter::Increment, obj);
    RefCountedCounter* raw = obj.get();
    obj = nullptr;
    EXPECT_EQ(destroyed, 0) << "the callback holds a reference";
    std::move(cb).Run();
    EXPECT_EQ(destroyed, 1) << "the reference went with the run";
    (void)raw;
  }
}

TEST(CallbackTest, WeakReceiverDropsCallsAfterInvalidationOrDeath) {
  struct Target {
    void Hit() { ++hits; }
    int hits = 0;
    WeakPtrFactory<Target> weak_factory{this};
  };
  RepeatingClosure after_invalidate;
  RepeatingClosure after_death;
  Target target;
  after_invalidate = BindRepeating(&Target::Hit, target.weak_factory.GetWeakPtr());
  after_invalidate.Run();
  EXPECT_EQ(target.hits, 1);
  EXPECT_FALSE(after_invalidate.IsCancelled());
  target.weak_factory.InvalidateWeakPtrs();
  after_invalidate.Run();
  EXPECT_EQ(target.hits, 1);
  EXPECT_TRUE(after_invalidate.IsCancelled());
  EXPECT_FALSE(after_invalidate.MaybeValid());

  {
    auto owner = std::make_unique<Target>();
    after_death = BindRepeating(&Target::Hit, owner->weak_factory.GetWeakPtr());
    after_death.Run();
    EXPECT_EQ(owner->hits, 1);
  }
  after_death.Run();  // Target is gone: nothing happens (ASan would see a use).
  EXPECT_TRUE(after_death.IsCancelled());
}

TEST(CallbackTest, RepeatingCallbackSurvivesResettingItselfWhileRunning) {
  RepeatingClosure self;
  int runs = 0;
  self = BindRepeating(
      [](RepeatingClosure* me, int* r, std::string text) {
        me->Reset();  // Drops the caller's copy while this call still uses |text|.
        *r += static_cast<int>(text.size());
      },
      &self, &runs, std::string("abc"));
  self.Run();
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(self.is_null());
}

// A once callback with a small bound state keeps it inside itself, one with a large
// state on the heap; |kPadding| picks the kind. Both keep the same lifetimes.
template <size_t kPadding>
void CheckOnceLifetimes() {
  struct Padding {
    char bytes[kPadding] = {};
  };
  int live = 0;
  auto make = [&live](int value) {
    return BindOnce([](const Padding&, std::unique_ptr<Tracked>, int v) { return v; },
                    Padding(), std::make_unique<Tracked>(&live), value);
  };
  // Moves carry the arguments along.
  OnceCallback<int()> cb = make(1);
  OnceCallback<int()> moved(std::move(cb));
  cb = std::move(moved);
  EXPECT_TRUE(moved.is_null());  // NOLINT: checking the moved-from state on purpose
  EXPECT_EQ(live, 1);
  EXPECT_EQ(std::move(cb).Run(), 1);
  EXPECT_EQ(live, 0);
  // Assigning over a live callback ends the old arguments only.
  cb = make(2);
  cb = make(3);
  EXPECT_EQ(live, 1);
  EXPECT_EQ(std::move(cb).Run(), 3);
  // Reset and destruction end them without a run.
  cb = make(4);
  cb.Reset();
  EXPECT_EQ(live, 0);
  {
    OnceCallback<int()> scoped = make(5);
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);

  // A task may destroy the object that holds it while it runs (ASan would see a use
  // of the freed holder).
  struct Holder {
    OnceClosure task;
  };
  auto* holder = new Holder;
  holder->task = BindOnce(
      [](const Padding&, Holder* h, std::unique_ptr<Tracked> t) {
        delete h;
        EXPECT_TRUE(t);
      },
      Padding(), holder, std::make_unique<Tracked>(&live));
  std::move(holder->task).Run();
  EXPECT_EQ(live, 0);
}

TEST(CallbackTest, OnceLifetimesAlikeForSmallAndLargeStates) {
  CheckOnceLifetimes<1>();
  CheckOnceLifetimes<256>();
}

// A string short enough to keep its text inside itself survives being moved with the
// callback, as does everything else a small state holds.
TEST(CallbackTest, MovedOnceCallbackKeepsShortStringArguments) {
  OnceCallback<std::string(const std::string&)> cb =
      BindOnce([](std::string a, const std::string& b) { return a + b; }, std::string("ab"));
  std::vector<OnceCallback<std::string(const std::string&)>> moves;
  moves.push_back(std::move(cb));
  for (int i = 0; i < 20; ++i) {
    OnceCallback<std::string(const std::string&)> next = std::move(moves.back());
    moves.push_back(std::move(next));
  }
  EXPECT_EQ(std::move(moves.back()).Run("c"), "abc");
}

TEST(CallbackHelpersTest, DoNothingAndScopedClosureRunner) {
  OnceCallback<void(int, std::unique_ptr<int>)> ignore = DoNothing();
  std::move(ignore).Run(1, std::make_unique<int>(2));
  RepeatingCallback<void(const std::string&)> ignore_text = DoNothing();
  ignore_text.Run("x");

  int runs = 0;
  {
    ScopedClosureRunner runner(BindOnce([](int* r) { ++*r; }, &runs));
    ScopedClosureRunner moved = std::move(runner);
  }
  EXPECT_EQ(runs, 1);
  {
    ScopedClosureRunner runner(BindOnce([](int* r) { ++*r; }, &runs));
    OnceClosure released = runner.Release();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace base
