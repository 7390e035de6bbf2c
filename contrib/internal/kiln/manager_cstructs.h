// The entry point, the manager and what they hand out, across the C boundary of
// cstructs.h, in both directions: the entry point and manager structs, the debug
// hooks and their URI requests, the host's listeners and device-action handlers, the
// media manager with its playback-state listeners, and the media status records.
//
// Export: `Make…CStruct` presents an object as its struct; a null object is sent as
// NULL. Ownership follows the struct's kind: an owning struct (entry point, manager,
// device-action handler, URI request, media status and metadata) deletes its object
// in destroy; a view struct (the three listeners) frees only itself; a lent struct
// (debug hooks, media manager) has no destroy and is freed by whoever built it.
// Listener structs registered through a manager or media-manager struct are wrapped,
// and the wrappers stay in that struct's lists until the manager struct's destroy.
//
// Import: `…Wrapper` presents a received struct (never NULL) as the interface; its
// destructor deletes the child wrappers it cached and destroys the struct where the
// struct has a destroy (the manager wrapper destroys its struct first). Structs built for objects handed through a wrapper carry the
// received struct's `reserved` word as their context.
//
// No thread of its own: every function runs and forwards on the calling thread. Each
// struct or wrapper with caches or lists guards them with one lock.
#ifndef CONTRIB_INTERNAL_KILN_MANAGER_CSTRUCTS_H_
#define CONTRIB_INTERNAL_KILN_MANAGER_CSTRUCTS_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "contrib/internal/kiln/cstructs.h"
#include "contrib/internal/kiln/kiln_listeners.h"
#include "contrib/internal/kiln/media_status.h"
#include "contrib/internal/kiln/platform_cstructs.h"
#include "contrib/internal/kiln/recognition_result.h"
#include "contrib/internal/kiln/uri_request.h"
#include "internal/vocari/controller/libvocari_entrypoint.h"
#include "internal/vocari/controller/vocari_manager.h"
#include "internal/vocari/controller/vocari_manager_debug.h"
#include "internal/vocari/media/media_manager.h"

namespace vocari {

// ---- Export -------------------------------------------------------------------------

// Owning. CreateVocariManager wraps a received platform struct in a
// `PlatformApiWrapper` that the manager struct it returns owns and deletes in its
// destroy, after the manager; with no manager the wrapper goes at once.
EntrypointCStruct* MakeEntrypointCStruct(
    std::unique_ptr<vocari_client::LibvocariEntrypoint> entrypoint, void* context);
// Owning: destroy frees the debug-hooks struct, deletes the manager, frees the
// media-manager struct with its listener wrappers, deletes the conversation-state
// then the device-state listener wrappers, then |platform_wrapper| (may be null).
VocariManagerCStruct* MakeVocariManagerCStruct(
    std::unique_ptr<vocari_client::VocariManager> manager, void* context,
    std::unique_ptr<PlatformApiWrapper> platform_wrapper = nullptr);
// The manager inside a struct made by MakeVocariManagerCStruct of this build.
vocari_client::VocariManager* VocariManagerOfCStruct(VocariManagerCStruct* manager);
// Lent: freed through FreeVocariManagerDebugHooksCStruct.
VocariManagerDebugHooksCStruct* MakeVocariManagerDebugHooksCStruct(
    vocari_client::VocariManagerDebugHooks* hooks, void* context);
void FreeVocariManagerDebugHooksCStruct(VocariManagerDebugHooksCStruct* hooks);
// Owning.
UriRequestCStruct* MakeUriRequestCStruct(std::unique_ptr<vocari_client::UriRequest> request,
                                         void* context);
// Views.
ConversationStateListenerCStruct* MakeConversationStateListenerCStruct(
    vocari_client::ConversationStateListener* listener, void* context);
DeviceStateListenerCStruct* MakeDeviceStateListenerCStruct(
    vocari_client::DeviceStateListener* listener, void* context);
PlaybackStateListenerCStruct* MakePlaybackStateListenerCStruct(
    vocari_client::PlaybackStateListener* listener, void* context);
// Owning.
DeviceActionHandlerCStruct* MakeDeviceActionHandlerCStruct(
    std::unique_ptr<vocari_client::DeviceActionHandler> handler, void* context);
// Lent: freed through FreeMediaManagerCStruct, which deletes the playback-state
// listener wrappers registered through it, in registration order.
MediaManagerCStruct* MakeMediaManagerCStruct(vocari_client::MediaManager* media_manager,
                                             void* context);
void FreeMediaManagerCStruct(MediaManagerCStruct* media_manager);
// Owning copies of the records.
MediaStatusCStruct* MakeMediaStatusCStruct(const MediaStatus& status, void* context);
MediaMetadataCStruct* MakeMediaMetadataCStruct(const MediaMetadata& metadata, void* context);
// Reads a status struct: state, track type, position, then the metadata through a
// metadata struct it destroys again. The status struct stays with the caller. NULL
// reads as a zeroed status.
MediaStatus ReadMediaStatusCStruct(MediaStatusCStruct* status);

// ---- Import -------------------------------------------------------------------------

class VocariManagerWrapper;

class EntrypointWrapper : public vocari_client::LibvocariEntrypoint {
 public:
  explicit EntrypointWrapper(EntrypointCStruct* entrypoint);
  EntrypointWrapper(const EntrypointWrapper&) = delete;
  EntrypointWrapper& operator=(const EntrypointWrapper&) = delete;
  ~EntrypointWrapper() override;

  // A non-null |platform| crosses as a new platform struct that the other side takes
  // over; it must outlive the manager.
  std::unique_ptr<vocari_client::VocariManager> CreateVocariManager(
      const std::string& config, PlatformApi* platform) override;
  std::unique_ptr<PlatformEntrypoint> CreatePlatformModuleLoader() override;
  // Null unless |manager| is a VocariManagerWrapper.
  vocari_client::VocariManagerInternal* GetVocariManagerInternal(
      vocari_client::VocariManager* manager) override;

 private:
  EntrypointCStruct* const c_;
};

class MediaManagerWrapper;
class VocariManagerDebugHooksWrapper;

class VocariManagerWrapper : public vocari_client::VocariManager {
 public:
  explicit VocariManagerWrapper(VocariManagerCStruct* manager);
  VocariManagerWrapper(const VocariManagerWrapper&) = delete;
  VocariManagerWrapper& operator=(const VocariManagerWrapper&) = delete;
  // Destroys the manager struct (which shuts the manager down, so nothing can ask
  // for a child wrapper any more), then deletes the child wrappers.
  ~VocariManagerWrapper() override;

  void Start() override;
  void Start(PortableCallback<>&& done) override;
  // |handler| crosses as an owning struct: it belongs to the other side from now on.
  void RegisterDeviceActionHandler(vocari_client::DeviceActionHandler* handler) override;
  void AddConversationStateListener(vocari_client::ConversationStateListener* listener) override;
  void AddDeviceStateListener(vocari_client::DeviceStateListener* listener) override;
  void EnableListening(bool enabled) override;
  void PlayAudioWithFocus(uint16_t resource_id, int32_t focus,
                          PortableCallback<bool>&& done) override;
  void StartVocariInteraction() override;
  void StopVocariInteraction() override;
  void StopTopInteraction() override;
  void StopAllInteractions() override;
  void StartPresetUpdateInteraction(const std::string& preset) override;
  void StartPresetExecuteInteraction(const std::string& preset) override;
  void StartPresetRemoveInteraction(const std::string& preset) override;
  void SetAuthTokens(const std::vector<std::pair<std::string, std::string>>& tokens) override;
  std::string GetDeviceId() override;
  void ResetAllDataAndShutdown() override;
  // Kept once the struct returned one.
  vocari_client::VocariManagerDebugHooks* GetDebugHooks() override;
  vocari_client::MediaManager* GetMediaManager() override;
  void StopAllTts() override;

  VocariManagerCStruct* c_struct() const { return c_; }

 private:
  VocariManagerCStruct* const c_;
  std::mutex mutex_;
  std::unique_ptr<VocariManagerDebugHooksWrapper> debug_hooks_;
  std::unique_ptr<MediaManagerWrapper> media_manager_;
};

// Of a lent struct.
class VocariManagerDebugHooksWrapper : public vocari_client::VocariManagerDebugHooks {
 public:
  explicit VocariManagerDebugHooksWrapper(VocariManagerDebugHooksCStruct* hooks);
  VocariManagerDebugHooksWrapper(const VocariManagerDebugHooksWrapper&) = delete;
  VocariManagerDebugHooksWrapper& operator=(const VocariManagerDebugHooksWrapper&) = delete;
  ~VocariManagerDebugHooksWrapper() override;

  // |handler| crosses as a repeating callback struct; each request reaches it as a
  // UriRequestWrapper that it owns.
  void RegisterUriPath(const std::string& path, PortableCallback<vocari_client::UriRequest*>&& handler,
                       const std::vector<int32_t>& values) override;
  void SetDebugVariable(const std::string& name, const std::string& value) override;

 private:
  VocariManagerDebugHooksCStruct* const c_;
};

class UriRequestWrapper : public vocari_client::UriRequest {
 public:
  explicit UriRequestWrapper(UriRequestCStruct* request);
  UriRequestWrapper(const UriRequestWrapper&) = delete;
  UriRequestWrapper& operator=(const UriRequestWrapper&) = delete;
  ~UriRequestWrapper() override;

  int32_t GetMethod() override;
  std::string GetPath() override;
  std::string GetBody() override;
  bool HasQueryParameter(const std::string& name) override;
  bool GetQueryParameter(const std::string& name, std::string* value) override;
  bool HasHeader(const std::string& name) override;
  bool GetHeader(const std::string& name, std::string* value) override;
  void SetContentType(const std::string& type) override;
  void SetResponseBody(const std::string& body) override;
  void SetStatusCode(int32_t code) override;
  void AddResponseHeader(const std::string& line) override;
  void AppendResponseBody(const std::string& text) override;
  bool SendResponse() override;

 private:
  UriRequestCStruct* const c_;
};

class ConversationStateListenerWrapper : public vocari_client::ConversationStateListener {
 public:
  explicit ConversationStateListenerWrapper(ConversationStateListenerCStruct* listener);
  ConversationStateListenerWrapper(const ConversationStateListenerWrapper&) = delete;
  ConversationStateListenerWrapper& operator=(const ConversationStateListenerWrapper&) = delete;
  ~ConversationStateListenerWrapper() override;

  void OnConversationTurnStarted(bool spoken) override;
  void OnConversationTurnFinished(int32_t resolution) override;
  // |result| crosses flattened; its value as a u32 fraction.
  void OnRecognitionStateChanged(int32_t state, const RecognitionResult& result) override;
  void OnRespondingStarted(bool is_error_response) override;
  void OnRespondingFinished() override;

 private:
  ConversationStateListenerCStruct* const c_;
};

class DeviceStateListenerWrapper : public vocari_client::DeviceStateListener {
 public:
  explicit DeviceStateListenerWrapper(DeviceStateListenerCStruct* listener);
  DeviceStateListenerWrapper(const DeviceStateListenerWrapper&) = delete;
  DeviceStateListenerWrapper& operator=(const DeviceStateListenerWrapper&) = delete;
  ~DeviceStateListenerWrapper() override;

  void OnStartFinished() override;
  void OnSignedInStateChanged(bool signed_in) override;
  void OnAlarmStartedRinging() override;
  void OnAlarmStoppedRinging() override;
  void OnTimerStartedRinging() override;
  void OnTimerStoppedRinging() override;
  void OnNotificationSet() override;
  void OnNotificationsCleared() override;
  void OnHoldStarted() override;
  void OnHoldEnded() override;
  void OnTtsActivityStarted() override;
  void OnTtsActivityFinished() override;
  void OnMicMutedChange(bool muted) override;
  void OnStopTopInteractionRequested() override;

 private:
  DeviceStateListenerCStruct* const c_;
};

// Destroying it destroys the struct, which deletes the handler on the other side.
class DeviceActionHandlerWrapper : public vocari_client::DeviceActionHandler {
 public:
  explicit DeviceActionHandlerWrapper(DeviceActionHandlerCStruct* handler);
  DeviceActionHandlerWrapper(const DeviceActionHandlerWrapper&) = delete;
  DeviceActionHandlerWrapper& operator=(const DeviceActionHandlerWrapper&) = delete;
  ~DeviceActionHandlerWrapper() override;

  std::string GetHandlerContext() override;
  void HandleDeviceAction(const std::string& payload) override;

 private:
  DeviceActionHandlerCStruct* const c_;
};

// Of a lent struct: destruction leaves the struct alone.
class MediaManagerWrapper : public vocari_client::MediaManager {
 public:
  explicit MediaManagerWrapper(MediaManagerCStruct* media_manager);
  MediaManagerWrapper(const MediaManagerWrapper&) = delete;
  MediaManagerWrapper& operator=(const MediaManagerWrapper&) = delete;
  ~MediaManagerWrapper() override;

  // |listener| is borrowed; it crosses as a view struct.
  void AddListener(Listener* listener) override;
  void Next() override;
  void Previous() override;
  void Resume() override;
  void Pause() override;
  void PlayPause() override;
  void StopAndClearPlaylist() override;
  // |status| crosses as a new status struct that the other side destroys.
  void SetExternalPlaybackState(const MediaStatus& status) override;

 private:
  MediaManagerCStruct* const c_;
};

class PlaybackStateListenerWrapper : public vocari_client::PlaybackStateListener {
 public:
  explicit PlaybackStateListenerWrapper(PlaybackStateListenerCStruct* listener);
  PlaybackStateListenerWrapper(const PlaybackStateListenerWrapper&) = delete;
  PlaybackStateListenerWrapper& operator=(const PlaybackStateListenerWrapper&) = delete;
  ~PlaybackStateListenerWrapper() override;

  // |status| crosses as a new status struct that the other side destroys.
  void OnPlaybackStateChanged(const MediaStatus& status) override;

 private:
  PlaybackStateListenerCStruct* const c_;
};

}  // namespace vocari

#endif  // CONTRIB_INTERNAL_KILN_MANAGER_CSTRUCTS_H_
