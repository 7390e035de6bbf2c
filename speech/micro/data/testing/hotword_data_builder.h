// Builds hotword data files and speaker models for tests and benchmarks, since no
// trained model exists here. A RecordBuilder holds one record's entries (header values,
// scalar fields, sub-records, in-place arrays, record arrays) and writes them in a
// chosen order: as added, ascending or descending by id, or shuffled with a seed. An
// array's length fields always go before it, whatever the order. In-place arrays are
// placed at their alignment counted from the start of the file, with gap bytes of a
// chosen value and zero trailing padding.
//
// The Record functions write every field of a parsed record, reading in-place arrays
// through its pointers; tests then Remove, repeat or add entries. FinishHotwordDataFile
// appends the model id as the root's last fields and fills its 23-byte trailer.
// Free of any test framework.
#ifndef SPEECH_MICRO_DATA_TESTING_HOTWORD_DATA_BUILDER_H_
#define SPEECH_MICRO_DATA_TESTING_HOTWORD_DATA_BUILDER_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "speech/micro/data/frontend_config.h"
#include "speech/micro/data/hotword_data_file.h"
#include "speech/micro/data/network_config.h"
#include "speech/micro/data/speaker_verification_config.h"

namespace speech {
namespace micro {
namespace test {

enum class FieldOrder { kAsAdded, kAscending, kDescending, kShuffled };

struct WriteOptions {
  FieldOrder order = FieldOrder::kAsAdded;
  uint32_t seed = 1;     // For kShuffled.
  uint8_t gap_byte = 0;  // Value of the alignment gap bytes (readers ignore them).
};

class RecordBuilder {
 public:
  RecordBuilder();
  RecordBuilder(const RecordBuilder&);
  RecordBuilder& operator=(const RecordBuilder&);
  ~RecordBuilder();

  // A header value (magic or version number): after the count byte, counted in it.
  RecordBuilder& Header(uint16_t value);
  // Scalars, little-endian. Int8 also serves unsigned bytes and 1-byte enums, Int32
  // 4-byte enums.
  RecordBuilder& Int8(uint8_t id, int64_t value);
  RecordBuilder& Int16(uint8_t id, int64_t value);
  RecordBuilder& Int32(uint8_t id, int64_t value);
  RecordBuilder& Int64(uint8_t id, int64_t value);
  RecordBuilder& Float(uint8_t id, float value);
  // Any value bytes after the id, unaligned (truncated or odd-sized values).
  RecordBuilder& Raw(uint8_t id, std::vector<uint8_t> value);
  // An embedded or optional record.
  RecordBuilder& Record(uint8_t id, const RecordBuilder& record);
  // An absent optional record (0xFF).
  RecordBuilder& Absent(uint8_t id);
  // An in-place array: |bytes| at the next multiple of |alignment|, then
  // |padding_bytes| zeros. No gap when |bytes| is empty. |depends_on| are the ids of
  // its length fields.
  RecordBuilder& Array(uint8_t id, std::vector<uint8_t> bytes, uint32_t alignment,
                       uint32_t padding_bytes, std::vector<uint8_t> depends_on);
  // A record array, the elements one after another.
  RecordBuilder& Records(uint8_t id, std::vector<RecordBuilder> elements, uint8_t depends_on);
  // Drops every entry with |id|.
  RecordBuilder& Remove(uint8_t id);
  // Keeps the entries with |id| after all others, whatever the order.
  RecordBuilder& PinLast(uint8_t id);
  // Writes |count| as the count byte instead of the number of entries.
  RecordBuilder& SetCount(uint8_t count);

  std::vector<uint8_t> Build(const WriteOptions& options = {}) const;
  // Appends at the end of |out|; alignment counts from the start of |out|.
  void AppendTo(std::vector<uint8_t>* out, const WriteOptions& options,
                std::mt19937* rng) const;

 private:
  struct Entry;
  std::vector<uint16_t> header_;
  std::vector<Entry> entries_;
  int count_override_ = -1;
};

// Little-endian bytes of weight and bias values.
std::vector<uint8_t> Int8Bytes(const std::vector<int8_t>& values);
std::vector<uint8_t> Int16Bytes(const std::vector<int16_t>& values);
std::vector<uint8_t> Int32Bytes(const std::vector<int32_t>& values);
std::vector<uint8_t> FloatBytes(const std::vector<float>& values);

// Writers of every field of each record.
RecordBuilder FilterbankConfigRecord(const FilterbankConfig& config);
RecordBuilder SpectralSubtractionConfigRecord(const SpectralSubtractionConfig& config);
RecordBuilder PcanAutoGainControlConfigRecord(const PcanAutoGainControlConfig& config);
RecordBuilder AutoGainControlConfigRecord(const AutoGainControlConfig& config);
RecordBuilder FrontendConfigRecord(const FrontendConfig& config);
RecordBuilder TargetConfigRecord(const TargetConfig& config);
RecordBuilder HotwordConfigRecord(const HotwordConfig& config);
RecordBuilder DeepHotwordConfigRecord(const DeepHotwordConfig& config);
RecordBuilder TwoDPatchConfigRecord(const TwoDPatchConfig& config);
RecordBuilder LayerConfigRecord(const LayerConfig& config);
RecordBuilder NeuralNetConfigRecord(const NeuralNetConfig& config);
RecordBuilder FrontendToNNInputStackerConfigRecord(const FrontendToNNInputStackerConfig& config);
RecordBuilder FrontendToNNInputConfigRecord(const FrontendToNNInputConfig& config);
RecordBuilder ConfidenceIntervalConfigRecord(const ConfidenceIntervalConfig& config);
RecordBuilder DeepVerifierConfigRecord(const DeepVerifierConfig& config);
RecordBuilder DeepVerifierSpeakerModelRecord(const DeepVerifierSpeakerModel& model);
RecordBuilder MicroHotwordConfigRecord(const MicroHotwordConfig& config);
// The root without its model id fields (254, 255); absent networks as 0xFF.
RecordBuilder MicroHotwordDataFileRecord(const MicroHotwordDataFile& file);

// Writes |root| with the model id |model_id_text| + 22 checksum characters + NUL as its
// last fields (254 and 255), so the checksum characters end the file.
std::vector<uint8_t> FinishHotwordDataFile(RecordBuilder root, const std::string& model_id_text,
                                           const WriteOptions& options = {});

}  // namespace test
}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_DATA_TESTING_HOTWORD_DATA_BUILDER_H_
