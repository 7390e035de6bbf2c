// Spoken turns in a row through the C interface against the scripted speech stand-in
// (TurnHarness), the way a device answers all day. Reported as counters: resident
// memory (VmRSS), the live heap (what the program holds from malloc, so that growth
// of the resident size can be told apart from the allocator's own) and open
// descriptors after the first 20 turns and after the last, and the time from the end
// of the question (its last block into the capture) to the first answer sample
// played, median and 99th percentile.
//
// VOCARI_TURNS sets how many turns (default 2000); the test build's smoke run does a
// few. VOCARI_TURNS_COURSE=N prints the same measures to stderr every N turns, to tell
// growth that goes on from growth that levels off; VOCARI_TURNS_SMAPS=DIR also copies
// /proc/self/smaps there at each of those points, to see which mappings grow.
//
// The question is fed 8 times faster than it is spoken, so that 2,000 turns take
// minutes rather than an hour; the service still waits for 300 ms of upload after the
// question before it answers (TurnHarness::WaitForQuestion), which the latency holds.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "benchmark/benchmark.h"
#include "internal/vocari/controller/testing/turn_harness.h"
#include "internal/vocari/controller/testing/whole_run_home.h"

namespace vocari_client {
namespace test {
namespace {

constexpr int kDefaultTurns = 2000;
constexpr int kSettlingTurns = 20;
constexpr double kCaptureSpeed = 8;

int PositiveEnv(const char* name, int fallback) {
  const char* value = getenv(name);
  if (!value) return fallback;
  const int number = atoi(value);
  return number > 0 ? number : fallback;
}

int TurnCount() {
  return PositiveEnv("VOCARI_TURNS", kDefaultTurns);
}

// The bytes the program holds from the heap now (what it freed does not count).
int64_t LiveHeapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// The |fraction| quantile of |values| (nearest rank); 0 when there are none.
double Quantile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t rank = static_cast<size_t>(std::ceil(fraction * values.size()));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// One line of the course after turn |turn|, and the smaps copy when asked for.
void ReportCourse(int turn) {
  fprintf(stderr, "turn %d: rss %lld KiB, live heap %lld KiB, %d threads, %d descriptors\n", turn,
          static_cast<long long>(WholeRunHome::ResidentBytes() / 1024),
          static_cast<long long>(LiveHeapBytes() / 1024), WholeRunHome::ThreadCount(),
          WholeRunHome::OpenDescriptorCount());
  const char* dir = getenv("VOCARI_TURNS_SMAPS");
  if (!dir) return;
  std::ifstream in("/proc/self/smaps");
  std::ofstream out(std::string(dir) + "/smaps." + std::to_string(turn));
  out << in.rdbuf();
}

void BM_SpokenTurns(benchmark::State& state) {
  const int turns = TurnCount();
  const int course_every = PositiveEnv("VOCARI_TURNS_COURSE", 0);
  // The library's log lines go nowhere (and are dropped after every turn).
  base::test::ScopedLogCapture log(false);
  std::string error;
  TurnHarness::Options options;
  options.capture_speed = kCaptureSpeed;
  std::unique_ptr<TurnHarness> harness = TurnHarness::Create(&error, options);
  if (!harness || !harness->Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Reserved before the turns, so that the benchmark's own record is no part of the
  // growth it measures.
  std::vector<double> latencies_ms;
  latencies_ms.reserve(turns);
  int64_t resident_settled = -1, resident_last = -1;
  int64_t heap_settled = -1, heap_last = -1;
  int descriptors_settled = -1, descriptors_last = -1;
  for (auto _ : state) {
    for (int i = 1; i <= turns; ++i) {
      const TurnHarness::Turn turn = harness->RunTurn(harness->AnsweringScript());
      if (turn.end_event != 9) {
        error = "turn " + std::to_string(i) + " ended with event " + std::to_string(turn.end_event);
        break;
      }
      if (turn.question_end != TurnHarness::Clock::time_point() &&
          turn.first_output != TurnHarness::Clock::time_point()) {
        latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(turn.first_output - turn.question_end)
                .count());
      }
      // What the stand-in and the log capture keep of each turn is the benchmark's.
      harness->service()->ReleaseEnded();
      log.Clear();
      if (i == std::min(kSettlingTurns, turns)) {
        resident_settled = WholeRunHome::ResidentBytes();
        heap_settled = LiveHeapBytes();
        descriptors_settled = WholeRunHome::OpenDescriptorCount();
      }
      if (course_every > 0 && (i % course_every == 0 || i == kSettlingTurns)) ReportCourse(i);
    }
    resident_last = WholeRunHome::ResidentBytes();
    heap_last = LiveHeapBytes();
    descriptors_last = WholeRunHome::OpenDescriptorCount();
  }
  harness.reset();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["turns"] = turns;
  state.counters["rss_after_20_kib"] = static_cast<double>(resident_settled / 1024);
  state.counters["rss_after_last_kib"] = static_cast<double>(resident_last / 1024);
  state.counters["heap_after_20_kib"] = static_cast<double>(heap_settled / 1024);
  state.counters["heap_after_last_kib"] = static_cast<double>(heap_last / 1024);
  state.counters["fds_after_20"] = descriptors_settled;
  state.counters["fds_after_last"] = descriptors_last;
  state.counters["answer_latency_median_ms"] = Quantile(latencies_ms, 0.5);
  state.counters["answer_latency_p99_ms"] = Quantile(latencies_ms, 0.99);
  state.counters["latency_samples"] = static_cast<double>(latencies_ms.size());
}
BENCHMARK(BM_SpokenTurns)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace test
}  // namespace vocari_client
