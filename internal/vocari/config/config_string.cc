/*
 * Turns the host's JSON text into the typed fields of a UserConfig and decides whether the result
 * is valid. The constructor runs Parse and then Validate. Parse strips and reads the text and
 * passes its sections to small readers, which set a field or leave its default and append a
 * message to errors_ when a type is wrong. Validate looks at the resulting values rather than the
 * JSON and appends to the same list, so type errors come before missing-value and range errors.
 * The record becomes valid only if that list is still empty at the end; otherwise its entries are
 * logged on one line.
 */
#include "internal/vocari/config/config_string.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "base/json/json_comment_strip.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/logging.h"
#include "base/values.h"

namespace vocari_client {
namespace {

using Errors = std::vector<std::string>;

// Type names as the error texts spell them. Integers and doubles share one name, so a fraction
// given for an integer key is reported as "NUMBER instead of INT".
const char* TypeName(const base::Value& value) {
  switch (value.type()) {
    case base::Value::Type::NONE:
      return "NUL";
    case base::Value::Type::BOOLEAN:
      return "BOOL";
    case base::Value::Type::INTEGER:
    case base::Value::Type::DOUBLE:
      return "NUMBER";
    case base::Value::Type::STRING:
      return "STRING";
    case base::Value::Type::LIST:
      return "ARRAY";
    case base::Value::Type::DICTIONARY:
      return "OBJECT";
  }
  return "NUL";
}

// A number is an integer when it equals its conversion to int32, whichever number
// kind the reader kept ("3.0" reads as a double).
bool ToInt32(const base::Value& value, int32_t* out) {
  if (value.is_int()) {
    const int64_t v = value.GetInt();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
  }
  if (value.is_double()) {
    const double d = value.GetDouble();
    // The range test comes first: converting an out-of-range double is undefined.
    if (!(d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max())) {
      return false;
    }
    // The cast drops the fraction and the comparison back detects it: 3.0 gives 3 and matches,
    // while 3.5 also gives 3 and is refused. NaN does not get this far, because the negated range
    // test above is true for it.
    const int32_t i = static_cast<int32_t>(d);
    if (static_cast<double>(i) != d) return false;
    *out = i;
    return true;
  }
  return false;
}

// The member |key| of |section|, or null when the section is absent, not an object,
// lacks the key, or holds JSON null there (which counts as absent).
const base::Value* Member(const base::Value* section, const char* key) {
  if (!section || !section->is_dict()) return nullptr;
  const base::Value* value = section->FindKey(key);
  if (!value || value->is_none()) return nullptr;
  return value;
}

// The message names the key but not its section, for example "Value 'enable_mdns' is STRING
// instead of BOOL". Callers leave the field untouched, so its default stays in force.
void TypeError(Errors* errors, const char* key, const base::Value& value,
               const char* expected) {
  errors->push_back(std::string("Value '") + key + "' is " + TypeName(value) + " instead of " +
                    expected);
}

// Names the list's key and the element's type, not its index: [0, "x"] gives "Element in
// 'selected_channels' is STRING instead of INT".
void ElementError(Errors* errors, const char* key, const base::Value& element,
                  const char* expected) {
  errors->push_back(std::string("Element in '") + key + "' is " + TypeName(element) +
                    " instead of " + expected);
}

// The scalar readers share this pattern. An absent or null member returns early, so the field
// keeps its default and has_value() stays false; a wrong type does the same but also records an
// error. An empty string is a string, so it is set and counts as present.
void ReadString(const base::Value* section, const char* key, ConfigValue<std::string>* out,
                Errors* errors) {
  const base::Value* value = Member(section, key);
  if (!value) return;
  if (value->is_string()) {
    out->Set(value->GetString());
  } else {
    TypeError(errors, key, *value, "STRING");
  }
}

// Accepts whatever ToInt32 accepts, so 3.0 is stored as 3. A number that is fractional or beyond
// int32, such as 2147483648, is reported as a type error.
void ReadInt(const base::Value* section, const char* key, ConfigValue<int32_t>* out,
             Errors* errors) {
  const base::Value* value = Member(section, key);
  if (!value) return;
  int32_t i;
  if (ToInt32(*value, &i)) {
    out->Set(i);
  } else {
    TypeError(errors, key, *value, "INT");
  }
}

// Nothing is coerced: 1, "yes" and [] are type errors here.
void ReadBool(const base::Value* section, const char* key, ConfigValue<bool>* out,
              Errors* errors) {
  const base::Value* value = Member(section, key);
  if (!value) return;
  if (value->is_bool()) {
    out->Set(value->GetBool());
  } else {
    TypeError(errors, key, *value, "BOOL");
  }
}

// Integers are accepted too and widened, so -26 is stored as -26.0.
void ReadNumber(const base::Value* section, const char* key, ConfigValue<double>* out,
                Errors* errors) {
  const base::Value* value = Member(section, key);
  if (!value) return;
  if (value->is_number()) {
    out->Set(value->GetDouble());
  } else {
    TypeError(errors, key, *value, "NUMBER");
  }
}

// The array's elements when every one converts; otherwise the first bad element is
// reported and the value keeps its default.
template <typename Container, typename Convert>
void ReadList(const base::Value* section, const char* key, const char* expected,
              ConfigValue<Container>* out, Errors* errors, Convert convert) {
  const base::Value* value = Member(section, key);
  if (!value) return;
  if (!value->is_list()) {
    TypeError(errors, key, *value, "ARRAY");
    return;
  }
  // Elements are collected in a local container, so a bad element halfway through leaves the field
  // as it was instead of half filled.
  Container result;
  for (const base::Value& element : value->GetList()) {
    if (!convert(element, &result)) {
      ElementError(errors, key, element, expected);
      return;
    }
  }
  // An empty array also gets here and replaces the default. For "output_type" that means no
  // outputs at all, not the default SYSTEM_DEBUG.
  out->Set(std::move(result));
}

// The set drops duplicates and sorts: ["SYSLOG", "FILE", "SYSLOG"] becomes {FILE, SYSLOG}.
void ReadStringSet(const base::Value* section, const char* key,
                   ConfigValue<std::set<std::string>>* out, Errors* errors) {
  ReadList(section, key, "STRING", out, errors,
           [](const base::Value& e, std::set<std::string>* r) {
             if (!e.is_string()) return false;
             r->insert(e.GetString());
             return true;
           });
}

// Order and duplicates are kept, unlike in the string set.
void ReadIntList(const base::Value* section, const char* key,
                 ConfigValue<std::vector<int32_t>>* out, Errors* errors) {
  ReadList(section, key, "INT", out, errors, [](const base::Value& e, std::vector<int32_t>* r) {
    int32_t i;
    if (!ToInt32(e, &i)) return false;
    r->push_back(i);
    return true;
  });
}

void ReadNumberList(const base::Value* section, const char* key,
                    ConfigValue<std::vector<double>>* out, Errors* errors) {
  ReadList(section, key, "NUMBER", out, errors, [](const base::Value& e, std::vector<double>* r) {
    if (!e.is_number()) return false;
    r->push_back(e.GetDouble());
    return true;
  });
}

// Reads one element of "audio_input.sources". Its errors go to the shared list in the order of the
// calls below, which the tests compare exactly.
AudioInputSourceConfig ReadSource(const base::Value& source, Errors* errors) {
  AudioInputSourceConfig config;
  const base::Value* s = &source;
  ConfigValue<std::string> mic_type(std::string("FAR_FIELD"));
  ReadString(s, "mic_type", &mic_type, errors);
  // The text is mapped only when the key was really read. A missing or wrongly typed "mic_type"
  // skips this block, so config.mic_type keeps its far-field default and a type error is not
  // followed by a second message.
  if (mic_type.has_value()) {
    const std::string text = mic_type.value();
    if (text == "FAR_FIELD") {
      config.mic_type.Set(AudioInputSourceConfig::kFarField);
    } else if (text == "NEAR_FIELD") {
      config.mic_type.Set(AudioInputSourceConfig::kNearField);
    } else {
      errors->push_back("Unsupported 'mic_type'" + text);
    }
  }
  ReadString(s, "mic_manufacturer", &config.mic_manufacturer, errors);
  ReadString(s, "mic_model", &config.mic_model, errors);
  ReadString(s, "mic_version", &config.mic_version, errors);
  ReadNumber(s, "mic_sensitivity", &config.mic_sensitivity, errors);
  ReadIntList(s, "selected_channels", &config.selected_channels, errors);
  ReadBool(s, "disable_hotword", &config.disable_hotword, errors);
  ReadBool(s, "enable_eraser", &config.enable_eraser, errors);
  ReadBool(s, "enable_eraser_toggling", &config.enable_eraser_toggling, errors);
  ReadBool(s, "enable_hotword_cleaner", &config.enable_hotword_cleaner, errors);
  ReadBool(s, "enable_stopword", &config.enable_stopword, errors);
  ReadNumberList(s, "ref_channel_effective_bands", &config.ref_channel_effective_bands, errors);
  // The size must be even: [100, 200.5] passes and [1, 2, 3] does not. A missing or rejected list
  // leaves the value empty, and size 0 passes, so a bad element yields one error rather than two.
  if (config.ref_channel_effective_bands.value().size() % 2 != 0) {
    errors->push_back("ref_channel_effective_bands contains an odd number of elements");
  }
  return config;
}

// Compares whole components between slashes, so "/var/log/../etc" and ".." match, while
// "/var/..log/x.." does not.
bool HasTraversalComponent(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    // After the last component, end equals path.size(), so start becomes size + 1 and the loop
    // ends. A trailing slash gives one more, empty component at start == size, a position that
    // compare() still accepts.
    start = end + 1;
  }
  return false;
}

}  // namespace

// The order matters: Validate checks the fields that Parse fills, and it sets the flag from the
// errors both have added.
UserConfig::UserConfig(const std::string& text) {
  Parse(text);
  Validate();
}

// Copies the flag and the error list along with the values, so a copy is neither parsed nor logged
// again.
UserConfig::UserConfig(const UserConfig& other) = default;

UserConfig::~UserConfig() = default;

std::string UserConfig::GetPlatformConfig(const std::string& provider) const {
  for (const auto& pair : platform_configs_) {
    if (pair.first == provider) return pair.second;
  }
  return std::string();
}

void UserConfig::Parse(const std::string& text) {
  // This failure and the parse failure below add nothing to errors_. The record still ends up
  // invalid, because the empty model id makes Validate report an error. The source list also stays
  // empty here, which adds the source count error.
  if (text.empty()) {
    LOG(ERROR) << "Config JSON string is empty";
    return;
  }
  // Comments and a comma before a closing brace are removed first. A comma before a closing
  // bracket, as in ["SYSLOG", ], still makes the parse fail.
  base::JSONReader::ValueWithError parsed = base::JSONReader::ReadAndReturnValueWithError(
      base::StripJsonCommentsAndTrailingCommas(text));
  if (!parsed.value) {
    LOG(ERROR) << "Unable to parse config JSON string: " << parsed.error_message;
    return;
  }
  const base::Value& root = *parsed.value;
  Errors* errors = &errors_;
  // Gives null for a missing section and for a top level that is not an object, such as [1, 2].
  // Member turns that null into absent keys, so the fields keep their defaults.
  auto section = [&root](const char* name) -> const base::Value* {
    return root.is_dict() ? root.FindDictKey(name) : nullptr;
  };

  const base::Value* device = section("device");
  ReadString(device, "board_name", &device_.board_name, errors);
  ReadString(device, "board_revision", &device_.board_revision, errors);
  ReadString(device, "embedder_build_info", &device_.embedder_build_info, errors);
  ReadString(device, "model_id", &device_.model_id, errors);
  ReadInt(device, "model_revision", &device_.model_revision, errors);

  const base::Value* discovery = section("discovery");
  ReadString(discovery, "display_name", &discovery_.display_name, errors);
  ReadString(discovery, "oem_device_id", &discovery_.oem_device_id, errors);
  ReadBool(discovery, "enable_mdns", &discovery_.enable_mdns, errors);

  const base::Value* logging = section("logging");
  ReadStringSet(logging, "output_type", &logging_.output_type, errors);
  ReadString(logging, "level", &logging_.level, errors);
  ReadString(logging, "directory", &logging_.directory, errors);
  ReadInt(logging, "max_size_kb", &logging_.max_size_kb, errors);

  const base::Value* crash = section("crash");
  ReadString(crash, "uploader_path", &crash_.uploader_path, errors);
  ReadString(crash, "dump_directory", &crash_.dump_directory, errors);

  ReadInt(section("debug"), "server_port", &debug_.server_port, errors);

  const base::Value* internal = section("internal");
  ReadBool(internal, "disable_log_files", &internal_.disable_log_files, errors);
  ReadBool(internal, "enable_log_timestamps", &internal_.enable_log_timestamps, errors);
  ReadString(internal, "logging_vmodule", &internal_.logging_vmodule, errors);
  ReadInt(internal, "relayon_heartbeat_interval_ms", &internal_.relayon_heartbeat_interval_ms,
          errors);
  ReadString(internal, "sheerlog_url", &internal_.sheerlog_url, errors);
  ReadBool(internal, "allow_loopback_plaintext", &internal_.allow_loopback_plaintext, errors);
  ReadInt(internal, "authentication_mode", &internal_.authentication_mode, errors);
  // The key sits in "internal", but the value is stored with the push server overrides.
  ReadString(internal, "sonder_grpc_server_uri", &push_server_overrides_.sonder_grpc_server_uri,
             errors);

  const base::Value* sources = Member(section("audio_input"), "sources");
  // Without the key, one default source is added, which satisfies the count check in Validate. An
  // explicit empty array adds none and fails it.
  if (!sources) {
    audio_input_sources_.emplace_back();
  } else if (!sources->is_list()) {
    errors_.push_back("'audio_input.sources' is not an array");
  } else {
    for (const base::Value& source : sources->GetList()) {
      audio_input_sources_.push_back(ReadSource(source, errors));
    }
  }

  const base::Value* platform = root.is_dict() ? Member(&root, "platform") : nullptr;
  if (platform && !platform->is_dict()) {
    errors_.push_back("'platform' is not an object");
  } else if (platform) {
    // Dictionary members come in byte order of their names.
    for (const auto& member : platform->GetDict()) {
      // The value is wrapped whatever its type: {"audio_output": 7} yields the text
      // {"platform_config": 7}.
      base::Value wrapper(base::Value::Type::DICTIONARY);
      wrapper.SetKey("platform_config", member.second);
      platform_configs_.emplace_back(
          member.first,
          base::JSONWriter::WriteWithOptions(wrapper, base::JSONWriter::OPTIONS_SPACED));
    }
  }
}

void UserConfig::Validate() {
  const std::string model_id = device_.model_id.value();
  // An explicit empty model id counts as missing. The length limit is in bytes and inclusive: 252
  // passes, 253 does not.
  if (model_id.empty()) {
    errors_.push_back("Missing device.model_id");
  } else if (model_id.size() > kMaxIdentifierLength) {
    errors_.push_back("Invalid device.model_id");
  }
  // Both discovery names are optional; an absent one is empty and passes.
  if (discovery_.oem_device_id.value().size() > kMaxIdentifierLength) {
    errors_.push_back("Invalid discovery.oem_device_id");
  }
  if (discovery_.display_name.value().size() > kMaxIdentifierLength) {
    errors_.push_back("Invalid discovery.display_name");
  }
  if (audio_input_sources_.size() != 1) {
    errors_.push_back("One audio input source must be specified");
  }
  const std::set<std::string> output_types = logging_.output_type.value();
  for (const std::string& type : output_types) {
    if (type != "SYSTEM_DEBUG" && type != "SYSLOG") {
      errors_.push_back("Invalid logging.output_type: " + type);
    }
  }
  // With no outputs the level has no use, so even an unknown one is accepted.
  if (!output_types.empty()) {
    const std::string level = logging_.level.value();
    if (level != "VERBOSE" && level != "INFO" && level != "WARNING" && level != "ERROR" &&
        level != "FATAL") {
      errors_.push_back("Invalid logging.level: " + level);
    }
  }
  // The directory and size rules apply only while log files are on, which is the default.
  if (!internal_.disable_log_files.value()) {
    // The snapshot tells an absent directory from an explicit empty one: only the absent one is an
    // error.
    const ConfigValue<std::string>::Snapshot directory = logging_.directory.Get();
    if (!directory.has_value) {
      errors_.push_back("Missing logging.directory");
    } else if (HasTraversalComponent(directory.value)) {
      errors_.push_back("logging.directory must not contain the traversal component \"..\"");
    }
    const int32_t max_size_kb = logging_.max_size_kb.value();
    if (max_size_kb < kMinLogSizeKb || max_size_kb > kMaxLogSizeKb) {
      std::ostringstream message;
      message << "logging.max_size_kb is not within bounds [" << kMinLogSizeKb << ", "
              << kMaxLogSizeKb << "]";
      errors_.push_back(message.str());
    }
  }
  // The only place that sets valid_, so any new check must come before it.
  if (errors_.empty()) {
    valid_ = true;
    return;
  }
  std::string joined;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i) joined += ", ";
    joined += errors_[i];
  }
  LOG(ERROR) << "Config JSON has errors: [" << joined << "]";
}

}  // namespace vocari_client
