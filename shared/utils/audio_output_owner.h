// The adapter between one playback stream and the platform output that plays it:
// the platform calls its delegate operations on its own playback thread, and the
// owner relays each of them to the stream's task runner, where the stream answers.
//
// Ownership: the owner owns the platform output. It is created by a stream on the
// stream's sequence and ends its own life: callers call Stop and forget the pointer,
// never delete it. Stop before Start deletes it at once; otherwise it deletes itself
// when the platform reports OnStopped.
//
// Threading: Start and Stop on the owner's task runner. The four delegate
// operations come from any thread; each posts to the task runner bound to a weak
// pointer, so a call that arrives after the owner is gone reaches nothing (a fill
// callback it carries is freed without being run). The reply handed to the stream's
// FillBuffer may be run from any thread; it posts back to the task runner, which runs
// the platform's kept fill callback there.
#ifndef SHARED_UTILS_AUDIO_OUTPUT_OWNER_H_
#define SHARED_UTILS_AUDIO_OUTPUT_OWNER_H_

#include <cstdint>
#include <memory>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "contrib/platform/audio/audio_output.h"

namespace vocari_client {

class AudioOutputOwner : public vocari::AudioOutput::Delegate {
 public:
  AudioOutputOwner(std::unique_ptr<vocari::AudioOutput> output,
                   base::scoped_refptr<base::SequencedTaskRunner> task_runner);
  AudioOutputOwner(const AudioOutputOwner&) = delete;
  AudioOutputOwner& operator=(const AudioOutputOwner&) = delete;

  // Sets |delegate| (borrowed until Stop) and starts the platform output with the
  // owner as its delegate.
  void Start(vocari::AudioOutput::Delegate* delegate);
  // Forgets the delegate, drops the kept fill callback unrun and stops the platform
  // output; the owner is deleted once the platform reports OnStopped. Without a
  // delegate (never started, or already stopped) the owner is deleted at once.
  void Stop();

  // vocari::AudioOutput::Delegate, from the platform's thread:
  void FillBuffer(uint8_t* destination, int32_t capacity, int64_t timestamp,
                  DoneCallback done) override;
  void OnEndOfStream() override;
  void OnError(int32_t code) override;
  void OnStopped() override;

 private:
  // Deleted only by itself.
  ~AudioOutputOwner() override;

  void DoFillBuffer(uint8_t* destination, int32_t capacity, int64_t timestamp,
                    DoneCallback done);
  void DoEndOfStream();
  void DoError(int32_t code);
  void DoStopped();
  // Runs the kept fill callback with |bytes|.
  void OnFillAnswered(int32_t bytes);
  // The reply handed to the stream.
  DoneCallback MakeReply();

  std::unique_ptr<vocari::AudioOutput> output_;
  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  vocari::AudioOutput::Delegate* delegate_ = nullptr;
  DoneCallback kept_fill_callback_;
  // Made at construction, on the owner's sequence, so platform threads only copy it.
  base::WeakPtr<AudioOutputOwner> weak_this_;
  base::WeakPtrFactory<AudioOutputOwner> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // SHARED_UTILS_AUDIO_OUTPUT_OWNER_H_
