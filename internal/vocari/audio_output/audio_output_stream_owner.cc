/*
 * Turns calls on the owner into tasks for the audio output thread, and serves the played bytes
 * from memory. Play and Cancel bind a bare stream pointer, which holds because the destructor
 * queues the deletion behind them.
 */
#include "internal/vocari/audio_output/audio_output_stream_owner.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "internal/vocari/audio_output/audio_output_manager.h"

namespace vocari_client {

AudioOutputStreamOwner::AudioOutputStreamOwner(
    AudioOutputManager* audio_output_manager, OutputStreamType type,
    std::unique_ptr<AudioOutputStream> stream,
    base::scoped_refptr<base::SequencedTaskRunner> task_runner)
    : audio_output_manager_(audio_output_manager),
      type_(type),
      stream_(std::move(stream)),
      audio_output_task_runner_(std::move(task_runner)) {
  CHECK(audio_output_manager_);
  CHECK(stream_);
  CHECK(audio_output_task_runner_);
  // Registration comes last: from here on CancelStreams can reach this owner, so its members must
  // be complete.
  audio_output_manager_->AddStreamOwner(type_, this);
}

AudioOutputStreamOwner::~AudioOutputStreamOwner() {
  // Unregistering comes first, so that CancelStreams cannot find an owner whose stream has already
  // been moved away.
  audio_output_manager_->RemoveStreamOwner(type_, this);
  audio_output_task_runner_->DeleteSoon(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("~AudioOutputStreamOwner"), std::move(stream_));
  audio_output_task_runner_ = nullptr;
}

void AudioOutputStreamOwner::Play(std::string audio, AudioOutputStream::DoneCallback done) {
  auto source = base::MakeRefCounted<StringAudioDataSource>(std::move(audio));
  // The stream is deleted by a task posted after this one, so the raw pointer is
  // safe when the task runs.
  audio_output_task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("Play"),
      base::BindOnce(&AudioOutputStream::Play, base::Unretained(stream_.get()),
                     std::move(source), std::move(done)));
}

void AudioOutputStreamOwner::Cancel() {
  audio_output_task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("Cancel"),
      base::BindOnce(&AudioOutputStream::Cancel, base::Unretained(stream_.get())));
}

StringAudioDataSource::StringAudioDataSource(std::string data) : data_(std::move(data)) {}

StringAudioDataSource::~StringAudioDataSource() = default;

void StringAudioDataSource::Read(int size, uint8_t* destination, ReadCallback done) {
  // The position never passes the size, so this cannot wrap. A size of zero or less reads nothing;
  // 10 bytes read by 8 answer 8, 2, then 0 for the end.
  const size_t left = data_.size() - position_;
  const size_t n = size > 0 ? std::min(static_cast<size_t>(size), left) : 0;
  if (n > 0) std::memcpy(destination, data_.data() + position_, n);
  position_ += n;
  std::move(done).Run(static_cast<int>(n));
}

void StringAudioDataSource::Close() {}

}  // namespace vocari_client
