/*
 * Implements named diagnostic values that enter a manager's registry when created and leave it
 * when destroyed. Create builds the concrete variable first and registers it afterwards; the
 * concrete destructor unregisters it before its lock and value go away. In between, Set and Get
 * work on the value under the variable's own lock, and GetValue wraps a copy from Get for the JSON
 * documents.
 */
#include "internal/vocari/monitoring/variable_base.h"

#include <utility>

#include "base/logging.h"
#include "internal/vocari/monitoring/monitoring.h"

namespace vocari_client {
namespace monitoring {

namespace {

// Every variable a component of the system registers, by owner.
const char* const kSystemVariableNames[] = {
    // Manager implementation.
    "Startup State", "Latest Event",
    // Action processor.
    "Last Action",
    // Audio input processor.
    "Pipeline state", "Speaker ID", "Mics volume (dBFS)", "Post-eraser volume (dBFS)",
    "Audio input delay (ms)", "Latest hotword latency (ms)", "Latest hotword processing lag (ms)",
    "Latest hotword duration (ms)", "Alignment", "Hotword count", "Audio capture overrun count",
    "Alignment dropped count", "Alignment probe channel", "Latest alignment latency (ms)",
    // Speech-service client configuration.
    "Speaker Id Scores",
    // User-info manager.
    "User count", "Signed In",
    // Interaction tracer.
    "Recognized text",
};

}  // namespace

// Compares whole names, case included: "Latest Event" matches, while "latest event" and "Latest
// Event.x" do not.
bool IsSystemVariableName(const std::string& name) {
  for (const char* system_name : kSystemVariableNames)
    if (name == system_name) return true;
  return false;
}


namespace {

base::Value TypeDescription(const char* type) {
  base::Value description(base::Value::Type::DICTIONARY);
  description.SetStringKey("type", type);
  return description;
}

}  // namespace

VariableBase::VariableBase(MetricsManager* metrics_manager, std::string name)
    : name_(std::move(name)), metrics_manager_(metrics_manager) {
  CHECK(metrics_manager_);
}

VariableBase::~VariableBase() {
  // A subclass that forgot to unregister would leave a dangling entry.
  CHECK(!registered_) << "Variable destroyed while registered: " << name_;
}

// The flag is set after AddVariable returns, so it records a registration that really took place.
// The destructor's CHECK relies on it.
void VariableBase::Register() {
  metrics_manager_->AddVariable(name_, this);
  registered_ = true;
}

// The flag makes a second call, or a call for a variable that was not registered, do nothing.
void VariableBase::Unregister() {
  if (!registered_) return;
  metrics_manager_->RemoveVariable(name_);
  registered_ = false;
}

std::unique_ptr<StringVariable> StringVariable::Create(MetricsManager* metrics_manager,
                                                       const std::string& name) {
  // Uses new directly because the constructor is protected and std::make_unique could not reach
  // it.
  std::unique_ptr<StringVariable> variable(new StringVariable(metrics_manager, name));
  variable->Register();
  return variable;
}

StringVariable::StringVariable(MetricsManager* metrics_manager, std::string name)
    : VariableBase(metrics_manager, std::move(name)) {}

// Unregistering cannot wait for the base destructor: by then value_ and lock_ are destroyed and
// GetValue no longer resolves to this class.
StringVariable::~StringVariable() { Unregister(); }

bool StringVariable::Set(const std::string& value) {
  // Validation runs before the lock is taken, so an override may call Get without deadlocking on
  // the non-recursive lock.
  if (!Validate(value)) return false;
  base::AutoLock hold(lock_);
  value_ = value;
  return true;
}

std::string StringVariable::Get() const {
  base::AutoLock hold(lock_);
  return value_;
}

// Get takes the lock and returns a copy, so the base::Value is built without holding it.
base::Value StringVariable::GetValue() const { return base::Value(Get()); }

base::Value StringVariable::GetTypeDescription() const { return TypeDescription("string"); }

bool StringVariable::Validate(const std::string& value) const { return true; }

std::unique_ptr<IntegerVariable> IntegerVariable::Create(MetricsManager* metrics_manager,
                                                         const std::string& name) {
  std::unique_ptr<IntegerVariable> variable(new IntegerVariable(metrics_manager, name));
  variable->Register();
  return variable;
}

IntegerVariable::IntegerVariable(MetricsManager* metrics_manager, std::string name)
    : VariableBase(metrics_manager, std::move(name)) {}

IntegerVariable::~IntegerVariable() { Unregister(); }

// Follows the same order as the string version: a refused value returns before the lock and leaves
// value_ as it was.
bool IntegerVariable::Set(int32_t value) {
  if (!Validate(value)) return false;
  base::AutoLock hold(lock_);
  value_ = value;
  return true;
}

int32_t IntegerVariable::Get() const {
  base::AutoLock hold(lock_);
  return value_;
}

base::Value IntegerVariable::GetValue() const { return base::Value(Get()); }

base::Value IntegerVariable::GetTypeDescription() const { return TypeDescription("integer"); }

bool IntegerVariable::Validate(int32_t value) const { return true; }

}  // namespace monitoring
}  // namespace vocari_client
