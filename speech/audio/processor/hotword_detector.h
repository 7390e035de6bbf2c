// HotwordDetector runs the hotword library's multi-channel interface over the
// microphone (or loopback) audio of each block: it feeds 16-bit planar audio in the
// library's fixed chunks, turns the per-channel results into the channels that
// detected the hotword with the details of the first, waits up to 60 ms of audio for
// the other channels, and writes one HotwordDetectionInfo into the block's context
// when it reports. HotwordDetectorFactory makes detectors, so tests can substitute
// one whose library call returns prepared results.
//
// Owned by the hotword processor; runs on the processing thread, without locks. The
// clock is borrowed and must outlive the detector.
//
// A model the library rejects (data or state creation fails) leaves the detector
// without library objects: it logs one ERROR line and its Process does nothing.
// Programming errors are fatal checks: a threshold the library refuses
// ("VHX_SUCCESS == status") and a detection call without a state ("state").
#ifndef SPEECH_AUDIO_PROCESSOR_HOTWORD_DETECTOR_H_
#define SPEECH_AUDIO_PROCESSOR_HOTWORD_DETECTOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/audio/processor/processor_context.h"
#include "speech/audio/processor/processor_stage.h"

namespace speech {
namespace micro {
struct MicroHotwordResult;
struct MicroMultiChannelHotwordResults;
struct OrvaneMultiChannelHotwordData;
struct OrvaneMultiChannelHotwordState;
}  // namespace micro

namespace audio {

// {user id, serialized speaker model}; an empty model means the user has none.
using HotwordSpeakerModel = vocari_client::SpeakerIdModel;

class HotwordDetector : public ProcessorStage {
 public:
  // The library runs at 16 samples per millisecond whatever the model; the detector
  // reports start-to-detected times on that scale.
  static constexpr int kSamplesPerMs = 16;
  // Audio (ms) a detection waits for the other channels before it is reported.
  static constexpr int kWaitForChannelsMs = 60;

  HotwordDetector(const std::string& hotword_data,
                  const std::vector<HotwordSpeakerModel>& speaker_models,
                  int32_t sample_rate, float threshold, bool report_on_first_fire,
                  int32_t channel_count, bool multi_channel, const PipelineClock* clock,
                  bool cleaner_allowed);
  HotwordDetector(const HotwordDetector&) = delete;
  HotwordDetector& operator=(const HotwordDetector&) = delete;
  ~HotwordDetector() override;

  void RegisterSnapshotCallback(const std::string& name, SnapshotCallback callback) override {}
  void EnableSnapshotCallback(const std::string& name) override {}

  // Reads the context's input (not modified); writes the context's
  // hotword_detection_info only when it reports.
  void Process(ProcessorContext* context) override;

  // Resets the library state and forgets partial chunks, fired models, marked
  // channels and any waiting detection.
  virtual void Reset();

  // True when the library accepted the model for the current channel count.
  bool has_model() const { return state_ != nullptr; }
  int32_t channels() const { return channels_; }
  bool cleaner_active() const { return cleaner_active_; }
  int32_t chunk_samples() const { return chunk_samples_; }
  int32_t wait_ms() const { return wait_ms_; }
  const micro::OrvaneMultiChannelHotwordData* library_data() const { return data_; }

 protected:
  // The one call into the library: processes |samples| samples of every channel,
  // sets |consumed| and |results|, and returns the milliseconds processed.
  virtual int32_t RunDetection(micro::OrvaneMultiChannelHotwordState* state,
                               const int16_t* const* channels, uint32_t samples,
                               uint32_t* consumed,
                               micro::MicroMultiChannelHotwordResults* results);

 private:
  struct AlignedFree {
    void operator()(uint8_t* data) const;
  };

  void Initialize(int32_t channel_count);
  void FreeLibraryObjects();
  HotwordDetectionInfo RunChunks(const AudioBuffer& buffer);
  // One library call over |samples| samples of |pointers|; updates |block| and
  // returns the milliseconds processed and the consumed count.
  int32_t DetectChunk(const int16_t* const* pointers, uint32_t samples, uint32_t* consumed,
                      HotwordDetectionInfo* block, int32_t* mic_status);
  void UpdateFromResults(const micro::MicroMultiChannelHotwordResults& results,
                         HotwordDetectionInfo* block);
  void FillDetails(const micro::MicroHotwordResult& result, HotwordDetectionInfo* info);
  void StoreDetection(const HotwordDetectionInfo& block, int64_t t0, int64_t timestamp);
  void Report(ProcessorContext* context);
  static bool AllMarked(const HotwordDetectionInfo& info);

  std::vector<std::string> users_;
  std::unique_ptr<uint8_t[], AlignedFree> data_file_contents_;
  size_t data_file_size_ = 0;
  micro::OrvaneMultiChannelHotwordData* data_ = nullptr;
  micro::OrvaneMultiChannelHotwordState* state_ = nullptr;
  int32_t channels_ = 0;
  std::vector<std::vector<int16_t>> chunk_buffers_;
  int32_t chunk_samples_ = 0;
  int32_t buffered_ = 0;
  std::vector<int32_t> fired_model_;
  std::vector<bool> already_detected_;
  const std::vector<HotwordSpeakerModel> speaker_models_;
  const int32_t sample_rate_;
  const float threshold_;
  const bool report_on_first_fire_;
  const bool multi_channel_;
  HotwordDetectionInfo stored_detection_;
  int32_t wait_ms_ = -1;
  int64_t frames_since_reset_ = 0;
  const PipelineClock* const clock_;
  const bool cleaner_allowed_;
  bool cleaner_active_ = false;
  bool rejection_logged_ = false;
  std::vector<const int16_t*> pointers_;  // Scratch of RunChunks.
};

class HotwordDetectorFactory {
 public:
  virtual std::unique_ptr<HotwordDetector> Create(
      const std::string& hotword_data, const std::vector<HotwordSpeakerModel>& speaker_models,
      int32_t sample_rate, float threshold, bool report_on_first_fire, int32_t channel_count,
      bool multi_channel, const PipelineClock* clock, bool cleaner_allowed);
  virtual ~HotwordDetectorFactory() = default;
};

}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_PROCESSOR_HOTWORD_DETECTOR_H_
