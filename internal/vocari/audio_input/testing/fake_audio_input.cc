/*
 * Plays the platform's capture and loopback side under test control, keeping lists of observers
 * and callbacks and calling them on the thread that delivers. One mutex per object guards its
 * list. Blocks, errors and emitting reports go out with that mutex held, so a receiver must not
 * call back into the same fake from them; stop notifications go out after it is released.
 */
#include "internal/vocari/audio_input/testing/fake_audio_input.h"

#include <algorithm>
#include <utility>

#include "internal/vocari/audio_input/platform_audio_conversions.h"

namespace vocari_client {
namespace test {

FakeAudioInput::FakeAudioInput(const vocari::PlatformAudioFormat& format) : format_(format) {}

FakeAudioInput::~FakeAudioInput() {
  std::vector<Observer*> observers;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Emptying the list under the lock and notifying outside it lets OnStopped call back into this
    // object without deadlocking.
    observers.swap(observers_);
  }
  for (Observer* observer : observers) observer->OnStopped();
}

void FakeAudioInput::GetFormat(vocari::PlatformAudioFormat* format) { *format = format_; }

void FakeAudioInput::AddObserver(Observer* observer) {
  std::lock_guard<std::mutex> hold(mutex_);
  observers_.push_back(observer);
}

void FakeAudioInput::RemoveObserver(Observer* observer) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = std::find(observers_.begin(), observers_.end(), observer);
    // An unknown observer is ignored and gets no OnStopped. One added twice loses a single entry
    // per call.
    if (it == observers_.end()) return;
    observers_.erase(it);
  }
  observer->OnStopped();
}

void FakeAudioInput::Deliver(const speech::audio::AudioBuffer& buffer, int64_t timestamp) {
  // Delivery holds the lock, as a platform stream does, so an observer is never
  // stopped in the middle of a block.
  std::lock_guard<std::mutex> hold(mutex_);
  // The adapter takes ownership, so it gets a clone and the caller keeps its buffer. The observers
  // share this one block, which is gone when Deliver returns.
  PlatformAudioBufferAdapter block(buffer.Clone());
  for (Observer* observer : observers_) observer->OnAudioData(block, timestamp);
}

void FakeAudioInput::DeliverError(int32_t code) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (Observer* observer : observers_) observer->OnError(code);
}

int FakeAudioInput::observer_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return static_cast<int>(observers_.size());
}

FakeLoopbackOutputProvider::~FakeLoopbackOutputProvider() = default;

void FakeLoopbackOutputProvider::RegisterAudioEmittingStateCallback(EmittingStateCallback callback) {
  std::lock_guard<std::mutex> hold(mutex_);
  callbacks_.push_back(std::move(callback));
}

void FakeLoopbackOutputProvider::ReportEmitting(bool emitting) {
  std::lock_guard<std::mutex> hold(mutex_);
  // RunRepeating leaves the callback usable, so later reports reach it again.
  for (const EmittingStateCallback& callback : callbacks_) callback.RunRepeating(emitting);
}

int FakeLoopbackOutputProvider::registrations() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return static_cast<int>(callbacks_.size());
}

}  // namespace test
}  // namespace vocari_client
