/*
 * Assembles the platform bundle: factories build the six providers, the bundle owns them, and the
 * getters lend out raw pointers. The root path is first turned into a JSON text, which goes to the
 * file provider, while the other five get an empty configuration. The audio output and auth
 * providers also receive the bundle itself, so they can reach their siblings through its getters.
 * That makes the order of construction and destruction matter.
 */
#include "contrib/platform/platform_api_impl.h"

#include <utility>

#include "base/json/json_writer.h"
#include "base/values.h"
#include "contrib/platform/audio/input/audio_input_provider_impl.h"
#include "contrib/platform/audio/output/audio_output_provider_impl.h"
#include "contrib/platform/auth/auth_provider_impl.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "contrib/platform/net/network_provider_impl.h"
#include "contrib/platform/utils/system_provider_impl.h"

namespace vocari {

PlatformApiImpl::PlatformApiImpl(const char* root_path)
    : PlatformApiImpl(root_path, ReferenceFactories()) {}

// Calls each factory once, without checking that it is set. A getter returns null until its
// provider is assigned: while the audio output provider is being built, the file and audio input
// providers can be reached, but auth, network and system cannot.
PlatformApiImpl::PlatformApiImpl(const char* root_path, const ProviderFactories& factories)
    : config_text_(MakePlatformConfigText(root_path)) {
  const std::string no_config;
  file_provider_ = factories.file(config_text_);
  audio_input_provider_ = factories.audio_input(no_config);
  audio_output_provider_ = factories.audio_output(no_config, this);
  auth_provider_ = factories.auth(no_config, this);
  network_provider_ = factories.network(no_config);
  system_provider_ = factories.system(no_config);
}

// Reverses the construction order, so the file and audio input providers still exist while the
// auth and audio output providers, which were given this bundle, are destroyed. The network and
// system providers are already gone by then.
PlatformApiImpl::~PlatformApiImpl() {
  system_provider_.reset();
  network_provider_.reset();
  auth_provider_.reset();
  audio_output_provider_.reset();
  audio_input_provider_.reset();
  file_provider_.reset();
}

PlatformApiImpl::ProviderFactories PlatformApiImpl::ReferenceFactories() {
  ProviderFactories factories;
  factories.file = [](const std::string& config) {
    return std::make_unique<FileProviderImpl>(config);
  };
  factories.audio_input = [](const std::string& config) {
    return std::make_unique<AudioInputProviderImpl>(config);
  };
  factories.audio_output = [](const std::string& config, PlatformApi* platform) {
    return std::make_unique<AudioOutputProviderImpl>(config, platform);
  };
  factories.auth = [](const std::string& config, PlatformApi* platform) {
    return std::make_unique<AuthProviderImpl>(config, platform);
  };
  factories.network = [](const std::string& config) {
    return std::make_unique<NetworkProviderImpl>(config);
  };
  factories.system = [](const std::string& config) {
    return std::make_unique<SystemProviderImpl>(config);
  };
  return factories;
}

std::string PlatformApiImpl::MakePlatformConfigText(const char* root_path) {
  // Null, empty and relative paths all give an empty text, so no root_path is configured. Past
  // this check the path has at least its leading slash, which back() below relies on.
  if (!root_path || root_path[0] != '/') return std::string();
  std::string path(root_path);
  // "/data" becomes "/data/", while "/" stays as it is.
  if (path.back() != '/') path += '/';
  // The writer escapes the path, so a quote or backslash in it keeps the text valid.
  base::Value section(base::Value::Type::DICTIONARY);
  section.SetStringKey("root_path", path);
  base::Value root(base::Value::Type::DICTIONARY);
  // Moves the section into the root, so it must be filled before this. "/data" ends up as "/data/"
  // under platform_config, root_path.
  root.SetKey("platform_config", std::move(section));
  return base::JSONWriter::WriteWithOptions(root, base::JSONWriter::OPTIONS_SPACED);
}

AudioInputProvider* PlatformApiImpl::GetAudioInputProvider() {
  return audio_input_provider_.get();
}

AudioOutputProvider* PlatformApiImpl::GetAudioOutputProvider() {
  return audio_output_provider_.get();
}

AuthProvider* PlatformApiImpl::GetAuthProvider() { return auth_provider_.get(); }

FileProvider* PlatformApiImpl::GetFileProvider() { return file_provider_.get(); }

NetworkProvider* PlatformApiImpl::GetNetworkProvider() { return network_provider_.get(); }

SystemProvider* PlatformApiImpl::GetSystemProvider() { return system_provider_.get(); }

}  // namespace vocari
