// The user configuration: the JSON text a host hands the library when it creates a
// manager, turned into a typed record. Comments and trailing commas are stripped,
// every known key is read with a type check, every problem becomes an entry of the
// error list, and validation sets one validity flag.
//
// Built on the caller's thread; afterwards any thread may read it. Each value sits
// behind its own mutex (ConfigValue); the source list, the platform texts, the error
// list and the flag are written only during construction. Each group is a copyable
// section record, because other components keep copies of single sections.
#ifndef INTERNAL_VOCARI_CONFIG_CONFIG_STRING_H_
#define INTERNAL_VOCARI_CONFIG_CONFIG_STRING_H_

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/vocari/config/config_value.h"

namespace vocari_client {

// One microphone source of the "audio_input" section.
struct AudioInputSourceConfig {
  static constexpr int32_t kNearField = 0;
  static constexpr int32_t kFarField = 1;

  ConfigValue<int32_t> mic_type{kFarField};
  ConfigValue<std::string> mic_manufacturer;
  ConfigValue<std::string> mic_model;
  ConfigValue<std::string> mic_version;
  ConfigValue<double> mic_sensitivity{0.0};
  ConfigValue<std::vector<int32_t>> selected_channels;
  ConfigValue<bool> disable_hotword{false};
  ConfigValue<bool> enable_eraser{false};
  ConfigValue<bool> enable_eraser_toggling{false};
  ConfigValue<bool> enable_hotword_cleaner{false};
  ConfigValue<bool> enable_stopword{false};
  ConfigValue<std::vector<double>> ref_channel_effective_bands;
};

class UserConfig {
 public:
  struct DeviceSection {
    ConfigValue<std::string> board_name;
    ConfigValue<std::string> board_revision;
    ConfigValue<std::string> embedder_build_info{"0"};
    ConfigValue<std::string> model_id;
    ConfigValue<int32_t> model_revision{0};
    // A base64 serialized device configuration that replaces what the service sends.
    // No key sets it; it stays absent.
    ConfigValue<std::string> testing_device_config;
  };

  struct DiscoverySection {
    ConfigValue<std::string> display_name;
    ConfigValue<std::string> oem_device_id;
    ConfigValue<bool> enable_mdns{false};
  };

  struct LoggingSection {
    ConfigValue<std::set<std::string>> output_type{std::set<std::string>{"SYSTEM_DEBUG"}};
    ConfigValue<std::string> level{"INFO"};
    ConfigValue<std::string> directory;
    ConfigValue<int32_t> max_size_kb{512};
  };

  struct CrashSection {
    ConfigValue<std::string> uploader_path;
    ConfigValue<std::string> dump_directory;
  };

  struct DebugSection {
    ConfigValue<int32_t> server_port{8007};
  };

  struct InternalSection {
    ConfigValue<bool> disable_log_files{false};
    ConfigValue<bool> enable_log_timestamps{true};
    ConfigValue<std::string> logging_vmodule;
    ConfigValue<int32_t> relayon_heartbeat_interval_ms{60000};
    ConfigValue<std::string> sheerlog_url;
    // Reach the speech service in plaintext when its address is a loopback address
    // (a local stand-in). Such calls never carry a token; any other address keeps TLS.
    ConfigValue<bool> allow_loopback_plaintext{false};
    // 3: the turns need no authentication; any other value requires a token.
    ConfigValue<int32_t> authentication_mode{0};
  };

  // Endpoints of the push service that a configuration could override. Only the
  // speech service's gRPC address has a key ("internal"."sonder_grpc_server_uri");
  // every reader sees the defaults of the others.
  struct PushServerOverrides {
    ConfigValue<std::string> checkin_url;
    ConfigValue<std::string> registration_url;
    ConfigValue<std::string> kestrel_host;
    ConfigValue<int32_t> kestrel_port{5228};
    ConfigValue<std::string> device_group_base_url;
    // Replaces the speech service's gRPC address when present.
    ConfigValue<std::string> sonder_grpc_server_uri;
    ConfigValue<std::string> reserved_override;
  };

  static constexpr size_t kMaxIdentifierLength = 252;
  static constexpr int32_t kMinLogSizeKb = 128;
  static constexpr int32_t kMaxLogSizeKb = 8192;

  // Parses and validates |text|; never fails, the outcome is in the record.
  explicit UserConfig(const std::string& text);
  UserConfig(const UserConfig& other);
  UserConfig& operator=(const UserConfig&) = delete;
  ~UserConfig();

  bool is_valid() const { return valid_; }
  const std::vector<std::string>& errors() const { return errors_; }

  // The configuration text of the first platform pair named exactly |provider|, or
  // the empty string.
  std::string GetPlatformConfig(const std::string& provider) const;

  const DeviceSection& device() const { return device_; }
  const DiscoverySection& discovery() const { return discovery_; }
  const LoggingSection& logging() const { return logging_; }
  const CrashSection& crash() const { return crash_; }
  const DebugSection& debug() const { return debug_; }
  const InternalSection& internal() const { return internal_; }
  const PushServerOverrides& push_server_overrides() const { return push_server_overrides_; }
  // Tests only: no configuration key sets the push endpoints, so a test that runs the
  // whole library points them (and the speech service's address) at its stand-ins
  // here, before any other thread reads this record.
  void SetPushServerOverridesForTesting(const PushServerOverrides& overrides) {
    push_server_overrides_ = overrides;
  }
  const std::vector<AudioInputSourceConfig>& audio_input_sources() const {
    return audio_input_sources_;
  }
  // (provider name, configuration text), in byte order of the names.
  const std::vector<std::pair<std::string, std::string>>& platform_configs() const {
    return platform_configs_;
  }

 private:
  void Parse(const std::string& text);
  void Validate();

  DeviceSection device_;
  DiscoverySection discovery_;
  LoggingSection logging_;
  CrashSection crash_;
  DebugSection debug_;
  InternalSection internal_;
  PushServerOverrides push_server_overrides_;
  std::vector<AudioInputSourceConfig> audio_input_sources_;
  std::vector<std::pair<std::string, std::string>> platform_configs_;
  bool valid_ = false;
  std::vector<std::string> errors_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONFIG_CONFIG_STRING_H_
