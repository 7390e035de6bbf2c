// The fan-out of the audio sent for recognition to the observers the host registers
// through the manager. The speech processor hands it a copy of every recognition
// buffer while a speech activity runs; each buffer reaches the observers, in the order
// they were added, on the thread that created the input (the manager's thread), as a
// platform audio block whose samples are interleaved.
//
// Owned by the manager implementation, which creates it on its thread and destroys it
// there (a destruction elsewhere is fatal). OnAudioBuffer and AddObserver may be
// called from any thread: off the owner's thread they re-post themselves through a
// weak pointer, so a buffer that arrives after the input is gone is dropped.
// Observers are borrowed and never removed: they must outlive the input. An observer
// added twice receives each buffer twice.
#ifndef INTERNAL_VOCARI_SPEECH_ASR_AUDIO_INPUT_H_
#define INTERNAL_VOCARI_SPEECH_ASR_AUDIO_INPUT_H_

#include <memory>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "contrib/platform/audio/audio_input.h"

namespace speech {
namespace audio {
class AudioBuffer;
}  // namespace audio
}  // namespace speech

namespace vocari_client {

class AsrAudioInput {
 public:
  // Binds to the current thread's task runner.
  AsrAudioInput();
  AsrAudioInput(const AsrAudioInput&) = delete;
  AsrAudioInput& operator=(const AsrAudioInput&) = delete;
  virtual ~AsrAudioInput();

  // Any thread; takes the buffer.
  virtual void OnAudioBuffer(std::unique_ptr<speech::audio::AudioBuffer> buffer);
  // Any thread; borrowed.
  virtual void AddObserver(vocari::AudioInput::Observer* observer);

 private:
  const base::scoped_refptr<base::SingleThreadTaskRunner> task_runner_;
  std::vector<vocari::AudioInput::Observer*> observers_;
  base::WeakPtr<AsrAudioInput> weak_this_;
  base::WeakPtrFactory<AsrAudioInput> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_SPEECH_ASR_AUDIO_INPUT_H_
