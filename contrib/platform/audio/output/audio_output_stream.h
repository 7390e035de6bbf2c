// The reference playback stream: plays one stream on its own ALSA device handle and
// its own thread ("AudioOutputStreamThread"), pulling 10 ms blocks from its delegate
// and scaling each by the stream type's volume.
//
// Owned by whoever CreateAudioOutput returned it to; Start, Stop and destruction
// come from the owner's thread. FillBuffer and the end, error and stop calls reach the
// delegate without any lock held: FillBuffer on the stream's thread, OnEndOfStream on
// whichever thread runs done, OnError (0) on the owner's thread when the device does
// not open and on the stream's thread when a write fails, OnStopped on the thread
// that calls Stop.
//
// Only one block is in flight. The block, the ready count and the stop flag live in
// a state object that the stream and every outstanding done callback share, so a
// done run late, from any thread, after Stop or destruction, finds them alive and
// does nothing.
#ifndef CONTRIB_PLATFORM_AUDIO_OUTPUT_AUDIO_OUTPUT_STREAM_H_
#define CONTRIB_PLATFORM_AUDIO_OUTPUT_AUDIO_OUTPUT_STREAM_H_

#include <memory>
#include <string>

#include "contrib/core/thread.h"
#include "contrib/platform/audio/audio_output.h"
#include "contrib/platform/audio/handle/alsa_platform_handle.h"

namespace vocari {

class VolumeControlImpl;

class AlsaAudioOutput : public AudioOutput {
 public:
  // |volume_control| may be null (no gain); when set it must outlive the stream.
  AlsaAudioOutput(const std::string& device_name, OutputStreamType type,
                  const OutputStreamFormat& format, VolumeControlImpl* volume_control);
  // Test seam: |handle| stands in for the ALSA device.
  AlsaAudioOutput(const std::string& device_name, OutputStreamType type,
                  const OutputStreamFormat& format, VolumeControlImpl* volume_control,
                  std::unique_ptr<AlsaPlatformHandle> handle);
  AlsaAudioOutput(const AlsaAudioOutput&) = delete;
  AlsaAudioOutput& operator=(const AlsaAudioOutput&) = delete;
  // Stops the thread and closes the device; makes no delegate call.
  ~AlsaAudioOutput() override;

  OutputStreamType GetType() override;
  // Opens the device in the format's encoding (16-bit for an encoded format) and
  // starts pulling blocks. A device that does not open is an ERROR line ("Device
  // could not be opened: " + name) and OnError (0); no thread starts.
  void Start(Delegate* delegate) override;
  // Ends the thread without waiting for an outstanding done, closes the device and
  // calls OnStopped when Start was given a delegate.
  void Stop() override;

 private:
  struct State;

  // Runs on whichever thread runs done.
  static void OnFilled(const std::shared_ptr<State>& state, int32_t bytes);
  bool PlayStep();
  void Shutdown();

  const std::string device_name_;
  const OutputStreamType type_;
  const OutputStreamFormat format_;
  VolumeControlImpl* const volume_control_;
  std::unique_ptr<AlsaPlatformHandle> handle_;
  Delegate* delegate_ = nullptr;
  std::shared_ptr<State> state_;
  core::Thread thread_;  // Joined before the members above go.
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUDIO_OUTPUT_AUDIO_OUTPUT_STREAM_H_
