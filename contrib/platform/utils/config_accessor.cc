/*
 * Parses a configuration text once, in the constructor, and keeps a copy of the one section asked
 * for. The getters look a member up through FindMember and return the caller's default when the
 * section, the key or the expected type is absent.
 */
#include "contrib/platform/utils/config_accessor.h"

#include <utility>

#include "base/json/json_comment_strip.h"
#include "base/json/json_reader.h"
#include "base/values.h"
#include "contrib/core/logging.h"

namespace vocari {

ConfigAccessor::ConfigAccessor(const std::string& config_text,
                               const std::string& section_name)
    : section_name_(section_name) {
  // An empty text means no configuration and returns before the parser, which would otherwise log
  // it as an error.
  if (config_text.empty()) return;
  base::JSONReader::ValueWithError root =
      base::JSONReader::ReadAndReturnValueWithError(
          base::StripJsonCommentsAndTrailingCommas(config_text));
  if (!root.value) {
    CORE_LOG(ERROR) << "Failed: !root.is_null() "
                    << "Platform config failed to parse with error: "
                    << root.error_message;
    return;
  }
  if (!root.value->is_dict()) return;
  const base::Value* section = root.value->FindKey(section_name_);
  if (!section) return;
  // Copied because the parsed root is local to this constructor. The section is stored whatever
  // its type.
  section_ = std::make_shared<const base::Value>(*section);
}

ConfigAccessor::~ConfigAccessor() = default;

// FindMember relies on this check, so a section such as "hw:6" is kept but yields only defaults.
bool ConfigAccessor::HasSection() const { return section_ && section_->is_dict(); }

const base::Value* ConfigAccessor::FindMember(const std::string& key) const {
  return HasSection() ? section_->FindKey(key) : nullptr;
}

std::string ConfigAccessor::GetString(const std::string& key,
                                      const std::string& default_value) const {
  const base::Value* value = FindMember(key);
  return value && value->is_string() ? value->GetString() : default_value;
}

std::vector<std::string> ConfigAccessor::GetStringList(
    const std::string& key, const std::vector<std::string>& default_value) const {
  const base::Value* value = FindMember(key);
  if (!value || !value->is_list()) return default_value;
  std::vector<std::string> result;
  result.reserve(value->GetList().size());
  for (const base::Value& element : value->GetList()) {
    // One wrong element discards the strings gathered so far: ["leaf.pem", 7] gives the default
    // list, not a shortened one.
    if (!element.is_string()) return default_value;
    result.push_back(element.GetString());
  }
  return result;
}

}  // namespace vocari
