// What a caller hands the audio output manager to get a playback stream, the stream
// it gets, and the pull source of encoded bytes a stream plays.
//
// `OutputStreamOptions` is a move-only value. `AudioOutputStream` lives on the audio
// output thread, owned by its `AudioOutputStreamOwner`. `AudioDataSource` is
// reference-counted and may be released on any thread.
#ifndef INTERNAL_VOCARI_AUDIO_OUTPUT_OUTPUT_STREAM_TYPES_H_
#define INTERNAL_VOCARI_AUDIO_OUTPUT_OUTPUT_STREAM_TYPES_H_

#include <cstdint>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "contrib/platform/audio/output_stream_types.h"
#include "shared/proto/tts_args.pb.h"

namespace vocari_client {

using vocari::OutputStreamEncoding;
using vocari::OutputStreamFormat;
using vocari::OutputStreamType;

// One caller's request for a playback stream. Move-only: the callbacks move with it
// and the arguments message is swapped, so a moved-from request is left empty.
struct OutputStreamOptions {
  // Returns the local time, in microseconds on the clock of the platform's playout
  // timestamps, at which the first sample must be heard.
  using ClockCallback = base::RepeatingCallback<int64_t()>;
  // (playback id, first-fill delay in ms, synchronization status), once at the end.
  using SyncResultCallback = base::OnceCallback<void(const std::string&, int, int)>;

  OutputStreamOptions(OutputStreamType type, OutputStreamEncoding encoding);
  OutputStreamOptions(OutputStreamOptions&& other);
  OutputStreamOptions& operator=(OutputStreamOptions&& other);
  OutputStreamOptions(const OutputStreamOptions&) = delete;
  OutputStreamOptions& operator=(const OutputStreamOptions&) = delete;
  ~OutputStreamOptions();

  OutputStreamType type;
  OutputStreamFormat format;  // {encoding, 0, 0} by default.
  // Asks for a start aligned with other devices (the Opus stream only).
  bool synchronous_playback = false;
  // The shared start time in microseconds; -1 for none.
  int64_t start_time_us = -1;
  // Field 1 is the playback id, 4 the late-playback strategy, 5 the lateness
  // threshold in milliseconds.
  vocari::api::client_op::SynchronousPlaybackArgs synchronous_playback_args;
  ClockCallback clock_callback;
  SyncResultCallback sync_result_callback;
};

// A pull source of encoded bytes. Only one Read is outstanding at a time.
class AudioDataSource : public base::RefCountedThreadSafe<AudioDataSource> {
 public:
  using ReadCallback = base::OnceCallback<void(int)>;

  // Writes at most |size| bytes to |destination| and runs |done| with the number
  // written, possibly before returning; 0 means the data is exhausted. Callers that
  // must continue on their own thread wrap |done| with BindToCurrentTaskRunner.
  virtual void Read(int size, uint8_t* destination, ReadCallback done) = 0;
  // No more reads follow.
  virtual void Close() = 0;

 protected:
  friend class base::RefCountedThreadSafe<AudioDataSource>;
  virtual ~AudioDataSource() = default;
};

// One playback stream, used only on the audio output thread. It is played once;
// |done| runs exactly once, at the latest when the stream is destroyed: true when it
// played to its end, false on cancel or failure.
class AudioOutputStream {
 public:
  using DoneCallback = base::OnceCallback<void(bool completed)>;

  virtual ~AudioOutputStream() = default;
  virtual void Cancel() = 0;
  virtual void Play(base::scoped_refptr<AudioDataSource> source, DoneCallback done) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_AUDIO_OUTPUT_OUTPUT_STREAM_TYPES_H_
