/*
 * Searches capture audio for hotwords with the micro library and puts a finding into the processor
 * context. Process converts a block, RunChunks cuts it to the library's chunk size and keeps the
 * remainder, and UpdateFromResults turns the per-channel results into marks. A first detection
 * waits in stored_detection_ while wait_ms_ counts audio until the other channels agree or a limit
 * passes; with the cleaner strategy it is reported at once. Report ends in Reset, so the next
 * hotword starts from a clear state. In multi-channel mode a changed channel count rebuilds the
 * library objects from the kept model bytes.
 */
#include "speech/audio/processor/hotword_detector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/logging.h"
#include "speech/micro/micro_hotword.h"
#include "speech/micro/micro_multichannel.h"

namespace speech {
namespace audio {

namespace {

// Applied both in the constructor and in Process, so input with more channels gives a stable count
// of 3 and no repeated setup.
constexpr int kMaxChannels = 3;
constexpr size_t kDataAlignment = 16;

// Lets 1 and 2 through and turns any other verdict into 0; Process treats 1 as healthy
// microphones.
int32_t MicStatusOf(int32_t verdict) {
  return (verdict == 1 || verdict == 2) ? verdict : 0;
}

}  // namespace

// The model bytes come from aligned_alloc, so they have to go back through free and not delete.
void HotwordDetector::AlignedFree::operator()(uint8_t* data) const { std::free(data); }

// Copies the model into aligned memory that stays with the detector, because Initialize reads it
// again whenever the channel count changes.
HotwordDetector::HotwordDetector(const std::string& hotword_data,
                                 const std::vector<HotwordSpeakerModel>& speaker_models,
                                 int32_t sample_rate, float threshold,
                                 bool report_on_first_fire, int32_t channel_count,
                                 bool multi_channel, const PipelineClock* clock,
                                 bool cleaner_allowed)
    : speaker_models_(speaker_models),
      sample_rate_(sample_rate),
      threshold_(threshold),
      report_on_first_fire_(report_on_first_fire),
      multi_channel_(multi_channel),
      clock_(clock),
      cleaner_allowed_(cleaner_allowed) {
  CHECK(clock_);
  data_file_size_ = hotword_data.size();
  // Rounded up to a multiple of the alignment, as aligned_alloc expects, and never zero: 17 bytes
  // take 32, an empty model takes 16.
  const size_t rounded = (std::max<size_t>(data_file_size_, 1) + kDataAlignment - 1) /
                         kDataAlignment * kDataAlignment;
  data_file_contents_.reset(static_cast<uint8_t*>(std::aligned_alloc(kDataAlignment, rounded)));
  CHECK(data_file_contents_);
  if (data_file_size_) std::memcpy(data_file_contents_.get(), hotword_data.data(), data_file_size_);
  Initialize(multi_channel_ ? std::min(channel_count, kMaxChannels) : 1);
}

HotwordDetector::~HotwordDetector() { FreeLibraryObjects(); }

// The state goes first because it was created from the data. The cleared pointers also tell
// Process and Reset that there is nothing to run.
void HotwordDetector::FreeLibraryObjects() {
  micro::MicroMultiChannelHotwordStateFree(state_);
  state_ = nullptr;
  micro::MicroMultiChannelHotwordDataFree(data_);
  data_ = nullptr;
}

// Builds the library objects for a given number of channels, at construction and again when
// Process sees another count. A detection still waiting and samples not yet scored are lost in the
// change.
void HotwordDetector::Initialize(int32_t channel_count) {
  Reset();
  FreeLibraryObjects();

  micro::MicroMultiChannelOptions options;
  micro::MicroMultiChannelOptionsInit(&options);
  // The cleaner strategy is used for exactly two channels; one or three are scored one by one even
  // when it is allowed.
  if (channel_count == 2 && cleaner_allowed_) {
    cleaner_active_ = true;
    LOG(INFO) << "Activating hotword cleaner strategy.";
    options.strategy = micro::kHotwordCleaner;
  } else {
    cleaner_active_ = false;
    LOG(INFO) << "Activating run-on-each-channel strategy.";
    options.strategy = micro::kRunOnEachChannel;
  }

  // Set before anything can fail: after a rejected model Process finds the count unchanged and
  // doesn't try to load it again for every block.
  channels_ = channel_count;
  fired_model_.assign(channel_count, -1);
  already_detected_.assign(channel_count, false);
  chunk_buffers_.clear();
  chunk_samples_ = 0;
  buffered_ = 0;

  data_ = micro::MicroMultiChannelHotwordDataCreate(
      data_file_contents_.get(), static_cast<uint32_t>(data_file_size_), sample_rate_,
      channel_count, &options);
  // A threshold of 0 means that the model keeps its own.
  if (data_ && threshold_ != 0.0f) {
    const int32_t status =
        micro::MicroHotwordDataSetThreshold(data_->detector_data, 0, threshold_);
    CHECK(micro::VHX_SUCCESS == status) << " (" << micro::VHX_SUCCESS << " vs. " << status << ")";
  }
  if (data_) {
    chunk_samples_ = micro::MicroMultiChannelHotwordDataGetChunkSamples(data_);
    state_ = micro::MicroMultiChannelHotwordStateCreate(
        data_, static_cast<int32_t>(speaker_models_.size()));
  }
  // All three must hold; a chunk size of zero or less would leave RunChunks without progress.
  if (!data_ || !state_ || chunk_samples_ <= 0) {
    // Nothing to run: the rest of the chain goes on without this model.
    FreeLibraryObjects();
    chunk_samples_ = 0;
    // Once per detector, though a changing channel count can bring several rejections.
    if (!rejection_logged_) {
      LOG(ERROR) << "Hotword model rejected by the hotword library (" << data_file_size_
                 << " bytes, " << channel_count << " channel(s)); this detector is off.";
      rejection_logged_ = true;
    }
    return;
  }
  chunk_buffers_.assign(channel_count, std::vector<int16_t>(chunk_samples_));

  users_.clear();
  bool installed = false;
  for (size_t i = 0; i < speaker_models_.size(); ++i) {
    // Added before the model is looked at, so that a user without a model still takes an index and
    // best_speaker keeps pointing at the right name.
    users_.push_back(speaker_models_[i].user_id);
    const std::string& model = speaker_models_[i].speaker_model;
    if (model.empty()) {
      LOG(WARNING) << "No speaker model for user " << i;
      continue;
    }
    const int32_t result = micro::MicroMultiChannelHotwordStateSetSpeakerModel(
        state_, static_cast<int32_t>(i), reinterpret_cast<const uint8_t*>(model.data()),
        static_cast<uint32_t>(model.size()));
    // A speaker model that fails costs only the recognition of that user; hotword detection goes
    // on.
    if (result != 0) {
      LOG(WARNING) << "Failed to insert speaker model " << i << ", error: " << result;
    } else {
      installed = true;
    }
  }
  if (installed) LOG(INFO) << "Enabling speaker-id";
}

// Forgets the audio and any pending detection but keeps the model and the channel count.
// stored_detection_ may stay, as wait_ms_ at -1 marks it as not in use.
void HotwordDetector::Reset() {
  if (state_) micro::MicroMultiChannelHotwordStateReset(state_);
  fired_model_.assign(channels_, -1);
  already_detected_.assign(channels_, false);
  frames_since_reset_ = 0;
  buffered_ = 0;
  wait_ms_ = -1;
}

int32_t HotwordDetector::RunDetection(micro::OrvaneMultiChannelHotwordState* state,
                                      const int16_t* const* channels, uint32_t samples,
                                      uint32_t* consumed,
                                      micro::MicroMultiChannelHotwordResults* results) {
  CHECK(state) << "Invalid OrvaneMultiChannelHotwordState";
  const int32_t processed =
      micro::MicroMultiChannelHotwordProcess(state, channels, samples, consumed, results);
  // Converts the library's sample count to milliseconds, rounding down: 160 samples at 16000 Hz
  // are 10 ms. The product is taken in 64 bits since it leaves int32_t above 2147483 samples.
  return static_cast<int32_t>(static_cast<int64_t>(processed) * 1000 / sample_rate_);
}

// Also true for an empty list.
bool HotwordDetector::AllMarked(const HotwordDetectionInfo& info) {
  return std::all_of(info.detected_channels.begin(), info.detected_channels.end(),
                     [](bool b) { return b; });
}

// Handles one block and fills hotword_detection_info only when a detection is complete. Between
// blocks it is either idle, with wait_ms_ at -1, or waiting for further channels.
void HotwordDetector::Process(ProcessorContext* context) {
  if (!context->input) return;
  // The library wants one contiguous run of 16-bit samples per channel, which the planar format
  // gives.
  auto copy = context->input->ConvertTo(SampleFormat::PlanarInt16);
  const int32_t wanted =
      multi_channel_ ? std::min(copy->channel_count(), kMaxChannels) : 1;
  if (wanted != channels_) Initialize(wanted);
  if (!state_) return;

  // Counted before the scoring, because FillDetails measures the age of the hotword up to the end
  // of this block.
  frames_since_reset_ += copy->frame_count();
  const int64_t t0 = clock_->NowMicros();
  HotwordDetectionInfo block = RunChunks(*copy);

  if (cleaner_active_) {
    if (!block.detected) return;
    LOG(INFO) << "Hotword detected with mic status: "
              << (block.mic_status == 1 ? "HEALTHY" : "MALFUNCTIONING");
    StoreDetection(block, t0, copy->timestamp());
    stored_detection_.cleaner_active = true;
    // Taken from the block, since the stored marks are all set to true just below when the
    // microphones are healthy.
    stored_detection_.fired_due_to_cleaner =
        block.detected_channels.size() > 1 && block.detected_channels[1];
    LOG(INFO) << "Hotword fired due to cleaner: " << stored_detection_.fired_due_to_cleaner;
    if (block.mic_status == 1) {
      stored_detection_.detected_channels.assign(stored_detection_.detected_channels.size(),
                                                 true);
    }
    // Report adds wait_ms_ to the hotword's age; left at -1 it would make that 1 ms too short.
    wait_ms_ = 0;
    Report(context);
    return;
  }

  // The wait is counted in processed audio and not in clock time. Later channels only add their
  // marks; score, speaker and text remain those of the first detection.
  if (wait_ms_ != -1) {
    wait_ms_ += block.processed_ms;
    for (size_t c = 0;
         c < block.detected_channels.size() && c < stored_detection_.detected_channels.size();
         ++c) {
      if (block.detected_channels[c]) stored_detection_.detected_channels[c] = true;
    }
    // If channel 0 fires and channel 1 follows 30 ms of audio later, the report goes out then. If
    // channel 1 stays silent, the end of the wait decides: a low-confidence detection is dropped,
    // any other is reported with the marks it has.
    if (AllMarked(stored_detection_)) {
      Report(context);
    } else if (wait_ms_ < kWaitForChannelsMs) {
      // Keep waiting for the other channels.
    } else if (stored_detection_.low_confidence) {
      Reset();
    } else {
      Report(context);
    }
    return;
  }

  if (block.detected) {
    StoreDetection(block, t0, copy->timestamp());
    wait_ms_ = 0;
    // With a single channel this holds at once, so mono input is reported in the block that
    // detects it.
    if (AllMarked(stored_detection_)) Report(context);
  }
}

// Example with chunks of 400 and blocks of 160: 320 samples are kept from before, 80 complete the
// chunk, the library consumes 400, and the remaining 80 wait for the next block.
HotwordDetectionInfo HotwordDetector::RunChunks(const AudioBuffer& buffer) {
  HotwordDetectionInfo block;
  block.detected_channels.assign(channels_, false);
  int32_t processed_ms = 0;
  int32_t mic_status = 0;

  pointers_.resize(channels_);
  for (int c = 0; c < channels_; ++c) pointers_[c] = buffer.channel<int16_t>(c);
  int32_t n = buffer.frame_count();
  uint32_t consumed = 0;

  // Needed only if the kept samples and this block together fill a chunk; a shorter sum is just
  // appended at the end.
  if (buffered_ > 0 && buffered_ + n >= chunk_samples_) {
    const int32_t top_up = chunk_samples_ - buffered_;
    std::vector<const int16_t*> chunk_pointers(channels_);
    for (int c = 0; c < channels_; ++c) {
      std::copy(pointers_[c], pointers_[c] + top_up, chunk_buffers_[c].begin() + buffered_);
      chunk_pointers[c] = chunk_buffers_[c].data();
    }
    processed_ms = DetectChunk(chunk_pointers.data(), chunk_samples_, &consumed, &block,
                               &mic_status);
    // The kept samples came from earlier blocks, so only the part of consumed beyond them moves
    // the pointers in this one.
    const int32_t advance = static_cast<int32_t>(consumed) - buffered_;
    for (int c = 0; c < channels_; ++c) pointers_[c] += advance;
    n -= advance;
    buffered_ = 0;
  }

  while (n >= chunk_samples_) {
    if (AllMarked(block)) {
      // Every channel has detected: the rest of the block is neither scored nor kept.
      n = 0;
      break;
    }
    processed_ms +=
        DetectChunk(pointers_.data(), chunk_samples_, &consumed, &block, &mic_status);
    for (int c = 0; c < channels_; ++c) pointers_[c] += consumed;
    n -= static_cast<int32_t>(consumed);
    if (consumed == 0) break;  // A library that takes nothing would loop forever.
  }

  for (int c = 0; c < channels_ && n > 0; ++c) {
    std::copy(pointers_[c], pointers_[c] + n, chunk_buffers_[c].begin() + buffered_);
  }
  if (n > 0) buffered_ += n;

  block.processed_ms = processed_ms;
  block.mic_status = mic_status;
  return block;
}

int32_t HotwordDetector::DetectChunk(const int16_t* const* pointers, uint32_t samples,
                                     uint32_t* consumed, HotwordDetectionInfo* block,
                                     int32_t* mic_status) {
  // Starts empty for every chunk, so nothing from the previous one can be taken for a result.
  micro::MicroMultiChannelHotwordResults results{};
  *consumed = 0;
  const int32_t ms = RunDetection(state_, pointers, samples, consumed, &results);
  UpdateFromResults(results, block);
  *mic_status = MicStatusOf(results.cleaner_verdict);
  return ms;
}

// Turns the library's state per channel into single events. A channel is marked when its score
// starts to fall or, failing that, when the hotword ends; report_on_first_fire_ marks it as soon
// as it fires. fired_model_ remembers a running hotword from chunk to chunk, and already_detected_
// keeps one from being marked a second time at its end.
void HotwordDetector::UpdateFromResults(const micro::MicroMultiChannelHotwordResults& results,
                                        HotwordDetectionInfo* block) {
  HotwordDetectionInfo call;
  call.detected_channels.assign(channels_, false);
  bool detected = false;
  bool details_taken = false;
  // The library's count may differ from channels_, which sizes the vectors indexed here.
  const int count = std::min<int>(results.count, channels_);
  for (int c = 0; c < count; ++c) {
    const micro::MicroHotwordResult& result = results.results[c];
    bool sets_detected = false;
    if (!result.detected) {
      if (fired_model_[c] != -1) {
        // The hotword has just ended on this channel.
        if (!already_detected_[c]) {
          call.detected_channels[c] = true;
          sets_detected = true;
        }
        fired_model_[c] = -1;
      }
    } else {
      int k = 0;
      while (k < result.num_hotwords && !result.hotwords[k].detected) ++k;
      // If no single phrase is flagged, k equals num_hotwords; that is still not -1, so the end of
      // the hotword is noticed.
      fired_model_[c] = k;
      if (!already_detected_[c] && k < result.num_hotwords) {
        const micro::HotwordPhraseResult& phrase = result.hotwords[k];
        // The score is a fraction of 32768: 16384 becomes 0.5. The highest value over the channels
        // is kept.
        call.hotword_score = std::max(call.hotword_score, phrase.score / 32768.0f);
        if (phrase.score_falling) {
          call.detected_channels[c] = true;
          already_detected_[c] = true;
          sets_detected = true;
        }
      }
      if (report_on_first_fire_) {
        call.detected_channels[c] = true;
        sets_detected = true;
      }
    }
    if (sets_detected) {
      detected = true;
      // Details come from the lowest-numbered channel that detects in this chunk.
      if (!details_taken) {
        FillDetails(result, &call);
        details_taken = true;
      }
    }
  }

  call.detected = detected;
  // The first detecting chunk of a block supplies the details; later chunks can only add channels.
  // Until then each call replaces the last one.
  if (!block->detected) {
    *block = std::move(call);
  } else {
    for (int c = 0; c < channels_; ++c) {
      if (call.detected_channels[c]) block->detected_channels[c] = true;
    }
  }
}

void HotwordDetector::FillDetails(const micro::MicroHotwordResult& result,
                                  HotwordDetectionInfo* info) {
  // With several detected phrases the last one's values remain.
  for (int k = 0; k < result.num_hotwords; ++k) {
    const micro::HotwordPhraseResult& phrase = result.hotwords[k];
    if (!phrase.detected) continue;
    LOG(INFO) << "Fired hotword model: " << k;
    VLOG(2) << "Got hotword power, background power and if hotword triggered with low "
               "confidence: "
            << phrase.hotword_power << ", " << phrase.background_power << ", "
            << phrase.low_confidence;
    info->hotword_power = phrase.hotword_power;
    info->background_power = phrase.background_power;
    info->low_confidence = phrase.low_confidence == 1;
    // Built with an explicit size, so the phrase needs no terminating zero.
    info->model_text = phrase.phrase && phrase.phrase_size > 0
                           ? std::string(reinterpret_cast<const char*>(phrase.phrase),
                                         phrase.phrase_size)
                           : std::string();
    // Age of the hotword's start at the end of this block: 2000 ms since the reset and a start at
    // 1300 ms give 700 ms. Reset restarts the library's state and this counter together, which
    // keeps both on one time base.
    info->hotword_start_to_detected_ms =
        frames_since_reset_ / kSamplesPerMs - phrase.start_time_ms;
  }

  const micro::SpeakerIdDetails* details = result.speakerid_details;
  if (!details || details->best_speaker < 0) {
    VLOG(1) << "No speakerid results.";
  } else {
    const size_t best = static_cast<size_t>(details->best_speaker);
    // The index follows the order of speaker_models_; one beyond the list gives an empty name.
    info->top_speaker = best < users_.size() ? users_[best] : std::string();
    info->speaker_detected = details->speaker_detected != 0;
    VLOG(1) << "Top speaker: " << info->top_speaker
            << ", speaker detected: " << info->speaker_detected;
    info->should_adapt = details->above_adaptation != 0;
    for (int i = 0; i < details->num_intervals && details->intervals; ++i) {
      info->confidence_intervals.push_back(details->intervals[i]);
    }
  }
  // Apart from the branch above because the per-user scores are copied even when no best speaker
  // was found.
  if (details) {
    if (details->best_speaker >= 0) {
      info->speaker_score = details->best_speaker < details->num_scores && details->scores
                                ? details->scores[details->best_speaker]
                                : 0.0f;
    } else {
      info->speaker_score = 0.0f;
      LOG(WARNING) << "The speakerid_details is not null, the best_speaker should not be "
                      "less than zero! The best_speaker is : "
                   << details->best_speaker;
    }
    for (int j = 0; j < details->num_scores && j < static_cast<int>(users_.size()) &&
                    details->scores;
         ++j) {
      // Keyed by user id, so of two models for the same user the later score counts.
      info->speaker_scores[users_[j]] = details->scores[j];
    }
    VLOG(2) << "Hotword speaker-id score: " << info->speaker_score;
  }
}

void HotwordDetector::StoreDetection(const HotwordDetectionInfo& block, int64_t t0,
                                     int64_t timestamp) {
  stored_detection_ = block;
  stored_detection_.final_buffer_timestamp_us = timestamp;
  // Without a timestamp there is nothing to measure a lag against, and the field keeps the block's
  // value.
  if (timestamp != kUnsetTimestamp) {
    stored_detection_.final_buffer_lag_us = t0 - timestamp;
    LOG(INFO) << "Final hotword audio buffer time (us): " << timestamp
              << " was received with lag of (us): " << stored_detection_.final_buffer_lag_us;
  }
  LOG(INFO) << "Final hotword processing step took (us): " << clock_->NowMicros() - t0;
}

// Hands the detection over and gets ready for the next one. The wait is added because the age was
// computed at the first detection: 700 ms and a wait of 30 ms give 730. Reset has to come last, as
// it clears wait_ms_.
void HotwordDetector::Report(ProcessorContext* context) {
  LOG(INFO) << "Reporting hotword detection with " << wait_ms_
            << "ms delay after initial detection";
  stored_detection_.hotword_start_to_detected_ms += wait_ms_;
  context->hotword_detection_info = stored_detection_;
  Reset();
}

// A model that the library rejects doesn't give a null pointer here but a detector that ignores
// its input.
std::unique_ptr<HotwordDetector> HotwordDetectorFactory::Create(
    const std::string& hotword_data, const std::vector<HotwordSpeakerModel>& speaker_models,
    int32_t sample_rate, float threshold, bool report_on_first_fire, int32_t channel_count,
    bool multi_channel, const PipelineClock* clock, bool cleaner_allowed) {
  return std::make_unique<HotwordDetector>(hotword_data, speaker_models, sample_rate,
                                           threshold, report_on_first_fire, channel_count,
                                           multi_channel, clock, cleaner_allowed);
}

}  // namespace audio
}  // namespace speech
