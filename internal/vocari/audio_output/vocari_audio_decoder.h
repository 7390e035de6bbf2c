// Decodes the Opus packets of one stream into planar float buffers with a libopus
// multistream decoder, discarding the pre-skip, and queues them (and finally the
// end-of-stream marker) in `decoded_buffers` for the Opus output stream to read.
//
// Owned by the Opus output stream and called synchronously on its thread. Create
// fails with ERROR lines ending in "Failed to create OpusMSDecoder. config=…". A
// packet that does not decode reports false to the output callback and leaves the
// decoder usable. The output callback runs last in Decode, so it may delete the
// decoder.
#ifndef INTERNAL_VOCARI_AUDIO_OUTPUT_VOCARI_AUDIO_DECODER_H_
#define INTERNAL_VOCARI_AUDIO_OUTPUT_VOCARI_AUDIO_DECODER_H_

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "shared/media/media_kit.h"

struct OpusMSDecoder;

namespace vocari_client {

class VocariAudioDecoder {
 public:
  using OutputCallback = base::RepeatingCallback<void(bool ok)>;

  // The largest Opus packet: 120 ms at 48 kHz.
  static constexpr int kMaxOpusOutputFrames = 5760;

  struct MultistreamParameters {
    int channels = 0;
    int streams = 0;
    int coupled_streams = 0;
    std::array<uint8_t, 8> mapping{};
    int16_t gain = 0;  // Q7.8 dB.
    int pre_skip = 0;
  };

  // None on any failure (see the header comment).
  static std::unique_ptr<VocariAudioDecoder> Create(const media::AudioDecoderConfig& config,
                                                    OutputCallback output_callback);
  VocariAudioDecoder(const VocariAudioDecoder&) = delete;
  VocariAudioDecoder& operator=(const VocariAudioDecoder&) = delete;
  ~VocariAudioDecoder();

  // Decodes one packet or takes the end-of-stream buffer; runs the output callback
  // before returning, except after end of stream (then a WARNING and nothing).
  void Decode(base::scoped_refptr<media::DecoderBuffer> buffer);

  const MultistreamParameters& parameters() const { return parameters_; }

  // Read and popped by the Opus output stream.
  std::deque<base::scoped_refptr<media::AudioBuffer>> decoded_buffers;

 private:
  VocariAudioDecoder(const media::AudioDecoderConfig& config, OutputCallback output_callback,
                     OpusMSDecoder* decoder, const MultistreamParameters& parameters);

  // The decoded output after the discard, or null when nothing is left; false on a
  // decode failure.
  bool DecodeBuffer(const media::DecoderBuffer& input,
                    base::scoped_refptr<media::AudioBuffer>* output);

  const media::AudioDecoderConfig config_;
  const OutputCallback output_callback_;
  OpusMSDecoder* decoder_;
  const MultistreamParameters parameters_;
  std::unique_ptr<media::AudioDiscardHelper> discard_helper_;
  // Interleaved output of one packet, kMaxOpusOutputFrames per channel, reused for
  // every packet.
  std::vector<float> samples_;
  bool end_of_stream_ = false;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_AUDIO_OUTPUT_VOCARI_AUDIO_DECODER_H_
