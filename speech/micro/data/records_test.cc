// Record readers: round trips through the builder, defaults, required fields, the
// placement of in-place arrays, and every failure message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "speech/micro/data/frontend_config.h"
#include "speech/micro/data/hotword_data_file.h"
#include "speech/micro/data/hotword_data_test_util.h"
#include "speech/micro/data/network_config.h"
#include "speech/micro/data/speaker_verification_config.h"
#include "speech/micro/data/testing/hotword_data_builder.h"
#include "speech/micro/data/testing/sample_hotword_data.h"

namespace speech {
namespace micro {
namespace test {
namespace {

// Ties an arena's lifetime to a scope. Records and element arrays that readers allocate from it
// become invalid when this object is destroyed, so a test must finish its checks on parsed data
// before then. The destructor also runs when a failed ASSERT returns early from the test.
class GrowableArena {
 public:
  GrowableArena() { MemoryArena::InitGrowable(&arena_); }
  ~GrowableArena() { MemoryArena::Release(&arena_); }
  MemoryArena* get() { return &arena_; }

 private:
  MemoryArena arena_;
};

// Writes the same sample in six field layouts and expects the same parsed file each time, so a
// reader cannot depend on ids arriving in ascending order. The last number in each WriteOptions is
// the byte put in alignment gaps, and two of the shuffled cases make it nonzero.
TEST(RecordsTest, EveryFieldOfEveryRecordRoundTripsInAnyOrder) {
  SampleHotwordData sample;
  struct Case {
    const char* name;
    WriteOptions options;
  } cases[] = {
      {"as added", {FieldOrder::kAsAdded, 1, 0}},
      {"ascending", {FieldOrder::kAscending, 1, 0}},
      {"descending", {FieldOrder::kDescending, 1, 0}},
      {"shuffled 1", {FieldOrder::kShuffled, 1, 0}},
      {"shuffled 2", {FieldOrder::kShuffled, 2, 0x5A}},
      {"shuffled 3", {FieldOrder::kShuffled, 3, 0xFF}},
  };
  for (const Case& c : cases) {
    // Adds the case name to failures raised inside the loop, including those reported from
    // ExpectSameFile, which would otherwise not tell which layout broke.
    SCOPED_TRACE(c.name);
    // The bytes must outlive the parsed file, because the weights, biases and target ids in it
    // point into this vector. Without a model id, the reader has to leave a null pointer and a
    // length of 0, which is checked below.
    const std::vector<uint8_t> bytes = sample.Build(c.options, /*with_model_id=*/false);
    GrowableArena arena;
    MicroHotwordDataFile parsed;
    bool ok = false;
    EXPECT_EQ(RunReader(&ReadMicroHotwordDataFile, bytes, arena.get(), true, &ok, &parsed), "");
    ASSERT_TRUE(ok);
    ExpectSameFile(parsed, sample.file());
    EXPECT_EQ(parsed.model_id, nullptr);
    EXPECT_EQ(parsed.model_id_length, 0);
    // Arrays are used in place.
    const uint8_t* weights = parsed.hotword_nn_config->layers[0].weights;
    // The pointer must fall inside the input buffer, which proves that the weights were not copied
    // into the arena.
    EXPECT_TRUE(weights >= bytes.data() && weights < bytes.data() + bytes.size());
    // Alignment is measured as an offset from the start of the buffer, not as a memory address, so
    // it holds wherever the buffer itself is placed.
    EXPECT_EQ((weights - bytes.data()) % 16, 0);
    // In-place arrays are exposed as raw bytes, so wider values go through a little-endian load.
    // The second argument counts elements, not bytes: index 3 of 16-bit weights means bytes 6 and
    // 7.
    EXPECT_EQ(LoadInt16Le(parsed.hotword_nn_config->layers[1].weights, 3), -4000);
    EXPECT_EQ(LoadInt32Le(parsed.hotword_nn_config->layers[0].biases, 1), -200);
    EXPECT_EQ(LoadInt16Le(parsed.config.hotword_config.hotwords[0].target_ids, 2), 2);
  }
}

// A plain field may occur twice, and the last one wins. This does not extend to counts and widths
// that an in-place array has already used: FailuresAndTheirMessages expects those to be refused
// when they come again after the array.
TEST(RecordsTest, RepeatedFieldsTakeTheLaterValue) {
  FilterbankConfig filterbank{12, 40, 8000.0f, 100.0f, 1, 0};
  RecordBuilder record = FilterbankConfigRecord(filterbank);
  // Appends second values for fields 2 and 3 behind the complete record. lower_band_limit is not
  // repeated and must keep the 100 from the first pass.
  record.Int32(2, 64).Float(3, 4000.0f);
  GrowableArena arena;
  FilterbankConfig parsed;
  bool ok = false;
  RunReader(&ReadFilterbankConfig, record.Build(), arena.get(), true, &ok, &parsed);
  ASSERT_TRUE(ok);
  EXPECT_EQ(parsed.channels, 64);
  EXPECT_EQ(parsed.upper_band_limit, 4000.0f);
  EXPECT_EQ(parsed.lower_band_limit, 100.0f);

  // A repeated embedded record is read again as a whole: fields it lacks go back to
  // their defaults.
  SampleHotwordData sample;
  FrontendConfig frontend = sample.file().config.frontend_config;
  RecordBuilder again = FrontendConfigRecord(frontend);
  // The second copy of field 8 carries just smoothing. Its other members must therefore read as
  // 0.05 and 0, the defaults, and not as whatever the first copy held; merging the two copies
  // would break this.
  again.Record(8, RecordBuilder().Float(1, 0.5f));
  FrontendConfig parsed_frontend;
  RunReader(&ReadFrontendConfig, again.Build(), arena.get(), true, &ok, &parsed_frontend);
  ASSERT_TRUE(ok);
  EXPECT_EQ(parsed_frontend.spectral_subtraction_config.smoothing, 0.5f);
  EXPECT_EQ(parsed_frontend.spectral_subtraction_config.min_signal_remaining, 0.05f);
  EXPECT_EQ(parsed_frontend.spectral_subtraction_config.clamping, 0);
}

// Checks the values that readers supply for absent fields. Some calls let the reader create its
// record and others hand it one already filled with other values, since a reader that set defaults
// only on new records would leave stale values behind in a reused one.
TEST(RecordsTest, DefaultsAndDefaultSubRecords) {
  GrowableArena arena;
  bool ok = false;
  // Sub-records without required fields read from a count of 0 or from the end.
  for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>{0}, std::vector<uint8_t>{}}) {
    SpectralSubtractionConfig ss;
    // With false, the reader has to create the record in the arena itself rather than fill one
    // that the caller hands over. An empty buffer, without even a count byte, is accepted here
    // because this record has no required field.
    EXPECT_EQ(RunReader(&ReadSpectralSubtractionConfig, bytes, arena.get(), false, &ok, &ss), "");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ss.smoothing, 0.04f);
    EXPECT_EQ(ss.min_signal_remaining, 0.05f);
    EXPECT_EQ(ss.clamping, 0);
    EXPECT_EQ(ss.smoothing_bits, 0);
    EXPECT_EQ(ss.alternate_smoothing, 0.0f);
    PcanAutoGainControlConfig pcan;
    RunReader(&ReadPcanAutoGainControlConfig, bytes, arena.get(), false, &ok, &pcan);
    ASSERT_TRUE(ok);
    EXPECT_EQ(pcan.mode, 0);
    EXPECT_EQ(pcan.strength, 0.95f);
    EXPECT_EQ(pcan.offset, 0.001f);
    EXPECT_EQ(pcan.gain_bits, 21);
    AutoGainControlConfig agc;
    RunReader(&ReadAutoGainControlConfig, bytes, arena.get(), false, &ok, &agc);
    ASSERT_TRUE(ok);
    EXPECT_EQ(agc.enabled, 0);
    EXPECT_EQ(agc.max_signal_gain, 30.0f);
    EXPECT_EQ(agc.max_noise_gain, 10.0f);
    EXPECT_EQ(agc.max_snr, 10);
    EXPECT_EQ(agc.buffer_ms, 100.0f);
    EXPECT_EQ(agc.ramp_step_ms, 10);
    // Starts from nonzero values and is handed to the reader, so zeros afterwards show that the
    // reader reset the record before reading fields.
    TwoDPatchConfig patch{1, 2, 3, 4, 5};
    RunReader(&ReadTwoDPatchConfig, bytes, arena.get(), true, &ok, &patch);
    ASSERT_TRUE(ok);
    // The bitwise OR of the five integers is 0 only when each of them is 0, so one check covers
    // them together.
    EXPECT_EQ(patch.patch_rows | patch.patch_cols | patch.stride_rows | patch.stride_cols |
                  patch.patch_node_depth,
              0);
  }

  // Only the required fields: everything else at its default, also in a record that
  // held other values before.
  SampleHotwordData sample;
  FrontendConfig frontend = sample.file().config.frontend_config;
  RecordBuilder minimal = FrontendConfigRecord(frontend);
  // Drops the optional ids. The ones that stay are required, as the failure table shows for 3 and
  // 7, whose removal makes the reader fail.
  for (uint8_t id : {6, 8, 9, 10, 11, 12}) minimal.Remove(id);
  // Copies the full sample first, so a default that the reader forgot to write would show up as a
  // leftover sample value. This matters most for defaults other than 0, such as 3 for
  // OBSOLETE_stacker_step and 1 for apply_log_to_filterbank_output.
  FrontendConfig parsed = frontend;
  RunReader(&ReadFrontendConfig, minimal.Build(), arena.get(), true, &ok, &parsed);
  ASSERT_TRUE(ok);
  EXPECT_EQ(parsed.OBSOLETE_stacker_step, 3);
  EXPECT_EQ(parsed.spectral_subtraction_config.smoothing, 0.04f);
  EXPECT_EQ(parsed.spectral_subtraction_config.min_signal_remaining, 0.05f);
  EXPECT_EQ(parsed.spectral_subtraction_config.clamping, 0);
  EXPECT_EQ(parsed.auto_gain_control_config.max_signal_gain, 30.0f);
  EXPECT_EQ(parsed.auto_scale_fft_input, 0);
  EXPECT_EQ(parsed.pcan_auto_gain_control_config.gain_bits, 21);
  EXPECT_EQ(parsed.apply_log_to_filterbank_output, 1);

  LayerConfig layer = sample.file().hotword_nn_config->layers[0];
  RecordBuilder layer_record = LayerConfigRecord(layer);
  // Removes the embedded patch record along with the scalar options. An embedded record that never
  // appears must still end up with its own defaults, which the patch_info checks below look at.
  for (uint8_t id : {9, 10, 11, 12, 13, 14, 15, 16, 17}) layer_record.Remove(id);
  LayerConfig parsed_layer = layer;
  RunReader(&ReadLayerConfig, layer_record.Build(), arena.get(), true, &ok, &parsed_layer);
  ASSERT_TRUE(ok);
  EXPECT_EQ(parsed_layer.activation_type, 0);
  EXPECT_EQ(parsed_layer.patch_info.patch_node_depth, 0);
  EXPECT_EQ(parsed_layer.patch_info.stride_cols, 0);
  EXPECT_EQ(parsed_layer.use_partial_input, 0);

  RecordBuilder net = NeuralNetConfigRecord(*sample.file().hotword_nn_config);
  // A null external_model is accepted here because model_type falls back to 0. With model_type 1
  // the same absence is an error, as the last entry of the failure table shows.
  for (uint8_t id : {6, 248, 7, 8, 9}) net.Remove(id);
  NeuralNetConfig parsed_net;
  RunReader(&ReadNeuralNetConfig, net.Build(), arena.get(), false, &ok, &parsed_net);
  ASSERT_TRUE(ok);
  EXPECT_EQ(parsed_net.model_output_scale, 1.0f);
  EXPECT_EQ(parsed_net.external_model, nullptr);
  EXPECT_EQ(parsed_net.model_type, 0);

  HotwordConfig parsed_hotword;
  // Builds a complete hotword with a threshold, a target count of 0 and an empty id array.
  // target_ids stays null although its field was present, so the check for required fields cannot
  // be based on the pointer being non-null.
  RunReader(&ReadHotwordConfig,
            RecordBuilder().Float(1, 0.5f).Int16(2, 0).Array(3, {}, 2, 0, {2}).Build(),
            arena.get(), false, &ok, &parsed_hotword);
  ASSERT_TRUE(ok);
  EXPECT_EQ(parsed_hotword.target_ids, nullptr);  // A count of 0 counts as set.
  EXPECT_EQ(parsed_hotword.lower_threshold, -1.0f);
  EXPECT_EQ(parsed_hotword.enrollment_threshold, -1.0f);
  EXPECT_EQ(parsed_hotword.score_target_id, -1);
  EXPECT_EQ(parsed_hotword.phrase, nullptr);

  FrontendToNNInputStackerConfig stacker;
  RunReader(&ReadFrontendToNNInputStackerConfig, RecordBuilder().Int16(1, 2).Int16(2, 1).Build(),
            arena.get(), false, &ok, &stacker);
  ASSERT_TRUE(ok);
  EXPECT_EQ(stacker.process_steps, 1);
  EXPECT_EQ(stacker.rewind_steps, 0);

  DeepVerifierConfig verifier;
  // Field 2, the threshold, is enough for a valid verifier. Intervals may be left out altogether,
  // giving a count of 0 and a null pointer, but field 10 without a preceding count is an error.
  RunReader(&ReadDeepVerifierConfig, RecordBuilder().Float(2, 0.5f).Build(), arena.get(), false,
            &ok, &verifier);
  ASSERT_TRUE(ok);
  EXPECT_EQ(verifier.id, 0);
  EXPECT_EQ(verifier.OBSOLETE_rewind_frames, -1);
  EXPECT_EQ(verifier.OBSOLETE_unstacked_rewind_frames, -1);
  EXPECT_EQ(verifier.adaptation_threshold, 1.0f);
  EXPECT_EQ(verifier.authentication_threshold, 1.0f);
  EXPECT_EQ(verifier.num_intervals, 0);
  EXPECT_EQ(verifier.intervals, nullptr);

  MicroHotwordConfig config;
  RecordBuilder config_record = MicroHotwordConfigRecord(sample.file().config);
  // Leaves out the optional ids, among them those of nested records held by pointer. For such a
  // record absence shows as null, unlike embedded records, which are filled with defaults.
  for (uint8_t id : {1, 4, 5, 6, 7, 8, 9, 10, 11, 12}) config_record.Remove(id);
  RunReader(&ReadMicroHotwordConfig, config_record.Build(), arena.get(), false, &ok, &config);
  ASSERT_TRUE(ok);
  EXPECT_EQ(config.maximum_audio_preamble_ms, 2000);
  EXPECT_EQ(config.speaker_id_config, nullptr);
  EXPECT_EQ(config.coarse_hotword_frontend_to_nn_input, nullptr);
}

// An optional record that is written as absent consists of its field id followed by the single
// byte 0xFF, where a present one would begin with its count byte.
TEST(RecordsTest, AbsentOptionalRecordTakesOneByte) {
  GrowableArena arena;
  SampleHotwordData sample;
  RecordBuilder record = MicroHotwordConfigRecord(sample.file().config);
  // Both fields are removed and added again so that field 9 comes directly after the absent field
  // 10. The tail is then 10, 0xFF, 9, 77, 0, 0, 0. Taking more or less than one byte for the
  // absent record would make the reader treat the wrong byte as the next id, and 77 would be lost.
  record.Remove(10).Remove(9).Absent(10).Int32(9, 77);
  MicroHotwordConfig parsed;
  bool ok = false;
  RunReader(&ReadMicroHotwordConfig, record.Build(), arena.get(), true, &ok, &parsed);
  ASSERT_TRUE(ok);
  EXPECT_EQ(parsed.hotword_frontend_to_nn_input, nullptr);
  EXPECT_EQ(parsed.maximum_audio_preamble_ms, 77);  // Read right after the 0xFF.
}

// Where in-place arrays land, counted from the start of the buffer.
TEST(RecordsTest, InPlaceArrayLayout) {
  GrowableArena arena;
  bool ok = false;
  {
    // The weights' id at offset 36: the array would start at 37 and lies at 48; after
    // 10 weights and 6 padding bytes the next id is read at 64.
    std::vector<uint8_t> bytes = {12};  // Count byte.
    auto append = [&bytes](std::initializer_list<uint8_t> b) { bytes.insert(bytes.end(), b); };
    // After the count byte at offset 0 come weights_size 10 (id 254), bytes_per_weight 1 (id 7)
    // and the biases' count 8 (id 253). Sizes and widths have to precede the array they describe.
    // These take 5 + 2 + 5 bytes, which brings the offset to 13.
    append({254, 10, 0, 0, 0, 7, 1, 253, 8, 0, 0, 0});
    // Four 32-bit fields of 5 bytes each and one 16-bit field of 3 bytes move the offset from 13
    // to 36. The assertion below guards this sum, since the later offsets are computed from it.
    append({3, 1, 0, 0, 0, 4, 10, 0, 0, 0, 5, 8, 0, 0, 0, 6, 10, 0, 0, 0, 11, 2, 0});
    ASSERT_EQ(bytes.size(), 36u);
    bytes.push_back(1);
    bytes.resize(48, 0xCC);  // Gap bytes are not examined.
    // The ten weights fill offsets 48 to 57. The padding after them runs to 64, the next multiple
    // of 16.
    for (int i = 0; i < 10; ++i) bytes.push_back(static_cast<uint8_t>(i + 1));
    bytes.resize(64, 0xDD);  // Nor is the trailing padding.
    append({8, 4, 2});       // bytes_per_bias at 64, the biases' id at 66.
    // With the id at 66 the biases could begin at 67 at the earliest, so rounding up puts them at
    // 80.
    bytes.resize(80, 0);
    // Eight biases of 4 bytes fill offsets 80 to 111, and the next id is read at 112. Each value
    // equals its index, so element 7 must load as 7.
    for (int i = 0; i < 8; ++i) append({static_cast<uint8_t>(i), 0, 0, 0});  // No padding.
    append({12, 5, 0});  // Right after the 32 bias bytes.
    LayerConfig layer;
    EXPECT_EQ(RunReader(&ReadLayerConfig, bytes, arena.get(), true, &ok, &layer), "");
    ASSERT_TRUE(ok);
    EXPECT_EQ(layer.weights, bytes.data() + 48);
    EXPECT_EQ(layer.weights[9], 10);
    // The bias pointer is checked against an exact offset, so rounding down or counting the gap
    // from the id instead of from the buffer start would fail here.
    EXPECT_EQ(layer.biases, bytes.data() + 80);
    EXPECT_EQ(layer.bytes_per_bias, 4);
    EXPECT_EQ(layer.patch_size_NOT_USED, 2);
    EXPECT_EQ(LoadInt32Le(layer.biases, 7), 7);
    EXPECT_EQ(layer.num_patches_NOT_USED, 5);
  }
  {
    // Target ids go to the next even offset and take 2 × num_targets bytes.
    std::vector<uint8_t> bytes = {4, 2, 3, 0, 3, 0xEE, 1, 0, 2, 0, 3, 0, 1, 0, 0, 0, 0x3F,
                                  7, 9, 0};
    // The count byte and num_targets take offsets 0 to 3 and the id of target_ids is at 4. The
    // array would start at 5, so 0xEE is a skipped gap byte and the three ids occupy 6 to 11. The
    // next field id follows directly at 12.
    HotwordConfig hotword;
    EXPECT_EQ(RunReader(&ReadHotwordConfig, bytes, arena.get(), true, &ok, &hotword), "");
    ASSERT_TRUE(ok);
    EXPECT_EQ(hotword.target_ids, bytes.data() + 6);
    EXPECT_EQ(hotword.threshold, 0.5f);
    EXPECT_EQ(LoadInt16Le(hotword.target_ids, 2), 3);
    EXPECT_EQ(hotword.score_target_id, 9);
  }
  {
    // A float at an odd offset reads right.
    const std::vector<uint8_t> value = FloatBytes({-123.456f});
    TargetConfig target;
    // Count 2, then field 1 as a 16-bit 5, then the id of the float at offset 4. The value
    // therefore begins at offset 5, where dereferencing a cast float pointer would be a misaligned
    // access; the bytes have to be copied or assembled instead.
    std::vector<uint8_t> target_bytes = {2, 1, 5, 0, 2};
    target_bytes.insert(target_bytes.end(), value.begin(), value.end());
    RunReader(&ReadTargetConfig, target_bytes, arena.get(), true, &ok, &target);
    ASSERT_TRUE(ok);
    EXPECT_EQ(target.threshold, -123.456f);  // Its bytes start at offset 5.
  }
}

// The reader has to compute where the model id starts instead of searching for it. The gap bytes
// may hold values that also have a meaning elsewhere in the format.
TEST(RecordsTest, ModelIdStartsAtTheNextMultipleOf16WhateverTheGapHolds) {
  SampleHotwordData sample;
  // 0xFF is the telling case: it equals both the field id of model_id, 255, and the marker for an
  // absent optional record. A reader that looked at gap bytes could take it for either one.
  for (uint8_t gap : {0x00, 0xA5, 0xFF}) {
    const std::vector<uint8_t> bytes = sample.Build({FieldOrder::kAsAdded, 1, gap}, true);
    GrowableArena arena;
    MicroHotwordDataFile parsed;
    bool ok = false;
    RunReader(&ReadMicroHotwordDataFile, bytes, arena.get(), true, &ok, &parsed);
    ASSERT_TRUE(ok);
    EXPECT_EQ((parsed.model_id - bytes.data()) % 16, 0);
    // The model id must run exactly to the end of the buffer, so nothing follows it, not even
    // padding. This pins the length, which the text comparison below does not do because it covers
    // just the characters of kModelIdText.
    EXPECT_EQ(parsed.model_id + parsed.model_id_length, bytes.data() + bytes.size());
    EXPECT_EQ(0, memcmp(parsed.model_id, SampleHotwordData::kModelIdText,
                        strlen(SampleHotwordData::kModelIdText)));
  }
}

// The readers work on different record types, so pointers to them cannot share one table column.
// These values stand for them in the failure table, and RunNamedReader turns a value back into a
// typed call.
enum class Reader {
  kDataFile,
  kConfig,
  kFrontend,
  kFilterbank,
  kPcan,
  kDeepHotword,
  kHotword,
  kNeuralNet,
  kLayer,
  kInputConfig,
  kVerifier,
  kSpeakerModel,
};

// Calls the chosen reader and returns its message text, with success reported through ok. The
// parsed record is not passed back, so this serves tests that look at messages and status alone. A
// new enumerator needs a case here, or the call falls through to the last return and leaves ok
// untouched.
std::string RunNamedReader(Reader reader, const std::vector<uint8_t>& bytes, MemoryArena* arena,
                bool give_record, bool* ok) {
  switch (reader) {
    case Reader::kDataFile:
      return RunReader(&ReadMicroHotwordDataFile, bytes, arena, give_record, ok);
    case Reader::kConfig:
      return RunReader(&ReadMicroHotwordConfig, bytes, arena, give_record, ok);
    case Reader::kFrontend:
      return RunReader(&ReadFrontendConfig, bytes, arena, give_record, ok);
    case Reader::kFilterbank:
      return RunReader(&ReadFilterbankConfig, bytes, arena, give_record, ok);
    case Reader::kPcan:
      return RunReader(&ReadPcanAutoGainControlConfig, bytes, arena, give_record, ok);
    case Reader::kDeepHotword:
      return RunReader(&ReadDeepHotwordConfig, bytes, arena, give_record, ok);
    case Reader::kHotword:
      return RunReader(&ReadHotwordConfig, bytes, arena, give_record, ok);
    case Reader::kNeuralNet:
      return RunReader(&ReadNeuralNetConfig, bytes, arena, give_record, ok);
    case Reader::kLayer:
      return RunReader(&ReadLayerConfig, bytes, arena, give_record, ok);
    case Reader::kInputConfig:
      return RunReader(&ReadFrontendToNNInputConfig, bytes, arena, give_record, ok);
    case Reader::kVerifier:
      return RunReader(&ReadDeepVerifierConfig, bytes, arena, give_record, ok);
    case Reader::kSpeakerModel:
      return RunReader(&ReadDeepVerifierSpeakerModel, bytes, arena, give_record, ok);
  }
  return "";
}

// Joins byte runs so that a case can mix hand-written bytes with the output of a RecordBuilder.
// Alignment is not adjusted: a part that holds aligned arrays lands at whatever offset the
// preceding parts leave it.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every failure of the readers, with its exact text.
TEST(RecordsTest, FailuresAndTheirMessages) {
  SampleHotwordData sample;
  // Source of complete layer records to which a size or width is appended once more. The array was
  // already placed and bounds-checked with the earlier value, so accepting a new one would leave
  // the pointer and its length in disagreement. The reader refuses the record instead.
  const LayerConfig& layer = sample.file().hotword_nn_config->layers[0];
  // Used in the same way: a later num_targets of 100 would claim 200 bytes for an array that was
  // checked for far fewer.
  const HotwordConfig& hotword = sample.file().config.hotword_config.hotwords[0];
  // A small but valid hotword. Placed first in the list, it lets the reader succeed on element 0,
  // so the failure and its index belong to element 1.
  const std::vector<uint8_t> empty_hotword =
      RecordBuilder().Float(1, 0.5f).Int16(2, 0).Array(3, {}, 2, 0, {2}).Build();

  // One malformed input and the full text it must produce. Messages build up from the inside out:
  // the reader that hits the problem writes first, then each enclosing reader adds a line naming
  // the field it was reading.
  struct Case {
    const char* name;
    Reader reader;
    // The count byte of a data file includes the magic and version numbers, so 2 means no further
    // fields. A count of 1 does not stop the reader there: it reads field 5 and then fails looking
    // for another id at offset 10, printed as 0xa.
    std::vector<uint8_t> bytes;
    // Lengths are printed as unsigned 64-bit values. A target count of -1 times 2 bytes gives
    // 18446744073709551614. A weights_size of 0x40000001 times 4 gives 4294967300, where 32-bit
    // arithmetic would wrap to 4. For lists of records the printed length is the count itself, one
    // byte per element, so a huge count is refused before storage is requested for it.
    std::string expected;
  } cases[] = {
      {"wrong version", Reader::kDataFile, {2, 0x73, 0x73, 5, 0},
       "Invalid version number for MicroHotwordDataFile.\n"},
      {"wrong magic", Reader::kDataFile, {2, 0x73, 0x74, 6, 0},
       "Invalid magic number for MicroHotwordDataFile.\n"},
      {"no magic", Reader::kDataFile, {2, 0x73},
       "read failed &magic_number buffer.size 2 length 2 pos 1\n"
       "Failed to read MicroHotwordDataFile's magic number.\n"},
      {"no version", Reader::kDataFile, {2, 0x73, 0x73, 6},
       "read failed &version_number buffer.size 4 length 2 pos 3\n"
       "Failed to read MicroHotwordDataFile's version number.\n"},
      {"empty file", Reader::kDataFile, {},
       "read failed &magic_number buffer.size 0 length 2 pos 0\n"
       "Failed to read MicroHotwordDataFile's magic number.\n"},
      {"no fields", Reader::kDataFile, {2, 0x73, 0x73, 6, 0},
       "config has not been set in MicroHotwordDataFile.\n"},
      {"count below the header", Reader::kDataFile, {1, 0x73, 0x73, 6, 0, 5, 1, 0, 0, 0},
       "read failed &field_id buffer.size 10 length 1 pos 10\n"
       "Missing field id in a MicroHotwordDataFile 0xa\n"},
      {"model id before its length", Reader::kDataFile, {3, 0x73, 0x73, 6, 0, 255},
       "model_id_length has not been set yet, and it is a dependency for model_id.\n"},
      {"unknown field", Reader::kFilterbank, {1, 7},
       "Unknown field id 7 in FilterbankConfig\n"},
      {"missing field id", Reader::kFilterbank, {2, 2, 1, 0, 0, 0},
       "read failed &field_id buffer.size 6 length 1 pos 6\n"
       "Missing field id in a FilterbankConfig 0x6\n"},
      {"short integer", Reader::kFilterbank, {1, 2, 1, 0},
       "read failed &read_target buffer.size 4 length 4 pos 2\n"
       "Failed to read FilterbankConfig.channels at 0x2\n"},
      {"short float", Reader::kFilterbank, {1, 3, 0},
       "read failed obj->upper_band_limit buffer.size 3 length 4 pos 2\n"
       "Failed to read FilterbankConfig.upper_band_limit at 0x2\n"},
      {"short enum", Reader::kPcan, {1, 1, 0},
       "read failed &tmp buffer.size 3 length 4 pos 2\n"
       "Failed to read PcanAutoGainControlConfig.mode at 0x2\n"},
      {"nothing where an optional record starts", Reader::kConfig, {1, 10},
       "peek failed &tmp_fields buffer.size 2 length 1 pos 2\n"
       "Failed to read fields of MicroHotwordConfig.hotword_frontend_to_nn_input\n"},
      {"optional record fails", Reader::kConfig, {1, 4, 1, 11},
       "Unknown field id 11 in DeepVerifierConfig\n"
       "Failed to read MicroHotwordConfig.speaker_id_config\n"},
      {"embedded record fails", Reader::kFrontend, {1, 7, 1, 7},
       "Unknown field id 7 in FilterbankConfig\n"
       "Failed to read FrontendConfig.filterbank_config\n"},
      {"first missing required field", Reader::kFrontend,
       FrontendConfigRecord(sample.file().config.frontend_config).Remove(3).Remove(4).Build(),
       "window_preemp has not been set in FrontendConfig.\n"},
      {"no filterbank", Reader::kFrontend,
       FrontendConfigRecord(sample.file().config.frontend_config).Remove(7).Build(),
       "filterbank_config has not been set in FrontendConfig.\n"},
      {"target ids past the end", Reader::kHotword, {2, 2, 3, 0, 3},
       "skip failed obj->target_ids buffer.size 5 length 6 pos 6\n"
       "Could not offset into loaded data for HotwordConfig.target_ids\n"},
      {"negative target count", Reader::kHotword, {2, 2, 0xFF, 0xFF, 3},
       "skip failed obj->target_ids buffer.size 5 length 18446744073709551614 pos 6\n"
       "Could not offset into loaded data for HotwordConfig.target_ids\n"},
      {"padding past the end", Reader::kLayer,
       Concat({{3, 254, 10, 0, 0, 0, 7, 1, 1}, std::vector<uint8_t>(7, 0),
               std::vector<uint8_t>(10, 1)}),
       "Padding on LayerConfig.weights is over the end of the source.\n"},
      {"weights before their count", Reader::kLayer, {1, 1},
       "weights_size has not been set yet, and it is a dependency for weights.\n"},
      {"weights before their width", Reader::kLayer, {2, 254, 1, 0, 0, 0, 1},
       "bytes_per_weight has not been set yet, and it is a dependency for weights.\n"},
      {"biases before their width", Reader::kLayer, {2, 253, 1, 0, 0, 0, 2},
       "bytes_per_bias has not been set yet, and it is a dependency for biases.\n"},
      {"wrong network magic", Reader::kNeuralNet, {1, 0x81, 0},
       "Invalid magic number for NeuralNetConfig.\n"},
      {"network without fields", Reader::kNeuralNet, {1, 0x80, 0},
       "num_layers has not been set in NeuralNetConfig.\n"},
      {"network without magic", Reader::kNeuralNet, {1},
       "read failed &magic_number buffer.size 1 length 2 pos 1\n"
       "Failed to read NeuralNetConfig's magic number.\n"},
      {"second hotword truncated", Reader::kDeepHotword,
       Concat({{3, 1, 2, 0, 0, 0, 3}, empty_hotword, {3, 1, 0, 0}}),
       "read failed obj->threshold buffer.size " +
           std::to_string(7 + empty_hotword.size() + 4) + " length 4 pos " +
           std::to_string(7 + empty_hotword.size() + 2) + "\nFailed to read HotwordConfig.threshold at 0x" +
           [&] {
             // Seven bytes precede the first hotword: the count, id 1 with its 32-bit value, and
             // id 3. The second hotword adds its own count and id before the float, hence the + 2.
             // Just two of the float's four bytes are there, which makes the buffer 4 bytes longer
             // than the first hotword's end. This message prints the position in hexadecimal, the
             // one before it in decimal.
             char hex[16];
             snprintf(hex, sizeof(hex), "%zx", 7 + empty_hotword.size() + 2);
             return std::string(hex);
           }() +
           "\nFailed to read element 1 of obj.hotwords.\n"},
      {"stacker missing", Reader::kInputConfig, {0},
       "stacker has not been set in FrontendToNNInputConfig.\n"},
      {"intervals before their count", Reader::kVerifier, {1, 10},
       "num_intervals has not been set yet, and it is a dependency for intervals.\n"},
      {"verifier without threshold", Reader::kVerifier, {1, 9, 0, 0, 0, 0},
       "threshold has not been set in DeepVerifierConfig.\n"},
      {"speaker model version 1", Reader::kSpeakerModel, {7, 1, 0},
       "Invalid version number for DeepVerifierSpeakerModel.\n"},
      // Refusals beyond the format's own texts.
      {"hotword count near 2^31", Reader::kDeepHotword, {3, 1, 0xFF, 0xFF, 0xFF, 0x7F, 3, 0},
       "skip failed obj->hotwords buffer.size 8 length 2147483647 pos 7\n"
       "Could not offset into loaded data for DeepHotwordConfig.hotwords\n"},
      {"interval count near 2^31", Reader::kVerifier, {2, 9, 0xFF, 0xFF, 0xFF, 0x7F, 10},
       "skip failed obj->intervals buffer.size 7 length 2147483647 pos 7\n"
       "Could not offset into loaded data for DeepVerifierConfig.intervals\n"},
      {"negative layer count", Reader::kNeuralNet, {3, 0x80, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 2},
       "skip failed obj->layers buffer.size 9 length 18446744073709551615 pos 9\n"
       "Could not offset into loaded data for NeuralNetConfig.layers\n"},
      {"wrapping weights length", Reader::kLayer,
       {3, 254, 0x01, 0, 0, 0x40, 7, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0},
       "skip failed obj->weights buffer.size 17 length 4294967300 pos 16\n"
       "Could not offset into loaded data for LayerConfig.weights\n"},
      {"weights_size after weights", Reader::kLayer,
       LayerConfigRecord(layer).Int32(254, 2).Build(),
       "weights_size has been set again, and it is a dependency for weights.\n"},
      {"bytes_per_weight after weights", Reader::kLayer,
       LayerConfigRecord(layer).Int8(7, 4).Build(),
       "bytes_per_weight has been set again, and it is a dependency for weights.\n"},
      {"num_targets after target_ids", Reader::kHotword,
       RecordBuilder(HotwordConfigRecord(hotword)).Int16(2, 100).Build(),
       "num_targets has been set again, and it is a dependency for target_ids.\n"},
      {"num_hotwords after hotwords", Reader::kDeepHotword,
       DeepHotwordConfigRecord(sample.file().config.hotword_config).Int32(1, 9).Build(),
       "num_hotwords has been set again, and it is a dependency for hotwords.\n"},
      {"model_id_length after model_id", Reader::kDataFile,
       MicroHotwordDataFileRecord(sample.file())
           .Int16(254, 2)
           .Array(255, {'a', 'b'}, 16, 0, {254})
           .Int16(254, 40)
           .Build(),
       "model_id_length has been set again, and it is a dependency for model_id.\n"},
      {"model type 1 without a model", Reader::kNeuralNet,
       RecordBuilder().Header(0x80).Int32(1, 0).Records(2, {}, 1).Int8(3, 0).Int8(4, 0)
           .Int32(5, 0).Int8(6, 1).Build(),
       "external_model has not been set in NeuralNetConfig, and model_type 1 needs it.\n"},
  };
  for (const Case& c : cases) {
    // Each input must fail with the same text whether the caller supplies the record or the reader
    // creates it, so a creation step must not add or replace messages.
    for (bool give_record : {true, false}) {
      GrowableArena arena;
      // Starts as true so that the check below proves the reader reported the failure itself.
      bool ok = true;
      EXPECT_EQ(RunNamedReader(c.reader, c.bytes, arena.get(), give_record, &ok), c.expected) << c.name;
      EXPECT_FALSE(ok) << c.name;
    }
  }
}

// Separates the two reasons a reader needs memory: to create its own record, and to create nested
// records or element arrays. Handing over the outer record removes just the first need.
TEST(RecordsTest, ArenaRefusals) {
  // A fixed arena without a buffer: a reader that must create its record fails, one
  // that is handed its record does not need the arena.
  MemoryArena none;
  // A fixed arena with no bytes makes the first allocation fail, which is why avail is 0 in the
  // expected messages.
  MemoryArena::InitFixed(&none, nullptr, 0);
  bool ok = true;
  const std::vector<uint8_t> filterbank =
      FilterbankConfigRecord(FilterbankConfig{12, 40, 8000.0f, 100.0f, 1, 0}).Build();
  EXPECT_EQ(RunNamedReader(Reader::kFilterbank, filterbank, &none, false, &ok),
            "out of memory! size=" + std::to_string(sizeof(FilterbankConfig)) +
                " align_size=16 avail=0 need=" + std::to_string(sizeof(FilterbankConfig)) +
                "\nFailed to alloc FilterbankConfig.\n");
  EXPECT_FALSE(ok);
  // The same bytes now succeed with the same empty arena, because this record has nothing but
  // scalar fields. ok was false from the call before, so this also shows that a reader sets it on
  // success.
  EXPECT_EQ(RunNamedReader(Reader::kFilterbank, filterbank, &none, true, &ok), "");
  EXPECT_TRUE(ok);

  // Announces one target in field 2 and then starts the list with field 4. The last byte satisfies
  // the minimum of one byte per element, so the reader gets past the length check and fails on
  // allocating the array. The count of 3 is never used up.
  const std::vector<uint8_t> one_target = {3, 2, 1, 0, 0, 0, 4, 0};
  EXPECT_EQ(RunNamedReader(Reader::kDeepHotword, one_target, &none, true, &ok),
            "out of memory! size=" + std::to_string(sizeof(TargetConfig)) +
                " align_size=16 avail=0 need=" + std::to_string(sizeof(TargetConfig)) +
                "\nFailed to alloc DeepHotwordConfig.targets.\n");
  EXPECT_FALSE(ok);
  // The nested verifier is well formed: one field, id 2, with a float of 0. It is held by pointer,
  // so it needs the arena even though the outer config is supplied, and the outer reader adds its
  // own line after the allocation messages.
  EXPECT_EQ(RunNamedReader(Reader::kConfig, {1, 4, 1, 2, 0, 0, 0, 0}, &none, true, &ok),
            "out of memory! size=" + std::to_string(sizeof(DeepVerifierConfig)) +
                " align_size=16 avail=0 need=" + std::to_string(sizeof(DeepVerifierConfig)) +
                "\nFailed to alloc DeepVerifierConfig.\n"
                "Failed to read MicroHotwordConfig.speaker_id_config\n");
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace test
}  // namespace micro
}  // namespace speech
