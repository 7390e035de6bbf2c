/*
 * Fills one parsed-file structure with fixed values and writes it back out as bytes. The
 * constructor works from the inside out: first the value bytes, then the layers and hotword
 * entries that point into them, then the networks and configs, and at last file_, which links them
 * together. Most of these links are raw pointers into the object's own members, so a vector or
 * string must have its final content before its address is taken and must not be resized later.
 * Build() only reads file_, so changes made through mutable_file() show up in the next call.
 */
#include "speech/micro/data/testing/sample_hotword_data.h"

namespace speech {
namespace micro {
namespace test {

namespace {

// The sizes count values, not bytes: weights1_ is 12 bytes long but is passed as 6 weights of 2
// bytes. The salt shifts the other numbers, so two layers differ and a reader that mixes them up
// is noticed.
LayerConfig Layer(const std::vector<uint8_t>& weights, int32_t weights_size, uint8_t bpw,
                  const std::vector<uint8_t>& biases, int32_t biases_size, uint8_t bpb,
                  int32_t salt) {
  LayerConfig l{};
  l.weights_size = weights_size;
  l.weights = weights.data();
  l.biases_size = biases_size;
  l.biases = biases.data();
  l.output_scale = 100 + salt;
  l.input_dimension = 2 + salt;
  l.output_dimension = biases_size;
  l.weights_stride = 3 + salt;
  l.bytes_per_weight = bpw;
  l.bytes_per_bias = bpb;
  l.activation_type = 2 + salt;
  l.patch_dimension_DEPRECATED = static_cast<int8_t>(4 + salt);
  l.patch_size_NOT_USED = static_cast<int16_t>(5 + salt);
  l.num_patches_NOT_USED = static_cast<int16_t>(6 + salt);
  l.patch_node_depth_NOT_USED = static_cast<int16_t>(7 + salt);
  l.filter_type = 1 + salt;
  // The last two values are negative, and -300 does not fit in one byte, so both the sign and the
  // second byte matter when it is read back.
  l.patch_info = TwoDPatchConfig{static_cast<int8_t>(1 + salt), static_cast<int8_t>(2 + salt),
                                 static_cast<int8_t>(3 + salt), static_cast<int8_t>(-4 - salt),
                                 static_cast<int16_t>(-300 - salt)};
  l.delay_before_output = static_cast<int16_t>(9 + salt);
  l.use_partial_input = 1;
  return l;
}

}  // namespace

SampleHotwordData::SampleHotwordData() {
  weights0_ = Int8Bytes({1, -2, 3, -4, 5, -6, 7, -8, 9, -10});
  biases0_ = Int32Bytes({100, -200, 300, -400, 500});
  weights1_ = Int16Bytes({1000, -2000, 3000, -4000, 5000, -6000});
  biases1_ = Int32Bytes({7, -8, 9});
  speaker_weights_ = Int8Bytes({11, 12, 13, 14, 15, 16, 17, 18, 19});
  speaker_biases_ = Int32Bytes({-1, -2, -3});
  // Six letters and 14 small numbers, 20 bytes in all; the network below takes its size from the
  // vector, so the two cannot drift apart.
  external_model_ = std::vector<uint8_t>{'e', 'n', 'g', 'i', 'n', 'e', 0, 1, 2, 3, 4, 5, 6, 7,
                                         8, 9, 10, 11, 12, 13};
  target_ids0_ = Int16Bytes({0, 1, 2});
  target_ids1_ = Int16Bytes({2});
  coarse_target_ids_ = Int16Bytes({0});
  phrase_ = "ok vocari";

  hotword_layers_[0] = Layer(weights0_, 10, 1, biases0_, 5, 4, 0);
  hotword_layers_[1] = Layer(weights1_, 6, 2, biases1_, 3, 4, 1);
  speaker_layers_[0] = Layer(speaker_weights_, 9, 1, speaker_biases_, 3, 4, 2);
  // Uses the speaker arrays a second time with smaller counts, so this layer covers just their
  // first 3 weights and first bias.
  speaker_layers_[1] = Layer(speaker_weights_, 3, 1, speaker_biases_, 1, 4, 3);

  hotword_nn_ = NeuralNetConfig{2, hotword_layers_, 1, 2, 3, 0, 0, nullptr, 0.5f, 1};
  // The one network without layers: its count is 0 and its layer pointer null, and the model bytes
  // stand in their place.
  coarse_nn_ = NeuralNetConfig{0,  nullptr, 4, 5, 6, 1, static_cast<int32_t>(external_model_.size()),
                               external_model_.data(), 2.0f, 3};
  speaker_nn_ = NeuralNetConfig{2, speaker_layers_, 7, 8, 9, 0, 0, nullptr, 0.25f, 1};

  // The phrase length is 9, without the closing NUL. A string this short may keep its characters
  // inside the string object, so moving phrase_ could invalidate this pointer.
  hotwords_[0] = HotwordConfig{0.75f, 0.5f, 0.25f, 3, target_ids0_.data(), 1,
                               static_cast<int32_t>(phrase_.size()),
                               reinterpret_cast<const uint8_t*>(phrase_.data())};
  hotwords_[1] = HotwordConfig{0.625f, -0.5f, 0.125f, 1, target_ids1_.data(), 0, 0, nullptr};
  targets_[0] = TargetConfig{30, 0.5f};
  targets_[1] = TargetConfig{40, 0.25f};
  targets_[2] = TargetConfig{-50, 0.125f};
  coarse_hotwords_[0] = HotwordConfig{0.375f, 0.25f, 0.5f, 1, coarse_target_ids_.data(), 0, 0,
                                      nullptr};
  coarse_targets_[0] = TargetConfig{20, 0.75f};
  coarse_config_ = DeepHotwordConfig{1, 1, coarse_hotwords_, coarse_targets_, 12};

  intervals_[0] = ConfidenceIntervalConfig{1, 0.0f, 0.5f};
  intervals_[1] = ConfidenceIntervalConfig{2, 0.5f, 1.0f};
  verifier_ = DeepVerifierConfig{0x0123456789ABCDEFll, 0.625f, 2, 11, 12, 0.75f, 0.875f, 3, 2,
                                 intervals_};
  stackers_[0].stacker = FrontendToNNInputStackerConfig{3, 1, 2, 4, 5};
  stackers_[1].stacker = FrontendToNNInputStackerConfig{6, 2, 3, 1, 2};
  stackers_[2].stacker = FrontendToNNInputStackerConfig{9, 3, 1, 0, 3};

  MicroHotwordConfig& c = file_.config;
  c.flags = 5;
  FrontendConfig& f = c.frontend_config;
  f.frame_step_ms = 10;
  f.frame_size_ms = 25;
  f.window_preemp = 0.97f;
  f.stacker_left_context = 3;
  f.stacker_right_context = 1;
  f.OBSOLETE_stacker_step = 2;
  f.filterbank_config = FilterbankConfig{11, 40, 7600.5f, 125.25f, 1, 1};
  f.spectral_subtraction_config = SpectralSubtractionConfig{0.025f, 0.125f, 1, 3, 0.5f};
  f.auto_gain_control_config = AutoGainControlConfig{1, 20.0f, 5.0f, 8, 80.0f, 15};
  f.auto_scale_fft_input = 1;
  f.pcan_auto_gain_control_config = PcanAutoGainControlConfig{2, 0.75f, 0.0125f, 20};
  f.apply_log_to_filterbank_output = 0;
  // The leading 2 and 3 are the lengths of hotwords_ and targets_ and have to change with those
  // arrays.
  c.hotword_config = DeepHotwordConfig{2, 3, hotwords_, targets_, 25};
  c.hotword_frontend_to_nn_input = &stackers_[0];
  c.speaker_id_config = &verifier_;
  c.speaker_id_frontend_to_nn_input = &stackers_[1];
  c.coarse_hotword_config = &coarse_config_;
  c.coarse_hotword_frontend_to_nn_input = &stackers_[2];
  c.rewind_frames = 7;
  c.coarse_pad_frames = 4;
  c.audio_pad_ms = 300;
  c.maximum_audio_preamble_ms = 1500;

  file_.minor_version = 1;
  file_.hotword_nn_config = &hotword_nn_;
  file_.coarse_hotword_nn_config = &coarse_nn_;
  file_.speaker_id_nn_config = &speaker_nn_;
}

// The root record is built afresh on each call. Without the model id it has no fields 254 and 255
// and no trailer, so it ends with whichever entry the chosen order puts last.
std::vector<uint8_t> SampleHotwordData::Build(const WriteOptions& options,
                                              bool with_model_id) const {
  RecordBuilder root = MicroHotwordDataFileRecord(file_);
  if (with_model_id) return FinishHotwordDataFile(root, kModelIdText, options);
  return root.Build(options);
}

}  // namespace test
}  // namespace micro
}  // namespace speech
