// Field-by-field comparison of parsed hotword data records, and a small driver that
// runs a reader over bytes and returns what it printed. For this folder's tests.
#ifndef SPEECH_MICRO_DATA_HOTWORD_DATA_TEST_UTIL_H_
#define SPEECH_MICRO_DATA_HOTWORD_DATA_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "speech/micro/data/hotword_data_file.h"
#include "speech/micro/data/testing/stderr_capture.h"

namespace speech {
namespace micro {
namespace test {

// Expects locals named a, b and where in the calling function and stringizes the field, so a
// mismatch in filterbank_config.channels is reported as
// "frontend_config.filterbank_config.channels". EXPECT_EQ compares exactly, without a tolerance,
// and does not stop the function, so one run can list several differing fields of a record.
#define EXPECT_FIELD(field) EXPECT_EQ(a.field, b.field) << where << "." #field

// Array contents equal; both null or both non-null.
inline void ExpectSameBytes(const uint8_t* a, const uint8_t* b, int64_t length,
                            const std::string& where) {
  // A fatal assertion returns from this helper only; the calling comparison carries on with its
  // next field. Past this line both pointers are null or neither is, so testing a alone is enough.
  ASSERT_EQ(a == nullptr, b == nullptr) << where;
  // A length of 0 passes without looking at contents. A negative length must not get further
  // either, since the cast to size_t would turn it into a huge count.
  if (a && length > 0) {
    EXPECT_EQ(0, memcmp(a, b, static_cast<size_t>(length))) << where;
  }
}

inline void ExpectSame(const FrontendConfig& a, const FrontendConfig& b, std::string where) {
  EXPECT_FIELD(frame_step_ms);
  EXPECT_FIELD(frame_size_ms);
  EXPECT_FIELD(window_preemp);
  EXPECT_FIELD(stacker_left_context);
  EXPECT_FIELD(stacker_right_context);
  EXPECT_FIELD(OBSOLETE_stacker_step);
  EXPECT_FIELD(filterbank_config.bits_NOT_USED);
  EXPECT_FIELD(filterbank_config.channels);
  EXPECT_FIELD(filterbank_config.upper_band_limit);
  EXPECT_FIELD(filterbank_config.lower_band_limit);
  EXPECT_FIELD(filterbank_config.output_scale);
  EXPECT_FIELD(filterbank_config.use_sqrt_correction_scale);
  EXPECT_FIELD(spectral_subtraction_config.smoothing);
  EXPECT_FIELD(spectral_subtraction_config.min_signal_remaining);
  EXPECT_FIELD(spectral_subtraction_config.clamping);
  EXPECT_FIELD(spectral_subtraction_config.smoothing_bits);
  EXPECT_FIELD(spectral_subtraction_config.alternate_smoothing);
  EXPECT_FIELD(auto_gain_control_config.enabled);
  EXPECT_FIELD(auto_gain_control_config.max_signal_gain);
  EXPECT_FIELD(auto_gain_control_config.max_noise_gain);
  EXPECT_FIELD(auto_gain_control_config.max_snr);
  EXPECT_FIELD(auto_gain_control_config.buffer_ms);
  EXPECT_FIELD(auto_gain_control_config.ramp_step_ms);
  EXPECT_FIELD(auto_scale_fft_input);
  EXPECT_FIELD(pcan_auto_gain_control_config.mode);
  EXPECT_FIELD(pcan_auto_gain_control_config.strength);
  EXPECT_FIELD(pcan_auto_gain_control_config.offset);
  EXPECT_FIELD(pcan_auto_gain_control_config.gain_bits);
  EXPECT_FIELD(apply_log_to_filterbank_output);
}

inline void ExpectSame(const HotwordConfig& a, const HotwordConfig& b, std::string where) {
  EXPECT_FIELD(threshold);
  EXPECT_FIELD(lower_threshold);
  EXPECT_FIELD(enrollment_threshold);
  EXPECT_FIELD(num_targets);
  // Target ids are compared as raw bytes, two for each id, so 3 targets compare 6 bytes.
  ExpectSameBytes(a.target_ids, b.target_ids, 2 * a.num_targets, where + ".target_ids");
  EXPECT_FIELD(score_target_id);
  EXPECT_FIELD(phrase_size);
  ExpectSameBytes(a.phrase, b.phrase, a.phrase_size, where + ".phrase");
}

inline void ExpectSame(const DeepHotwordConfig& a, const DeepHotwordConfig& b,
                       std::string where) {
  EXPECT_FIELD(num_hotwords);
  EXPECT_FIELD(num_targets);
  EXPECT_FIELD(sliding_window_size);
  // The same counts were just compared by EXPECT_FIELD, which names the record but lets the
  // function go on. These fatal repeats stop it before the loops index b's arrays with a's counts.
  ASSERT_EQ(a.num_hotwords, b.num_hotwords);
  ASSERT_EQ(a.num_targets, b.num_targets);
  for (int i = 0; i < a.num_hotwords; ++i) {
    // The index becomes part of the path, so a mismatch in the second hotword reads
    // "hotword_config.hotwords[1].threshold".
    ExpectSame(a.hotwords[i], b.hotwords[i], where + ".hotwords[" + std::to_string(i) + "]");
  }
  for (int i = 0; i < a.num_targets; ++i) {
    EXPECT_EQ(a.targets[i].smoothing_window_size, b.targets[i].smoothing_window_size) << where;
    EXPECT_EQ(a.targets[i].threshold, b.targets[i].threshold) << where;
  }
}

inline void ExpectSame(const LayerConfig& a, const LayerConfig& b, std::string where) {
  EXPECT_FIELD(weights_size);
  EXPECT_FIELD(bytes_per_weight);
  // The size counts weights, not bytes, so 6 weights of 2 bytes compare 12 bytes. Widening the
  // first factor makes the multiplication run in 64 bits, so a large count cannot overflow a
  // 32-bit product. The biases below are handled the same way.
  ExpectSameBytes(a.weights, b.weights, int64_t{a.weights_size} * a.bytes_per_weight,
                  where + ".weights");
  EXPECT_FIELD(biases_size);
  EXPECT_FIELD(bytes_per_bias);
  ExpectSameBytes(a.biases, b.biases, int64_t{a.biases_size} * a.bytes_per_bias,
                  where + ".biases");
  EXPECT_FIELD(output_scale);
  EXPECT_FIELD(input_dimension);
  EXPECT_FIELD(output_dimension);
  EXPECT_FIELD(weights_stride);
  EXPECT_FIELD(activation_type);
  EXPECT_FIELD(patch_dimension_DEPRECATED);
  EXPECT_FIELD(patch_size_NOT_USED);
  EXPECT_FIELD(num_patches_NOT_USED);
  EXPECT_FIELD(patch_node_depth_NOT_USED);
  EXPECT_FIELD(filter_type);
  EXPECT_FIELD(patch_info.patch_rows);
  EXPECT_FIELD(patch_info.patch_cols);
  EXPECT_FIELD(patch_info.stride_rows);
  EXPECT_FIELD(patch_info.stride_cols);
  EXPECT_FIELD(patch_info.patch_node_depth);
  EXPECT_FIELD(delay_before_output);
  EXPECT_FIELD(use_partial_input);
}

inline void ExpectSame(const NeuralNetConfig* pa, const NeuralNetConfig* pb, std::string where) {
  // Networks are optional in a file, so absent on both sides counts as equal and absent on one
  // side is a failure. After this assertion a null pa implies a null pb, which makes the single
  // test below sufficient before both are dereferenced.
  ASSERT_EQ(pa == nullptr, pb == nullptr) << where;
  if (!pa) return;
  const NeuralNetConfig& a = *pa;
  const NeuralNetConfig& b = *pb;
  EXPECT_FIELD(num_layers);
  EXPECT_FIELD(weight_type);
  EXPECT_FIELD(bias_type);
  EXPECT_FIELD(flags);
  EXPECT_FIELD(model_type);
  EXPECT_FIELD(external_model_size);
  ExpectSameBytes(a.external_model, b.external_model, a.external_model_size,
                  where + ".external_model");
  EXPECT_FIELD(model_output_scale);
  EXPECT_FIELD(output_function);
  // EXPECT_FIELD(num_layers) above does not stop on a mismatch, so the count has to be asserted
  // before it bounds the loop over both layer arrays.
  ASSERT_EQ(a.num_layers, b.num_layers);
  ASSERT_EQ(a.layers == nullptr, b.layers == nullptr) << where;
  for (int i = 0; i < a.num_layers; ++i) {
    ExpectSame(a.layers[i], b.layers[i], where + ".layers[" + std::to_string(i) + "]");
  }
}

inline void ExpectSame(const FrontendToNNInputConfig* pa, const FrontendToNNInputConfig* pb,
                       std::string where) {
  ASSERT_EQ(pa == nullptr, pb == nullptr) << where;
  if (!pa) return;
  // Binding a and b to the nested stacker lets EXPECT_FIELD use short names. The reported path
  // therefore leaves the stacker out, as in "hotword_frontend_to_nn_input.rewind_steps".
  const FrontendToNNInputStackerConfig& a = pa->stacker;
  const FrontendToNNInputStackerConfig& b = pb->stacker;
  EXPECT_FIELD(stacked_frame_left_context);
  EXPECT_FIELD(stacked_frame_right_context);
  EXPECT_FIELD(stacked_frame_step);
  EXPECT_FIELD(rewind_steps);
  EXPECT_FIELD(process_steps);
}

inline void ExpectSame(const DeepVerifierConfig* pa, const DeepVerifierConfig* pb,
                       std::string where) {
  ASSERT_EQ(pa == nullptr, pb == nullptr) << where;
  if (!pa) return;
  const DeepVerifierConfig& a = *pa;
  const DeepVerifierConfig& b = *pb;
  EXPECT_FIELD(id);
  EXPECT_FIELD(threshold);
  EXPECT_FIELD(dvector_type);
  EXPECT_FIELD(OBSOLETE_rewind_frames);
  EXPECT_FIELD(OBSOLETE_unstacked_rewind_frames);
  EXPECT_FIELD(adaptation_threshold);
  EXPECT_FIELD(authentication_threshold);
  EXPECT_FIELD(max_voice_unlock_impostor_attempts);
  EXPECT_FIELD(num_intervals);
  // Equal counts are required before the loop reads b.intervals with a's bound.
  ASSERT_EQ(a.num_intervals, b.num_intervals);
  for (int i = 0; i < a.num_intervals; ++i) {
    EXPECT_EQ(a.intervals[i].label, b.intervals[i].label) << where;
    EXPECT_EQ(a.intervals[i].left_boundary_inclusive, b.intervals[i].left_boundary_inclusive);
    EXPECT_EQ(a.intervals[i].right_boundary_exclusive, b.intervals[i].right_boundary_exclusive);
  }
}

// Everything but the model id, which the caller checks.
inline void ExpectSameFile(const MicroHotwordDataFile& a, const MicroHotwordDataFile& b) {
  // Read by EXPECT_FIELD for the fields compared directly here, giving paths such as
  // "file.config.flags". The nested records below pass their own starting names instead.
  std::string where = "file";
  EXPECT_FIELD(minor_version);
  EXPECT_FIELD(config.flags);
  EXPECT_FIELD(config.rewind_frames);
  EXPECT_FIELD(config.coarse_pad_frames);
  EXPECT_FIELD(config.audio_pad_ms);
  EXPECT_FIELD(config.maximum_audio_preamble_ms);
  // The overload is picked by argument type: records held by value go to the reference overloads,
  // optional ones to the pointer overloads that handle null. A fatal failure inside one of them
  // ends only that comparison, so the remaining records are still compared.
  ExpectSame(a.config.frontend_config, b.config.frontend_config, "frontend_config");
  ExpectSame(a.config.hotword_config, b.config.hotword_config, "hotword_config");
  ExpectSame(a.config.hotword_frontend_to_nn_input, b.config.hotword_frontend_to_nn_input,
             "hotword_frontend_to_nn_input");
  ExpectSame(a.config.speaker_id_config, b.config.speaker_id_config, "speaker_id_config");
  ExpectSame(a.config.speaker_id_frontend_to_nn_input, b.config.speaker_id_frontend_to_nn_input,
             "speaker_id_frontend_to_nn_input");
  // DeepHotwordConfig has only a reference overload, because hotword_config is held by value, so
  // the optional coarse one needs its null check here. A mismatch at this point returns from
  // ExpectSameFile and skips the comparisons that follow.
  ASSERT_EQ(a.config.coarse_hotword_config == nullptr, b.config.coarse_hotword_config == nullptr);
  if (a.config.coarse_hotword_config) {
    ExpectSame(*a.config.coarse_hotword_config, *b.config.coarse_hotword_config,
               "coarse_hotword_config");
  }
  ExpectSame(a.config.coarse_hotword_frontend_to_nn_input,
             b.config.coarse_hotword_frontend_to_nn_input, "coarse_hotword_frontend_to_nn_input");
  ExpectSame(a.hotword_nn_config, b.hotword_nn_config, "hotword_nn_config");
  ExpectSame(a.coarse_hotword_nn_config, b.coarse_hotword_nn_config, "coarse_hotword_nn_config");
  ExpectSame(a.speaker_id_nn_config, b.speaker_id_nn_config, "speaker_id_nn_config");
}

#undef EXPECT_FIELD

// Runs |reader| over |bytes| (a record to fill when |give_record|) and returns what it
// printed; |*ok| receives whether it succeeded, checked against its result.
template <typename T>
std::string RunReader(T* (*reader)(DataBuffer*, T*, int*, MemoryArena*),
                      const std::vector<uint8_t>& bytes, MemoryArena* arena, bool give_record,
                      bool* ok, T* out = nullptr) {
  // Stands in when the caller passes no out, so the reader can still be given a record to fill. It
  // ends with this call, and the caller then gets only the text and *ok.
  T local{};
  T* record = out ? out : &local;
  DataBuffer buffer = DataBufferForReading(bytes.data(), static_cast<uint32_t>(bytes.size()));
  // Starts at a value that is neither success nor failure, so a reader that returns without
  // setting the status is caught by the range check below.
  int status = -1;
  T* result = nullptr;
  std::string text = CaptureStderr(
      [&] { result = reader(&buffer, give_record ? record : nullptr, &status, arena); });
  EXPECT_TRUE(status == 0 || status == 1);
  // Both ways of reporting the outcome must agree: a record comes back exactly when the status is
  // 1. This holds without a supplied record too, where the reader has to provide one itself.
  EXPECT_EQ(status == 1, result != nullptr);
  if (status == 1 && give_record) {
    // A reader given a record must fill and return that one, not a different one.
    EXPECT_EQ(result, record);
  }
  // Without a supplied record the result lives elsewhere and has to be copied out. The copy is
  // shallow: pointers inside it still lead to the reader's arena records and the caller's bytes,
  // so both must outlive *out. After a failure in this mode, *out is left as it was.
  if (status == 1 && out && !give_record) *out = *result;
  *ok = status == 1;
  return text;
}

}  // namespace test
}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_DATA_HOTWORD_DATA_TEST_UTIL_H_
