/*
 * Exercises the monitoring bus end to end: publishers made by a manager hand events to subscribers
 * of the same event type, and each delivery travels as a task on the runner the subscriber named.
 * Most cases use mock task runners, so a test can look at the state between Publish and delivery
 * and decide when RunUntilIdle lets the callbacks run. Events count themselves in a shared
 * counter, which shows when the bus destroys them. The last case swaps the mock runners for two
 * real threads to make publishing overlap with subscribing and unsubscribing.
 */
#include "internal/vocari/monitoring/monitoring.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace vocari_client {
namespace monitoring {
namespace {

// An event type of the tests' own, so each test sees fresh lists per manager and can
// watch its event's lifetime.
class CountedEvent : public MonitoringEvent {
 public:
  // The counter goes up here and down in the destructor, so its value is the number of events that
  // exist now. It is atomic because the threaded test creates and destroys events on different
  // threads. The counter must outlive the events that point to it.
  CountedEvent(int value, std::atomic<int>* alive) : value(value), alive_(alive) { ++*alive_; }
  ~CountedEvent() override { --*alive_; }

  const int value;

 private:
  std::atomic<int>* const alive_;
};

class OtherEvent : public MonitoringEvent {};

// The three vectors grow together, so index i in each describes the same delivery. The pointers in
// events serve for comparing addresses and must not be dereferenced later, since the bus may have
// destroyed the event by then.
struct Received {
  std::vector<const CountedEvent*> events;
  std::vector<int> values;
  std::vector<std::string> sources;
};

// The callback holds the bare pointer, so the Received must outlive each task that may still run
// it. The tests declare it before the subscription for that reason.
base::RepeatingCallback<void(const CountedEvent&)> Record(Received* received) {
  return base::BindRepeating(
      [](Received* received, const CountedEvent& event) {
        received->events.push_back(&event);
        received->values.push_back(event.value);
        received->sources.push_back(event.source_name);
      },
      received);
}

class MonitoringBusTest : public testing::Test {
 protected:
  MetricsManager manager_;
  std::atomic<int> alive_{0};
};

TEST_F(MonitoringBusTest, PublishingWithoutSubscribersDestroysTheEventAtOnce) {
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // A subscriber of another type must not be bothered either.
  auto other = manager_.Subscribe<OtherEvent>(
      base::BindRepeating([](const OtherEvent&) { ADD_FAILURE(); }), runner);
  std::unique_ptr<EventPublisher> publisher = manager_.CreatePublisher<CountedEvent>("P");

  publisher->Publish(std::make_unique<CountedEvent>(1, &alive_));
  // Checked before the runner has run anything, so the event must have died inside Publish itself.
  EXPECT_EQ(alive_.load(), 0);
  // A zero count shows that no task was even posted to the OtherEvent subscriber, rather than one
  // that was posted and then filtered.
  EXPECT_EQ(runner->GetPendingTaskCount(), 0u);
}

TEST_F(MonitoringBusTest, TwoSubscribersShareOneEventThatDiesAfterBoth) {
  auto runner_a = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  auto runner_b = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  Received a, b, late;
  auto sub_a = manager_.Subscribe<CountedEvent>(Record(&a), runner_a);
  auto sub_b = manager_.Subscribe<CountedEvent>(Record(&b), runner_b);
  auto publisher = manager_.CreatePublisher<CountedEvent>("P");

  publisher->Publish(std::make_unique<CountedEvent>(7, &alive_));
  // Delivery costs one task per subscriber: a single Publish leaves one task on each runner.
  EXPECT_EQ(runner_a->GetPendingTaskCount(), 1u);
  EXPECT_EQ(runner_b->GetPendingTaskCount(), 1u);
  EXPECT_TRUE(a.events.empty());  // Nothing runs on the publisher's thread.

  // Subscribed after the event went out: no replay.
  auto runner_late = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // This subscription is made while both deliveries are still pending. A bus that looked up its
  // subscribers at delivery time instead of publishing time would wrongly reach it.
  auto sub_late = manager_.Subscribe<CountedEvent>(Record(&late), runner_late);

  runner_a->RunUntilIdle();
  ASSERT_EQ(a.values, std::vector<int>{7});
  // The first subscriber is done, but the event must stay alive for the task still waiting on
  // runner_b. It drops to 0 only after that task has run.
  EXPECT_EQ(alive_.load(), 1);
  runner_b->RunUntilIdle();
  ASSERT_EQ(b.values, std::vector<int>{7});
  // Equal addresses prove that both callbacks saw the same object and not copies. The event is
  // gone by now, so the pointers are compared and not followed.
  EXPECT_EQ(a.events[0], b.events[0]);
  EXPECT_EQ(alive_.load(), 0);

  runner_late->RunUntilIdle();
  EXPECT_TRUE(late.events.empty());
}

TEST_F(MonitoringBusTest, SourceNameIsThePublishersAndOrderIsKept) {
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  Received received;
  auto sub = manager_.Subscribe<CountedEvent>(Record(&received), runner);
  auto publisher = manager_.CreatePublisher<CountedEvent>("SpeechProcessor");

  for (int i = 0; i < 5; ++i) {
    auto event = std::make_unique<CountedEvent>(i, &alive_);
    // A name set by the caller must lose: the subscriber is expected to see the name given to
    // CreatePublisher.
    event->source_name = "Impostor";
    publisher->Publish(std::move(event));
  }
  runner->RunUntilIdle();
  EXPECT_EQ(received.values, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(received.sources, std::vector<std::string>(5, "SpeechProcessor"));
  EXPECT_EQ(alive_.load(), 0);
}

TEST_F(MonitoringBusTest, DestroyedSubscriptionGetsNoNewEvents) {
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  Received received;
  auto sub = manager_.Subscribe<CountedEvent>(Record(&received), runner);
  auto publisher = manager_.CreatePublisher<CountedEvent>("P");
  publisher->Publish(std::make_unique<CountedEvent>(1, &alive_));
  // The subscription ends with one delivery still queued, so the two publications fall on either
  // side of it: 1 is still received and 2 is not.
  sub.reset();
  publisher->Publish(std::make_unique<CountedEvent>(2, &alive_));
  runner->RunUntilIdle();
  // The task posted before the unsubscription still runs; nothing after it.
  EXPECT_EQ(received.values, std::vector<int>{1});
  EXPECT_EQ(alive_.load(), 0);
}

TEST_F(MonitoringBusTest, BareSpeechEventShortcut) {
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  std::vector<std::string> got;
  auto sub = manager_.Subscribe<SpeechProcessorEvent>(
      base::BindRepeating(
          [](std::vector<std::string>* got, const SpeechProcessorEvent& event) {
            // The four numbers follow the text with no separator, so the expected string has to be
            // read digit by digit.
            got->push_back(event.source_name + "/" + std::to_string(event.type) + "/" +
                           event.text + std::to_string(event.first_value) +
                           std::to_string(event.second_value) +
                           std::to_string(event.third_value) +
                           std::to_string(event.fourth_value));
          },
          &got),
      runner);
  auto publisher = manager_.CreatePublisher<SpeechProcessorEvent>("TtsPlayer");
  publisher->PublishSpeechEvent(SpeechProcessorEvent::RESPONDING);
  runner->RunUntilIdle();
  // RESPONDING prints as 15. The four characters after the second slash are just enough for four
  // one-digit numbers, so the text is empty and the values are 0, 1, 0 and 0.
  EXPECT_EQ(got, std::vector<std::string>{"TtsPlayer/15/0100"});
}

TEST_F(MonitoringBusTest, OneListPerType) {
  SubscriberListMap* map = manager_.subscriber_list_map();
  SubscriberList* speech = map->GetSubscriberList<SpeechProcessorEvent>();
  EXPECT_NE(speech, nullptr);
  EXPECT_EQ(map->GetSubscriberList<SpeechProcessorEvent>(), speech);
  SubscriberList* device = map->GetSubscriberList<DeviceStateEvent>();
  SubscriberList* time = map->GetSubscriberList<TimeEventSchedulerEvent>();
  EXPECT_NE(device, speech);
  EXPECT_NE(time, speech);
  EXPECT_NE(time, device);
  // Asked again after lists for other types were handed out: a list pointer must stay the same for
  // as long as callers may hold it.
  EXPECT_EQ(map->GetSubscriberList<DeviceStateEvent>(), device);

  // Another manager keeps lists of its own.
  MetricsManager other;
  EXPECT_NE(other.subscriber_list_map()->GetSubscriberList<SpeechProcessorEvent>(), speech);
}

// One thread publishes without pause while this one subscribes and unsubscribes.
// Run under ThreadSanitizer too (VOCARI_TSAN build).
TEST_F(MonitoringBusTest, UnsubscribingWhileAnotherThreadPublishesIsSafe) {
  constexpr int kRounds = 300;
  // Publications that must happen while the rounds run, so the two overlap for sure.
  constexpr int kOverlappingPublications = 300;
  base::Thread publisher_thread("Publisher"), subscriber_thread("Subscriber");
  ASSERT_TRUE(publisher_thread.Start());
  ASSERT_TRUE(subscriber_thread.Start());
  std::unique_ptr<EventPublisher> publisher = manager_.CreatePublisher<CountedEvent>("P");
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::atomic<int> published{0};
  base::WaitableEvent first_published;
  base::WaitableEvent publishing_done;

  publisher_thread.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](EventPublisher* publisher, std::atomic<bool>* stop,
                        std::atomic<int>* alive, std::atomic<int>* published,
                        base::WaitableEvent* first, base::WaitableEvent* done) {
                       while (!stop->load()) {
                         publisher->Publish(std::make_unique<CountedEvent>(1, alive));
                         // Signals once, on the first publication, so the rounds below start with
                         // the publisher already at work.
                         if (++*published == 1) first->Signal();
                       }
                       // The last thing the task does with the test's locals. Whoever sees this
                       // signal knows that no further event will be posted.
                       done->Signal();
                     },
                     publisher.get(), &stop, &alive_, &published, &first_published,
                     &publishing_done));

  // Stops the publisher however this test ends, so its task never outlives the locals.
  base::ScopedClosureRunner stop_publishing(base::BindOnce(
      [](std::atomic<bool>* stop, base::Thread* thread) {
        // The flag must be set before Stop, which waits for the running task: the loop ends only
        // when it reads the flag.
        stop->store(true);
        thread->Stop();
      },
      &stop, &publisher_thread));
  ASSERT_TRUE(first_published.TimedWait(base::TimeDelta::FromSeconds(10)));
  const int published_before = published.load();
  const base::TimeTicks deadline = base::TimeTicks::Now() + base::TimeDelta::FromSeconds(20);
  int rounds = 0;
  // Both goals must be met. If the 300 rounds finish after 120 publications, further rounds run
  // until 300 have happened; the deadline keeps a stalled publisher from making this endless.
  while (rounds < kRounds || published.load() - published_before < kOverlappingPublications) {
    ASSERT_LT(base::TimeTicks::Now(), deadline) << rounds << " rounds";
    // The subscription lives for one pass of the loop, so each round also unsubscribes, often with
    // deliveries still queued on the subscriber thread.
    auto sub = manager_.Subscribe<CountedEvent>(
        base::BindRepeating([](std::atomic<int>* delivered,
                               const CountedEvent&) { ++*delivered; },
                            &delivered),
        subscriber_thread.task_runner());
    // Yields on rounds 0, 3, 6 and so on, which varies how long a subscription lasts relative to
    // the publisher's work.
    if (rounds++ % 3 == 0) base::PlatformThread::YieldCurrentThread();
  }
  stop.store(true);
  // The order matters: once the publisher is done nothing new is posted, so stopping the
  // subscriber thread drains the last deliveries and the event count can be expected to be 0.
  ASSERT_TRUE(publishing_done.TimedWait(base::TimeDelta::FromSeconds(10)));
  subscriber_thread.Stop();  // Runs every delivery already posted.
  EXPECT_EQ(alive_.load(), 0);
}

}  // namespace
}  // namespace monitoring
}  // namespace vocari_client
