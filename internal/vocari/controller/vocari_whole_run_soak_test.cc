// Many spoken turns in a row through the C interface against the scripted speech
// stand-in (TurnHarness): once the first turns have made what the library makes
// lazily (pools, caches, the per-turn objects' first allocations), every further turn
// gives back what it took: resident memory, the live heap, open descriptors and
// threads stay flat.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "internal/vocari/controller/testing/turn_harness.h"
#include "internal/vocari/controller/testing/whole_run_home.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOCARI_SOAK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VOCARI_SOAK_ASAN 1
#endif

#if defined(VOCARI_SOAK_ASAN)
// The sanitizer's allocator statistics (its runtime has them; GCC ships no header).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
extern "C" void __sanitizer_purge_allocator(void);

// AddressSanitizer keeps freed blocks in a quarantine (256 MiB by default) before it
// reuses them, so resident memory would climb for hundreds of turns with no leak at
// all. A small quarantine fills within the first turns and then stays full.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4"; }
#endif

namespace vocari_client {
namespace test {
namespace {

constexpr int kTurns = 200;
// Turns before the measure is taken: the first ones make what later turns reuse.
constexpr int kSettlingTurns = 20;
// Every this many turns, the answer played is compared with the one sent.
constexpr int kCheckedEvery = 20;
// The question is fed this much faster than it is spoken, to keep the run short.
constexpr double kCaptureSpeed = 8;
// How far each measure may move between the settled turn and the last one. A leak of
// even 12 KiB a turn passes 2 MiB over 180 turns; the live heap is held to that in
// every build. So is the resident size without AddressSanitizer. With it, the resident
// size also holds the sanitizer's own bookkeeping, which here grows by about 150 KiB a
// turn while the live heap stays flat (measured: +25 to +29 MiB over 180 turns, in
// anonymous memory outside the heap; the Release benchmark grows well under 1 KiB a
// turn, in the allocator's per-thread arenas, not in the live heap), so there the bound is
// 48 MiB: it still fails a leak of 100 KiB a turn on top of it, and the live heap is
// the sanitizer build's exact leak check. Threads may be two more: the gRPC runtime's
// pool grows under load and keeps a thread for a while; a thread left by each turn
// would add 180.
constexpr int kThreadSlack = 2;
#if defined(VOCARI_SOAK_ASAN)
constexpr int64_t kResidentBound = 48 * 1024 * 1024;
#else
constexpr int64_t kResidentBound = 2 * 1024 * 1024;
#endif
constexpr int64_t kLiveHeapBound = 2 * 1024 * 1024;

// The bytes the program holds from the heap now; freed blocks, also those in the
// sanitizer's quarantine, do not count.
int64_t LiveHeapBytes() {
#if defined(VOCARI_SOAK_ASAN)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

struct Measure {
  int64_t resident = -1;
  int64_t live_heap = -1;
  int descriptors = -1;
  int threads = -1;
};

// Memory in use: the allocator first hands back what it holds freed, so that its
// caches are not counted. Descriptors and threads: the fewest seen over 300 ms, as
// the gRPC runtime's pools start and end threads (and their wake-up descriptors) of
// their own accord; anything the turns left behind stays in every sample.
Measure Take() {
#if defined(VOCARI_SOAK_ASAN)
  __sanitizer_purge_allocator();
#else
  malloc_trim(0);
#endif
  Measure measure;
  measure.resident = WholeRunHome::ResidentBytes();
  measure.live_heap = LiveHeapBytes();
  measure.descriptors = WholeRunHome::OpenDescriptorCount();
  measure.threads = WholeRunHome::ThreadCount();
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    measure.descriptors = std::min(measure.descriptors, WholeRunHome::OpenDescriptorCount());
    measure.threads = std::min(measure.threads, WholeRunHome::ThreadCount());
  }
  return measure;
}

std::string Describe(const Measure& measure) {
  return "resident " + std::to_string(measure.resident / 1024) + " KiB, live heap " +
         std::to_string(measure.live_heap / 1024) + " KiB, " +
         std::to_string(measure.descriptors) + " descriptors, " +
         std::to_string(measure.threads) + " threads";
}

// True when threads that were started and joined leave resident memory behind that
// no allocator of the process holds: a user-mode emulator keeps each ended guest
// thread's state (about 170 KiB under qemu-user), so there the resident size grows
// with every thread a turn starts, whatever the library does.
bool EndedThreadsCostResidentMemory() {
  const int64_t before = WholeRunHome::ResidentBytes();
  for (int i = 0; i < 50; ++i) std::thread([] {}).join();
  return WholeRunHome::ResidentBytes() - before > kResidentBound;
}

TEST(VocariWholeRunSoakTest, TwoHundredTurnsLeaveMemoryDescriptorsAndThreadsFlat) {
  base::test::ScopedLogCapture log(getenv("TURN_LOG") != nullptr);
  const bool resident_is_ours = !EndedThreadsCostResidentMemory();
  if (!resident_is_ours)
    printf("resident memory not checked: ended threads keep resident memory here "
           "(a user-mode emulator's thread state)\n");
  std::string error;
  TurnHarness::Options options;
  options.capture_speed = kCaptureSpeed;
  std::unique_ptr<TurnHarness> harness = TurnHarness::Create(&error, options);
  ASSERT_TRUE(harness) << error;
  ASSERT_TRUE(harness->Start(&error)) << error;

  Measure settled;
  for (int i = 1; i <= kTurns; ++i) {
    const TurnHarness::Turn turn = harness->RunTurn(harness->AnsweringScript());
    ASSERT_EQ(turn.end_event, 9) << "turn " << i;
    ASSERT_FALSE(turn.played.empty()) << "turn " << i;
    // On a sample of the turns: the speaker played the answer the service sent.
    if (i % kCheckedEvery == 0) {
      ASSERT_EQ(turn.played.size(), 1u) << "turn " << i;
      EXPECT_EQ(harness->AnswerMismatch(turn.played[0].samples), "") << "turn " << i;
    }
    // What the stand-in records of each exchange is the test's, not the library's.
    harness->service()->ReleaseEnded();
    // The library's log lines are kept by the capture until cleared.
    log.Clear();
    if (i == kSettlingTurns) settled = Take();
    // The course, for whoever reads a failure.
    if (i % kSettlingTurns == 0) printf("after %d turns: %s\n", i, Describe(Take()).c_str());
  }
  const Measure last = Take();

  ASSERT_GT(settled.resident, 0);
  if (resident_is_ours) {
    EXPECT_LE(last.resident - settled.resident, kResidentBound);
  }
  EXPECT_LE(last.live_heap - settled.live_heap, kLiveHeapBound);
  EXPECT_LE(last.descriptors, settled.descriptors);
  EXPECT_LE(last.threads, settled.threads + kThreadSlack);
}

}  // namespace
}  // namespace test
}  // namespace vocari_client
