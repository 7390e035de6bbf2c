// The monitoring event bus and the registry of monitoring variables, both held by the
// process's one `MetricsManager` (created by the manager, reached through the runtime
// registry).
//
// Bus: one `SubscriberList` per event type, kept in a `SubscriberListMap`. A
// `Subscription` carries a callback bound to the subscriber's task runner; an
// `EventPublisher` is a named handle on one list. Publishing never runs subscriber
// code on the publisher's thread: it posts one task per subscriber, each holding a
// reference to one shared `MonitoringEventHolder`, so every subscriber sees the same
// event object and the event dies with the last task (or at once when nobody
// listens). Events of one publisher reach a subscriber in publishing order.
//
// Threads: any thread may publish, subscribe or unsubscribe. Locks are taken in this
// order: the manager's publisher lock, the map's lock, a list's lock. A list holds its
// lock while it posts to subscribers, so destroying a subscription waits for a running
// notification. Tasks already posted for a destroyed subscription still run; bind the
// callback to a weak pointer to drop them.
//
// Lifetime: lists live as long as the manager; every publisher, subscription and
// variable must be destroyed before it.
#ifndef INTERNAL_VOCARI_MONITORING_MONITORING_H_
#define INTERNAL_VOCARI_MONITORING_MONITORING_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/bind.h"
#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "shared/utils/bind_to_task_runner.h"

namespace vocari_client {
namespace monitoring {

class SubscriberList;
class VariableBase;

// Owns one published event on behalf of every task that delivers it; the last
// reference deletes the event.
class MonitoringEventHolder : public base::RefCountedThreadSafe<MonitoringEventHolder> {
 public:
  explicit MonitoringEventHolder(std::unique_ptr<MonitoringEvent> event);
  MonitoringEventHolder(const MonitoringEventHolder&) = delete;
  MonitoringEventHolder& operator=(const MonitoringEventHolder&) = delete;

  const MonitoringEvent& event() const { return *event_; }

 private:
  friend class base::RefCountedThreadSafe<MonitoringEventHolder>;
  ~MonitoringEventHolder();

  std::unique_ptr<MonitoringEvent> event_;
};

// Active from construction (it adds itself to its list) to destruction (it removes
// itself). Owned by the subscriber.
class Subscription {
 public:
  // Task-runner bound: running it only posts.
  using Callback = base::RepeatingCallback<void(const base::scoped_refptr<MonitoringEventHolder>&)>;

  Subscription(Callback callback, SubscriberList* list);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  virtual ~Subscription();

 private:
  friend class SubscriberList;

  Callback callback_;
  SubscriberList* const list_;
};

// The subscriptions of one event type; does not own them.
class SubscriberList {
 public:
  SubscriberList();
  SubscriberList(const SubscriberList&) = delete;
  SubscriberList& operator=(const SubscriberList&) = delete;
  ~SubscriberList();

  void AddSubscription(Subscription* subscription);
  // Removing an absent subscription does nothing.
  void RemoveSubscription(Subscription* subscription);
  // Hands |event| to every subscription (one posted task each); with no subscriber
  // the event is destroyed here.
  void Notify(std::unique_ptr<MonitoringEvent> event);

 private:
  base::Lock lock_;
  std::set<Subscription*> subscriptions_;
};

// One `SubscriberList` per event type, created on first use.
class SubscriberListMap {
 public:
  SubscriberListMap();
  SubscriberListMap(const SubscriberListMap&) = delete;
  SubscriberListMap& operator=(const SubscriberListMap&) = delete;
  ~SubscriberListMap();

  // The same list for every call with the same T; never null.
  template <typename T>
  SubscriberList* GetSubscriberList() {
    base::AutoLock hold(lock_);
    // Assigned once per type, from one process-wide counter, in the order in which
    // types are first used; never stored or sent anywhere.
    static const int32_t type_id = NextTypeId();
    return GetOrCreateListLocked(type_id);
  }

 private:
  static int32_t NextTypeId();
  SubscriberList* GetOrCreateListLocked(int32_t type_id);

  base::Lock lock_;
  std::map<int32_t, std::unique_ptr<SubscriberList>> lists_;
};

// A named handle on one event type's list; owned by the component that created it.
class EventPublisher {
 public:
  EventPublisher(std::string source_name, SubscriberList* list);
  EventPublisher(const EventPublisher&) = delete;
  EventPublisher& operator=(const EventPublisher&) = delete;
  ~EventPublisher();

  // Takes |event|, writes this publisher's name into its source name and posts it to
  // every subscriber of the list. The event must be of the list's type.
  void Publish(std::unique_ptr<MonitoringEvent> event);
  // Speech-event publishers only: publishes a bare event of |type| (empty texts,
  // values 0, 1, 0, 0).
  void PublishSpeechEvent(SpeechProcessorEvent::Type type);

  const std::string& source_name() const { return source_name_; }

 private:
  const std::string source_name_;
  SubscriberList* const list_;
};

class MetricsManager {
 public:
  MetricsManager();
  MetricsManager(const MetricsManager&) = delete;
  MetricsManager& operator=(const MetricsManager&) = delete;
  ~MetricsManager();

  // |callback| runs on |task_runner| with every event of type T published while the
  // returned subscription lives.
  template <typename T>
  std::unique_ptr<Subscription> Subscribe(base::RepeatingCallback<void(const T&)> callback,
                                          base::scoped_refptr<base::SequencedTaskRunner> task_runner) {
    base::AutoLock hold(publisher_lock_);
    Subscription::Callback adapter = base::BindRepeating(
        [](const base::RepeatingCallback<void(const T&)>& callback,
           const base::scoped_refptr<MonitoringEventHolder>& holder) {
          callback.Run(static_cast<const T&>(holder->event()));
        },
        std::move(callback));
    return std::make_unique<Subscription>(
        BindToTaskRunner(std::move(task_runner), std::move(adapter)),
        subscriber_list_map_.GetSubscriberList<T>());
  }

  template <typename T>
  std::unique_ptr<EventPublisher> CreatePublisher(const std::string& source_name) {
    base::AutoLock hold(publisher_lock_);
    return std::make_unique<EventPublisher>(source_name,
                                            subscriber_list_map_.GetSubscriberList<T>());
  }

  SubscriberListMap* subscriber_list_map() { return &subscriber_list_map_; }

  // Variables register and unregister themselves (variable_base.h). A second variable
  // of a registered name is a programming error (CHECK).
  void AddVariable(const std::string& name, VariableBase* variable);
  // An unknown name is ignored.
  void RemoveVariable(const std::string& name);
  // Whether a variable of |name| is registered now.
  bool HasVariable(const std::string& name);

  // Compact JSON of every variable's value (or type description), in byte order of
  // the names; a dotted name nests one dictionary per part. Where two names collide
  // (a value where a later name needs a dictionary), the later one is left out.
  // Return true with |out| overwritten.
  bool GetVariableValuesJson(std::string* out);
  bool GetVariableTypesJson(std::string* out);

 private:
  base::Lock variables_lock_;
  std::map<std::string, VariableBase*> variables_;
  base::Lock publisher_lock_;
  SubscriberListMap subscriber_list_map_;
};

}  // namespace monitoring
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MONITORING_MONITORING_H_
