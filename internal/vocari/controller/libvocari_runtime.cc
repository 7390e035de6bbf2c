/*
 * Keeps one registry of the objects that the library's components share, handed out as plain
 * pointers that the registering side must keep valid while they are in use. Most slots follow one
 * pattern: the setter accepts a single non-null value, and the getter ends the process if nothing
 * was set yet, so registration has to come before use. The manager delegate differs: it starts
 * with a built-in default, can be exchanged at run time and is accessed atomically.
 */
#include "internal/vocari/controller/libvocari_runtime.h"

#include "base/logging.h"
#include "contrib/platform/platform_api.h"
#include "internal/vocari/config/vocari_manager_delegate.h"

namespace vocari_client {

// Passing null installs the default just created, so GetVocariManagerDelegate has a delegate to
// return from the start.
LibvocariRuntime::LibvocariRuntime()
    : default_vocari_manager_delegate_(std::make_unique<DefaultVocariManagerDelegate>()) {
  SetVocariManagerDelegate(nullptr);
}

LibvocariRuntime::~LibvocariRuntime() = default;

VocariManager* LibvocariRuntime::GetVocariManager() const {
  CHECK(vocari_manager_);
  return vocari_manager_;
}

// Setting twice is fatal even with the same pointer, and no call empties the slot again.
void LibvocariRuntime::SetVocariManager(VocariManager* vocari_manager) {
  CHECK(vocari_manager);
  CHECK(!vocari_manager_);
  vocari_manager_ = vocari_manager;
}

VocariManagerInternal* LibvocariRuntime::GetVocariManagerInternal() const {
  CHECK(vocari_manager_internal_);
  return vocari_manager_internal_;
}

void LibvocariRuntime::SetVocariManagerInternal(VocariManagerInternal* vocari_manager_internal) {
  CHECK(vocari_manager_internal);
  CHECK(!vocari_manager_internal_);
  vocari_manager_internal_ = vocari_manager_internal;
}

net::HttpConnectionFactory* LibvocariRuntime::GetHttpConnectionFactory() const {
  CHECK(http_connection_factory_);
  return http_connection_factory_;
}

void LibvocariRuntime::SetHttpConnectionFactory(
    net::HttpConnectionFactory* http_connection_factory) {
  CHECK(http_connection_factory);
  CHECK(!http_connection_factory_);
  http_connection_factory_ = http_connection_factory;
}

EventLogger* LibvocariRuntime::GetEventLogger() const {
  CHECK(event_logger_);
  return event_logger_;
}

void LibvocariRuntime::SetEventLogger(EventLogger* event_logger) {
  CHECK(event_logger);
  CHECK(!event_logger_);
  event_logger_ = event_logger;
}

monitoring::MetricsManager* LibvocariRuntime::GetMetricsManager() const {
  CHECK(metrics_manager_);
  return metrics_manager_;
}

void LibvocariRuntime::SetMetricsManager(monitoring::MetricsManager* metrics_manager) {
  CHECK(metrics_manager);
  CHECK(!metrics_manager_);
  metrics_manager_ = metrics_manager;
}

vocari::FileProvider* LibvocariRuntime::GetFileProvider() const {
  CHECK(file_provider_);
  return file_provider_;
}

// Takes the whole platform but keeps only its file provider, which must therefore stay valid as
// long as this object hands it out.
void LibvocariRuntime::SetFileProvider(vocari::PlatformApi* platform_api) {
  CHECK(platform_api);
  CHECK(!file_provider_);
  file_provider_ = platform_api->GetFileProvider();
}

net::ConnectionStatusChecker* LibvocariRuntime::GetConnectionStatusChecker() const {
  CHECK(connection_status_checker_);
  return connection_status_checker_;
}

void LibvocariRuntime::SetConnectionStatusChecker(net::ConnectionStatusChecker* value) {
  CHECK(value);
  CHECK(!connection_status_checker_);
  connection_status_checker_ = value;
}

// Inherits the getter's precondition: asking before a checker is set is fatal and does not yield a
// default status.
net::ConnectionStatus LibvocariRuntime::GetConnectionStatus() const {
  return GetConnectionStatusChecker()->GetConnectionStatus();
}

// The acquire load pairs with the release store in the setter, so a thread that sees a new
// delegate also sees everything written before it was installed.
VocariManagerDelegate* LibvocariRuntime::GetVocariManagerDelegate() const {
  return vocari_manager_delegate_.load(std::memory_order_acquire);
}

// May be called repeatedly; null brings the default back. The log shows the argument as passed, so
// a return to the default appears as a null pointer. A caller that fetched the previous delegate
// may still be using it after the exchange.
void LibvocariRuntime::SetVocariManagerDelegate(VocariManagerDelegate* delegate) {
  LOG(INFO) << "SetVocariManagerDelegate to " << static_cast<const void*>(delegate);
  vocari_manager_delegate_.store(delegate ? delegate : default_vocari_manager_delegate_.get(),
                                 std::memory_order_release);
}

// The delegate is optional, so components ask here first; GetGlintApiDelegate is fatal without
// one.
bool LibvocariRuntime::HasGlintApiDelegate() const { return glint_api_delegate_ != nullptr; }

GlintApiDelegate* LibvocariRuntime::GetGlintApiDelegate() const {
  CHECK(glint_api_delegate_);
  return glint_api_delegate_;
}

void LibvocariRuntime::SetGlintApiDelegate(GlintApiDelegate* glint_api_delegate) {
  CHECK(glint_api_delegate);
  CHECK(!glint_api_delegate_);
  glint_api_delegate_ = glint_api_delegate;
}

}  // namespace vocari_client
