/*
 * Delivers events from publishers to subscribers and renders registered variables as JSON. Publish
 * stamps the source name and passes the event to Notify, which moves it into one reference-counted
 * holder and runs each subscription's callback with it. The variable registry shares no state with
 * that path: it has its own lock and keeps unowned pointers, so a variable has to be removed
 * before it dies.
 */
#include "internal/vocari/monitoring/monitoring.h"

#include <utility>

#include "base/json/json_writer.h"
#include "base/logging.h"
#include "base/stl_util.h"
#include "base/values.h"
#include "internal/vocari/monitoring/variable_base.h"

namespace vocari_client {
namespace monitoring {

MonitoringEventHolder::MonitoringEventHolder(std::unique_ptr<MonitoringEvent> event)
    : event_(std::move(event)) {}

MonitoringEventHolder::~MonitoringEventHolder() = default;

Subscription::Subscription(Callback callback, SubscriberList* list)
    : callback_(std::move(callback)), list_(list) {
  CHECK(list_);
  // Registration comes last because a Notify on another thread may run callback_ as soon as the
  // list knows this object.
  list_->AddSubscription(this);
}

Subscription::~Subscription() {
  // Runs before the members are destroyed, so callback_ still exists for a notification that holds
  // the list's lock.
  list_->RemoveSubscription(this);
}

SubscriberList::SubscriberList() = default;
SubscriberList::~SubscriberList() = default;

void SubscriberList::AddSubscription(Subscription* subscription) {
  base::AutoLock hold(lock_);
  subscriptions_.insert(subscription);
}

void SubscriberList::RemoveSubscription(Subscription* subscription) {
  base::AutoLock hold(lock_);
  subscriptions_.erase(subscription);
}

void SubscriberList::Notify(std::unique_ptr<MonitoringEvent> event) {
  // Held through the whole loop: the set stores raw pointers, and the lock is what keeps a
  // subscription from going away between lookup and Run.
  base::AutoLock hold(lock_);
  if (subscriptions_.empty()) return;  // |event| dies here, nothing is posted.
  base::scoped_refptr<MonitoringEventHolder> holder =
      base::MakeRefCounted<MonitoringEventHolder>(std::move(event));
  // Each run only posts a task that keeps its own reference to the holder.
  for (Subscription* subscription : subscriptions_) subscription->callback_.Run(holder);
}

SubscriberListMap::SubscriberListMap() = default;
SubscriberListMap::~SubscriberListMap() = default;

int32_t SubscriberListMap::NextTypeId() {
  // Atomic because each map has its own lock, so two maps may number different types at the same
  // time. The first type gets 1.
  static std::atomic<int32_t> last_type_id{0};
  return ++last_type_id;
}

SubscriberList* SubscriberListMap::GetOrCreateListLocked(int32_t type_id) {
  // For a new id, operator[] inserts a null pointer, and the reference lets the next line fill
  // that slot in place. Lists are not erased while the map lives, so callers may keep the returned
  // pointer without holding the lock.
  std::unique_ptr<SubscriberList>& list = lists_[type_id];
  if (!list) list = std::make_unique<SubscriberList>();
  return list.get();
}

EventPublisher::EventPublisher(std::string source_name, SubscriberList* list)
    : source_name_(std::move(source_name)), list_(list) {
  CHECK(list_);
}

EventPublisher::~EventPublisher() = default;

void EventPublisher::Publish(std::unique_ptr<MonitoringEvent> event) {
  CHECK(event);
  // Must precede Notify, after which other threads may already be reading the event. It replaces a
  // name the caller had set.
  event->source_name = source_name_;
  list_->Notify(std::move(event));
}

void EventPublisher::PublishSpeechEvent(SpeechProcessorEvent::Type type) {
  Publish(std::make_unique<SpeechProcessorEvent>(type, std::string(), std::string(),
                                                 std::string(), 0, 1, 0, 0));
}

MetricsManager::MetricsManager() = default;
MetricsManager::~MetricsManager() = default;

void MetricsManager::AddVariable(const std::string& name, VariableBase* variable) {
  base::AutoLock hold(variables_lock_);
  // Without this check the assignment below would silently replace the first variable's pointer,
  // and removing either one by name would unregister the other.
  CHECK(!base::ContainsKey(variables_, name)) << "Variable already exists: " << name;
  variables_[name] = variable;
  VLOG(1) << "Added variable: " << name;
}

bool MetricsManager::HasVariable(const std::string& name) {
  base::AutoLock hold(variables_lock_);
  return base::ContainsKey(variables_, name);
}

void MetricsManager::RemoveVariable(const std::string& name) {
  base::AutoLock hold(variables_lock_);
  // Waits for a JSON dump in progress, so once this returns no dump still uses the variable's
  // pointer.
  variables_.erase(name);
}

bool MetricsManager::GetVariableValuesJson(std::string* out) {
  base::AutoLock hold(variables_lock_);
  // A variable "a.b" with value 1 yields {"a":{"b":1}}. GetValue runs under variables_lock_, which
  // is not recursive, so it must not add, remove or look up variables here.
  base::Value values(base::Value::Type::DICTIONARY);
  // A path that meets a non-dictionary is refused by SetPath and left out.
  for (const auto& [name, variable] : variables_) values.SetPath(name, variable->GetValue());
  *out = base::JSONWriter::Write(values);
  return true;
}

bool MetricsManager::GetVariableTypesJson(std::string* out) {
  base::AutoLock hold(variables_lock_);
  base::Value types(base::Value::Type::DICTIONARY);
  for (const auto& [name, variable] : variables_) {
    types.SetPath(name, variable->GetTypeDescription());
  }
  *out = base::JSONWriter::Write(types);
  return true;
}

}  // namespace monitoring
}  // namespace vocari_client
