/*
 * Checks that an ObserverList stays usable when its observers change it from inside a
 * notification. Each Observer logs its id and then runs an optional action, which removes, adds,
 * clears, notifies again or destroys the list; the order of ids in the log shows who was reached.
 * A death test covers the variant that insists on being empty when destroyed.
 */
#include "base/observer_list.h"

#include <functional>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

class Observer {
 public:
  explicit Observer(std::vector<int>* log, int id) : log_(log), id_(id) {}
  void OnEvent() {
    // Logged before the action, so an observer that removes itself still appears in that round.
    log_->push_back(id_);
    // A copy: the action may replace itself.
    std::function<void()> run = action;
    if (run) run();
  }
  std::function<void()> action;

 private:
  std::vector<int>* log_;
  int id_;
};

void NotifyAll(ObserverList<Observer>& list) {
  for (Observer& observer : list) observer.OnEvent();
}

TEST(ObserverListTest, ChangesDuringIteration) {
  struct Case {
    const char* name;
    // Set up on observer 1's callback; the list holds observers 1, 2, 3 at first.
    std::function<void(ObserverList<Observer>&, Observer& o1, Observer& o2, Observer& o3,
                       Observer& extra)>
        arrange;
    std::vector<int> first_round;
    // Ids logged with observer 1's action cleared, which shows the list as the first round left
    // it.
    std::vector<int> second_round;
  };
  const Case cases[] = {
      {"remove a later observer",
       [](auto& list, auto& o1, auto& o2, auto& o3, auto&) {
         o1.action = [&list, &o3] { list.RemoveObserver(&o3); };
       },
       {1, 2},
       {1, 2}},
      {"remove itself",
       [](auto& list, auto& o1, auto&, auto&, auto&) {
         // During an iteration the slot is set to null, not erased. Erasing index 0 would move
         // observer 2 there while the iterator goes on to index 1, and the log would read 1, 3.
         o1.action = [&list, &o1] { list.RemoveObserver(&o1); };
       },
       {1, 2, 3},
       {2, 3}},
      {"add a new observer, which this iteration reaches",
       [](auto& list, auto& o1, auto&, auto&, auto& extra) {
         o1.action = [&list, &extra, &o1] {
           // The iterator compares its index with the current size, so the entry appended at index
           // 3 is still reached in this round.
           list.AddObserver(&extra);
           o1.action = nullptr;
         };
       },
       {1, 2, 3, 4},
       {1, 2, 3, 4}},
      {"clear everything",
       [](auto& list, auto& o1, auto&, auto&, auto&) { o1.action = [&list] { list.Clear(); }; },
       {1},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> log;
    Observer o1(&log, 1), o2(&log, 2), o3(&log, 3), extra(&log, 4);
    ObserverList<Observer> list;
    list.AddObserver(&o1);
    list.AddObserver(&o2);
    list.AddObserver(&o3);
    c.arrange(list, o1, o2, o3, extra);
    NotifyAll(list);
    EXPECT_EQ(log, c.first_round);
    log.clear();
    o1.action = nullptr;
    NotifyAll(list);
    EXPECT_EQ(log, c.second_round);
  }
}

TEST(ObserverListTest, NestedIterationAndRemovalKeepsOuterIterationValid) {
  std::vector<int> log;
  Observer o1(&log, 1), o2(&log, 2);
  ObserverList<Observer> list;
  list.AddObserver(&o1);
  list.AddObserver(&o2);
  o1.action = [&] {
    // Cleared first, since the inner round calls o1 again and would otherwise recurse without end.
    o1.action = nullptr;
    list.RemoveObserver(&o2);
    NotifyAll(list);  // Inner round sees only o1.
  };
  NotifyAll(list);
  // One entry comes from the outer round and one from the inner. The null slot of o2 stays until
  // the outer iterator ends, so its index remains valid.
  EXPECT_EQ(log, (std::vector<int>{1, 1}));
  EXPECT_TRUE(list.HasObserver(&o1));
  EXPECT_FALSE(list.HasObserver(&o2));
}

TEST(ObserverListTest, ListDestroyedByAnObserverEndsTheIteration) {
  std::vector<int> log;
  Observer o1(&log, 1), o2(&log, 2);
  auto list = std::make_unique<ObserverList<Observer>>();
  list->AddObserver(&o1);
  list->AddObserver(&o2);
  // The list's destructor sets the running iterator's list pointer to null; the iterator then
  // counts as being at its end, and o2 is not called.
  o1.action = [&] { list.reset(); };
  for (Observer& observer : *list) observer.OnEvent();
  EXPECT_EQ(log, (std::vector<int>{1}));
}

#if DCHECK_IS_ON()
TEST(ObserverListDeathTest, CheckEmptyListDiesWithObserversLeft) {
  std::vector<int> log;
  Observer o1(&log, 1);
  // The list dies as the lambda returns. EXPECT_DEATH runs this in a child process, so the failed
  // CHECK does not end the test run.
  auto leave_observer_behind = [&] {
    ObserverList<Observer, true> list;
    list.AddObserver(&o1);
  };
  EXPECT_DEATH(leave_observer_behind(), "observers left");
}
#endif

}  // namespace
}  // namespace base
