/*
 * Removes the reference signal from the probe, working as a state machine that passes through,
 * aligns, erases, or erases while aligning again. Reference chunks are buffered, and the first one
 * moves the state from passing through to aligning; probe chunks drive the rest, from BufferProbe
 * to Align or Erase. Once a lag is found, Erase shifts the probe by it and feeds equal lengths of
 * both streams to the eraser. When a buffer overflows or timing is lost, buffered probe goes out
 * unerased, and Reset starts over if dropping aligned audio is not enough. Output collects in
 * erased_buffer_, which lasts until the next call that adds audio or switches to passing through.
 */
#include "audio/conch/echo/echo_canceller.h"

#include <algorithm>
#include <cmath>

#include "audio/conch/echo/binary_waveform_incremental_aligner.h"
#include "base/logging.h"

namespace lumo_audio_conch {
namespace {

// The single-precision value nearest to 10 * log10(2^62): full-scale int32 power.
constexpr float kFullScaleDb = 186.6386f;

// The 64-bit ms makes the product 64-bit, so only the result has to fit in int32. Fractions are
// cut: 44100 Hz and 5 ms give 220, not 220.5.
int32_t SamplesIn(int32_t sample_rate_hz, int64_t ms) {
  return static_cast<int32_t>(sample_rate_hz * ms / 1000);
}

// The running sums of squares can drift a little below zero after loud audio gives
// way to near silence; a negative average would make the figure NaN.
float PowerDb(float average) {
  // The 0.01 keeps the logarithm finite: an average of 0 gives -20 - 186.6, about -206.6 dB, while
  // full scale, 2^62, gives about 0 dB.
  return 10.0f * std::log10(std::max(average, 0.0f) + 0.01f) - kFullScaleDb;
}

}  // namespace

// Some initialisers read other members: max_clean_size_ needs reference_eraser_ and
// max_probe_capacity_. C++ initialises in declaration order, so the header must declare those
// earlier. The reference buffer starts with at most 10 s and grows on demand, whereas the probe
// buffer gets its full capacity at once.
EchoCanceller::EchoCanceller(int32_t sample_rate_hz, int32_t max_ref_capacity_ms,
                             int32_t max_probe_capacity_ms, int32_t max_probe_lag_ms,
                             float min_alignment_confidence,
                             const EchoCancellerConfig& config)
    : sample_rate_hz_(sample_rate_hz),
      num_reference_channels_(config.num_reference_channels),
      num_probe_channels_(config.num_probe_channels),
      probe_channels_to_align_(config.probe_channels_to_align.begin(),
                               config.probe_channels_to_align.end()),
      initial_ref_capacity_(
          SamplesIn(sample_rate_hz, std::min<int64_t>(max_ref_capacity_ms, 10000))),
      max_ref_capacity_(SamplesIn(sample_rate_hz, max_ref_capacity_ms)),
      max_probe_capacity_(SamplesIn(sample_rate_hz, max_probe_capacity_ms)),
      max_probe_lag_ms_(max_probe_lag_ms),
      min_alignment_confidence_(min_alignment_confidence),
      reference_buffer_(config.num_reference_channels, initial_ref_capacity_,
                        config.channel_mapping),
      probe_buffer_(config.num_probe_channels, max_probe_capacity_,
                    EchoCancellerConfig::IDENTITY),
      reference_eraser_(sample_rate_hz, max_probe_capacity_, config),
      max_clean_size_(reference_eraser_.frame_size() + 2 * max_probe_capacity_ - 1),
      probe_power_(sample_rate_hz / 100, 100, 1000),
      erased_power_(sample_rate_hz / 100, 100, 1000),
      use_coarse_aligner_(config.use_coarse_aligner) {
  erased_buffer_.resize(num_probe_channels_);
  for (auto& channel : erased_buffer_) {
    // Reserving the maximum up front keeps the raw pointers stored in erased_channels_ valid, as
    // the vectors then have no need to reallocate. The size leaves room for a full probe buffer, a
    // new chunk just as long, and frame_size() - 1 samples more.
    channel.reserve(max_clean_size_);
    erased_channels_.push_back(channel.data());
  }
  if (use_coarse_aligner_) coarse_aligner_ = std::make_unique<CoarseAligner>(sample_rate_hz);
  VLOG(1) << "Creating EchoCanceller instance: " << "sample_rate_hz=" << sample_rate_hz
          << ", max_ref_capacity_ms=" << max_ref_capacity_ms
          << ", max_probe_capacity_ms=" << max_probe_capacity_ms
          << ", max_probe_lag_ms=" << max_probe_lag_ms
          << ", lpc_eraser=" << (config.lpc_eraser ? "true" : "false");
  CHECK(sample_rate_hz_ > 0);
  CHECK(max_probe_lag_ms_ > 0);
  CHECK(config.num_reference_channels > 0);
  CHECK(config.num_reference_channels == 2 ||
        config.channel_mapping != lumo_audio_conch::EchoCancellerConfig::SUM_DIFFERENCE)
      << "Sum-difference channel mapping is only supported for stereo "
      << "reference.";
  // Has to come before the minimum and maximum are dereferenced, since for an empty list both are
  // the end iterator.
  CHECK(!probe_channels_to_align_.empty());
  const auto min_max_element =
      std::minmax_element(probe_channels_to_align_.begin(), probe_channels_to_align_.end());
  CHECK(*min_max_element.first >= 0);
  CHECK(*min_max_element.second < num_probe_channels_);
  aligner_probe_.resize(probe_channels_to_align_.size());
  // Also creates aligner_, which is not built in the initialiser list.
  Reset();
}

EchoCanceller::~EchoCanceller() {
  coarse_aligner_.reset();
}

// The aligner numbers its channels by position in probe_channels_to_align_, not by probe channel;
// RunAligner translates both ways. At 16 kHz the last two arguments are 4800 and 32000 samples.
std::unique_ptr<ReferenceAligner> EchoCanceller::MakeAligner() const {
  return std::make_unique<BinaryWaveformIncrementalAligner>(
      SamplesIn(sample_rate_hz_, max_probe_lag_ms_),
      static_cast<int>(probe_channels_to_align_.size()),
      static_cast<int>(static_cast<float>(sample_rate_hz_) * 300.0f / 1000.0f),
      2 * sample_rate_hz_);
}

// Leaves erased_buffer_ alone, so output gathered before a reset in the same call still reaches
// the caller. A pending_lag_ of -1 means that no shift is due.
void EchoCanceller::Reset() {
  state_ = EraserState::kPassingThrough;
  reference_buffer_.Clear();
  reference_buffer_.SetCapacity(initial_ref_capacity_);
  probe_buffer_.Clear();
  aligner_ = MakeAligner();
  reference_eraser_.Reset();
  pending_lag_ = -1;
  probe_power_.Reset();
  erased_power_.Reset();
  alignment_result_.aligner_sample_count = 0;
  if (coarse_aligner_) coarse_aligner_->Reset();
}

// clear() keeps the capacity, and with it the pointers taken in the constructor.
void EchoCanceller::ClearErased() {
  for (auto& channel : erased_buffer_) channel.clear();
}

// Ptr admits both the caller's const pointers and the buffers' mutable ones. With n at 0 it
// returns before reading channels, which is why callers may pass null pointers then. The check
// keeps the vectors within their reserved size, so they do not move.
template <typename Ptr>
void EchoCanceller::AppendToErased(const std::vector<Ptr>& channels, int n) {
  if (n <= 0) return;
  CHECK(n + erased_count() <= max_clean_size_)
      << "num_samples + erased_buffer_[0].size() <= max_clean_size_";
  for (int c = 0; c < num_probe_channels_; ++c) {
    erased_buffer_[c].insert(erased_buffer_[c].end(), channels[c], channels[c] + n);
  }
}

void EchoCanceller::AppendEraserFlush() {
  const int c = reference_eraser_.Flush(true, true);
  AppendToErased(reference_eraser_.clean_samples(), c);
}

// Sends the oldest k buffered probe samples to the output unerased. The coarse aligner is told
// afterwards, which keeps its tally equal to the buffer and settles any flush it had asked for.
void EchoCanceller::FlushProbeToOutput(int k) {
  if (k <= 0) return;
  // Samples the eraser still holds are older than the buffered probe; they go out
  // first so that the output keeps the input's order.
  if (reference_eraser_.held_samples() > 0) AppendEraserFlush();
  AppendToErased(probe_buffer_.Flush(k), k);
  if (coarse_aligner_) coarse_aligner_->NotifyProbeFlushed(k);
}

void EchoCanceller::FlushReference(int k) {
  if (k <= 0) return;
  reference_buffer_.Flush(k);
  if (coarse_aligner_) coarse_aligner_->NotifyReferenceFlushed(k);
}

// May produce output as well: making room for the reference can push buffered probe out, hence the
// returned count.
int EchoCanceller::AddReference(const std::vector<const int32_t*>& reference, int samples,
                                std::optional<int64_t> timestamp) {
  ClearErased();
  VLOG(2) << "Add multi-channel Reference: ref_size=" << samples
          << ", channels=" << num_reference_channels_;
  if (samples == 0) return 0;
  // Must precede the write. It may also reset everything to passing through, in which case the
  // state check below starts alignment again with this chunk.
  ReserveReference(samples);
  reference_buffer_.Write(reference, samples);
  if (coarse_aligner_) coarse_aligner_->AddReference(samples, timestamp, state_);
  if (state_ == EraserState::kPassingThrough) {
    // Holds because probe audio that arrives while passing through is copied straight out and not
    // buffered.
    CHECK(probe_buffer_.empty());
    CHECK(aligner_->num_samples() == 0);
    state_ = EraserState::kAligning;
  }
  return erased_count();
}

// Tries three ways in turn: grow the buffer, drop audio the aligner has already used, or give up
// the alignment and reset. A chunk larger than the maximum capacity stops the program.
void EchoCanceller::ReserveReference(int n) {
  CHECK(n <= max_ref_capacity_) << "ref_size <= max_ref_capacity_";
  const int size = reference_buffer_.size();
  const int capacity = reference_buffer_.capacity();
  if (size + n <= max_ref_capacity_) {
    if (capacity - size < n) {
      // Doubling keeps regrowth rare, and the cap is no obstacle since size + n was found to fit
      // under it. At 16 kHz with a 30 s maximum, capacity goes from 160000 to 320000 to 480000.
      reference_buffer_.SetCapacity(
          std::min(max_ref_capacity_, std::max(size + n, 2 * capacity)));
    }
    return;
  }
  if (state_ == EraserState::kAligning && capacity - size + aligner_->num_samples() >= n) {
    const int k = aligner_->num_samples();
    LOG(INFO) << "Reference buffer full, Flushing samples_per_channel=" << k;
    // Dropping the same k from both streams keeps their relative offset, so the lag being sought
    // does not change. The aligner's count then goes to 0 because Align uses it as an offset from
    // the front of the buffers.
    FlushReference(k);
    PassBufferedProbeThrough(k);
    aligner_->set_num_samples(0);
    return;
  }
  LOG(ERROR) << "[ALIGN] Cannot handle such a long reference: "
             << " reference_buffer_.size=" << size << ", ref_size=" << n
             << ", max_ref_capacity_=" << max_ref_capacity_;
  // Null pointers are fine here, as there is no new probe audio to copy; the call flushes what is
  // held and resets.
  PassNewProbeThrough(std::vector<const int32_t*>(num_probe_channels_, nullptr), 0);
  // After the reset the buffer is back at its initial capacity, which a chunk of more
  // than 10 s may exceed.
  if (reference_buffer_.capacity() < n) {
    reference_buffer_.SetCapacity(
        std::min(max_ref_capacity_, std::max(n, 2 * reference_buffer_.capacity())));
  }
}

// Returns how many samples per channel this call put in the output. That may differ from the input
// length, since audio can stay buffered or held in the eraser and come out later.
int EchoCanceller::ProcessProbeSamples(const std::vector<const int32_t*>& probe,
                                       int samples_per_channel,
                                       std::optional<int64_t> timestamp) {
  ClearErased();
  VLOG(2) << "ProcessProbeSamples: probe_size=" << samples_per_channel
          << ", channels=" << num_probe_channels_;
  if (samples_per_channel == 0) return 0;
  CHECK(samples_per_channel <= max_probe_capacity_)
      << "samples_per_channel <= max_probe_capacity_";
  switch (state_) {
    case EraserState::kPassingThrough:
      PassProbeThrough(probe, samples_per_channel);
      break;
    case EraserState::kAligning:
      if (BufferProbe(probe, samples_per_channel, timestamp)) Align();
      break;
    case EraserState::kErasing:
    case EraserState::kErasingAndAligning:
      if (BufferProbe(probe, samples_per_channel, timestamp)) Erase();
      break;
  }
  return erased_count();
}

void EchoCanceller::PassProbeThrough(const std::vector<const int32_t*>& probe, int n) {
  VLOG(1) << "Passing through: probe_size=" << n;
  CHECK(probe_buffer_.empty());
  CHECK(reference_buffer_.empty());
  AppendToErased(probe, n);
}

// Returns true if the caller should go on to align or erase. False means either that everything
// was passed through and reset, or that the coarse aligner wants this round skipped, with the
// remaining samples left in the buffer.
bool EchoCanceller::BufferProbe(const std::vector<const int32_t*>& probe, int n,
                                std::optional<int64_t> timestamp) {
  const int free = probe_buffer_.capacity() - probe_buffer_.size();
  if (free < n) {
    // With 100 samples free, a chunk of 160 and 31000 samples already seen by the aligner, those
    // 31000 leave both streams and the chunk fits.
    if (state_ == EraserState::kAligning && free + aligner_->num_samples() >= n) {
      const int k = aligner_->num_samples();
      LOG(INFO) << "Probe buffer full, Flushing samples_per_channel=" << k;
      PassBufferedProbeThrough(k);
      FlushReference(k);
      aligner_->set_num_samples(0);
    } else {
      LOG(ERROR) << "Cannot handle such a long probe: " << "probe_buffer_.size="
                 << probe_buffer_.size() << ", samples_per_channel=" << n
                 << ", probe_buffer_.capacity=" << probe_buffer_.capacity();
      // The new chunk has not been written to the buffer at this point, so it is handed over to
      // follow the buffered audio.
      PassNewProbeThrough(probe, n);
      return false;
    }
  }
  // Written before the coarse aligner is asked, because its flush counts may include samples of
  // this chunk.
  probe_buffer_.Write(probe, n);
  if (!coarse_aligner_) return true;

  bool out_of_sync = false;
  const std::vector<CoarseAligner::Action> actions =
      coarse_aligner_->AddProbe(n, timestamp, state_, &out_of_sync);
  if (out_of_sync) {
    LOG(ERROR) << "Streams lost their timing while erasing; passing buffered audio "
                  "through and starting over.";
    // This chunk is already in the probe buffer and goes out with it; passing it again would
    // duplicate it.
    PassNewProbeThrough(std::vector<const int32_t*>(num_probe_channels_, nullptr), 0);
    return false;
  }
  bool process = true;
  // The order matters: flushing the eraser ahead of the probe, for instance, lets the older
  // samples out first.
  for (CoarseAligner::Action action : actions) {
    switch (action) {
      case CoarseAligner::kFlushProbe:
        FlushProbeToOutput(coarse_aligner_->probe_tracker().num_samples_to_flush);
        break;
      case CoarseAligner::kFlushReference:
        FlushReference(coarse_aligner_->reference_tracker().num_samples_to_flush);
        break;
      case CoarseAligner::kFlushEraser:
        AppendEraserFlush();
        break;
      case CoarseAligner::kResetAligner:
        // A new aligner counts from 0 again, matching buffers whose fronts have just moved.
        aligner_ = MakeAligner();
        break;
      case CoarseAligner::kRealign:
        StartRealignment();
        break;
      case CoarseAligner::kSkipProcessing:
        process = false;
        break;
    }
  }
  return process;
}

// Feeds the aligner only what it has not seen. With 480 probe samples, 1600 reference samples and
// 320 already used, n is 160 and the range is 320 to 480. Both buffers keep their audio meanwhile,
// so that Erase can process the whole backlog once the lag is known.
void EchoCanceller::Align() {
  CHECK(EraserState::kAligning == state_);
  const int a = aligner_->num_samples();
  const int n = std::min(probe_buffer_.size(), reference_buffer_.size()) - a;
  if (n <= 0) return;
  const int32_t* reference = reference_buffer_.PeekChannel(0, a, a + n);
  const std::vector<int32_t*>& probe = probe_buffer_.Peek(a, a + n);
  VLOG(1) << "Aligning: probe_size=" << n << ", in kAligning state.";
  if (RunAligner(reference, probe, n)) {
    state_ = EraserState::kErasing;
    Erase();
  }
}

// Returns true, with the lag stored in pending_lag_, once the confidence reaches the minimum.
// Below that pending_lag_ is left as it was, though alignment_result_ still reports the attempt.
// Only the first reference channel is compared, against the chosen probe channels.
bool EchoCanceller::RunAligner(const int32_t* reference, const std::vector<int32_t*>& probe,
                               int n) {
  for (size_t i = 0; i < probe_channels_to_align_.size(); ++i) {
    aligner_probe_[i] = probe[probe_channels_to_align_[i]];
  }
  aligner_->AddSamples(reference, n, aligner_probe_, static_cast<int>(aligner_probe_.size()),
                       n);
  alignment_result_.aligner_sample_count += n;
  int32_t lag = 0;
  const float confidence = aligner_->GetLag(&lag);
  if (confidence > 0 && LOG_IS_ON(INFO)) {
    LOG(INFO) << "[ALIGN] Confidence " << confidence << " lag " << lag
              << " num samples in aligner: " << aligner_->num_samples();
  }
  alignment_result_.aligned = false;
  alignment_result_.lag_samples = lag;
  alignment_result_.confidence = confidence;
  // current_channel() is a position in the list of channels to align, so it is mapped back to the
  // real probe channel.
  alignment_result_.probe_channel = probe_channels_to_align_[aligner_->current_channel()];
  if (confidence < min_alignment_confidence_) return false;
  alignment_result_.aligned = true;
  LOG(INFO) << "[ALIGN] "
            << (state_ == EraserState::kAligning ? "Alignment" : "Realignment")
            << " lag computed as " << lag << " samples, with confidence " << confidence
            << ", aligner_sample_count=" << aligner_->num_samples();
  pending_lag_ = lag;
  return true;
}

void EchoCanceller::Erase() {
  // The lag is worked off as probe audio arrives: with a lag of 500 and 160 samples buffered, 160
  // go out unerased and 340 remain for later calls. A negative lag gives k = 0 and no shift.
  const int k = std::max(0, std::min(probe_buffer_.size(), pending_lag_));
  if (VLOG_IS_ON(1) && pending_lag_ >= 1) {
    VLOG(1) << "Compensating " << pending_lag_ << " samples for delay,"
            << " by flushing " << k << " samples from the beginning of the probe";
  }
  FlushProbeToOutput(k);
  if (pending_lag_ > 0) pending_lag_ -= k;

  // Only the overlap can be erased; the surplus of the longer stream waits in its buffer.
  const int m = std::min(reference_buffer_.size(), probe_buffer_.size());
  if (m == 0) {
    VLOG(1) << "No audio is left for erasing.";
    return;
  }
  const std::vector<int32_t*>& reference = reference_buffer_.Flush(m);
  const std::vector<int32_t*>& probe = probe_buffer_.Flush(m);
  // Notified directly rather than through FlushProbeToOutput, which would also copy the unerased
  // probe to the output.
  if (coarse_aligner_) {
    coarse_aligner_->NotifyReferenceFlushed(m);
    coarse_aligner_->NotifyProbeFlushed(m);
  }
  // A new lag takes effect at the next Erase, since this block has already left both buffers under
  // the old alignment.
  if (state_ == EraserState::kErasingAndAligning && RunAligner(reference[0], probe, m)) {
    state_ = EraserState::kErasing;
  }
  for (int i = 0; i < m; ++i) {
    const float x = static_cast<float>(probe[0][i]);
    probe_power_.Add(x * x);
  }
  // The count returned can differ from m because the eraser may hold samples back until a later
  // call or a flush.
  const int c = reference_eraser_.ProcessSamples(reference, probe, m);
  CHECK(c + erased_count() <= max_clean_size_)
      << "num_samples_to_read + erased_buffer_[0].size() <= max_clean_size_";
  AppendToErased(reference_eraser_.clean_samples(), c);
  if (erased_count() > 0) VLOG(1) << "Erased " << erased_count() << "samples.";
  for (int32_t v : erased_buffer_[0]) {
    const float x = static_cast<float>(v);
    erased_power_.Add(x * x);
  }
  if (reference_buffer_.empty() && !probe_buffer_.empty()) {
    VLOG(2) << "Reached to the end of reference buffer, but there are "
            << probe_buffer_.size() << " samples of probe are left.";
  }
}

// Erasing goes on during realignment. It is refused while an earlier lag is still being worked
// off, as the streams are not yet in their final position and a new measurement would mix two
// offsets. In any state other than kErasing it does nothing and reports success.
bool EchoCanceller::StartRealignment() {
  if (state_ != EraserState::kErasing) return true;
  if (pending_lag_ >= 1) {
    LOG(ERROR) << "Still compensating for " << pending_lag_
               << " lag samples. Cannot start realignment process.";
    return false;
  }
  aligner_->Reset();
  alignment_result_.aligner_sample_count = 0;
  state_ = EraserState::kErasingAndAligning;
  return true;
}

// The eraser is flushed here even when k is 0, a case in which FlushProbeToOutput returns early
// and would leave the held samples behind.
void EchoCanceller::PassBufferedProbeThrough(int k) {
  AppendEraserFlush();
  FlushProbeToOutput(k);
}

// Output order is held samples, buffered probe, then the new chunk. Reset must come last because
// it empties the probe buffer; it also drops the buffered reference.
void EchoCanceller::PassNewProbeThrough(const std::vector<const int32_t*>& probe, int n) {
  PassBufferedProbeThrough(probe_buffer_.size());
  VLOG(1) << "Passing through new probe: probe_size=" << n;
  AppendToErased(probe, n);
  Reset();
}

// Ends erasing without losing probe audio: what was held or buffered is this call's output. The
// next non-empty reference chunk starts alignment afresh.
int EchoCanceller::SwitchToPassingThrough() {
  ClearErased();
  PassNewProbeThrough(std::vector<const int32_t*>(num_probe_channels_, nullptr), 0);
  return erased_count();
}

float EchoCanceller::GetProbePowerDb() const { return PowerDb(probe_power_.GetAverage()); }

// Positive when the output is quieter than the probe; the full-scale offset cancels. Averages of
// 1000000 and 10000 give 60 - 40 = 20 dB.
float EchoCanceller::GetSuppressionLevelDb() const {
  return PowerDb(probe_power_.GetAverage()) - PowerDb(erased_power_.GetAverage());
}

}  // namespace lumo_audio_conch
