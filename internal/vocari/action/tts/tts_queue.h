// Pairs the server's synthesized speech chunks with the "tts.OUTPUT" actions that
// play them. The speech session pushes chunks as they arrive; every TTS output
// action pops exactly one; the queue answers pops strictly in arrival order, each
// with the oldest chunk, and keeps the counters that tell an action which chunk of
// how many it plays and tell the session when all speech has arrived. It also holds
// the activity's TTS audio focus.
//
// A `TtsQueue` is owned by the activity that created it and registered, under the
// activity's identifier, in the `TtsQueueCache` (owned by the activity manager, which
// outlives every queue); the cache owns no queue. Everything runs on one thread
// ("ActivityThread"); nothing takes a lock. Pop callables are called synchronously
// from Push, Pop, Resume, Finish, Reset and the destructor; they may call back into
// the queue.
//
// The speech a queue holds (chunks pushed and not yet popped) is capped, per queue
// and across every queue of one cache: a service that sends answer after answer
// without the outputs that play them would otherwise grow memory without end. A
// chunk beyond a cap is refused; what the queues hold is left as it is.
#ifndef INTERNAL_VOCARI_ACTION_TTS_TTS_QUEUE_H_
#define INTERNAL_VOCARI_ACTION_TTS_TTS_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"

namespace vocari_client {

class AudioFocusHolder;
class AudioOutputManager;
class TtsQueue;

// Identifier -> the queue currently registered under it. Also keeps the caps of the
// queues made with it and the bytes they hold together.
class TtsQueueCache {
 public:
  // A real answer is a few minutes of compressed speech at most, well under a
  // megabyte, and the client caps one answer at 8 MiB: a queue may hold four such
  // answers, and all the queues alive at once two full queues.
  static constexpr size_t kDefaultMaxQueueBytes = 32 * 1024 * 1024;
  static constexpr size_t kDefaultMaxTotalBytes = 64 * 1024 * 1024;

  explicit TtsQueueCache(size_t max_queue_bytes = kDefaultMaxQueueBytes,
                         size_t max_total_bytes = kDefaultMaxTotalBytes);
  TtsQueueCache(const TtsQueueCache&) = delete;
  TtsQueueCache& operator=(const TtsQueueCache&) = delete;
  ~TtsQueueCache();

  // The queue registered under |identifier|, or null.
  TtsQueue* Find(const std::string& identifier) const;
  // Erases the entry, whichever queue it points to.
  void Remove(const std::string& identifier);

  // The bytes held by every queue made with this cache, registered or not.
  size_t queued_bytes() const { return queued_bytes_; }

 private:
  friend class TtsQueue;

  void Register(const std::string& identifier, TtsQueue* queue);
  // Erases the entry only while it still points to |queue|.
  void Unregister(const std::string& identifier, TtsQueue* queue);

  std::map<std::string, TtsQueue*> queues_;
  const size_t max_queue_bytes_;
  const size_t max_total_bytes_;
  size_t queued_bytes_ = 0;
};

class TtsQueue {
 public:
  // Gets (chunk bytes, pops answered before this one since the last
  // SetExpectedTtsCount, expected count). Empty bytes mean the queue was finished or
  // reset without a chunk for this pop.
  using PopCallback =
      base::OnceCallback<void(std::string chunk, int32_t popped, int32_t expected)>;

  // A new queue registered in |cache| under |identifier|; a queue already registered
  // there is replaced in the cache (it keeps working, but is no longer found).
  static std::unique_ptr<TtsQueue> Create(TtsQueueCache* cache, const std::string& identifier);

  TtsQueue(const TtsQueue&) = delete;
  TtsQueue& operator=(const TtsQueue&) = delete;
  // Resets (pending pops get empty bytes), unregisters itself when the cache still
  // points to it, then drops its chunks and releases the audio focus.
  ~TtsQueue();

  // Queues the chunk. A chunk that would take this queue past the cache's per-queue
  // cap, or all of the cache's queues past its total cap, is dropped with an ERROR
  // line and false: nothing queued changes and no counter moves.
  bool Push(std::string chunk);
  void Pop(PopCallback pop);
  // While paused, pushes and pops accumulate and nothing is answered.
  void Pause();
  void Resume();
  // From now on a pop that finds no chunk is answered with empty bytes.
  void Finish();
  // Unpauses, drops every queued chunk and answers every pending pop with empty
  // bytes. The counters and the finished flag stay.
  void Reset();

  // Announces |count| more chunks for the turn; |final| marks the total as complete.
  void AddExpectedTts(int32_t count, bool final);
  // Starts a new service output of |count| chunks: the pop index restarts at 0 and
  // the chunks already popped no longer count as pushed. Logs the counters (INFO).
  void SetExpectedTtsCount(int32_t count);
  // Chunks pushed since creation.
  int32_t GetPushedCount() const;
  // The total is final and at least that many chunks were pushed.
  bool IsAllTtsReceived() const;

  // Requests the TTS focus from |audio_output_manager| unless a focus is held.
  void EnsureAudioFocus(AudioOutputManager* audio_output_manager);
  void SetAudioFocus(std::unique_ptr<AudioFocusHolder> audio_focus);
  // The held focus, or null.
  AudioFocusHolder* GetAudioFocus() const;
  // Hands the held focus (possibly null) to the caller.
  std::unique_ptr<AudioFocusHolder> TakeAudioFocus();

  std::string DebugString() const;
  const std::string& identifier() const { return identifier_; }
  base::WeakPtr<TtsQueue> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

 private:
  TtsQueue(TtsQueueCache* cache, std::string identifier);

  void Serve();
  void AnswerPendingPops();
  // |bytes| of chunks left the queue.
  void Release(size_t bytes);

  TtsQueueCache* const cache_;
  const std::string identifier_;
  std::unique_ptr<AudioFocusHolder> audio_focus_;
  std::deque<std::string> chunks_;
  // What |chunks_| holds, counted against the cache's caps.
  size_t queued_bytes_ = 0;
  std::deque<PopCallback> pending_pops_;
  int32_t expected_tts_count_ = -1;
  int32_t expected_total_ = 0;
  bool expected_final_ = false;
  int32_t num_tts_pushed_ = 0;
  int32_t total_pushed_ = 0;
  int32_t num_tts_popped_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  base::WeakPtrFactory<TtsQueue> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_TTS_TTS_QUEUE_H_
