// The process-wide registry of shared services, and the narrow interface through
// which components ask the manager for a few manager-level actions. The manager
// implementation derives from it: the one manager is the one registry. It fills the
// slots while it is constructed and started and implements the fifteen operations;
// components get a pointer to it and ask for a service when they need it.
//
// Every slot is borrowed: the services are owned elsewhere and must outlive their
// users. Each slot is set once, on the manager thread, before it is handed out
// (CHECK "!" + member when set twice, CHECK with the parameter name when given null);
// asking for an empty slot is a programming error (CHECK naming the member). After
// start-up the slots are only read, from any thread.
//
// The manager delegate slot is the exception: the host may replace its delegate at
// any time, and setting null puts back the registry's own default. The default lives
// as long as the registry and the slot is an atomic pointer, so a reader on another
// thread always gets a delegate that is still alive (the host's own delegate must
// outlive the registry or be replaced before it goes).
#ifndef INTERNAL_VOCARI_CONTROLLER_LIBVOCARI_RUNTIME_H_
#define INTERNAL_VOCARI_CONTROLLER_LIBVOCARI_RUNTIME_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "internal/net/status/connection_status_checker.h"

namespace vocari {
class FileProvider;
class PlatformApi;
}  // namespace vocari

namespace vocari_client {

namespace monitoring {
class MetricsManager;
}  // namespace monitoring

namespace net {
class HttpConnectionFactory;
}  // namespace net

class EventLogger;
class GlintApiDelegate;
class VocariManager;
class VocariManagerDelegate;
class VocariManagerInternal;

class LibvocariRuntime {
 public:
  LibvocariRuntime(const LibvocariRuntime&) = delete;
  LibvocariRuntime& operator=(const LibvocariRuntime&) = delete;
  virtual ~LibvocariRuntime();

  // Manager services, implemented by the manager. Unless a service says otherwise it
  // may be called on any thread and moves itself to the manager thread.
  // Applies the persisted server settings (after the server settings were saved).
  virtual void ApplyVocariServerSettingsUpdate() = 0;
  // The host's display connection changed its capabilities.
  virtual void DisplayConnectionCapabilitiesChanged() = 0;
  virtual void RefreshEnrollmentData(const std::string& user_id) = 0;
  virtual void RefreshFaceEnrollmentData() = 0;
  virtual void UploadFeedbackAudioData(const std::string& feedback_id) = 0;
  // Ends the user session first when |end_user_session| is true.
  virtual void StartVocariInteractionInternal(bool end_user_session) = 0;
  virtual void RemoveExtraExperimentIds(const std::vector<std::string>& experiment_ids) = 0;
  // Speaks the text of a serialized speech-synthesis request; |done| gets whether it
  // played.
  virtual void SynthesizeAndPlayTts(const std::string& serialized_request,
                                    base::OnceCallback<void(bool)> done) = 0;
  virtual void EndUserSession() = 0;
  // Local time to common-clock time, with an error estimate; false when the common
  // clock cannot convert.
  virtual bool ConvertToCommonTime(int64_t local_time, int64_t* common_time,
                                   int64_t* error_estimate) = 0;
  // The platform's battery state; false when the platform does not know it (the
  // outputs are then meaningless).
  virtual bool GetSystemProviderState(uint8_t* state, int32_t* level) = 0;
  virtual bool GetGlintApiDelegateState() = 0;
  // Stops the ringing alarm.
  virtual void StopAlarm() = 0;
  virtual void StartVocariInteractionInStorybooksMode() = 0;
  // Drops alarms, timers, module state and conversation context and reconfigures;
  // runs on the caller's thread.
  virtual void PerformSoftReset() = 0;

  VocariManager* GetVocariManager() const;
  void SetVocariManager(VocariManager* vocari_manager);
  VocariManagerInternal* GetVocariManagerInternal() const;
  void SetVocariManagerInternal(VocariManagerInternal* vocari_manager_internal);
  net::HttpConnectionFactory* GetHttpConnectionFactory() const;
  void SetHttpConnectionFactory(net::HttpConnectionFactory* http_connection_factory);
  EventLogger* GetEventLogger() const;
  void SetEventLogger(EventLogger* event_logger);
  monitoring::MetricsManager* GetMetricsManager() const;
  void SetMetricsManager(monitoring::MetricsManager* metrics_manager);
  vocari::FileProvider* GetFileProvider() const;
  // Stores what |platform_api| hands out as its file provider.
  void SetFileProvider(vocari::PlatformApi* platform_api);
  net::ConnectionStatusChecker* GetConnectionStatusChecker() const;
  void SetConnectionStatusChecker(net::ConnectionStatusChecker* value);
  // The checker's current status; fails like GetConnectionStatusChecker without one.
  net::ConnectionStatus GetConnectionStatus() const;

  // Never null: the host's delegate, or the registry's default.
  VocariManagerDelegate* GetVocariManagerDelegate() const;
  // The host keeps ownership of |delegate|; null restores the default. Logs
  // "SetVocariManagerDelegate to " and the pointer.
  void SetVocariManagerDelegate(VocariManagerDelegate* delegate);

  // Nothing in the library sets this delegate; callers ask Has first and skip what
  // would go through it.
  bool HasGlintApiDelegate() const;
  GlintApiDelegate* GetGlintApiDelegate() const;
  void SetGlintApiDelegate(GlintApiDelegate* glint_api_delegate);

 protected:
  // Every slot empty, the delegate slot on the default.
  LibvocariRuntime();

 private:
  VocariManager* vocari_manager_ = nullptr;
  VocariManagerInternal* vocari_manager_internal_ = nullptr;
  std::atomic<VocariManagerDelegate*> vocari_manager_delegate_{nullptr};
  GlintApiDelegate* glint_api_delegate_ = nullptr;
  net::HttpConnectionFactory* http_connection_factory_ = nullptr;
  EventLogger* event_logger_ = nullptr;
  monitoring::MetricsManager* metrics_manager_ = nullptr;
  vocari::FileProvider* file_provider_ = nullptr;
  net::ConnectionStatusChecker* connection_status_checker_ = nullptr;
  // Owned for the registry's whole life, so a reader never sees it deleted.
  const std::unique_ptr<VocariManagerDelegate> default_vocari_manager_delegate_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_LIBVOCARI_RUNTIME_H_
