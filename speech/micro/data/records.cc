// Record tables of the hotword data file and the speaker model, and their readers.
#include <cstddef>
#include <cstdio>

#include "speech/micro/data/frontend_config.h"
#include "speech/micro/data/hotword_data_file.h"
#include "speech/micro/data/network_config.h"
#include "speech/micro/data/record_reader.h"
#include "speech/micro/data/speaker_verification_config.h"

namespace speech {
namespace micro {

namespace {

using internal::Embedded;
using internal::FieldKind;
using internal::FieldSpec;
using internal::Float;
using internal::HeaderKind;
using internal::InPlace;
using internal::Optional;
using internal::Records;
using internal::RecordSpec;
using internal::Scalar;

// The kind must match the member's type in the record struct, since it decides how many bytes
// StoreScalar copies: kI32 on a 16-bit member would write over whatever follows it.
constexpr FieldKind kI8 = FieldKind::kInt8;
constexpr FieldKind kU8 = FieldKind::kUint8;
constexpr FieldKind kI16 = FieldKind::kInt16;
constexpr FieldKind kU16 = FieldKind::kUint16;
constexpr FieldKind kI32 = FieldKind::kInt32;
constexpr FieldKind kI64 = FieldKind::kInt64;
constexpr FieldKind kE8 = FieldKind::kEnum8;
constexpr FieldKind kE32 = FieldKind::kEnum32;

// Expands to two arguments, the member's name as text and its offset. Renaming a member therefore
// changes the failure messages too, and the offset must fit the 16 bits that FieldSpec keeps.
#define F(type, field) #field, offsetof(type, field)
// Works on real arrays only. The result is one byte wide, but field tables have a lower limit: the
// reader keeps one mask bit per entry, so 32 fields at most.
#define N(array) static_cast<uint8_t>(sizeof(array) / sizeof(array[0]))
// For records without header values. It needs a real |required| array because N is applied to it,
// so tables with no required fields, or with a header, spell out their RecordSpec.
#define SPEC(type, fields, required, check) \
  RecordSpec { #type, sizeof(type), 0, {}, {}, fields, N(fields), required, N(required), check }

// ---- Frontend records.

constexpr FieldSpec kFilterbankFields[] = {
    Scalar(1, F(FilterbankConfig, bits_NOT_USED), kI32, 12),
    Scalar(2, F(FilterbankConfig, channels), kI32),
    Float(3, F(FilterbankConfig, upper_band_limit)),
    Float(4, F(FilterbankConfig, lower_band_limit)),
    Scalar(5, F(FilterbankConfig, output_scale), kI32),
    Scalar(6, F(FilterbankConfig, use_sqrt_correction_scale), kI32),
};
// A missing bits_NOT_USED becomes 12 and a missing use_sqrt_correction_scale becomes 0. Because
// the other fields are required, this record cannot be built from no bytes, and kFrontendFields
// passes false for it.
constexpr uint8_t kFilterbankRequired[] = {2, 3, 4, 5};
const RecordSpec kFilterbankSpec =
    SPEC(FilterbankConfig, kFilterbankFields, kFilterbankRequired, nullptr);

// Every field here may be absent and then takes its default. kFrontendFields relies on that when
// its entry 8 is missing; a required field added here would make such frontends fail.
constexpr FieldSpec kSpectralSubtractionFields[] = {
    Float(1, F(SpectralSubtractionConfig, smoothing), 0.04f),
    Float(2, F(SpectralSubtractionConfig, min_signal_remaining), 0.05f),
    Scalar(3, F(SpectralSubtractionConfig, clamping), kI32),
    Scalar(4, F(SpectralSubtractionConfig, smoothing_bits), kI16),
    Float(5, F(SpectralSubtractionConfig, alternate_smoothing), 0.0f),
};
const RecordSpec kSpectralSubtractionSpec = RecordSpec{
    "SpectralSubtractionConfig", sizeof(SpectralSubtractionConfig), 0, {}, {},
    kSpectralSubtractionFields, N(kSpectralSubtractionFields), nullptr, 0, nullptr};

// Built from defaults when the frontend has no entry 11, which gives mode 0, strength 0.95, offset
// 0.001 and gain_bits 21. The mode takes four bytes in the file.
constexpr FieldSpec kPcanFields[] = {
    Scalar(1, F(PcanAutoGainControlConfig, mode), kE32),
    Float(2, F(PcanAutoGainControlConfig, strength), 0.95f),
    Float(3, F(PcanAutoGainControlConfig, offset), 0.001f),
    Scalar(4, F(PcanAutoGainControlConfig, gain_bits), kI16, 21),
};
const RecordSpec kPcanSpec = RecordSpec{"PcanAutoGainControlConfig",
                                        sizeof(PcanAutoGainControlConfig), 0, {}, {},
                                        kPcanFields, N(kPcanFields), nullptr, 0, nullptr};

constexpr FieldSpec kAgcFields[] = {
    Scalar(1, F(AutoGainControlConfig, enabled), kI32),
    Float(2, F(AutoGainControlConfig, max_signal_gain), 30.0f),
    Float(3, F(AutoGainControlConfig, max_noise_gain), 10.0f),
    Scalar(4, F(AutoGainControlConfig, max_snr), kI16, 10),
    Float(5, F(AutoGainControlConfig, buffer_ms), 100.0f),
    Scalar(6, F(AutoGainControlConfig, ramp_step_ms), kI32, 10),
};
const RecordSpec kAgcSpec = RecordSpec{"AutoGainControlConfig", sizeof(AutoGainControlConfig),
                                       0, {}, {}, kAgcFields, N(kAgcFields), nullptr, 0, nullptr};

// The file carries ids; the position in this table only selects the mask bit. Records 8, 9 and 11
// pass true and are filled with defaults when absent, while 7 passes false and is listed as
// required instead.
constexpr FieldSpec kFrontendFields[] = {
    Scalar(1, F(FrontendConfig, frame_step_ms), kI32),
    Scalar(2, F(FrontendConfig, frame_size_ms), kI32),
    Float(3, F(FrontendConfig, window_preemp)),
    Scalar(4, F(FrontendConfig, stacker_left_context), kI32),
    Scalar(5, F(FrontendConfig, stacker_right_context), kI32),
    Scalar(6, F(FrontendConfig, OBSOLETE_stacker_step), kI32, 3),
    Embedded(7, F(FrontendConfig, filterbank_config), &kFilterbankSpec, false),
    Embedded(8, F(FrontendConfig, spectral_subtraction_config), &kSpectralSubtractionSpec, true),
    Embedded(9, F(FrontendConfig, auto_gain_control_config), &kAgcSpec, true),
    Scalar(10, F(FrontendConfig, auto_scale_fft_input), kI32),
    Embedded(11, F(FrontendConfig, pcan_auto_gain_control_config), &kPcanSpec, true),
    Scalar(12, F(FrontendConfig, apply_log_to_filterbank_output), kI32, 1),
};
constexpr uint8_t kFrontendRequired[] = {1, 2, 3, 4, 5, 7};
const RecordSpec kFrontendSpec = SPEC(FrontendConfig, kFrontendFields, kFrontendRequired, nullptr);

// ---- Hotword and network records.

constexpr FieldSpec kTargetFields[] = {
    Scalar(1, F(TargetConfig, smoothing_window_size), kI16),
    Float(2, F(TargetConfig, threshold)),
};
constexpr uint8_t kTargetRequired[] = {1, 2};
const RecordSpec kTargetSpec = SPEC(TargetConfig, kTargetFields, kTargetRequired, nullptr);

// target_ids is measured by field 2 in two-byte elements aligned to 2: three targets met at
// position 11 start at 12 and end at 18. num_targets is signed, so 40000 in the file reads as
// -25536 and the array is refused. phrase points at raw bytes to which the reader adds no
// terminator, so phrase_size is its only bound.
constexpr FieldSpec kHotwordFields[] = {
    Float(1, F(HotwordConfig, threshold)),
    Float(5, F(HotwordConfig, lower_threshold), -1.0f),
    Float(6, F(HotwordConfig, enrollment_threshold), -1.0f),
    Scalar(2, F(HotwordConfig, num_targets), kI16),
    InPlace(3, F(HotwordConfig, target_ids), 2, 2, 0, 2, false),
    Scalar(7, F(HotwordConfig, score_target_id), kI16, -1),
    Scalar(251, F(HotwordConfig, phrase_size), kI32),
    InPlace(4, F(HotwordConfig, phrase), 251, 1, 0, 1, false),
};
// Entry 3 must be present even when num_targets is 0; it then stores a null pointer and still
// counts as set. With fields 251 and 4 both absent, the phrase has size 0 and a null pointer.
constexpr uint8_t kHotwordRequired[] = {1, 2, 3};
const RecordSpec kHotwordSpec = SPEC(HotwordConfig, kHotwordFields, kHotwordRequired, nullptr);

// Fields 1 and 2 are the element counts of 3 and 4 and must precede them in the file. Repeating a
// count after its array is refused by ReadScalar.
constexpr FieldSpec kDeepHotwordFields[] = {
    Scalar(1, F(DeepHotwordConfig, num_hotwords), kI32),
    Scalar(2, F(DeepHotwordConfig, num_targets), kI32),
    Records(3, F(DeepHotwordConfig, hotwords), 1, &kHotwordSpec),
    Records(4, F(DeepHotwordConfig, targets), 2, &kTargetSpec),
    Scalar(5, F(DeepHotwordConfig, sliding_window_size), kI32),
};
constexpr uint8_t kDeepHotwordRequired[] = {1, 2, 3, 4, 5};
const RecordSpec kDeepHotwordSpec =
    SPEC(DeepHotwordConfig, kDeepHotwordFields, kDeepHotwordRequired, nullptr);

// Nothing is required, so a layer without entry 15 gets a patch record of zeros. Keep it that way:
// kLayerFields asks for that default.
constexpr FieldSpec kPatchFields[] = {
    Scalar(1, F(TwoDPatchConfig, patch_rows), kI8),
    Scalar(2, F(TwoDPatchConfig, patch_cols), kI8),
    Scalar(3, F(TwoDPatchConfig, stride_rows), kI8),
    Scalar(4, F(TwoDPatchConfig, stride_cols), kI8),
    Scalar(5, F(TwoDPatchConfig, patch_node_depth), kI16),
};
const RecordSpec kPatchSpec = RecordSpec{"TwoDPatchConfig", sizeof(TwoDPatchConfig), 0, {}, {},
                                         kPatchFields, N(kPatchFields), nullptr, 0, nullptr};

// weights and biases take their element width from fields 7 and 8, hence the fixed width of 0; in
// the file both the size and the width must come before the array, whatever the order of the rows
// here. Ten one-byte weights met at position 37 start at 48, end at 58 and are padded by 6 to 64.
constexpr FieldSpec kLayerFields[] = {
    Scalar(254, F(LayerConfig, weights_size), kI32),
    InPlace(1, F(LayerConfig, weights), 254, 0, 7, 16, true),
    Scalar(253, F(LayerConfig, biases_size), kI32),
    InPlace(2, F(LayerConfig, biases), 253, 0, 8, 16, true),
    Scalar(3, F(LayerConfig, output_scale), kI32),
    Scalar(4, F(LayerConfig, input_dimension), kI32),
    Scalar(5, F(LayerConfig, output_dimension), kI32),
    Scalar(6, F(LayerConfig, weights_stride), kI32),
    Scalar(7, F(LayerConfig, bytes_per_weight), kU8),
    Scalar(8, F(LayerConfig, bytes_per_bias), kU8),
    Scalar(9, F(LayerConfig, activation_type), kE8),
    Scalar(10, F(LayerConfig, patch_dimension_DEPRECATED), kI8),
    Scalar(11, F(LayerConfig, patch_size_NOT_USED), kI16),
    Scalar(12, F(LayerConfig, num_patches_NOT_USED), kI16),
    Scalar(13, F(LayerConfig, patch_node_depth_NOT_USED), kI16),
    Scalar(14, F(LayerConfig, filter_type), kE8),
    Embedded(15, F(LayerConfig, patch_info), &kPatchSpec, true),
    Scalar(16, F(LayerConfig, delay_before_output), kI16),
    Scalar(17, F(LayerConfig, use_partial_input), kI32),
};
constexpr uint8_t kLayerRequired[] = {254, 7, 1, 253, 8, 2, 3, 4, 5, 6};
const RecordSpec kLayerSpec = SPEC(LayerConfig, kLayerFields, kLayerRequired, nullptr);

// A network stored in the inference engine's format is opened from its embedded
// model; without one there is nothing to open.
bool CheckNeuralNet(const void* record) {
  const NeuralNetConfig* config = static_cast<const NeuralNetConfig*>(record);
  // Runs after defaults are in place, so an absent model_type is 0 and passes. An external_model
  // entry with size 0 stores a null pointer and is refused like an absent one when model_type is
  // 1.
  if (config->model_type == 1 && config->external_model == nullptr) {
    fprintf(stderr, "%s has not been set in %s, and %s %d needs it.\n", "external_model",
            "NeuralNetConfig", "model_type", 1);
    return false;
  }
  return true;
}

constexpr FieldSpec kNeuralNetFields[] = {
    Scalar(1, F(NeuralNetConfig, num_layers), kI32),
    Records(2, F(NeuralNetConfig, layers), 1, &kLayerSpec),
    Scalar(3, F(NeuralNetConfig, weight_type), kI8),
    Scalar(4, F(NeuralNetConfig, bias_type), kI8),
    Scalar(5, F(NeuralNetConfig, flags), kI32),
    Scalar(6, F(NeuralNetConfig, model_type), kE8),
    Scalar(248, F(NeuralNetConfig, external_model_size), kI32),
    InPlace(7, F(NeuralNetConfig, external_model), 248, 1, 0, 16, false),
    Float(8, F(NeuralNetConfig, model_output_scale), 1.0f),
    Scalar(9, F(NeuralNetConfig, output_function), kE32),
};
// The layer list is required whatever model_type says, but num_layers may be 0, which leaves
// layers null.
constexpr uint8_t kNeuralNetRequired[] = {1, 2, 3, 4, 5};
// The magic number counts as one of the announced entries, so with five required fields the
// smallest count byte that can succeed is 6.
const RecordSpec kNeuralNetSpec = RecordSpec{"NeuralNetConfig",
                                             sizeof(NeuralNetConfig),
                                             1,
                                             {HeaderKind::kMagic},
                                             {kNeuralNetConfigMagic},
                                             kNeuralNetFields,
                                             N(kNeuralNetFields),
                                             kNeuralNetRequired,
                                             N(kNeuralNetRequired),
                                             &CheckNeuralNet};

constexpr FieldSpec kStackerFields[] = {
    Scalar(1, F(FrontendToNNInputStackerConfig, stacked_frame_left_context), kI16),
    Scalar(2, F(FrontendToNNInputStackerConfig, stacked_frame_right_context), kI16),
    Scalar(3, F(FrontendToNNInputStackerConfig, stacked_frame_step), kI32),
    Scalar(4, F(FrontendToNNInputStackerConfig, rewind_steps), kI32),
    Scalar(5, F(FrontendToNNInputStackerConfig, process_steps), kI32, 1),
};
constexpr uint8_t kStackerRequired[] = {1, 2};
const RecordSpec kStackerSpec =
    SPEC(FrontendToNNInputStackerConfig, kStackerFields, kStackerRequired, nullptr);

// The stacker has required fields of its own and could not be built from no bytes, so it passes
// false and is itself listed as required.
constexpr FieldSpec kFrontendToNNInputFields[] = {
    Embedded(1, F(FrontendToNNInputConfig, stacker), &kStackerSpec, false),
};
constexpr uint8_t kFrontendToNNInputRequired[] = {1};
const RecordSpec kFrontendToNNInputSpec =
    SPEC(FrontendToNNInputConfig, kFrontendToNNInputFields, kFrontendToNNInputRequired, nullptr);

// ---- Speaker verification records.

constexpr FieldSpec kIntervalFields[] = {
    Scalar(1, F(ConfidenceIntervalConfig, label), kE32),
    Float(2, F(ConfidenceIntervalConfig, left_boundary_inclusive)),
    Float(3, F(ConfidenceIntervalConfig, right_boundary_exclusive)),
};
// Nothing is required, so an interval may be a single 0 byte, its count, and then holds label 0
// and both boundaries 0. That is the one-byte minimum on which the count test in ReadRecordArray
// rests.
const RecordSpec kIntervalSpec =
    RecordSpec{"ConfidenceIntervalConfig", sizeof(ConfidenceIntervalConfig), 0, {}, {},
               kIntervalFields, N(kIntervalFields), nullptr, 0, nullptr};

// The two rewind fields default to -1: the 64-bit default is cut to its low 32 bits, which are all
// ones. intervals needs num_intervals before it; with both absent the record has 0 and a null
// pointer.
constexpr FieldSpec kVerifierFields[] = {
    Scalar(1, F(DeepVerifierConfig, id), kI64),
    Float(2, F(DeepVerifierConfig, threshold)),
    Scalar(3, F(DeepVerifierConfig, dvector_type), kE8),
    Scalar(4, F(DeepVerifierConfig, OBSOLETE_rewind_frames), kI32, -1),
    Scalar(7, F(DeepVerifierConfig, OBSOLETE_unstacked_rewind_frames), kI32, -1),
    Float(5, F(DeepVerifierConfig, adaptation_threshold), 1.0f),
    Float(6, F(DeepVerifierConfig, authentication_threshold), 1.0f),
    Scalar(8, F(DeepVerifierConfig, max_voice_unlock_impostor_attempts), kI8),
    Scalar(9, F(DeepVerifierConfig, num_intervals), kI32),
    Records(10, F(DeepVerifierConfig, intervals), 9, &kIntervalSpec),
};
constexpr uint8_t kVerifierRequired[] = {2};
const RecordSpec kVerifierSpec =
    SPEC(DeepVerifierConfig, kVerifierFields, kVerifierRequired, nullptr);

// WriteDeepVerifierSpeakerModel writes this same layout by hand, so ids, widths, the alignment of
// 8 and the padding have to be changed in both places.
constexpr FieldSpec kSpeakerModelFields[] = {
    Scalar(1, F(DeepVerifierSpeakerModel, verifier_id), kI64),
    Scalar(2, F(DeepVerifierSpeakerModel, magnitude), kI16),
    Scalar(3, F(DeepVerifierSpeakerModel, train_count), kI32),
    Scalar(4, F(DeepVerifierSpeakerModel, activations_size), kI32),
    InPlace(5, F(DeepVerifierSpeakerModel, activations), 4, 1, 0, 8, true),
    Scalar(6, F(DeepVerifierSpeakerModel, dvector_type), kE8),
};
constexpr uint8_t kSpeakerModelRequired[] = {1, 2, 3, 4, 5};
const RecordSpec kSpeakerModelSpec = RecordSpec{"DeepVerifierSpeakerModel",
                                                sizeof(DeepVerifierSpeakerModel),
                                                1,
                                                {HeaderKind::kVersion},
                                                {kDeepVerifierSpeakerModelVersion},
                                                kSpeakerModelFields,
                                                N(kSpeakerModelFields),
                                                kSpeakerModelRequired,
                                                N(kSpeakerModelRequired),
                                                nullptr};

// ---- Root records.

constexpr FieldSpec kMicroHotwordConfigFields[] = {
    Scalar(1, F(MicroHotwordConfig, flags), kI32),
    Embedded(2, F(MicroHotwordConfig, frontend_config), &kFrontendSpec, false),
    Embedded(3, F(MicroHotwordConfig, hotword_config), &kDeepHotwordSpec, false),
    Optional(10, F(MicroHotwordConfig, hotword_frontend_to_nn_input), &kFrontendToNNInputSpec),
    Optional(4, F(MicroHotwordConfig, speaker_id_config), &kVerifierSpec),
    Optional(11, F(MicroHotwordConfig, speaker_id_frontend_to_nn_input),
             &kFrontendToNNInputSpec),
    Optional(5, F(MicroHotwordConfig, coarse_hotword_config), &kDeepHotwordSpec),
    Optional(12, F(MicroHotwordConfig, coarse_hotword_frontend_to_nn_input),
             &kFrontendToNNInputSpec),
    Scalar(6, F(MicroHotwordConfig, rewind_frames), kI32),
    Scalar(7, F(MicroHotwordConfig, coarse_pad_frames), kI32),
    Scalar(8, F(MicroHotwordConfig, audio_pad_ms), kI32),
    Scalar(9, F(MicroHotwordConfig, maximum_audio_preamble_ms), kI32, 2000),
};
// An optional record ends up null both when its entry is missing and when it holds the 0xFF
// marker, so users of the struct must test those pointers.
constexpr uint8_t kMicroHotwordConfigRequired[] = {2, 3};
const RecordSpec kMicroHotwordConfigSpec =
    SPEC(MicroHotwordConfig, kMicroHotwordConfigFields, kMicroHotwordConfigRequired, nullptr);

// model_id_length is unsigned 16-bit, so lengths up to 65535 stay positive when widened. Id 255
// does not clash with the 0xFF marker, because ReadOptional looks for the marker only at the start
// of an optional record's value.
constexpr FieldSpec kDataFileFields[] = {
    Scalar(5, F(MicroHotwordDataFile, minor_version), kI32),
    Embedded(1, F(MicroHotwordDataFile, config), &kMicroHotwordConfigSpec, false),
    Optional(2, F(MicroHotwordDataFile, hotword_nn_config), &kNeuralNetSpec),
    Optional(3, F(MicroHotwordDataFile, coarse_hotword_nn_config), &kNeuralNetSpec),
    Optional(4, F(MicroHotwordDataFile, speaker_id_nn_config), &kNeuralNetSpec),
    Scalar(254, F(MicroHotwordDataFile, model_id_length), kU16),
    InPlace(255, F(MicroHotwordDataFile, model_id), 254, 1, 0, 16, false),
};
constexpr uint8_t kDataFileRequired[] = {1};
// Magic comes first, then version, and each takes one of the announced entries: a file holding
// only config has a count byte of 3.
const RecordSpec kDataFileSpec = RecordSpec{"MicroHotwordDataFile",
                                            sizeof(MicroHotwordDataFile),
                                            2,
                                            {HeaderKind::kMagic, HeaderKind::kVersion},
                                            {kMicroHotwordDataFileMagic,
                                             kMicroHotwordDataFileVersion},
                                            kDataFileFields,
                                            N(kDataFileFields),
                                            kDataFileRequired,
                                            N(kDataFileRequired),
                                            nullptr};

// |T| must be the struct from which |spec| took its size and offsets; the cast from void* hides a
// mismatch from the compiler.
template <typename T>
T* Read(const RecordSpec& spec, DataBuffer* buffer, T* record, int* status, MemoryArena* arena) {
  return static_cast<T*>(internal::ReadRecord(spec, buffer, record, status, arena));
}

}  // namespace

#define DEFINE_READER(type, spec)                                                  \
  type* Read##type(DataBuffer* buffer, type* record, int* status, MemoryArena* arena) { \
    return Read(spec, buffer, record, status, arena);                             \
  }

DEFINE_READER(FrontendConfig, kFrontendSpec)
DEFINE_READER(FilterbankConfig, kFilterbankSpec)
DEFINE_READER(SpectralSubtractionConfig, kSpectralSubtractionSpec)
DEFINE_READER(PcanAutoGainControlConfig, kPcanSpec)
DEFINE_READER(AutoGainControlConfig, kAgcSpec)
DEFINE_READER(DeepHotwordConfig, kDeepHotwordSpec)
DEFINE_READER(HotwordConfig, kHotwordSpec)
DEFINE_READER(TargetConfig, kTargetSpec)
DEFINE_READER(NeuralNetConfig, kNeuralNetSpec)
DEFINE_READER(LayerConfig, kLayerSpec)
DEFINE_READER(TwoDPatchConfig, kPatchSpec)
DEFINE_READER(FrontendToNNInputConfig, kFrontendToNNInputSpec)
DEFINE_READER(FrontendToNNInputStackerConfig, kStackerSpec)
DEFINE_READER(DeepVerifierConfig, kVerifierSpec)
DEFINE_READER(ConfidenceIntervalConfig, kIntervalSpec)
DEFINE_READER(DeepVerifierSpeakerModel, kSpeakerModelSpec)
DEFINE_READER(MicroHotwordDataFile, kDataFileSpec)
DEFINE_READER(MicroHotwordConfig, kMicroHotwordConfigSpec)

// ---- Speaker model writer.

namespace {

constexpr const char kModelName[] = "DeepVerifierSpeakerModel";

bool WriteFieldId(uint8_t id, const char* field, DataBuffer* buffer) {
  if (!DataBufferWrite(&id, 1, 1, buffer)) {
    fprintf(stderr, "Failed to write %s's field id\n", field);
    return false;
  }
  return true;
}

// |T| sets the width in the file, so callers name it explicitly rather than let it follow the
// member's type.
template <typename T>
bool WriteScalarField(uint8_t id, const char* field, T value, DataBuffer* buffer) {
  if (!WriteFieldId(id, field, buffer)) return false;
  uint8_t bytes[sizeof(T)];
  uint64_t raw = static_cast<uint64_t>(value);
  // Low byte first whatever the host's order, matching LoadLe: int32_t 300 (0x12C) becomes 2C 01
  // 00 00. A negative value is sign-extended by the cast, so int16_t -2 gives FE FF.
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(raw >> (8 * i));
  if (!DataBufferWrite(bytes, sizeof(T), 1, buffer)) {
    fprintf(stderr, "Failed to write %s.%s\n", kModelName, field);
    return false;
  }
  return true;
}

}  // namespace

// Returns 1 on success and 0 at the first failure, in which case this function does not take back
// what it has already written.
int WriteDeepVerifierSpeakerModel(const DeepVerifierSpeakerModel* model, DataBuffer* buffer) {
  // The version plus the six fields below. ReadRecord takes one off for the version and then
  // expects exactly six ids, so a new field must raise this number.
  const uint8_t count = 7;
  if (!DataBufferWrite(&count, 1, 1, buffer)) {
    fprintf(stderr, "Failed to write %s num_fields.\n", kModelName);
    return 0;
  }
  const uint8_t version[2] = {kDeepVerifierSpeakerModelVersion & 0xFF,
                              kDeepVerifierSpeakerModelVersion >> 8};
  if (!DataBufferWrite(version, 2, 1, buffer)) {
    fprintf(stderr, "Failed to write %s's version number.\n", kModelName);
    return 0;
  }
  if (!WriteScalarField<int64_t>(1, "verifier_id", model->verifier_id, buffer) ||
      !WriteScalarField<int16_t>(2, "magnitude", model->magnitude, buffer) ||
      !WriteScalarField<int32_t>(3, "train_count", model->train_count, buffer)) {
    return 0;
  }
  // A negative size, or a size without bytes, has no layout to write.
  const int32_t n = model->activations_size;
  if (n < 0 || (n > 0 && model->activations == nullptr)) {
    fprintf(stderr, "Failed to write %s.%s\n", kModelName, "activations_size");
    return 0;
  }
  // The size has to go first, because the reader refuses an activations entry whose count is still
  // unknown.
  if (!WriteScalarField<int32_t>(4, "activations_size", n, buffer) ||
      !WriteFieldId(5, "activations", buffer)) {
    return 0;
  }
  // With n equal to 0 the field id stands alone, without alignment or padding, just as ReadInPlace
  // expects.
  if (n > 0) {
    if (!DataBufferWrite(model->activations, static_cast<uint32_t>(n), 8, buffer)) {
      fprintf(stderr, "Failed to write %s.%s\n", kModelName, "activations");
      return 0;
    }
    // Same rule as ReadInPlace: 13 activations need (8 - 5) % 8 = 3 more bytes, and 16 need none.
    // The reader steps over these bytes without looking at them.
    const uint32_t padding = static_cast<uint32_t>((8 - n % 8) % 8);
    if (padding > 0 && !DataBufferReserve(padding, 1, 1, buffer)) {
      fprintf(stderr, "Failed to write padding for %s.%s\n", kModelName, "activations");
      return 0;
    }
  }
  // The field is one byte in the file, so the range is tested before narrowing; 256 would
  // otherwise be written as 0. 255 reads back as 255 because the reader zero-extends it.
  if (model->dvector_type < 0 || model->dvector_type > 0xFF) {
    fprintf(stderr, "Storage type for %s.%s is not large enough.", kModelName, "dvector_type");
    return 0;
  }
  return WriteScalarField<uint8_t>(6, "dvector_type", static_cast<uint8_t>(model->dvector_type),
                                   buffer)
             ? 1
             : 0;
}

}  // namespace micro
}  // namespace speech
