/*
 * Stands in for the platform's audio side, so that a test decides when fills, errors and stops
 * happen. Each output writes what it sees into a shared record that stays readable after the
 * output is destroyed. A fill travels to the delegate with a callback whose context returns the
 * count to the record, and a count of 0 triggers the end of stream. The mutexes allow calls from
 * several threads and are released before a delegate is called, because delegates may call back
 * in.
 */
#include "internal/vocari/audio_output/testing/fake_audio_output.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

namespace vocari_client {
namespace test {

FakeOutputRecord::FakeOutputRecord(vocari::OutputStreamType type,
                                   const vocari::OutputStreamFormat& format, bool keep_bytes)
    : type_(type), format_(format), keep_bytes_(keep_bytes) {}

// This getter and the ones for answers and bytes return copies, so a test can inspect them while
// another thread goes on recording.
std::vector<std::string> FakeOutputRecord::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<int32_t> FakeOutputRecord::answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

std::vector<uint8_t> FakeOutputRecord::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

int FakeOutputRecord::freed_unrun() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return freed_unrun_;
}

bool FakeOutputRecord::destroyed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destroyed_;
}

// Null again once the output has been destroyed.
FakeAudioOutput* FakeOutputRecord::output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

void FakeOutputRecord::AddEvent(const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
}

// Belongs to one fill callback: RunDone reads it and FreeDone deletes it. The shared reference
// keeps the record alive for an answer that comes after the output is gone.
struct FakeAudioOutput::FillContext {
  std::shared_ptr<FakeOutputRecord> record;
  FakeAudioOutput* output;  // Valid while the record names it.
  uint8_t* buffer;
  int32_t capacity;
  bool ran = false;
};

FakeAudioOutput::FakeAudioOutput(std::shared_ptr<FakeOutputRecord> record)
    : record_(std::move(record)) {
  std::lock_guard<std::mutex> lock(record_->mutex_);
  record_->output_ = this;
}

FakeAudioOutput::~FakeAudioOutput() {
  std::lock_guard<std::mutex> lock(record_->mutex_);
  // From now on a late answer no longer matches this output and so leaves it alone.
  record_->output_ = nullptr;
  record_->destroyed_ = true;
  record_->events_.push_back("destroyed");
  delegate_ = nullptr;
}

vocari::OutputStreamType FakeAudioOutput::GetType() { return record_->type(); }

void FakeAudioOutput::Start(Delegate* delegate) {
  std::lock_guard<std::mutex> lock(record_->mutex_);
  delegate_ = delegate;
  record_->events_.push_back("start");
}

void FakeAudioOutput::Stop() {
  Delegate* delegate = nullptr;
  {
    std::lock_guard<std::mutex> lock(record_->mutex_);
    record_->events_.push_back("stop");
    delegate = delegate_;
    // Detached before OnStopped, so later fills are ignored and a second Stop only adds an event.
    delegate_ = nullptr;
  }
  // Called last and without the lock: the delegate may destroy this output in response, and the
  // destructor takes the same mutex.
  if (delegate) delegate->OnStopped();
}

FakeAudioOutput::Delegate* FakeAudioOutput::delegate() const {
  std::lock_guard<std::mutex> lock(record_->mutex_);
  return delegate_;
}

void FakeAudioOutput::Fill(int32_t capacity, int64_t timestamp) {
  Delegate* delegate = nullptr;
  FillContext* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(record_->mutex_);
    // Before Start and after Stop there is no one to ask, so the fill leaves no event either.
    if (!delegate_) return;
    delegate = delegate_;
    // The buffer lives in the record so that a slow reader can still write to it after the output
    // is destroyed. The filler 0xAA makes bytes that were counted but never written stand out from
    // zeros. A negative capacity gives an empty buffer.
    record_->buffers_.emplace_back(static_cast<size_t>(std::max(capacity, 0)), 0xAA);
    context = new FillContext{record_, this, record_->buffers_.back().data(), capacity};
    record_->events_.push_back("fill:" + std::to_string(capacity));
  }
  // The lock is free here because the delegate may answer at once, and RunDone locks the same
  // mutex.
  delegate->FillBuffer(context->buffer, capacity, timestamp,
                       Delegate::DoneCallback(context, &RunDone, &FreeDone));
}

void FakeAudioOutput::FillFromThread(int32_t capacity, int64_t timestamp) {
  std::thread thread([this, capacity, timestamp] { Fill(capacity, timestamp); });
  // Joined at once: the delegate sees a foreign thread, yet the fill call has returned before the
  // test goes on.
  thread.join();
}

void FakeAudioOutput::ReportError(int32_t code) {
  Delegate* delegate = nullptr;
  {
    std::lock_guard<std::mutex> lock(record_->mutex_);
    // Recorded even when no delegate is attached. An error does not detach the delegate; that is
    // left to Stop.
    record_->events_.push_back("error:" + std::to_string(code));
    delegate = delegate_;
  }
  if (delegate) delegate->OnError(code);
}

void FakeAudioOutput::RunDone(void* data, int32_t count) {
  auto* context = static_cast<FillContext*>(data);
  context->ran = true;
  FakeOutputRecord* record = context->record.get();
  Delegate* delegate = nullptr;
  {
    std::lock_guard<std::mutex> lock(record->mutex_);
    // Keeps the count as given, even when it is negative or larger than the buffer.
    record->answers_.push_back(count);
    record->events_.push_back("answer:" + std::to_string(count));
    // Limits the copy to the buffer: with a capacity of 64, a count of 36 copies 36 bytes, 100
    // copies 64 and -1 copies none.
    const int32_t copied = std::min(std::max(count, 0), std::max(context->capacity, 0));
    if (record->keep_bytes_) {
      record->bytes_.insert(record->bytes_.end(), context->buffer, context->buffer + copied);
    }
    // The order of the tests matters: the output may be dereferenced only after the record has
    // confirmed that it still exists. A stopped output has no delegate and reports no end of
    // stream.
    if (count == 0 && record->output_ == context->output && context->output->delegate_) {
      delegate = context->output->delegate_;
      record->events_.push_back("end_of_stream");
    }
  }
  if (delegate) delegate->OnEndOfStream();
}

void FakeAudioOutput::FreeDone(void* data) {
  auto* context = static_cast<FillContext*>(data);
  // Counts callbacks dropped without an answer, which lets tests tell a discarded fill from an
  // answered one.
  if (!context->ran) {
    std::lock_guard<std::mutex> lock(context->record->mutex_);
    ++context->record->freed_unrun_;
  }
  // Outside the locked block, because this may release the last reference to the record and
  // destroy the mutex with it.
  delete context;
}

void RecordingVolumeControl::SetAudioFocus(vocari::OutputStreamType type) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::string("focus:") + vocari::OutputStreamTypeName(type));
}

float RecordingVolumeControl::GetSystemVolume() {
  std::lock_guard<std::mutex> lock(mutex_);
  return system_volume_;
}

void RecordingVolumeControl::SetSystemVolume(float volume, int32_t from_volume_command) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream line;
  // A stream prints floats briefly, so a volume of 0.5 with a flag of 1 reads "system:0.5:1",
  // where std::to_string would give 0.500000.
  line << "system:" << volume << ":" << from_volume_command;
  calls_.push_back(line.str());
  // Also kept as numbers, so tests can compare volumes without parsing the text.
  system_volumes_.emplace_back(volume, from_volume_command);
  system_volume_ = volume;
}

float RecordingVolumeControl::GetAlarmVolume() {
  std::lock_guard<std::mutex> lock(mutex_);
  return alarm_volume_;
}

void RecordingVolumeControl::SetAlarmVolume(float volume, int32_t from_volume_command) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream line;
  line << "alarm:" << volume << ":" << from_volume_command;
  calls_.push_back(line.str());
  alarm_volume_ = volume;
}

bool RecordingVolumeControl::IsSystemMuted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return muted_;
}

void RecordingVolumeControl::SetSystemMuted(bool muted) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(muted ? "muted:1" : "muted:0");
  muted_ = muted;
}

std::vector<std::string> RecordingVolumeControl::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// Puts a caller's own mark into the same list, which shows its order relative to the volume calls.
void RecordingVolumeControl::Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(line);
}

// Forgets the history only; the current volumes and the mute state stay as they are.
void RecordingVolumeControl::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  system_volumes_.clear();
}

std::vector<std::pair<float, int32_t>> RecordingVolumeControl::system_volumes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return system_volumes_;
}

FakeAudioOutputProvider::FakeAudioOutputProvider(
    std::vector<vocari::OutputStreamEncoding> supported)
    : supported_(std::move(supported)) {}

FakeAudioOutputProvider::~FakeAudioOutputProvider() = default;

std::unique_ptr<vocari::AudioOutput> FakeAudioOutputProvider::CreateAudioOutput(
    vocari::OutputStreamType type, const vocari::OutputStreamFormat& format) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The setting is copied into the record here, so changing it later affects only outputs created
  // afterwards.
  auto record = std::make_shared<FakeOutputRecord>(type, format, keep_bytes_);
  // Stored before the check below, so a refused request is counted and can be inspected too.
  records_.push_back(record);
  if (!create_outputs_) return nullptr;
  return std::make_unique<FakeAudioOutput>(record);
}

std::vector<vocari::OutputStreamEncoding> FakeAudioOutputProvider::GetSupportedStreamFormats() {
  return supported_;
}

std::vector<std::shared_ptr<FakeOutputRecord>> FakeAudioOutputProvider::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

size_t FakeAudioOutputProvider::output_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

std::shared_ptr<FakeOutputRecord> FakeAudioOutputProvider::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Null when nothing has been requested yet.
  return records_.empty() ? nullptr : records_.back();
}

void FakeAudioOutputProvider::set_create_outputs(bool create) {
  std::lock_guard<std::mutex> lock(mutex_);
  create_outputs_ = create;
}

void FakeAudioOutputProvider::set_keep_bytes(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  keep_bytes_ = keep;
}

}  // namespace test
}  // namespace vocari_client
