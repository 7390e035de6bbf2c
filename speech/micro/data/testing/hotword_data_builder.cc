/*
 * Builds the tagged binary records of the hotword data format for tests, in a chosen field order
 * and, if asked, deliberately malformed. Calls on a RecordBuilder queue header words and fields
 * without writing anything; Build then orders them and AppendTo writes the bytes, recursing into
 * nested records with one shared output and random generator. The functions that take config
 * structs turn each struct into a builder, from the innermost records up to the whole data file.
 * FinishHotwordDataFile comes last, because it adds the model id and fills in a checksum computed
 * over the built bytes.
 */
#include "speech/micro/data/testing/hotword_data_builder.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "speech/micro/data/hotword_data_checksum.h"

namespace speech {
namespace micro {
namespace test {

// One queued field. kValue and kArray use bytes, kRecord holds exactly one builder in records, and
// kRecords holds any number. The alignment, padding and gap handling apply to kArray alone, while
// depends_on lists the ids of fields that must be written before this one.
struct RecordBuilder::Entry {
  enum Kind { kValue, kRecord, kArray, kRecords };
  Kind kind = kValue;
  uint8_t id = 0;
  std::vector<uint8_t> bytes;
  uint32_t alignment = 1;
  uint32_t padding = 0;
  std::vector<uint8_t> depends_on;
  std::vector<RecordBuilder> records;
  bool last = false;
};

namespace {

// Takes the low width bytes, lowest first, so a negative number cast to uint64_t keeps its two's
// complement form: -1234 with width 2 gives 0x2E, 0xFB. Width must not exceed 8, or the shift
// would reach the size of the type.
std::vector<uint8_t> LittleEndian(uint64_t value, int width) {
  std::vector<uint8_t> bytes(width);
  for (int i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

}  // namespace

// These are defaulted here, after Entry is defined, because copying or destroying the entries
// needs the complete type. A copy duplicates nested builders too, so changing it leaves the source
// as it was.
RecordBuilder::RecordBuilder() = default;
RecordBuilder::RecordBuilder(const RecordBuilder&) = default;
RecordBuilder& RecordBuilder::operator=(const RecordBuilder&) = default;
RecordBuilder::~RecordBuilder() = default;

// Header words have no id. They are written right after the count byte, in the order added, and
// are included in the count.
RecordBuilder& RecordBuilder::Header(uint16_t value) {
  header_.push_back(value);
  return *this;
}

// Like the other integer setters, this keeps the low bytes without a range check: 300 is stored as
// 44.
RecordBuilder& RecordBuilder::Int8(uint8_t id, int64_t value) {
  return Raw(id, LittleEndian(static_cast<uint64_t>(value), 1));
}
RecordBuilder& RecordBuilder::Int16(uint8_t id, int64_t value) {
  return Raw(id, LittleEndian(static_cast<uint64_t>(value), 2));
}
RecordBuilder& RecordBuilder::Int32(uint8_t id, int64_t value) {
  return Raw(id, LittleEndian(static_cast<uint64_t>(value), 4));
}
RecordBuilder& RecordBuilder::Int64(uint8_t id, int64_t value) {
  return Raw(id, LittleEndian(static_cast<uint64_t>(value), 8));
}
// Copies the bit pattern rather than converting the number, so 1.0f becomes 0x3F800000 and is
// written as 00 00 80 3F.
RecordBuilder& RecordBuilder::Float(uint8_t id, float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof(bits));
  return Raw(id, LittleEndian(bits, 4));
}

// Writes the bytes straight after the id with no alignment. Their number is not checked against
// any field type, so a test can give a field an odd width.
RecordBuilder& RecordBuilder::Raw(uint8_t id, std::vector<uint8_t> value) {
  Entry entry;
  entry.id = id;
  entry.bytes = std::move(value);
  entries_.push_back(std::move(entry));
  return *this;
}

// Stores a copy, so later changes to the argument have no effect here. The nested record is
// written after the id with its own count byte.
RecordBuilder& RecordBuilder::Record(uint8_t id, const RecordBuilder& record) {
  Entry entry;
  entry.kind = Entry::kRecord;
  entry.id = id;
  entry.records.push_back(record);
  entries_.push_back(std::move(entry));
  return *this;
}

// The single byte 0xFF stands where a nested record's count would be. The field still counts as an
// entry of its parent.
RecordBuilder& RecordBuilder::Absent(uint8_t id) { return Raw(id, {0xFF}); }

// alignment must not be 0, as it is used as a divisor when there are bytes to write. padding_bytes
// is a fixed number of zeros after the data, not worked out from the position.
RecordBuilder& RecordBuilder::Array(uint8_t id, std::vector<uint8_t> bytes, uint32_t alignment,
                                    uint32_t padding_bytes, std::vector<uint8_t> depends_on) {
  Entry entry;
  entry.kind = Entry::kArray;
  entry.id = id;
  entry.bytes = std::move(bytes);
  entry.alignment = alignment;
  entry.padding = padding_bytes;
  entry.depends_on = std::move(depends_on);
  entries_.push_back(std::move(entry));
  return *this;
}

// The elements are written back to back without ids, so their number can be learned only from the
// field named by depends_on.
RecordBuilder& RecordBuilder::Records(uint8_t id, std::vector<RecordBuilder> elements,
                                      uint8_t depends_on) {
  Entry entry;
  entry.kind = Entry::kRecords;
  entry.id = id;
  entry.records = std::move(elements);
  entry.depends_on = {depends_on};
  entries_.push_back(std::move(entry));
  return *this;
}

// Drops every entry with this id, repeats included, and does nothing if there is none. Entries
// inside nested records are not touched.
RecordBuilder& RecordBuilder::Remove(uint8_t id) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [id](const Entry& e) { return e.id == id; }),
                 entries_.end());
  return *this;
}

// Marks the entries present now; a field added later with the same id is not pinned.
RecordBuilder& RecordBuilder::PinLast(uint8_t id) {
  for (Entry& e : entries_) {
    if (e.id == id) e.last = true;
  }
  return *this;
}

// Replaces the count byte alone. The fields written stay the same, so the count can be made to
// disagree with them.
RecordBuilder& RecordBuilder::SetCount(uint8_t count) {
  count_override_ = count;
  return *this;
}

std::vector<uint8_t> RecordBuilder::Build(const WriteOptions& options) const {
  std::vector<uint8_t> out;
  // One generator serves the whole tree of records, so a seed reproduces the full output, while
  // nested records of the same shape can still be shuffled differently.
  std::mt19937 rng(options.seed);
  AppendTo(&out, options, &rng);
  return out;
}

void RecordBuilder::AppendTo(std::vector<uint8_t>* out, const WriteOptions& options,
                             std::mt19937* rng) const {
  // The order asked for, pinned entries last, then each array's length fields pulled
  // in front of it.
  std::vector<size_t> order;
  // Pinned entries are held back here so that sorting and shuffling cannot move them.
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].last) order.push_back(i);
  }
  switch (options.order) {
    case FieldOrder::kAsAdded:
      break;
    case FieldOrder::kAscending:
      // The sort is stable, so repeated ids stay in the order they were added.
      std::stable_sort(order.begin(), order.end(),
                       [this](size_t a, size_t b) { return entries_[a].id < entries_[b].id; });
      break;
    case FieldOrder::kDescending:
      std::stable_sort(order.begin(), order.end(),
                       [this](size_t a, size_t b) { return entries_[a].id > entries_[b].id; });
      break;
    case FieldOrder::kShuffled:
      std::shuffle(order.begin(), order.end(), *rng);
      break;
  }
  // Pinned entries follow in the order they were added, whatever order was asked for.
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].last) order.push_back(i);
  }
  std::vector<size_t> sequence;
  std::vector<bool> emitted(entries_.size(), false);
  // A std::function, because the lambda has to call itself. For a layer in ascending order, field
  // 1 pulls in 254 and 7 and field 2 pulls in 253 and 8, so the sequence starts 254, 7, 1, 253, 8,
  // 2, 3.
  std::function<void(size_t)> emit = [&](size_t i) {
    if (emitted[i]) return;
    // Set before the dependencies are followed, so fields that depend on each other cannot recurse
    // without end.
    emitted[i] = true;
    // One occurrence of each length field goes first; a repeat stays where the order
    // puts it.
    for (uint8_t dep : entries_[i].depends_on) {
      bool present = false;
      for (size_t j = 0; j < entries_.size(); ++j) {
        present = present || (emitted[j] && entries_[j].id == dep);
      }
      // Picks the first matching entry in the order added. If the length field was removed,
      // nothing matches and the array is written without it.
      for (size_t j = 0; j < entries_.size() && !present; ++j) {
        if (entries_[j].id == dep && !emitted[j]) {
          emit(j);
          present = true;
        }
      }
    }
    // Appended after the dependencies, which is what places them in front.
    sequence.push_back(i);
  };
  for (size_t i : order) emit(i);

  // Header words and fields both count: a speaker model has one version word and six fields,
  // giving 7. The result is cut to one byte when written.
  const size_t count = count_override_ >= 0 ? static_cast<size_t>(count_override_)
                                            : header_.size() + entries_.size();
  out->push_back(static_cast<uint8_t>(count));
  for (uint16_t value : header_) {
    out->push_back(static_cast<uint8_t>(value));
    out->push_back(static_cast<uint8_t>(value >> 8));
  }
  for (size_t i : sequence) {
    const Entry& e = entries_[i];
    out->push_back(e.id);
    switch (e.kind) {
      case Entry::kValue:
        out->insert(out->end(), e.bytes.begin(), e.bytes.end());
        break;
      case Entry::kRecord:
        // The nested record appends to the same output, so array alignment inside it counts from
        // the start of the outermost record. Building it alone can give different gaps.
        e.records[0].AppendTo(out, options, rng);
        break;
      case Entry::kArray:
        // An empty array is just its id: no gap, no data and no padding.
        if (e.bytes.empty()) break;
        while (out->size() % e.alignment != 0) out->push_back(options.gap_byte);
        // The gap before the data was filled with the caller's gap_byte, while the padding after
        // it is zero. With alignment 8 and the id ending at 26, six gap bytes put the data at 32.
        out->insert(out->end(), e.bytes.begin(), e.bytes.end());
        out->insert(out->end(), e.padding, 0);
        break;
      case Entry::kRecords:
        for (const RecordBuilder& element : e.records) element.AppendTo(out, options, rng);
        break;
    }
  }
}

// Conversion to uint8_t is modulo 256, so -1 becomes 255.
std::vector<uint8_t> Int8Bytes(const std::vector<int8_t>& values) {
  return std::vector<uint8_t>(values.begin(), values.end());
}

std::vector<uint8_t> Int16Bytes(const std::vector<int16_t>& values) {
  std::vector<uint8_t> bytes;
  for (int16_t v : values) {
    for (uint8_t b : LittleEndian(static_cast<uint16_t>(v), 2)) bytes.push_back(b);
  }
  return bytes;
}

std::vector<uint8_t> Int32Bytes(const std::vector<int32_t>& values) {
  std::vector<uint8_t> bytes;
  for (int32_t v : values) {
    for (uint8_t b : LittleEndian(static_cast<uint32_t>(v), 4)) bytes.push_back(b);
  }
  return bytes;
}

std::vector<uint8_t> FloatBytes(const std::vector<float>& values) {
  std::vector<uint8_t> bytes;
  for (float v : values) {
    uint32_t bits;
    memcpy(&bits, &v, sizeof(bits));
    for (uint8_t b : LittleEndian(bits, 4)) bytes.push_back(b);
  }
  return bytes;
}

namespace {

// A null pointer or a length of zero or less gives an empty array. Other bytes are copied in
// memory order, with no conversion of multi-byte elements.
std::vector<uint8_t> BytesAt(const uint8_t* data, int64_t length) {
  if (!data || length <= 0) return {};
  return std::vector<uint8_t>(data, data + length);
}

// Rounds the number of elements, not bytes, up to a multiple of 8. Ten elements of 2 bytes need 6
// more elements, so 12 bytes; the outer remainder turns a full 8 into 0.
uint32_t PaddingBytes(int64_t count, int64_t width) {
  if (count <= 0) return 0;
  return static_cast<uint32_t>((8 - count % 8) % 8 * width);
}

}  // namespace

RecordBuilder FilterbankConfigRecord(const FilterbankConfig& c) {
  // Fields are added in the order that kAsAdded writes them, so moving a call changes those bytes.
  // The same holds for the builders below, some of which add ids out of numeric order.
  RecordBuilder r;
  r.Int32(1, c.bits_NOT_USED)
      .Int32(2, c.channels)
      .Float(3, c.upper_band_limit)
      .Float(4, c.lower_band_limit)
      .Int32(5, c.output_scale)
      .Int32(6, c.use_sqrt_correction_scale);
  return r;
}

RecordBuilder SpectralSubtractionConfigRecord(const SpectralSubtractionConfig& c) {
  RecordBuilder r;
  r.Float(1, c.smoothing)
      .Float(2, c.min_signal_remaining)
      .Int32(3, c.clamping)
      .Int16(4, c.smoothing_bits)
      .Float(5, c.alternate_smoothing);
  return r;
}

RecordBuilder PcanAutoGainControlConfigRecord(const PcanAutoGainControlConfig& c) {
  RecordBuilder r;
  r.Int32(1, c.mode).Float(2, c.strength).Float(3, c.offset).Int16(4, c.gain_bits);
  return r;
}

RecordBuilder AutoGainControlConfigRecord(const AutoGainControlConfig& c) {
  RecordBuilder r;
  r.Int32(1, c.enabled)
      .Float(2, c.max_signal_gain)
      .Float(3, c.max_noise_gain)
      .Int16(4, c.max_snr)
      .Float(5, c.buffer_ms)
      .Int32(6, c.ramp_step_ms);
  return r;
}

RecordBuilder FrontendConfigRecord(const FrontendConfig& c) {
  RecordBuilder r;
  r.Int32(1, c.frame_step_ms)
      .Int32(2, c.frame_size_ms)
      .Float(3, c.window_preemp)
      .Int32(4, c.stacker_left_context)
      .Int32(5, c.stacker_right_context)
      .Int32(6, c.OBSOLETE_stacker_step)
      .Record(7, FilterbankConfigRecord(c.filterbank_config))
      .Record(8, SpectralSubtractionConfigRecord(c.spectral_subtraction_config))
      .Record(9, AutoGainControlConfigRecord(c.auto_gain_control_config))
      .Int32(10, c.auto_scale_fft_input)
      .Record(11, PcanAutoGainControlConfigRecord(c.pcan_auto_gain_control_config))
      .Int32(12, c.apply_log_to_filterbank_output);
  return r;
}

RecordBuilder TargetConfigRecord(const TargetConfig& c) {
  RecordBuilder r;
  r.Int16(1, c.smoothing_window_size).Float(2, c.threshold);
  return r;
}

RecordBuilder HotwordConfigRecord(const HotwordConfig& c) {
  RecordBuilder r;
  // Fields 2 and 251 hold the lengths of arrays 3 and 4. Field 2 counts 16-bit ids, so the byte
  // length is twice its value.
  r.Float(1, c.threshold)
      .Float(5, c.lower_threshold)
      .Float(6, c.enrollment_threshold)
      .Int16(2, c.num_targets)
      .Array(3, BytesAt(c.target_ids, 2 * static_cast<int64_t>(c.num_targets)), 2, 0, {2})
      .Int16(7, c.score_target_id)
      .Int32(251, c.phrase_size)
      .Array(4, BytesAt(c.phrase, c.phrase_size), 1, 0, {251});
  return r;
}

RecordBuilder DeepHotwordConfigRecord(const DeepHotwordConfig& c) {
  std::vector<RecordBuilder> hotwords;
  // A null pointer gives no elements, but the count field is still written as the struct holds it,
  // so the two can differ.
  for (int32_t i = 0; c.hotwords && i < c.num_hotwords; ++i) {
    hotwords.push_back(HotwordConfigRecord(c.hotwords[i]));
  }
  std::vector<RecordBuilder> targets;
  for (int32_t i = 0; c.targets && i < c.num_targets; ++i) {
    targets.push_back(TargetConfigRecord(c.targets[i]));
  }
  RecordBuilder r;
  r.Int32(1, c.num_hotwords)
      .Int32(2, c.num_targets)
      .Records(3, hotwords, 1)
      .Records(4, targets, 2)
      .Int32(5, c.sliding_window_size);
  return r;
}

RecordBuilder TwoDPatchConfigRecord(const TwoDPatchConfig& c) {
  RecordBuilder r;
  r.Int8(1, c.patch_rows)
      .Int8(2, c.patch_cols)
      .Int8(3, c.stride_rows)
      .Int8(4, c.stride_cols)
      .Int16(5, c.patch_node_depth);
  return r;
}

RecordBuilder LayerConfigRecord(const LayerConfig& c) {
  RecordBuilder r;
  // Each array depends on both its element count and its element width, since a reader needs the
  // two to know the byte length. Ten weights of 2 bytes give 20 data bytes and 12 of padding.
  r.Int32(254, c.weights_size)
      .Array(1, BytesAt(c.weights, static_cast<int64_t>(c.weights_size) * c.bytes_per_weight), 16,
             PaddingBytes(c.weights_size, c.bytes_per_weight), {254, 7})
      .Int32(253, c.biases_size)
      .Array(2, BytesAt(c.biases, static_cast<int64_t>(c.biases_size) * c.bytes_per_bias), 16,
             PaddingBytes(c.biases_size, c.bytes_per_bias), {253, 8})
      .Int32(3, c.output_scale)
      .Int32(4, c.input_dimension)
      .Int32(5, c.output_dimension)
      .Int32(6, c.weights_stride)
      .Int8(7, c.bytes_per_weight)
      .Int8(8, c.bytes_per_bias)
      .Int8(9, c.activation_type)
      .Int8(10, c.patch_dimension_DEPRECATED)
      .Int16(11, c.patch_size_NOT_USED)
      .Int16(12, c.num_patches_NOT_USED)
      .Int16(13, c.patch_node_depth_NOT_USED)
      .Int8(14, c.filter_type)
      .Record(15, TwoDPatchConfigRecord(c.patch_info))
      .Int16(16, c.delay_before_output)
      .Int32(17, c.use_partial_input);
  return r;
}

RecordBuilder NeuralNetConfigRecord(const NeuralNetConfig& c) {
  std::vector<RecordBuilder> layers;
  for (int32_t i = 0; c.layers && i < c.num_layers; ++i) {
    layers.push_back(LayerConfigRecord(c.layers[i]));
  }
  RecordBuilder r;
  // The magic number is a header word, so the count is one more than the number of fields. The
  // external model in field 7 is aligned to 16 but gets no padding.
  r.Header(kNeuralNetConfigMagic)
      .Int32(1, c.num_layers)
      .Records(2, layers, 1)
      .Int8(3, c.weight_type)
      .Int8(4, c.bias_type)
      .Int32(5, c.flags)
      .Int8(6, c.model_type)
      .Int32(248, c.external_model_size)
      .Array(7, BytesAt(c.external_model, c.external_model_size), 16, 0, {248})
      .Float(8, c.model_output_scale)
      .Int32(9, c.output_function);
  return r;
}

RecordBuilder FrontendToNNInputStackerConfigRecord(const FrontendToNNInputStackerConfig& c) {
  RecordBuilder r;
  r.Int16(1, c.stacked_frame_left_context)
      .Int16(2, c.stacked_frame_right_context)
      .Int32(3, c.stacked_frame_step)
      .Int32(4, c.rewind_steps)
      .Int32(5, c.process_steps);
  return r;
}

RecordBuilder FrontendToNNInputConfigRecord(const FrontendToNNInputConfig& c) {
  RecordBuilder r;
  r.Record(1, FrontendToNNInputStackerConfigRecord(c.stacker));
  return r;
}

RecordBuilder ConfidenceIntervalConfigRecord(const ConfidenceIntervalConfig& c) {
  RecordBuilder r;
  r.Int32(1, c.label).Float(2, c.left_boundary_inclusive).Float(3, c.right_boundary_exclusive);
  return r;
}

RecordBuilder DeepVerifierConfigRecord(const DeepVerifierConfig& c) {
  std::vector<RecordBuilder> intervals;
  for (int32_t i = 0; c.intervals && i < c.num_intervals; ++i) {
    intervals.push_back(ConfidenceIntervalConfigRecord(c.intervals[i]));
  }
  RecordBuilder r;
  // dvector_type is an int32_t in the struct but takes one byte here, so just its low 8 bits are
  // kept.
  r.Int64(1, c.id)
      .Float(2, c.threshold)
      .Int8(3, c.dvector_type)
      .Int32(4, c.OBSOLETE_rewind_frames)
      .Int32(7, c.OBSOLETE_unstacked_rewind_frames)
      .Float(5, c.adaptation_threshold)
      .Float(6, c.authentication_threshold)
      .Int8(8, c.max_voice_unlock_impostor_attempts)
      .Int32(9, c.num_intervals)
      .Records(10, intervals, 9);
  return r;
}

RecordBuilder DeepVerifierSpeakerModelRecord(const DeepVerifierSpeakerModel& m) {
  RecordBuilder r;
  // In the order added and with a zero gap byte, this follows the same layout as
  // WriteDeepVerifierSpeakerModel. Unlike that writer, it does not reject a type that does not fit
  // one byte.
  r.Header(kDeepVerifierSpeakerModelVersion)
      .Int64(1, m.verifier_id)
      .Int16(2, m.magnitude)
      .Int32(3, m.train_count)
      .Int32(4, m.activations_size)
      .Array(5, BytesAt(m.activations, m.activations_size), 8,
             PaddingBytes(m.activations_size, 1), {4})
      .Int8(6, m.dvector_type);
  return r;
}

namespace {

template <typename T>
void OptionalRecord(RecordBuilder* r, uint8_t id, const T* record,
                    RecordBuilder (*writer)(const T&)) {
  // A null pointer becomes an explicit absent marker instead of a missing field, so the parent's
  // count does not depend on which optional records are set.
  if (record) {
    r->Record(id, writer(*record));
  } else {
    r->Absent(id);
  }
}

}  // namespace

RecordBuilder MicroHotwordConfigRecord(const MicroHotwordConfig& c) {
  RecordBuilder r;
  r.Int32(1, c.flags)
      .Record(2, FrontendConfigRecord(c.frontend_config))
      .Record(3, DeepHotwordConfigRecord(c.hotword_config));
  OptionalRecord(&r, 10, c.hotword_frontend_to_nn_input, &FrontendToNNInputConfigRecord);
  OptionalRecord(&r, 4, c.speaker_id_config, &DeepVerifierConfigRecord);
  OptionalRecord(&r, 11, c.speaker_id_frontend_to_nn_input, &FrontendToNNInputConfigRecord);
  OptionalRecord(&r, 5, c.coarse_hotword_config, &DeepHotwordConfigRecord);
  OptionalRecord(&r, 12, c.coarse_hotword_frontend_to_nn_input, &FrontendToNNInputConfigRecord);
  r.Int32(6, c.rewind_frames)
      .Int32(7, c.coarse_pad_frames)
      .Int32(8, c.audio_pad_ms)
      .Int32(9, c.maximum_audio_preamble_ms);
  return r;
}

RecordBuilder MicroHotwordDataFileRecord(const MicroHotwordDataFile& f) {
  RecordBuilder r;
  // Two header words come before the fields: the magic number, then the version. The model id and
  // checksum are left to FinishHotwordDataFile.
  r.Header(kMicroHotwordDataFileMagic)
      .Header(kMicroHotwordDataFileVersion)
      .Int32(5, f.minor_version)
      .Record(1, MicroHotwordConfigRecord(f.config));
  OptionalRecord(&r, 2, f.hotword_nn_config, &NeuralNetConfigRecord);
  OptionalRecord(&r, 3, f.coarse_hotword_nn_config, &NeuralNetConfigRecord);
  OptionalRecord(&r, 4, f.speaker_id_nn_config, &NeuralNetConfigRecord);
  return r;
}

std::vector<uint8_t> FinishHotwordDataFile(RecordBuilder root, const std::string& model_id_text,
                                           const WriteOptions& options) {
  std::vector<uint8_t> model_id(model_id_text.begin(), model_id_text.end());
  // Reserves zeroed room for the checksum after the text, so field 254 holds the text length plus
  // kHotwordDataChecksumSize.
  model_id.resize(model_id.size() + kHotwordDataChecksumSize, 0);
  // Removes earlier copies first, so finishing a root that already has these fields does not
  // repeat them. root is passed by value, so the caller's builder keeps its own.
  root.Remove(254).Remove(255);
  // Pinning 254 and then 255, with no padding on the array, makes the reserved room the very last
  // bytes of the file in any field order. A field pinned after these would break that.
  root.Int16(254, static_cast<int64_t>(model_id.size()))
      .Array(255, model_id, 16, 0, {254})
      .PinLast(254)
      .PinLast(255);
  std::vector<uint8_t> file = root.Build(options);
  uint8_t checksum[kHotwordDataChecksumSize];
  // Runs on the complete file while the reserved room still holds zeros; the result then replaces
  // them. Any later change to the bytes would need a new checksum.
  ComputeHotwordDataChecksum(file.data(), static_cast<uint32_t>(file.size()), checksum);
  memcpy(file.data() + file.size() - kHotwordDataChecksumSize, checksum,
         kHotwordDataChecksumSize);
  return file;
}

}  // namespace test
}  // namespace micro
}  // namespace speech
