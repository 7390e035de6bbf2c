// The host's configuration text (relaxed JSON with comments) through the user
// configuration reader and its validation.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/vocari/config/config_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vocari_client::UserConfig config(std::string(reinterpret_cast<const char*>(data), size));
  if (config.is_valid()) {
    for (const auto& [provider, text] : config.platform_configs()) config.GetPlatformConfig(provider);
  }
  return 0;
}
