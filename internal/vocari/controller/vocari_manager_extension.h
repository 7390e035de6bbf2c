// The manager's extended interface: device-action handlers by action type, user and
// face enrollment data, the Glint API delegate and device id, audio-feedback logging,
// call requests, the display's orientation, audio observers, the host's communication
// entrypoint, resource playback and the TTS resource pack, and the listening switch
// with a report. The manager facade implements it.
//
// Operations are scheduled on the manager thread under their own name and return at
// once unless marked "direct"; any thread may call. After ResetAllDataAndShutdown
// scheduled calls are dropped and direct ones are a fatal error. A callback record
// is passed by reference: an operation that takes it moves it out. The slots are
// declared in the interface's fixed order, the destructor last.
#ifndef INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_EXTENSION_H_
#define INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_EXTENSION_H_

#include <cstdint>
#include <string>

#include "base/callback.h"
#include "contrib/platform/audio/audio_input.h"
#include "contrib/platform/portable_callback.h"

namespace vocari_client {

class CameraDataUploadHandler;
class CommunicationEntrypoint;
class DeviceActionHandler;
class GlintApiDelegate;

class VocariManagerExtension {
 public:
  // The manager owns |handler| from the call on; one that the dispatcher does not
  // take (its action type already has a handler), or whose call is dropped, is
  // deleted on the manager thread.
  virtual void RegisterDeviceActionHandler(const std::string& action_type,
                                           DeviceActionHandler* handler) = 0;
  virtual void SetAuthError(int32_t error) = 0;
  // Reporting: the next scheduled call starts once |done| reported (status code,
  // retryable).
  virtual void FetchEnrollmentData(const std::string& user_id, const std::string& fetch_key,
                                   vocari::PortableCallback<int32_t, bool>&& done) = 0;
  virtual void SetFaceEnrollmentEnable(bool enabled) = 0;
  virtual void FetchFaceEnrollmentData(const std::string& user_id,
                                       const std::string& fetch_key) = 0;
  // Direct; only after the start-up.
  virtual bool IsSpeakerIdSupported() = 0;
  // Borrowed.
  virtual void SetGlintApiDelegate(GlintApiDelegate* delegate) = 0;
  virtual void SetGlintDeviceId(const std::string& id) = 0;
  virtual void EnableAudioFeebackDataLogging(bool enabled) = 0;
  virtual void CallRequestStart(base::OnceCallback<void(bool)> done) = 0;
  virtual void CallRequestEnd(base::OnceCallback<void(bool)> done) = 0;
  virtual void SetBolderOrientation(uint32_t orientation) = 0;
  // Direct; borrowed. Only before Start.
  virtual void AddErasedAudioInputObserver(vocari::AudioInput::Observer* observer) = 0;
  // Direct; borrowed. Any time: the ASR audio input moves the call to its thread.
  virtual void AddAsrAudioObserver(vocari::AudioInput::Observer* observer) = 0;
  // Borrowed.
  virtual void SetCommunicationEntrypoint(CommunicationEntrypoint* entrypoint) = 0;
  // |done| reports whether a resource with that id was found and played.
  virtual void PlayTts(uint16_t resource_id, vocari::PortableCallback<bool>&& done) = 0;
  // Direct; only after the start-up. The handler belongs to the caller.
  virtual CameraDataUploadHandler* CreateCameraDataUploadHandler(
      base::OnceCallback<void(bool)> result) = 0;
  // Direct; only after the start-up. Overwrites |out|.
  virtual void GetTtsResourcePack(std::string* out) = 0;
  virtual void OverrideTtsResourcePack(const std::string& url) = 0;
  // |done| reports the outcome of the listening switch.
  virtual void EnableListening(bool enabled, vocari::PortableCallback<bool>&& done) = 0;

  virtual ~VocariManagerExtension() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_EXTENSION_H_
