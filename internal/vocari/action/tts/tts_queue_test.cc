/*
 * Checks that a TtsQueue pairs pushed chunks with waiting pops in order, keeps its byte caps and
 * gives up its name and audio focus when it ends. The first and the cap test run tables of steps
 * against a fresh cache and queue, and PopLog records what each pop callback was given. The cache
 * fixture adds an audio output manager on fakes; focus changes reach it through a task runner, so
 * they are read after a flush, while pop answers are read straight away. Each cache is declared
 * before its queues, so the queues are destroyed first.
 */
#include "internal/vocari/action/tts/tts_queue.h"

#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every pop answer as "<chunk>/<popped>/<expected>", in order.
class PopLog {
 public:
  // The callback keeps a plain pointer to `answers_`, so this log must exist for as long as a pop
  // made with it may still be answered.
  TtsQueue::PopCallback Pop() {
    return base::BindOnce(
        [](std::vector<std::string>* log, std::string chunk, int32_t popped, int32_t expected) {
          log->push_back(chunk + "/" + std::to_string(popped) + "/" + std::to_string(expected));
        },
        &answers_);
  }
  // The answers since the last call.
  std::vector<std::string> Take() {
    // The swap leaves `answers_` empty, so each step is compared only with the answers it caused
    // itself.
    std::vector<std::string> out;
    out.swap(answers_);
    return out;
  }

 private:
  std::vector<std::string> answers_;
};

// ADD_EXPECTED and ADD_FINAL both call `AddExpectedTts`; they differ only in the final flag.
enum Op { PUSH, POP, PAUSE, RESUME, FINISH, RESET, SET_COUNT, ADD_EXPECTED, ADD_FINAL };

struct Step {
  Op op;
  std::string chunk;  // PUSH.
  int32_t count;      // SET_COUNT, ADD_EXPECTED, ADD_FINAL.
  // Pop answers this step produces.
  std::vector<std::string> answers;
  // Checked when not empty.
  std::string debug;
  // -1: not checked; else IsAllTtsReceived after the step.
  int all_received;
};

// Leaving out |answers| is itself a check: the push must then answer no pop.
Step Push(const std::string& chunk, std::vector<std::string> answers = {}) {
  return {PUSH, chunk, 0, std::move(answers), "", -1};
}
Step Do(Op op, std::vector<std::string> answers = {}) { return {op, "", 0, std::move(answers), "", -1}; }
// Count steps expect no answers, so a count change that answered a pop would fail the case.
Step Count(Op op, int32_t count, int all_received = -1) {
  return {op, "", count, {}, "", all_received};
}
// POP is only a filler here. The runner compares the debug text and moves on before it looks at
// `op`, so no pop is made.
Step Debug(const std::string& debug) { return {POP, "", -1, {}, debug, -1}; }

TEST(TtsQueueTest, PairsPushesAndPops) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // An expected count of -1 means none was set. Indexes go on through a reset: after "/0/-1" the
  // next pop is "b/1/-1". A new count starts them again: 3 received less 1 popped leaves 2
  // received and 0 popped, so "b" is answered as 0 of 5. Finality sticks: after ADD_FINAL 2, a
  // later non-final 0 changes nothing, and the second chunk completes the total.
  const Case cases[] = {
      {"count 3, three pushes then three pops",
       {Count(SET_COUNT, 3), Push("a"), Push("b"), Push("c"), Do(POP, {"a/0/3"}),
        Do(POP, {"b/1/3"}), Do(POP, {"c/2/3"})}},
      {"pops before the pushes wait for them",
       {Count(SET_COUNT, 2), Do(POP), Do(POP), Push("a", {"a/0/2"}), Push("b", {"b/1/2"})}},
      {"two pops, then finish answers both empty",
       {Do(POP), Do(POP), Do(FINISH, {"/0/-1", "/1/-1"})}},
      {"after finish a pop without a chunk is answered at once",
       {Do(FINISH), Push("a"), Do(POP, {"a/0/-1"}), Do(POP, {"/1/-1"})}},
      {"paused: pops wait, finish answers nothing until resume, chunks go first",
       {Do(PAUSE), Push("a"), Do(POP), Do(POP), Do(FINISH),
        Do(RESUME, {"a/0/-1", "/1/-1"})}},
      {"reset drops chunks, answers waiting pops and unpauses",
       {Do(PAUSE), Push("a"), Do(POP), Do(RESET, {"/0/-1"}), Push("b"), Do(POP, {"b/1/-1"})}},
      {"announced totals: not all received until a final announcement",
       {Count(ADD_EXPECTED, 2, 0), Push("a"), Push("b"), Count(ADD_EXPECTED, 0, 0),
        Count(ADD_FINAL, 0, 1)}},
      {"a final total above what arrived",
       {Count(ADD_FINAL, 2, 0), Push("a"), Count(ADD_EXPECTED, 0, 0), Push("b"),
        Count(ADD_EXPECTED, 0, 1)}},
      {"a new count rebases two queued and one popped",
       {Push("a"), Push("b"), Push("c"), Do(POP, {"a/0/-1"}),
        Debug("expected_tts: -1 received_tts: 3 popped_tts: 1 pending_tts: 2 pending_pops: 0"),
        Count(SET_COUNT, 5),
        Debug("expected_tts: 5 received_tts: 2 popped_tts: 0 pending_tts: 2 pending_pops: 0"),
        Do(POP, {"b/0/5"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TtsQueueCache cache;
    std::unique_ptr<TtsQueue> queue = TtsQueue::Create(&cache, "activity");
    // No case may end with a pop still waiting: this log is destroyed before the queue, and a
    // queue answers its waiting pops when it is destroyed.
    PopLog log;
    int index = 0;
    for (const Step& step : c.steps) {
      // Debug steps advance the index too, so a failure names the step's position in the table.
      SCOPED_TRACE(index++);
      if (!step.debug.empty()) {
        EXPECT_EQ(queue->DebugString(), step.debug);
        continue;
      }
      switch (step.op) {
        case PUSH: queue->Push(step.chunk); break;
        case POP: queue->Pop(log.Pop()); break;
        case PAUSE: queue->Pause(); break;
        case RESUME: queue->Resume(); break;
        case FINISH: queue->Finish(); break;
        case RESET: queue->Reset(); break;
        case SET_COUNT: queue->SetExpectedTtsCount(step.count); break;
        case ADD_EXPECTED: queue->AddExpectedTts(step.count, false); break;
        case ADD_FINAL: queue->AddExpectedTts(step.count, true); break;
      }
      // No task runs between the step and this line, so the queue has to answer inside the call
      // itself.
      EXPECT_EQ(log.Take(), step.answers);
      if (step.all_received >= 0) {
        EXPECT_EQ(queue->IsAllTtsReceived(), step.all_received == 1);
      }
    }
  }
}

// Each log line shows the counters as they were before the new count took effect. The second call
// finds 2 expected, 1 popped and 2 pushed; rebasing then leaves one chunk received, yet
// `GetPushedCount` still says 2.
TEST(TtsQueueTest, SetExpectedCountLogsTheCountersAndPushedCountIsTotal) {
  base::test::ScopedLogCapture log(false);
  TtsQueueCache cache;
  std::unique_ptr<TtsQueue> queue = TtsQueue::Create(&cache, "activity");
  PopLog pops;
  queue->SetExpectedTtsCount(2);
  queue->Push("a");
  queue->Push("b");
  queue->Pop(pops.Pop());
  queue->SetExpectedTtsCount(4);
  EXPECT_THAT(log.MessagesAt(base::LOG_INFO),
              ElementsAre("tts_queue variables: {expected_tts_count_: -1, num_tts_popped_: 0, "
                          "num_tts_pushed_: 0} expected_count: 2",
                          "tts_queue variables: {expected_tts_count_: 2, num_tts_popped_: 1, "
                          "num_tts_pushed_: 2} expected_count: 4"));
  // Rebasing never touches the total.
  EXPECT_EQ(queue->GetPushedCount(), 2);
}

// A pop that pops again from inside its callable gets the next chunk with the next
// index (the action queue may start the next action synchronously).
TEST(TtsQueueTest, ReentrantPopGetsTheNextIndex) {
  TtsQueueCache cache;
  std::unique_ptr<TtsQueue> queue = TtsQueue::Create(&cache, "activity");
  PopLog log;
  queue->SetExpectedTtsCount(2);
  queue->Push("a");
  queue->Push("b");
  // The callable needs a plain pointer because `queue` keeps the ownership. Both chunks are
  // already queued, so it runs inside `Pop`, while the queue is alive.
  TtsQueue* raw = queue.get();
  queue->Pop(base::BindOnce(
      [](TtsQueue* queue, PopLog* log, std::string chunk, int32_t popped, int32_t expected) {
        // The inner pop is answered before the outer callable returns. It gets "b" with index 1,
        // so the queue must have removed "a" and advanced its count before running the callable.
        queue->Pop(log->Pop());
        EXPECT_EQ(chunk + "/" + std::to_string(popped), "a/0");
      },
      raw, &log));
  EXPECT_THAT(log.Take(), ElementsAre("b/1/2"));
}

// Queued speech is capped per queue and across the queues of one cache; popped,
// reset and destroyed chunks no longer count, and a refused chunk changes nothing.
TEST(TtsQueueTest, CapsOnQueuedSpeech) {
  // PUSH_OK and PUSH_REFUSED make the same call and differ in the result they expect.
  enum CapOp { PUSH_OK, PUSH_REFUSED, POP_ONE, RESET_QUEUE, DESTROY };
  struct CapStep {
    int queue;  // 0 or 1.
    CapOp op;
    size_t bytes;  // PUSH_*.
  };
  struct Case {
    const char* name;
    std::vector<CapStep> steps;
    size_t held;  // What the cache counts at the end.
    const char* error;  // The ERROR line of the last refusal, if any.
    std::vector<std::string> popped;  // Every pop answer, in order.
  };
  // 10 bytes per queue, 15 in all.
  const Case cases[] = {
      {"a queue fills to its cap exactly; past it, chunks are refused and the queued kept",
       {{0, PUSH_OK, 6}, {0, PUSH_OK, 4}, {0, PUSH_REFUSED, 1}, {0, POP_ONE, 0},
        {0, PUSH_OK, 6}, {0, PUSH_REFUSED, 1}, {0, POP_ONE, 0}},
       6, "TTS chunk of 1 bytes refused: the queue would hold more than 10 bytes",
       {"xxxxxx/0/-1", "xxxx/1/-1"}},
      {"a chunk larger than the cap is refused in an empty queue",
       {{0, PUSH_REFUSED, 11}, {0, PUSH_OK, 10}}, 10,
       "TTS chunk of 11 bytes refused: the queue would hold more than 10 bytes", {}},
      {"the total counts both queues",
       {{0, PUSH_OK, 10}, {1, PUSH_OK, 5}, {1, PUSH_REFUSED, 1}}, 15,
       "TTS chunk of 1 bytes refused: the TTS queues would hold more than 15 bytes in all", {}},
      {"a reset frees its queue's share",
       {{0, PUSH_OK, 10}, {1, PUSH_OK, 5}, {0, RESET_QUEUE, 0}, {1, PUSH_OK, 5},
        {0, PUSH_OK, 5}, {0, PUSH_REFUSED, 1}},
       15, "", {}},
      {"a destroyed queue frees its share",
       {{0, PUSH_OK, 10}, {0, DESTROY, 0}, {1, PUSH_OK, 10}}, 10, "", {}},
  };
  // In the first case 6 + 4 fills the 10 bytes and 1 more is refused. The pop frees 6, another 6
  // fills the queue again, and the last pop frees 4, which leaves 6 held. In the reset case 15
  // falls to 5, then two pushes of 5 bring it back to 15.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log(false);
    TtsQueueCache cache(10, 15);
    std::unique_ptr<TtsQueue> queues[2] = {TtsQueue::Create(&cache, "a"),
                                           TtsQueue::Create(&cache, "b")};
    PopLog pops;
    int index = 0;
    for (const CapStep& step : c.steps) {
      SCOPED_TRACE(index++);
      // Null once DESTROY has run for this queue, so no later step of the case may use it.
      TtsQueue* queue = queues[step.queue].get();
      switch (step.op) {
        case PUSH_OK:
        case PUSH_REFUSED: {
          // Both values are read before the push, so that a refusal can be shown to leave the
          // counters and the queued chunks as they were.
          const int32_t pushed = queue->GetPushedCount();
          const std::string before = queue->DebugString();
          const bool taken = queue->Push(std::string(step.bytes, 'x'));
          EXPECT_EQ(taken, step.op == PUSH_OK);
          if (!taken) {
            EXPECT_EQ(queue->GetPushedCount(), pushed);
            EXPECT_EQ(queue->DebugString(), before);
          }
          break;
        }
        case POP_ONE: queue->Pop(pops.Pop()); break;
        case RESET_QUEUE: queue->Reset(); break;
        case DESTROY: queues[step.queue].reset(); break;
      }
    }
    EXPECT_EQ(cache.queued_bytes(), c.held);
    EXPECT_EQ(pops.Take(), c.popped);
    const std::vector<std::string> errors = log.MessagesAt(base::LOG_ERROR);
    // Only the newest ERROR line is compared; earlier refusals in the same case are checked by the
    // result of `Push` alone.
    if (*c.error) {
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors.back(), c.error);
    }
    // Whatever is still queued must be given back by the destructors. Resetting a queue that a
    // step already destroyed does nothing.
    for (std::unique_ptr<TtsQueue>& queue : queues)
      queue.reset();
    EXPECT_EQ(cache.queued_bytes(), 0u);
  }
}

// Waits until the tasks posted to the manager before this call have run, relying on the runner to
// keep post order. Returns false after 30 seconds. Calling it from the manager's own sequence
// would block the very task it waits for.
bool Flush(AudioOutputManager* manager) {
  base::WaitableEvent done;
  manager->task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&done)));
  return done.TimedWait(base::Seconds(30));
}

class TtsQueueCacheTest : public ::testing::Test {
 protected:
  TtsQueueCacheTest() : platform_(&provider_), manager_(&platform_) {}

  // Returns the focus changes since the last call. The flush comes first because requests and
  // releases take effect on the manager's runner, not in the calling test.
  std::vector<std::string> FocusCalls() {
    EXPECT_TRUE(Flush(&manager_));
    std::vector<std::string> calls = provider_.volume_control()->calls();
    provider_.volume_control()->ClearCalls();
    return calls;
  }

  // The order matters: the platform is built on the provider and the manager on the platform, and
  // they are destroyed in reverse.
  test::FakeAudioOutputProvider provider_;
  test::FakePlatformApi platform_;
  AudioOutputManager manager_;
  TtsQueueCache cache_;
};

TEST_F(TtsQueueCacheTest, TheNewestQueueOwnsTheIdentifier) {
  std::unique_ptr<TtsQueue> older = TtsQueue::Create(&cache_, "activity");
  EXPECT_EQ(cache_.Find("activity"), older.get());
  std::unique_ptr<TtsQueue> newer = TtsQueue::Create(&cache_, "activity");
  EXPECT_EQ(cache_.Find("activity"), newer.get());
  // The older queue's end must not unregister the turn that replaced it.
  older.reset();
  EXPECT_EQ(cache_.Find("activity"), newer.get());
  newer.reset();
  EXPECT_EQ(cache_.Find("activity"), nullptr);

  std::unique_ptr<TtsQueue> removed = TtsQueue::Create(&cache_, "other");
  // Removing only unregisters the name; the queue itself stays alive in `removed`.
  cache_.Remove("other");
  EXPECT_EQ(cache_.Find("other"), nullptr);
  std::unique_ptr<TtsQueue> again = TtsQueue::Create(&cache_, "other");
  removed.reset();  // No longer registered: leaves the new entry alone.
  EXPECT_EQ(cache_.Find("other"), again.get());
}

TEST_F(TtsQueueCacheTest, DestructionAnswersPendingPopsAndReleasesTheFocus) {
  std::unique_ptr<TtsQueue> queue = TtsQueue::Create(&cache_, "activity");
  PopLog log;
  queue->SetExpectedTtsCount(3);
  // Nothing is pushed, so both pops are still waiting when the queue is destroyed.
  queue->Pop(log.Pop());
  queue->Pop(log.Pop());
  queue->EnsureAudioFocus(&manager_);
  AudioFocusHolder* holder = queue->GetAudioFocus();
  ASSERT_NE(holder, nullptr);
  queue->EnsureAudioFocus(&manager_);  // Held once.
  EXPECT_EQ(queue->GetAudioFocus(), holder);
  EXPECT_THAT(FocusCalls(), ElementsAre("focus:TTS"));

  queue.reset();
  // The answers carry empty chunks but keep their indexes 0 and 1 and the expected count of 3.
  EXPECT_THAT(log.Take(), ElementsAre("/0/3", "/1/3"));
  EXPECT_THAT(FocusCalls(), ElementsAre("focus:MEDIA"));
  EXPECT_EQ(cache_.Find("activity"), nullptr);
}

// Taking the focus moves the holder out of the queue, so the queue's end has nothing to release.
// Media gets the focus back only when the taken holder is destroyed.
TEST_F(TtsQueueCacheTest, TakenFocusOutlivesTheQueue) {
  std::unique_ptr<TtsQueue> queue = TtsQueue::Create(&cache_, "activity");
  queue->SetAudioFocus(manager_.RequestFocus(OutputStreamType::TTS));
  EXPECT_THAT(FocusCalls(), ElementsAre("focus:TTS"));
  std::unique_ptr<AudioFocusHolder> taken = queue->TakeAudioFocus();
  EXPECT_EQ(queue->GetAudioFocus(), nullptr);
  queue.reset();
  EXPECT_THAT(FocusCalls(), IsEmpty());
  taken.reset();
  EXPECT_THAT(FocusCalls(), ElementsAre("focus:MEDIA"));
}

}  // namespace
}  // namespace vocari_client
