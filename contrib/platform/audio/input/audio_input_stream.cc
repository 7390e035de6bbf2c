/*
 * Runs a capture loop that fills one reused block from the ALSA handle and passes it to each
 * observer. The constructor starts the thread only when the device has been opened, configured and
 * prepared. Each ReadStep checks stop_, reads without the lock and delivers under mutex_, which
 * guards the observer list and the stop flag.
 */
#include "contrib/platform/audio/input/audio_input_stream.h"

#include <time.h>

#include <algorithm>
#include <string>
#include <utility>

#include "contrib/core/logging.h"
#include "contrib/platform/utils/config_accessor.h"

namespace vocari {
namespace {

constexpr PlatformAudioFormat kCaptureFormat = {AlsaAudioInput::kSampleRate,
                                                AlsaAudioInput::kEncoding,
                                                AlsaAudioInput::kNumChannels};

// The monotonic clock keeps a change of the system time from stretching or cutting a pause.
int64_t MonotonicNowUs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

AlsaAudioInput::AlsaAudioInput(const ConfigAccessor* config)
    : AlsaAudioInput(config,
                     std::make_unique<AlsaPlatformHandle>(AlsaPlatformHandle::Type::CAPTURE),
                     kFailedReadPauseUs, nullptr) {}

AlsaAudioInput::AlsaAudioInput(const ConfigAccessor* config,
                               std::unique_ptr<AlsaPlatformHandle> handle,
                               int64_t failed_read_pause_us, std::function<void()> on_pause)
    : thread_("AudioInputStreamThread"),
      handle_(std::move(handle)),
      block_(kCaptureFormat),
      failed_read_pause_us_(failed_read_pause_us),
      on_pause_(std::move(on_pause)) {
  CORE_CHECK(config);
  const std::string device_name = config->GetString("device_name", "default");
  if (handle_->Open(device_name) &&
      handle_->SetParams(kEncoding, kSampleRate, kNumChannels) && handle_->Prepare()) {
    thread_.Start([this] { return ReadStep(); });
  } else {
    CORE_LOG(ERROR) << "Input device could not be opened: " << device_name;
  }
}

// The join must come before Close, because ReadStep uses the handle without a lock. The observers
// are told last, when no more data can reach them.
AlsaAudioInput::~AlsaAudioInput() {
  {
    core::MutexLock lock(&mutex_);
    stop_ = true;
    stop_signal_.SignalAll();
  }
  thread_.Join();
  handle_->Close();
  std::vector<Observer*> observers;
  {
    core::MutexLock lock(&mutex_);
    observers.swap(observers_);
  }
  for (Observer* observer : observers) observer->OnStopped();
}

void AlsaAudioInput::GetFormat(PlatformAudioFormat* format) { *format = kCaptureFormat; }

void AlsaAudioInput::AddObserver(Observer* observer) {
  {
    core::MutexLock lock(&mutex_);
    observers_.push_back(observer);
  }
  // The device's state is fixed once construction is over.
  if (!handle_->IsReady()) observer->OnError(kErrorNotDelivered);
}

// Removes one entry, so an observer added twice needs two removals. One that is not in the list
// gets no OnStopped.
void AlsaAudioInput::RemoveObserver(Observer* observer) {
  {
    core::MutexLock lock(&mutex_);
    auto it = std::find(observers_.begin(), observers_.end(), observer);
    if (it == observers_.end()) return;
    observers_.erase(it);
  }
  observer->OnStopped();
}

bool AlsaAudioInput::ReadStep() {
  {
    core::MutexLock lock(&mutex_);
    if (stop_) return false;
  }
  bool overrun = false;
  // Read outside the lock, so adding or removing an observer need not wait for the device.
  const bool ok = handle_->Read(block_.GetWritableData(), block_.GetFrameCount(), &overrun);
  {
    core::MutexLock lock(&mutex_);
    for (Observer* observer : observers_) {
      if (!ok) {
        observer->OnError(kErrorNotDelivered);
        continue;
      }
      // After an overrun the block is still complete, so observers get the error first and then
      // the data.
      if (overrun) observer->OnError(kErrorOverrun);
      observer->OnAudioData(block_, 0);
    }
  }
  // A device whose every read fails would otherwise be read again at once, at full
  // CPU, flooding the observers with errors.
  if (!ok) PauseAfterFailedRead();
  return true;
}

void AlsaAudioInput::PauseAfterFailedRead() {
  if (on_pause_) on_pause_();
  // A fixed deadline keeps early wakeups from extending the pause: woken 4000 us into 10000, it
  // waits only the remaining 6000.
  const int64_t deadline = MonotonicNowUs() + failed_read_pause_us_;
  core::MutexLock lock(&mutex_);
  while (!stop_) {
    const int64_t remaining = deadline - MonotonicNowUs();
    if (remaining <= 0) break;
    stop_signal_.TimedWait(remaining);
  }
}

}  // namespace vocari
