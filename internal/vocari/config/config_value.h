// One configured value: the built-in default, the current value and whether a
// configuration source supplied it, behind the value's own mutex.
//
// Several threads read the same configuration record; every access to the three
// fields takes this value's mutex, and no code holds two of these mutexes at once. A
// copy reads the source under the source's mutex into a value with a fresh mutex.
#ifndef INTERNAL_VOCARI_CONFIG_CONFIG_VALUE_H_
#define INTERNAL_VOCARI_CONFIG_CONFIG_VALUE_H_

#include <mutex>
#include <utility>

namespace vocari_client {

template <typename T>
class ConfigValue {
 public:
  // All three fields read at once, under one lock.
  struct Snapshot {
    bool has_value;
    T default_value;
    T value;
  };

  ConfigValue() : default_value_(), value_() {}
  explicit ConfigValue(T default_value) : default_value_(default_value), value_(default_value_) {}

  ConfigValue(const ConfigValue& other) {
    std::lock_guard<std::mutex> lock(other.mutex_);
    has_value_ = other.has_value_;
    default_value_ = other.default_value_;
    value_ = other.value_;
  }

  // Reads |other| under its mutex, then stores under this one; never both at once.
  ConfigValue& operator=(const ConfigValue& other) {
    if (this == &other) return *this;
    Snapshot snapshot = other.Get();
    std::lock_guard<std::mutex> lock(mutex_);
    has_value_ = snapshot.has_value;
    default_value_ = std::move(snapshot.default_value);
    value_ = std::move(snapshot.value);
    return *this;
  }

  // Stores |value| and marks it as supplied.
  void Set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    has_value_ = true;
    value_ = std::move(value);
  }

  bool has_value() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return has_value_;
  }
  T value() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  T default_value() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return default_value_;
  }
  Snapshot Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Snapshot{has_value_, default_value_, value_};
  }

 private:
  mutable std::mutex mutex_;
  bool has_value_ = false;
  T default_value_;
  T value_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONFIG_CONFIG_VALUE_H_
