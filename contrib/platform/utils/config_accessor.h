// Reads the settings a reference provider is given: a JSON text whose member named
// by the section (the reference uses "platform_config") is an object of settings.
// The text may carry "//" comments and a comma before a closing brace.
//
// The text is parsed once, at construction; the accessor keeps only the section, as
// a shared immutable value, so copies are cheap. Const methods may be called from any
// thread. A text that does not parse is logged at ERROR and every key then takes its
// default; a missing section, key or a value of the wrong type silently does too.
#ifndef CONTRIB_PLATFORM_UTILS_CONFIG_ACCESSOR_H_
#define CONTRIB_PLATFORM_UTILS_CONFIG_ACCESSOR_H_

#include <memory>
#include <string>
#include <vector>

namespace base {
class Value;
}  // namespace base

namespace vocari {

class ConfigAccessor {
 public:
  ConfigAccessor(const std::string& config_text, const std::string& section_name);
  ConfigAccessor(const ConfigAccessor&) = default;
  ConfigAccessor& operator=(const ConfigAccessor&) = default;
  ~ConfigAccessor();

  // True when the section is a JSON object.
  bool HasSection() const;
  // The member's value when it is a string; otherwise |default_value|.
  std::string GetString(const std::string& key, const std::string& default_value) const;
  // The member's elements when it is an array of strings only; otherwise (absent,
  // not an array, or any element not a string) |default_value| as a whole.
  std::vector<std::string> GetStringList(
      const std::string& key, const std::vector<std::string>& default_value) const;

  const std::string& section_name() const { return section_name_; }

 private:
  // The member of |key| in the section; null when there is none.
  const base::Value* FindMember(const std::string& key) const;

  std::string section_name_;
  std::shared_ptr<const base::Value> section_;  // Null when absent.
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_UTILS_CONFIG_ACCESSOR_H_
