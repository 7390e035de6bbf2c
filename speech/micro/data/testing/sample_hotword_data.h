// A hotword data file in which every record of the format occurs and every field holds
// a value other than its default: two hotword layers of 1- and 2-byte weights, a
// coarse network stored as an embedded engine model, a speaker-id network, speaker
// verification with intervals and all three input stackers. Its arrays live in this
// object, which must outlive file() and is neither copied nor moved. Free of any test
// framework.
#ifndef SPEECH_MICRO_DATA_TESTING_SAMPLE_HOTWORD_DATA_H_
#define SPEECH_MICRO_DATA_TESTING_SAMPLE_HOTWORD_DATA_H_

#include <cstdint>
#include <string>
#include <vector>

#include "speech/micro/data/hotword_data_file.h"
#include "speech/micro/data/testing/hotword_data_builder.h"

namespace speech {
namespace micro {
namespace test {

class SampleHotwordData {
 public:
  static constexpr const char kModelIdText[] = "sample-hotword-model:";

  SampleHotwordData();
  SampleHotwordData(const SampleHotwordData&) = delete;
  SampleHotwordData& operator=(const SampleHotwordData&) = delete;

  const MicroHotwordDataFile& file() const { return file_; }
  MicroHotwordDataFile* mutable_file() { return &file_; }

  // The file's bytes; with a model id, its trailer is filled.
  std::vector<uint8_t> Build(const WriteOptions& options, bool with_model_id) const;

 private:
  MicroHotwordDataFile file_{};
  LayerConfig hotword_layers_[2]{};
  LayerConfig speaker_layers_[2]{};
  NeuralNetConfig hotword_nn_{};
  NeuralNetConfig coarse_nn_{};
  NeuralNetConfig speaker_nn_{};
  HotwordConfig hotwords_[2]{};
  TargetConfig targets_[3]{};
  HotwordConfig coarse_hotwords_[1]{};
  TargetConfig coarse_targets_[1]{};
  DeepHotwordConfig coarse_config_{};
  ConfidenceIntervalConfig intervals_[2]{};
  DeepVerifierConfig verifier_{};
  FrontendToNNInputConfig stackers_[3]{};
  std::vector<uint8_t> weights0_, biases0_, weights1_, biases1_, speaker_weights_,
      speaker_biases_, external_model_, target_ids0_, target_ids1_, coarse_target_ids_;
  std::string phrase_;
};

}  // namespace test
}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_DATA_TESTING_SAMPLE_HOTWORD_DATA_H_
