/*
 * Both entry points make the same hop: a call from a foreign thread posts itself to the creating
 * thread and returns, so observers_ is touched on one thread only and needs no lock.
 */
#include "internal/vocari/speech/asr_audio_input.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/threading/thread_task_runner_handle.h"
#include "internal/vocari/audio_input/platform_audio_conversions.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

AsrAudioInput::AsrAudioInput() : task_runner_(base::ThreadTaskRunnerHandle::Get()) {
  // Made once here, so other threads copy an existing weak pointer instead of asking the factory
  // for one.
  weak_this_ = weak_factory_.GetWeakPtr();
}

AsrAudioInput::~AsrAudioInput() {
  CHECK(task_runner_->BelongsToCurrentThread());
  weak_factory_.InvalidateWeakPtrs();
  observers_.clear();
}

void AsrAudioInput::OnAudioBuffer(std::unique_ptr<speech::audio::AudioBuffer> buffer) {
  if (!task_runner_->BelongsToCurrentThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnAudioBuffer"),
                           base::BindOnce(&AsrAudioInput::OnAudioBuffer, weak_this_,
                                          std::move(buffer)));
    return;
  }
  // Read before the move below, which leaves buffer null.
  const int64_t timestamp = buffer->timestamp();
  // One adapter serves all observers, so the buffer is wrapped once.
  PlatformAudioBufferAdapter adapter(std::move(buffer));
  for (vocari::AudioInput::Observer* observer : observers_)
    observer->OnAudioData(adapter, timestamp);
}

void AsrAudioInput::AddObserver(vocari::AudioInput::Observer* observer) {
  if (!task_runner_->BelongsToCurrentThread()) {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("AddObserver"),
                           base::BindOnce(&AsrAudioInput::AddObserver, weak_this_, observer));
    return;
  }
  observers_.push_back(observer);
}

}  // namespace vocari_client
