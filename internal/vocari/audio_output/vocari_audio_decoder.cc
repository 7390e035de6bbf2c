/*
 * Turns an Opus stream config into a libopus multistream decoder and then decodes packet by
 * packet. Create checks the config, lets ParseExtraData read the identification header into
 * MultistreamParameters, and builds an object only once libopus has accepted both those parameters
 * and the gain. Decode passes each packet to DecodeBuffer, which decodes into the shared
 * |samples_|, copies the frames out and applies the discard; what is left is queued before the
 * output callback runs. End of stream is final: no code here clears that state.
 */
#include "internal/vocari/audio_output/vocari_audio_decoder.h"

#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <utility>
#include <vector>

#include "base/logging.h"

namespace vocari_client {
namespace {

constexpr int kMaxChannels = 8;
// The last byte read without a stream map is extra[18], so 19 bytes are the least that will do.
constexpr size_t kExtraDataMinSize = 19;  // More than 18 bytes.
constexpr size_t kStreamMapOffset = 21;

// Entry i names which stream-map byte feeds output channel i, for 3 to 8 channels:
// the Vorbis channel order of the stream turned into the kit's layout order.
constexpr uint8_t kChannelOrder[kMaxChannels + 1][kMaxChannels] = {
    {},
    {},
    {},
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 3, 4, 5},
    {0, 2, 1, 7, 5, 6, 3, 4},
};

// Step 4 of creation: the multistream parameters from the identification header.
bool ParseExtraData(const media::AudioDecoderConfig& config,
                    VocariAudioDecoder::MultistreamParameters* out) {
  // The size check must come first, since the fixed offsets below are read without further checks.
  const std::vector<uint8_t>& extra = config.extra_data();
  if (extra.size() < kExtraDataMinSize) {
    LOG(ERROR) << "Extra data size is too small:" << extra.size();
    return false;
  }
  const int channels = extra[9];
  if (channels < 1 || channels > kMaxChannels) {
    LOG(ERROR) << "invalid channel count in extra data: " << channels;
    return false;
  }
  out->channels = channels;
  // Little-endian: bytes 0x38 0x01 give 0x0138, a pre-skip of 312.
  out->pre_skip = extra[10] | (extra[11] << 8);
  // The cast to int16_t restores the sign: bytes 0x00 0xFF give 0xFF00, which is -256, or -1 dB in
  // Q7.8.
  out->gain = static_cast<int16_t>(extra[16] | (extra[17] << 8));
  const int family = extra[18];
  std::array<uint8_t, kMaxChannels> stream_map{};
  if (family != 0) {
    // The map holds one byte per channel from offset 21, so six channels need at least 27 bytes.
    if (extra.size() < kStreamMapOffset + static_cast<size_t>(channels)) {
      LOG(ERROR) << "Invalid stream map; insufficient data for current channel "
                 << "count: " << channels;
      return false;
    }
    // Stream counts and map entries are not range-checked here; opus_multistream_decoder_create
    // refuses combinations that do not fit together.
    out->streams = extra[19];
    out->coupled_streams = extra[20];
    for (int i = 0; i < channels; ++i) stream_map[i] = extra[kStreamMapOffset + i];
  } else {
    // Family 0 carries no map and covers only mono and stereo: one stream, coupled for stereo.
    if (channels > 2) {
      LOG(ERROR) << "Invalid extra data, missing stream map.";
      return false;
    }
    out->streams = 1;
    out->coupled_streams = config.channels() > 1 ? 1 : 0;
    stream_map[0] = 0;
    stream_map[1] = 1;
  }
  if (config.codec_delay() < 0) {
    LOG(ERROR) << "Invalid file. Incorrect value for codec delay: " << config.codec_delay();
    return false;
  }
  // The discard runs on the config's codec delay, so a header that disagrees would cut the wrong
  // number of frames.
  if (config.codec_delay() != out->pre_skip) {
    LOG(ERROR) << "Invalid file. Codec Delay in container does not match "
               << "the value in Opus Extra Data. " << config.codec_delay() << " vs "
               << out->pre_skip;
    return false;
  }
  const int layout_channels = config.channels();
  if (layout_channels >= 3) {
    for (int i = 0; i < layout_channels; ++i) {
      // For six channels the order is {0, 2, 1, 5, 3, 4}, so a stream map of {0, 4, 1, 2, 3, 5}
      // becomes {0, 1, 4, 5, 2, 3}.
      out->mapping[i] = stream_map[kChannelOrder[layout_channels][i]];
    }
  } else {
    out->mapping[0] = 0;
    out->mapping[1] = 1;
  }
  return true;
}

}  // namespace

// Before C++17 a static constexpr member needs this definition when it is odr-used; later
// standards accept it as redundant.
constexpr int VocariAudioDecoder::kMaxOpusOutputFrames;

std::unique_ptr<VocariAudioDecoder> VocariAudioDecoder::Create(
    const media::AudioDecoderConfig& config, OutputCallback output_callback) {
  MultistreamParameters parameters;
  OpusMSDecoder* decoder = nullptr;
  bool ok = true;
  if (config.codec() != media::kCodecOpus) {
    LOG(ERROR) << "Codec must be kCodecOpus.";
    ok = false;
  }
  const int channels = config.channels();
  // Must precede ParseExtraData, which uses the config's channel count as a row index into
  // kChannelOrder and to fill the eight-entry mapping.
  if (ok && (channels > kMaxChannels || !config.IsValid())) {
    LOG(ERROR) << "Invalid or unsupported audio stream -"
               << " codec: " << config.codec() << " channel count: " << channels
               << " channel layout: " << config.channel_layout()
               << " bits per channel: " << config.bytes_per_channel() * 8
               << " samples per second: " << config.samples_per_second();
    ok = false;
  }
  if (ok && config.is_encrypted()) {
    LOG(ERROR) << "Encrypted audio stream not supported.";
    ok = false;
  }
  ok = ok && ParseExtraData(config, &parameters);
  if (ok) {
    // The layout's channel count and the header's agree: both come from one byte.
    int status = OPUS_INVALID_STATE;
    decoder = opus_multistream_decoder_create(config.samples_per_second(), channels,
                                              parameters.streams, parameters.coupled_streams,
                                              parameters.mapping.data(), &status);
    if (!decoder) {
      LOG(ERROR) << "opus_multistream_decoder_create returned nullptr";
      ok = false;
    } else if (status != OPUS_OK) {
      LOG(ERROR) << "opus_multistream_decoder_create failed status=" << opus_strerror(status);
      opus_multistream_decoder_destroy(decoder);
      decoder = nullptr;
      ok = false;
    } else {
      // libopus applies this gain to the decoded samples itself, so no scaling is done in
      // DecodeBuffer. Until the object below exists nothing owns |decoder|, so each failure path
      // has to destroy it.
      status = opus_multistream_decoder_ctl(decoder, OPUS_SET_GAIN(parameters.gain));
      if (status != OPUS_OK) {
        LOG(ERROR) << "Failed to set OPUS header gain; status=" << opus_strerror(status);
        opus_multistream_decoder_destroy(decoder);
        decoder = nullptr;
        ok = false;
      }
    }
  }
  if (!ok) {
    LOG(ERROR) << "Failed to create OpusMSDecoder. config=" << config.AsHumanReadableString();
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot reach it. Ownership of |decoder| passes
  // to the new object.
  return std::unique_ptr<VocariAudioDecoder>(
      new VocariAudioDecoder(config, std::move(output_callback), decoder, parameters));
}

// Expects a non-null |decoder| and a channel count already checked by Create. |samples_| is sized
// once for the largest packet: stereo takes 5760 * 2 = 11520 floats.
VocariAudioDecoder::VocariAudioDecoder(const media::AudioDecoderConfig& config,
                                       OutputCallback output_callback, OpusMSDecoder* decoder,
                                       const MultistreamParameters& parameters)
    : config_(config),
      output_callback_(std::move(output_callback)),
      decoder_(decoder),
      parameters_(parameters),
      discard_helper_(
          std::make_unique<media::AudioDiscardHelper>(config.samples_per_second(), 0, false)),
      samples_(static_cast<size_t>(kMaxOpusOutputFrames) * config.channels()) {
  discard_helper_->Reset(config.codec_delay());
}

// Create never builds an object around a null decoder, so |decoder_| needs no check here.
VocariAudioDecoder::~VocariAudioDecoder() {
  opus_multistream_decoder_ctl(decoder_, OPUS_RESET_STATE);
  opus_multistream_decoder_destroy(decoder_);
  decoded_buffers.clear();
  discard_helper_.reset();
}

void VocariAudioDecoder::Decode(base::scoped_refptr<media::DecoderBuffer> buffer) {
  if (end_of_stream_) {
    LOG(WARNING) << "EOS already reached. Ignoring Decode() request...";
    return;
  }
  if (buffer->end_of_stream()) {
    end_of_stream_ = true;
    decoded_buffers.push_back(media::AudioBuffer::CreateEOSBuffer());
    output_callback_.Run(true);
    return;
  }
  base::scoped_refptr<media::AudioBuffer> output;
  if (!DecodeBuffer(*buffer, &output)) {
    LOG(ERROR) << "Failed to decode DecoderBuffer.";
    output_callback_.Run(false);
    return;
  }
  // The discard may use up a whole packet. That still counts as success, so the callback can get
  // true with nothing new in the queue.
  if (output) decoded_buffers.push_back(std::move(output));
  output_callback_.Run(true);
}

bool VocariAudioDecoder::DecodeBuffer(const media::DecoderBuffer& input,
                                      base::scoped_refptr<media::AudioBuffer>* output) {
  const int channels = config_.channels();
  // The capacity and the result both count frames per channel, not floats: a 20 ms stereo packet
  // at 48 kHz returns 960 and fills 1920 floats. The final 0 turns forward error correction off.
  const int frames = opus_multistream_decode_float(
      decoder_, input.data(), static_cast<opus_int32>(input.data_size()), samples_.data(),
      kMaxOpusOutputFrames, 0);
  if (frames < 0) {
    LOG(ERROR) << "opus_multistream_decode failed for"
               << " timestamp: " << input.timestamp_us()
               << " us, duration: " << input.duration_us()
               << " us, packet size: " << input.data_size() << " bytes with"
               << " status: " << opus_strerror(frames);
    return false;
  }
  // Only the frames the decoder wrote are copied: the rest of the 5760 is trimmed.
  base::scoped_refptr<media::AudioBuffer> decoded = media::AudioBuffer::CopyFromInterleaved(
      samples_.data(), channels, config_.samples_per_second(), frames, input.timestamp_us());
  // On false |output| stays null, which Decode takes as nothing to queue rather than as a failure.
  if (discard_helper_->ProcessBuffers(input, decoded.get())) *output = std::move(decoded);
  return true;
}

}  // namespace vocari_client
