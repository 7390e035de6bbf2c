// Monitoring variables: named, live diagnostic values that a component owns and
// updates as it works, and that the debug interface reads all at once as JSON
// through the `MetricsManager` they are registered with.
//
// A variable registers itself when `Create` returns it and unregisters when it is
// destroyed; the manager only borrows it and must outlive it. Names are unique per
// manager: a second variable of a registered name is a programming error (CHECK).
// Any thread may set or read a variable; each has its own lock.
#ifndef INTERNAL_VOCARI_MONITORING_VARIABLE_BASE_H_
#define INTERNAL_VOCARI_MONITORING_VARIABLE_BASE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/synchronization/lock.h"
#include "base/values.h"

namespace vocari_client {
namespace monitoring {

class MetricsManager;

// Whether |name| is one of the variables the system's own components register (the
// list sits beside the variables in variable_base.cc). Names chosen from outside,
// such as debug variables, must avoid these, or the component that registers the
// name later would stop the process.
bool IsSystemVariableName(const std::string& name);

class VariableBase {
 public:
  VariableBase(const VariableBase&) = delete;
  VariableBase& operator=(const VariableBase&) = delete;
  virtual ~VariableBase();

  // A copy of the current value, taken under the variable's lock.
  virtual base::Value GetValue() const = 0;
  // {"type": "string"} or {"type": "integer"}.
  virtual base::Value GetTypeDescription() const = 0;

  const std::string& name() const { return name_; }

 protected:
  // |metrics_manager| must not be null (CHECK "metrics_manager_").
  VariableBase(MetricsManager* metrics_manager, std::string name);

  // Registration happens only once the concrete variable is whole, and ends before any
  // of it is torn down, so a JSON dump on another thread never reads a variable that
  // is half built or half destroyed. Concrete variables call Register() at the end of
  // construction (Create) and Unregister() first thing in their destructor.
  void Register();
  void Unregister();

 private:
  const std::string name_;
  MetricsManager* const metrics_manager_;
  bool registered_ = false;
};

class StringVariable : public VariableBase {
 public:
  // A registered variable with the empty string as its value.
  static std::unique_ptr<StringVariable> Create(MetricsManager* metrics_manager,
                                                const std::string& name);
  ~StringVariable() override;

  // False, keeping the old value, when the validation refuses |value|.
  bool Set(const std::string& value);
  std::string Get() const;

  base::Value GetValue() const override;
  base::Value GetTypeDescription() const override;

 protected:
  StringVariable(MetricsManager* metrics_manager, std::string name);
  // Accepts every value; subclasses may refuse some.
  virtual bool Validate(const std::string& value) const;

 private:
  mutable base::Lock lock_;
  std::string value_;
};

class IntegerVariable : public VariableBase {
 public:
  // A registered variable with 0 as its value.
  static std::unique_ptr<IntegerVariable> Create(MetricsManager* metrics_manager,
                                                 const std::string& name);
  ~IntegerVariable() override;

  // False, keeping the old value, when the validation refuses |value|.
  bool Set(int32_t value);
  int32_t Get() const;

  base::Value GetValue() const override;
  base::Value GetTypeDescription() const override;

 protected:
  IntegerVariable(MetricsManager* metrics_manager, std::string name);
  // Accepts every value; subclasses may refuse some.
  virtual bool Validate(int32_t value) const;

 private:
  mutable base::Lock lock_;
  int32_t value_ = 0;
};

}  // namespace monitoring
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MONITORING_VARIABLE_BASE_H_
