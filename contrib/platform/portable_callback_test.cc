/*
 * Checks the ownership rules of PortableCallback with a probe that records each run and counts
 * each free. The tests cover single-shot and repeating runs, dropping, moving and records with
 * missing pointers. In each case the data must be freed once per callback and never while a
 * repeating callback is still held.
 */
#include "contrib/platform/portable_callback.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace vocari {
namespace {

// Records what the callback's functions saw.
struct Probe {
  std::vector<std::string> runs;
  int frees = 0;
};

// Joins both arguments into one text, so a call with 7 and true is recorded as "7t".
void ProbeRun(void* data, int value, bool flag) {
  static_cast<Probe*>(data)->runs.push_back(std::to_string(value) + (flag ? "t" : "f"));
}
void ProbeFree(void* data) { ++static_cast<Probe*>(data)->frees; }

using Callback = PortableCallback<int, bool>;

// The callback only points at the probe, so the probe has to be declared first and outlive it.
Callback MakeProbe(Probe* probe) { return Callback(probe, &ProbeRun, &ProbeFree); }

bool IsEmpty(const Callback& cb) { return !cb.data && !cb.run && !cb.free; }

TEST(PortableCallbackTest, SingleShotRunsOnceThenFrees) {
  Probe probe;
  Callback cb = MakeProbe(&probe);
  cb.RunOnce(7, true);
  EXPECT_TRUE(IsEmpty(cb));
  cb.RunOnce(8, false);  // Already run: nothing happens.
  EXPECT_EQ(probe.runs, std::vector<std::string>{"7t"});
  EXPECT_EQ(probe.frees, 1);
}

TEST(PortableCallbackTest, RepeatingKeepsRunningUntilDropped) {
  Probe probe;
  {
    Callback cb = MakeProbe(&probe);
    cb.RunRepeating(1, false);
    cb.RunRepeating(2, true);
    EXPECT_EQ(probe.frees, 0);
    EXPECT_FALSE(IsEmpty(cb));
  }
  EXPECT_EQ(probe.runs, (std::vector<std::string>{"1f", "2t"}));
  EXPECT_EQ(probe.frees, 1);
}

TEST(PortableCallbackTest, DroppingFreesWithoutRunning) {
  Probe probe;
  { Callback cb = MakeProbe(&probe); }
  // The second of two callbacks on the same probe: the first was freed by its destructor and this
  // one by Reset, hence the count of 2 below.
  Callback reset = MakeProbe(&probe);
  reset.Reset();
  EXPECT_TRUE(IsEmpty(reset));
  EXPECT_TRUE(probe.runs.empty());
  EXPECT_EQ(probe.frees, 2);
}

TEST(PortableCallbackTest, MoveLeavesSourceEmptyAndDropsOverwrittenCallback) {
  Probe first, second;
  Callback a = MakeProbe(&first);
  Callback b(std::move(a));
  EXPECT_TRUE(IsEmpty(a));  // NOLINT(bugprone-use-after-move): moved-from is empty.

  Callback c = MakeProbe(&second);
  // Assignment frees the second probe before taking over the first, whose own free waits until
  // RunOnce below.
  c = std::move(b);  // The callback c held is dropped.
  EXPECT_EQ(second.frees, 1);
  EXPECT_TRUE(second.runs.empty());

  c.RunOnce(3, true);
  EXPECT_EQ(first.runs, std::vector<std::string>{"3t"});
  EXPECT_EQ(first.frees, 1);
}

TEST(PortableCallbackTest, MissingPointersAreSkipped) {
  Probe probe;
  // No run function: a single-shot run still frees the data.
  Callback no_run(&probe, nullptr, &ProbeFree);
  no_run.RunOnce(1, true);
  EXPECT_EQ(probe.frees, 1);
  EXPECT_TRUE(IsEmpty(no_run));

  // No data: free is never called with it.
  static int runs_without_data = 0;
  // A lambda converts to a plain function pointer only when it captures nothing, so the counter is
  // a static variable.
  Callback no_data(nullptr, [](void*, int, bool) { ++runs_without_data; }, &ProbeFree);
  no_data.RunOnce(1, true);
  EXPECT_EQ(runs_without_data, 1);
  EXPECT_EQ(probe.frees, 1);

  Callback empty;
  empty.RunOnce(1, true);
  empty.RunRepeating(1, true);
  EXPECT_TRUE(IsEmpty(empty));
}

}  // namespace
}  // namespace vocari
