/*
 * Matches queued speech chunks with waiting pop callbacks, first to first, and accounts for the
 * bytes held. Push, Pop, Resume and Finish each change one piece of state and then call Serve,
 * which pairs what it can unless the queue is paused. Reset bypasses Serve and answers the waiting
 * pops with empty bytes. Callbacks run in the middle of these methods and may destroy the queue,
 * so state is updated before each call and a weak pointer is checked after it.
 */
#include "internal/vocari/action/tts/tts_queue.h"

#include <utility>

#include "base/logging.h"
#include "internal/vocari/audio_output/audio_output_manager.h"

namespace vocari_client {

TtsQueueCache::TtsQueueCache(size_t max_queue_bytes, size_t max_total_bytes)
    : max_queue_bytes_(max_queue_bytes), max_total_bytes_(max_total_bytes) {}

TtsQueueCache::~TtsQueueCache() = default;

TtsQueue* TtsQueueCache::Find(const std::string& identifier) const {
  auto it = queues_.find(identifier);
  return it == queues_.end() ? nullptr : it->second;
}

void TtsQueueCache::Remove(const std::string& identifier) {
  queues_.erase(identifier);
}

void TtsQueueCache::Register(const std::string& identifier, TtsQueue* queue) {
  queues_[identifier] = queue;
}

void TtsQueueCache::Unregister(const std::string& identifier, TtsQueue* queue) {
  // An older queue of the same activity identifier may outlive the newer one's
  // registration; it must not take the newer queue's entry with it.
  auto it = queues_.find(identifier);
  if (it != queues_.end() && it->second == queue)
    queues_.erase(it);
}

// static
std::unique_ptr<TtsQueue> TtsQueue::Create(TtsQueueCache* cache, const std::string& identifier) {
  CHECK(cache);
  std::unique_ptr<TtsQueue> queue(new TtsQueue(cache, identifier));
  cache->Register(identifier, queue.get());
  return queue;
}

TtsQueue::TtsQueue(TtsQueueCache* cache, std::string identifier)
    : cache_(cache), identifier_(std::move(identifier)) {}

TtsQueue::~TtsQueue() {
  // Runs while all members are alive and the queue is still registered, since the pop callbacks
  // may call back into it or look it up.
  Reset();
  cache_->Unregister(identifier_, this);
  // Members go in reverse order: the pending pops (none left), the chunks, then the
  // focus holder, whose destruction releases the focus.
}

bool TtsQueue::Push(std::string chunk) {
  // Both counts stay within their caps, so neither subtraction wraps.
  const size_t size = chunk.size();
  // With a cap of 10 and 7 bytes held, a chunk of 3 is accepted and a chunk of 4 is refused.
  // Adding first and comparing afterwards could overflow for a huge size.
  if (size > cache_->max_queue_bytes_ - queued_bytes_) {
    LOG(ERROR) << "TTS chunk of " << size << " bytes refused: the queue would hold more than "
               << cache_->max_queue_bytes_ << " bytes";
    return false;
  }
  if (size > cache_->max_total_bytes_ - cache_->queued_bytes_) {
    LOG(ERROR) << "TTS chunk of " << size
               << " bytes refused: the TTS queues would hold more than "
               << cache_->max_total_bytes_ << " bytes in all";
    return false;
  }
  queued_bytes_ += size;
  cache_->queued_bytes_ += size;
  chunks_.push_back(std::move(chunk));
  // num_tts_pushed_ is rebased by SetExpectedTtsCount, while total_pushed_ just grows and feeds
  // IsAllTtsReceived.
  ++num_tts_pushed_;
  ++total_pushed_;
  // A callback run by Serve may destroy this queue, so no member is used afterwards.
  Serve();
  return true;
}

void TtsQueue::Pop(PopCallback pop) {
  pending_pops_.push_back(std::move(pop));
  Serve();
}

void TtsQueue::Pause() {
  paused_ = true;
}

void TtsQueue::Resume() {
  paused_ = false;
  Serve();
}

void TtsQueue::Finish() {
  // Chunks still queued are handed out before any empty answer. On a paused queue Serve returns at
  // once, so the empty answers wait for Resume.
  finished_ = true;
  Serve();
}

void TtsQueue::Reset() {
  paused_ = false;
  chunks_.clear();
  // The bytes are passed by value, which matters here: Release first brings queued_bytes_ to 0 and
  // then takes the same original amount off the cache's total.
  Release(queued_bytes_);
  AnswerPendingPops();
}

void TtsQueue::Release(size_t bytes) {
  queued_bytes_ -= bytes;
  cache_->queued_bytes_ -= bytes;
}

void TtsQueue::Serve() {
  if (paused_)
    return;
  base::WeakPtr<TtsQueue> self = weak_factory_.GetWeakPtr();
  while (!chunks_.empty() && !pending_pops_.empty()) {
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    // Released before the callback runs, so a push from inside it already has this chunk's room
    // under both caps.
    Release(chunk.size());
    PopCallback pop = std::move(pending_pops_.front());
    pending_pops_.pop_front();
    // Counted before the call: a pop may push or pop again from inside its callable,
    // and the next pairing must see the next index.
    const int32_t popped = num_tts_popped_++;
    std::move(pop).Run(std::move(chunk), popped, expected_tts_count_);
    if (!self)
      return;
  }
  if (finished_)
    AnswerPendingPops();
}

void TtsQueue::AnswerPendingPops() {
  base::WeakPtr<TtsQueue> self = weak_factory_.GetWeakPtr();
  while (!pending_pops_.empty()) {
    PopCallback pop = std::move(pending_pops_.front());
    pending_pops_.pop_front();
    // Empty answers use up an index too: after two chunks with indexes 0 and 1, the first empty
    // answer carries 2.
    const int32_t popped = num_tts_popped_++;
    std::move(pop).Run(std::string(), popped, expected_tts_count_);
    if (!self)
      return;
  }
}

void TtsQueue::AddExpectedTts(int32_t count, bool final) {
  // Once set, the flag stays set. Announcing 2 and then 3 with final gives a total of 5, and a
  // count of 0 with final closes the total unchanged.
  if (final)
    expected_final_ = true;
  expected_total_ += count;
}

void TtsQueue::SetExpectedTtsCount(int32_t count) {
  LOG(INFO) << "tts_queue variables: {expected_tts_count_: " << expected_tts_count_
            << ", num_tts_popped_: " << num_tts_popped_ << ", num_tts_pushed_: " << num_tts_pushed_
            << "} expected_count: " << count;
  // With 5 pushed and 3 popped, 2 remain counted as pushed and the next pop gets index 0. The
  // subtraction must come before the popped count is cleared. The totals behind IsAllTtsReceived
  // are not touched.
  num_tts_pushed_ -= num_tts_popped_;
  num_tts_popped_ = 0;
  expected_tts_count_ = count;
}

int32_t TtsQueue::GetPushedCount() const {
  return total_pushed_;
}

bool TtsQueue::IsAllTtsReceived() const {
  return expected_final_ && total_pushed_ >= expected_total_;
}

void TtsQueue::EnsureAudioFocus(AudioOutputManager* audio_output_manager) {
  if (!audio_focus_)
    audio_focus_ = audio_output_manager->RequestFocus(OutputStreamType::TTS);
}

void TtsQueue::SetAudioFocus(std::unique_ptr<AudioFocusHolder> audio_focus) {
  // A holder already held is destroyed by the assignment, which releases its focus.
  audio_focus_ = std::move(audio_focus);
}

AudioFocusHolder* TtsQueue::GetAudioFocus() const {
  return audio_focus_.get();
}

std::unique_ptr<AudioFocusHolder> TtsQueue::TakeAudioFocus() {
  // Leaves the member null, so the destructor no longer releases this focus and a later
  // EnsureAudioFocus requests a new one.
  return std::move(audio_focus_);
}

std::string TtsQueue::DebugString() const {
  // received_tts and popped_tts count since the last SetExpectedTtsCount, whereas the two pending
  // values are the current container sizes.
  return "expected_tts: " + std::to_string(expected_tts_count_) +
         " received_tts: " + std::to_string(num_tts_pushed_) +
         " popped_tts: " + std::to_string(num_tts_popped_) +
         " pending_tts: " + std::to_string(chunks_.size()) +
         " pending_pops: " + std::to_string(pending_pops_.size());
}

}  // namespace vocari_client
