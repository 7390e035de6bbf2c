#include "contrib/platform/audio/output/audio_output_stream.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "contrib/core/logging.h"
#include "contrib/core/mutex.h"
#include "contrib/platform/audio/input/pcm_audio_buffer.h"
#include "contrib/platform/audio/output/volume_control_impl.h"

namespace vocari {

// Shared by the stream and every done callback it handed out.
struct AlsaAudioOutput::State {
  core::Mutex mutex;
  core::CondVar changed{&mutex};  // Frames ready, stop, or a done finished.
  int32_t ready_frames = 0;       // Guarded by mutex.
  bool stop = false;              // Guarded by mutex.
  int dones_running = 0;          // Guarded by mutex: dones past their stop check.

  // Fixed by Start before the thread runs.
  std::unique_ptr<PcmAudioBuffer> block;
  Delegate* delegate = nullptr;
  VolumeControlImpl* volume_control = nullptr;
  OutputStreamType type = OutputStreamType::MEDIA;
};

namespace {

// The state whose done runs on this thread, so a Stop called from inside that done
// (from OnEndOfStream) does not wait for itself.
thread_local const void* t_running_done = nullptr;

}  // namespace

AlsaAudioOutput::AlsaAudioOutput(const std::string& device_name, OutputStreamType type,
                                 const OutputStreamFormat& format,
                                 VolumeControlImpl* volume_control)
    : AlsaAudioOutput(device_name, type, format, volume_control,
                      std::make_unique<AlsaPlatformHandle>(AlsaPlatformHandle::Type::PLAYBACK)) {}

AlsaAudioOutput::AlsaAudioOutput(const std::string& device_name, OutputStreamType type,
                                 const OutputStreamFormat& format,
                                 VolumeControlImpl* volume_control,
                                 std::unique_ptr<AlsaPlatformHandle> handle)
    : device_name_(device_name),
      type_(type),
      format_(format),
      volume_control_(volume_control),
      handle_(std::move(handle)),
      state_(std::make_shared<State>()),
      thread_("AudioOutputStreamThread") {}

AlsaAudioOutput::~AlsaAudioOutput() { Shutdown(); }

OutputStreamType AlsaAudioOutput::GetType() { return type_; }

void AlsaAudioOutput::Start(Delegate* delegate) {
  CORE_CHECK(delegate);
  delegate_ = delegate;
  // The platform decodes nothing itself, so an encoded format arrives here decoded
  // to 16-bit PCM.
  const bool pcm = static_cast<uint32_t>(format_.encoding) < 3;
  const int32_t encoding = pcm ? format_.encoding : STREAM_PCM_S16;
  if (!handle_->Open(device_name_) ||
      !handle_->SetParams(encoding, format_.sample_rate, format_.num_channels) ||
      !handle_->Prepare()) {
    CORE_LOG(ERROR) << "Device could not be opened: " << device_name_;
    delegate_->OnError(0);
    return;
  }
  state_->block = std::make_unique<PcmAudioBuffer>(
      PlatformAudioFormat{format_.sample_rate, encoding, format_.num_channels});
  state_->delegate = delegate_;
  state_->volume_control = volume_control_;
  state_->type = type_;
  thread_.Start([this] { return PlayStep(); });
}

void AlsaAudioOutput::Stop() {
  Shutdown();
  if (delegate_) delegate_->OnStopped();
}

void AlsaAudioOutput::Shutdown() {
  {
    core::MutexLock lock(&state_->mutex);
    state_->stop = true;
    state_->changed.SignalAll();
    // A done already past its stop check may be calling the delegate; once this
    // returns, none is.
    while (state_->dones_running > 0 && t_running_done != state_.get()) {
      state_->changed.Wait();
    }
  }
  thread_.Join();
  handle_->Close();
}

bool AlsaAudioOutput::PlayStep() {
  State* const state = state_.get();
  {
    core::MutexLock lock(&state->mutex);
    if (state->stop) return false;
  }
  PcmAudioBuffer* const block = state->block.get();
  auto* const holder = new std::shared_ptr<State>(state_);
  Delegate::DoneCallback done(
      holder,
      [](void* data, int32_t bytes) {
        OnFilled(*static_cast<std::shared_ptr<State>*>(data), bytes);
      },
      [](void* data) { delete static_cast<std::shared_ptr<State>*>(data); });
  delegate_->FillBuffer(block->GetWritableData(), block->byte_size(), 0, std::move(done));

  int32_t frames = 0;
  {
    core::MutexLock lock(&state->mutex);
    while (state->ready_frames == 0 && !state->stop) state->changed.Wait();
    if (state->stop) return false;
    frames = state->ready_frames;
    state->ready_frames = 0;
  }
  bool underrun = false;
  if (!handle_->Write(block->GetData(), frames, &underrun)) {
    delegate_->OnError(0);
    core::MutexLock lock(&state->mutex);
    state->stop = true;
    state->changed.SignalAll();
  }
  return true;
}

// static
void AlsaAudioOutput::OnFilled(const std::shared_ptr<State>& state, int32_t bytes) {
  {
    core::MutexLock lock(&state->mutex);
    if (state->stop) return;  // Stopped or destroyed: the delegate is not ours now.
    ++state->dones_running;
  }
  const void* const outer = t_running_done;
  t_running_done = state.get();

  PcmAudioBuffer* const block = state->block.get();
  // A count from another component is checked before use: more than the block plays
  // only the block, and fewer bytes than a frame (negative included) end the stream.
  const int32_t usable = std::clamp(bytes, 0, block->byte_size());
  const int32_t frames = block->frame_size() > 0 ? usable / block->frame_size() : 0;
  if (frames == 0) {
    state->delegate->OnEndOfStream();
  } else if (state->volume_control) {
    // The volume maps linearly onto -60 dB .. 0 dB.
    const float volume = state->volume_control->GetStreamTypeVolume(state->type);
    const float gain = static_cast<float>(std::pow(10.0, (60.0 * volume - 60.0) / 20.0));
    block->ApplyGain(frames, gain);
  }

  t_running_done = outer;
  core::MutexLock lock(&state->mutex);
  --state->dones_running;
  if (frames == 0) {
    state->stop = true;
  } else {
    state->ready_frames = frames;
  }
  state->changed.SignalAll();
}

}  // namespace vocari
