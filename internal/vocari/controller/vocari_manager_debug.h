// The manager's two debugging interfaces, both implemented by the manager facade:
// - VocariManagerDebug: reconfiguration and restart of the audio pipeline,
//   recording, simulated hotwords, volume steps, audio-path notices, the interaction
//   trace and the monitoring variables;
// - VocariManagerDebugHooks: request paths registered with the optional debug module
//   and named debug variables. Without the debug module the public interface hands
//   out an object of this interface whose operations do nothing.
//
// Operations are scheduled on the manager thread under their own name and return at
// once unless marked "direct"; any thread may call. After ResetAllDataAndShutdown
// scheduled calls are dropped and direct ones are a fatal error. The reporting calls
// (DebugOnConfigUpdated, DebugRestartProcessing, DebugReconfigure) hold back later
// scheduled calls until they reported. A callback record is passed by reference: an
// operation that takes it moves it out; one it did not take stays with the caller.
#ifndef INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_DEBUG_H_
#define INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_DEBUG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/callback.h"
#include "contrib/platform/audio/audio_input.h"
#include "contrib/platform/portable_callback.h"

namespace vocari_client {

struct InternalConfig;
// A request the debug module received for a registered path. Declared with the
// function tables that carry it across the library boundary.
class UriRequest;

class VocariManagerDebug {
 public:
  virtual void DebugOnConfigUpdated(const InternalConfig& config,
                                    vocari::PortableCallback<bool>&& done) = 0;
  // Direct; false when nothing was written.
  virtual bool DebugGetVariableValuesJson(std::string* out) = 0;
  virtual bool DebugGetVariableTypesJson(std::string* out) = 0;
  // Direct; only after the start-up.
  virtual bool DebugResetUserEnrollmentState(const std::string& user_id) = 0;
  virtual void DebugUnenrollUser(const std::string& user_id) = 0;
  virtual void DebugRestartProcessing(vocari::PortableCallback<bool>&& done) = 0;
  virtual void DebugStartRecording(const std::string& base_path, int32_t duration_s) = 0;
  virtual void DebugStopRecording() = 0;
  virtual void DebugSimulateHotword(bool flag) = 0;
  virtual void DebugVolumeUp() = 0;
  virtual void DebugVolumeDown() = 0;
  virtual void DebugSetVolume(float volume) = 0;
  // Direct; only after the start-up.
  virtual std::string DebugGetInteractionsJson() = 0;
  virtual std::string DebugGetRecognizedText() = 0;
  virtual void DebugClearInteractionTracerReport() = 0;
  // Direct; only after the start-up.
  virtual std::string DebugGetUiEventsJson() = 0;
  virtual void DebugNotifyFinishedPlayingAudio() = 0;
  virtual void DebugNotifyLoopbackHasAudio() = 0;
  virtual void DebugNotifyLoopbackReaderStopping() = 0;
  // Direct; overwrites |out| with the current internal configuration.
  virtual void DebugGetInternalConfig(InternalConfig* out) = 0;
  virtual void DebugReconfigure(const std::string& reason, const InternalConfig& config,
                                vocari::PortableCallback<bool>&& done) = 0;
  virtual void DebugSetPipelineAsrEventCallback(
      base::RepeatingCallback<void(int32_t, const std::string&)> callback) = 0;
  virtual void DebugEnablePipelineAsrEvents() = 0;
  // Borrowed.
  virtual void DebugSetDebugAudioInput(vocari::AudioInput* audio_input) = 0;

  virtual ~VocariManagerDebug() = default;
};

class VocariManagerDebugHooks {
 public:
  // |handler| is repeating: it runs once per request, with a request it then owns,
  // and is released when the debug module drops it.
  virtual void RegisterUriPath(const std::string& path,
                               vocari::PortableCallback<UriRequest*>&& handler,
                               const std::vector<int32_t>& values) = 0;
  virtual void SetDebugVariable(const std::string& name, const std::string& value) = 0;

  virtual ~VocariManagerDebugHooks() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_VOCARI_MANAGER_DEBUG_H_
