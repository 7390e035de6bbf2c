/*
 * Creates output streams, keeps track of the live ones by type, and decides which stream type
 * holds audio focus. Focus is counted per type on the manager's own thread: requests and releases
 * from elsewhere are posted there, and the volume control hears only about changes of the winning
 * type. Stream owners are kept in a separate table under a mutex, so they can be looked up or
 * cancelled from other threads. Volume calls go straight to the platform's volume control.
 */
#include "internal/vocari/audio_output/audio_output_manager.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "contrib/platform/audio/audio_output.h"
#include "contrib/platform/audio/volume_control.h"
#include "contrib/platform/platform_api.h"
#include "internal/vocari/audio_output/opus_in_ogg_audio_output_stream.h"
#include "internal/vocari/audio_output/passthrough_audio_output_stream.h"

namespace vocari_client {

AudioFocusHolder::AudioFocusHolder(AudioOutputManager* manager, OutputStreamType type)
    : manager_(manager), type_(type) {}

// The focus is given up before the closures run, but off the manager's thread that release is only
// posted, so a closure may run before it takes effect. The manager must outlive the holder.
AudioFocusHolder::~AudioFocusHolder() {
  manager_->ReleaseFocusForStream(type_);
  std::vector<base::OnceClosure> closures = std::move(release_closures_);
  for (base::OnceClosure& closure : closures) std::move(closure).Run();
}

void AudioFocusHolder::AddReleaseClosure(base::OnceClosure closure) {
  // Null closures are dropped here, so the destructor can run each stored one without a test.
  if (closure) release_closures_.push_back(std::move(closure));
}

constexpr char AudioOutputManager::kThreadName[];

// provider_ has to be initialized first, as the next two members are read from it. MEDIA starts
// with a count of 1 that no holder owns, so with paired requests and releases it remains the focus
// when nothing else asks.
AudioOutputManager::AudioOutputManager(vocari::PlatformApi* platform_api)
    : provider_(platform_api->GetAudioOutputProvider()),
      volume_control_(provider_->GetVolumeControl()),
      platform_decoded_encodings_(provider_->GetSupportedStreamFormats()),
      thread_(kThreadName) {
  CHECK(thread_.Start());
  focus_counts_[OutputStreamType::MEDIA] = 1;
}

AudioOutputManager::~AudioOutputManager() {
  // Runs every focus change and stream task posted so far; later posts are refused,
  // so nothing bound to this manager runs after it is gone.
  thread_.Stop();
}

std::unique_ptr<AudioFocusHolder> AudioOutputManager::RequestFocus(OutputStreamType type) {
  RequestFocusForStream(type);
  return std::make_unique<AudioFocusHolder>(this, type);
}

void AudioOutputManager::RequestFocusForStream(OutputStreamType type) {
  // Off the manager's thread the call posts itself there and returns at once, so the counts need
  // no lock. Unretained depends on the destructor stopping the thread before the members go away.
  if (!task_runner()->RunsTasksInCurrentSequence()) {
    task_runner()->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RequestFocusForStream"),
                            base::BindOnce(&AudioOutputManager::RequestFocusForStream,
                                           base::Unretained(this), type));
    return;
  }
  LOG(INFO) << "Request focus for " << type;
  ChangeFocus(type, 1);
}

void AudioOutputManager::ReleaseFocusForStream(OutputStreamType type) {
  if (!task_runner()->RunsTasksInCurrentSequence()) {
    task_runner()->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("ReleaseFocusForStream"),
                            base::BindOnce(&AudioOutputManager::ReleaseFocusForStream,
                                           base::Unretained(this), type));
    return;
  }
  LOG(INFO) << "Release focus for " << type;
  ChangeFocus(type, -1);
}

// Walks the types from the highest key down and returns the first with a positive count, so a
// later-ordered type wins over an earlier one however many requests each has.
OutputStreamType AudioOutputManager::FocusedType() const {
  for (auto it = focus_counts_.rbegin(); it != focus_counts_.rend(); ++it) {
    if (it->second >= 1) return it->first;
  }
  return OutputStreamType::MEDIA;
}

// Compares the winner before and after the change. If a type ordered above MEDIA goes 0, 1, 2, 1,
// 0, only the first and last steps change the winner and reach the volume control.
void AudioOutputManager::ChangeFocus(OutputStreamType type, int delta) {
  const OutputStreamType old_focus = FocusedType();
  focus_counts_[type] += delta;
  const OutputStreamType new_focus = FocusedType();
  if (old_focus != new_focus) volume_control_->SetAudioFocus(new_focus);
}

std::unique_ptr<AudioOutputStreamOwner> AudioOutputManager::CreateStream(
    OutputStreamOptions options) {
  // Type and encoding are read out first because options is moved into the stream before the owner
  // is built.
  const OutputStreamType type = options.type;
  const OutputStreamEncoding encoding = options.format.encoding;
  std::unique_ptr<AudioOutputStream> stream;
  // PCM does not count as platform-decoded even if the platform lists it among its formats.
  const bool platform_decodes =
      !vocari::IsPcmEncoding(encoding) &&
      std::find(platform_decoded_encodings_.begin(), platform_decoded_encodings_.end(),
                encoding) != platform_decoded_encodings_.end();
  if (platform_decodes) {
    if (options.synchronous_playback) {
      LOG(INFO) << "Synchronous playback is not supported for external decoding. Falling "
                   "back to non-synchronous playback.";
      options.synchronous_playback = false;
    }
    stream = std::make_unique<PassthroughAudioOutputStream>(std::move(options), provider_);
  } else {
    stream = CreateDecodingStream(std::move(options));
  }
  return std::make_unique<AudioOutputStreamOwner>(this, type, std::move(stream), task_runner());
}

std::unique_ptr<AudioOutputStream> AudioOutputManager::CreateDecodingStream(
    OutputStreamOptions options) {
  // Ogg Opus is the one encoding decoded here. For others the null result is passed on, and
  // CreateStream still returns an owner, built around a null stream.
  if (options.format.encoding != vocari::STREAM_OPUS_IN_OGG) return nullptr;
  return std::make_unique<OpusInOggAudioOutputStream>(std::move(options), provider_);
}

bool AudioOutputManager::HasActiveStream(OutputStreamType type) {
  std::lock_guard<std::mutex> lock(owners_lock_);
  return owners_.count(type) > 0;
}

// Cancels and forgets the owners of this type under the lock, so another thread cannot unregister
// an owner midway. Cancel must not add or remove owners on this thread, as the mutex is already
// held.
void AudioOutputManager::CancelStreams(OutputStreamType type) {
  std::lock_guard<std::mutex> lock(owners_lock_);
  auto range = owners_.equal_range(type);
  for (auto it = range.first; it != range.second; ++it) it->second->Cancel();
  owners_.erase(range.first, range.second);
}

// Stores a plain pointer without taking ownership, so the owner has to be removed before it is
// destroyed.
void AudioOutputManager::AddStreamOwner(OutputStreamType type, AudioOutputStreamOwner* owner) {
  std::lock_guard<std::mutex> lock(owners_lock_);
  owners_.emplace(type, owner);
}

// Several owners can share a type, so the entry is matched by pointer. Nothing happens if it is
// already gone, for example after CancelStreams.
void AudioOutputManager::RemoveStreamOwner(OutputStreamType type,
                                           AudioOutputStreamOwner* owner) {
  std::lock_guard<std::mutex> lock(owners_lock_);
  auto range = owners_.equal_range(type);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == owner) {
      owners_.erase(it);
      return;
    }
  }
}

float AudioOutputManager::GetSystemVolume() { return volume_control_->GetSystemVolume(); }

// Clamps to the range 0 to 1: 1.5 becomes 1 and -0.2 becomes 0. The negated comparison also
// catches NaN, which fails both tests and so becomes 0. The volume control takes the two arguments
// in the opposite order.
void AudioOutputManager::SetSystemVolume(int source, float volume) {
  if (volume > 1.0f) {
    volume = 1.0f;
  } else if (!(volume > 0.0f)) {
    volume = 0.0f;
  }
  volume_control_->SetSystemVolume(volume, source);
}

float AudioOutputManager::GetAlarmVolume() { return volume_control_->GetAlarmVolume(); }

bool AudioOutputManager::IsSystemMuted() { return volume_control_->IsSystemMuted(); }

void AudioOutputManager::SetSystemMuted(bool muted) { volume_control_->SetSystemMuted(muted); }

}  // namespace vocari_client
