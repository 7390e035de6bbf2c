// Helpers for the Opus-in-Ogg tests and benchmark: the build's fixture files, Ogg
// streams split into pages and packets and rebuilt from packets with libogg (so a
// mutated header still carries valid page checksums), an in-memory source with a
// chosen answer size, and a harness that runs the parser and decoder to the end.
#ifndef INTERNAL_VOCARI_AUDIO_OUTPUT_TESTING_OPUS_TEST_SUPPORT_H_
#define INTERNAL_VOCARI_AUDIO_OUTPUT_TESTING_OPUS_TEST_SUPPORT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/vocari/audio_output/audio_stream_parser.h"
#include "internal/vocari/audio_output/output_stream_types.h"
#include "internal/vocari/audio_output/vocari_audio_decoder.h"
#include "shared/media/media_kit.h"

namespace vocari_client {
namespace test {

// Path of a fixture made by the build ("speech16k.opus", ...).
std::string OpusFixturePath(const std::string& name);
// Its bytes; empty when missing.
std::string ReadOpusFixture(const std::string& name);

struct OggPacketData {
  std::vector<uint8_t> data;
  int64_t granule = -1;
};

// The packets of the first logical stream in |bytes| and its serial.
std::vector<OggPacketData> SplitOggPackets(const std::string& bytes, int* serial);
// Whole pages, header and body, in order.
std::vector<std::string> SplitOggPages(const std::string& bytes);
// An Ogg stream of |packets|: each of the first two on a page of its own, the rest
// paged by libogg, the last marked end of stream.
std::string BuildOggStream(int serial, const std::vector<OggPacketData>& packets);

// Serves bytes from memory, at most |max_answer| per read, answering before Read
// returns. Counts Read calls and notes whether anything ran while inside Read.
class MemorySource : public AudioDataSource {
 public:
  explicit MemorySource(std::string data, int max_answer = 1 << 30);

  void Read(int size, uint8_t* destination, ReadCallback done) override;
  void Close() override { ++closes; }

  // Replaces the count of the next answer (the bytes are still copied as usual).
  void OverrideNextAnswer(int count) { override_answer_ = count; }
  bool in_read() const { return in_read_; }

  int reads = 0;
  int closes = 0;

 private:
  ~MemorySource() override;

  const std::string data_;
  const int max_answer_;
  size_t position_ = 0;
  bool in_read_ = false;
  int override_answer_ = 0;
};

// What running the parser and decoder over one input gave.
struct DecodeRun {
  std::vector<bool> completions;      // Every OnParserComplete.
  bool config_seen = false;
  media::AudioDecoderConfig config;
  bool decoder_created = false;
  VocariAudioDecoder::MultistreamParameters parameters;
  std::vector<std::vector<float>> channels;  // Decoded samples per channel.
  int decoded_buffers = 0;            // Real buffers queued.
  int decode_failures = 0;
  bool end_of_stream_queued = false;
  std::vector<int> queued_per_packet;  // Buffers each audio packet queued (0 or 1).
  int delegate_calls_inside_read = 0;  // Must stay 0: answers arrive in later tasks.
  int reads = 0;
};

// Runs the parser over |bytes| on the current runner, creating the decoder from the
// config and decoding every buffer, until the parser reports completion or nothing
// is left to run. |run_until_idle| drives the current runner.
DecodeRun DecodeAll(const std::string& bytes, const std::function<void()>& run_until_idle,
                    int max_answer = 1 << 30,
                    std::function<void(MemorySource*)> prepare = nullptr);

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_AUDIO_OUTPUT_TESTING_OPUS_TEST_SUPPORT_H_
