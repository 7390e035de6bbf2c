// Pulls Opus-in-Ogg bytes from an AudioDataSource, frames them into Ogg pages and
// packets with libogg, checks the two Opus header packets, builds the decoder
// configuration and hands each audio packet on as a timestamped DecoderBuffer.
//
// Owned by the Opus output stream; lives on the thread that constructed it, where
// every step runs as its own posted task (one per page, one per packet) and every
// read answer arrives in a later task. The delegate may delete the parser from any
// delegate call; the parser then touches nothing more.
//
// Failure: an ERROR line naming the failed step and OnParserComplete(false), once;
// nothing is posted after completion.
//
// The delegate may Pause the parser (from any delegate call too) when it holds
// enough audio: the packet being handed on is the last until Resume, and no more
// bytes are read meanwhile.
#ifndef INTERNAL_VOCARI_AUDIO_OUTPUT_AUDIO_STREAM_PARSER_H_
#define INTERNAL_VOCARI_AUDIO_OUTPUT_AUDIO_STREAM_PARSER_H_

#include <ogg/ogg.h>

#include <memory>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "internal/vocari/audio_output/output_stream_types.h"
#include "shared/media/media_kit.h"

namespace vocari_client {

class AudioStreamParser {
 public:
  class Delegate {
   public:
    virtual void OnDecoderConfigAvailable(const media::AudioDecoderConfig& config) = 0;
    virtual void OnDecoderBufferAvailable(base::scoped_refptr<media::DecoderBuffer> buffer) = 0;
    virtual void OnParserComplete(bool success) = 0;
    virtual ~Delegate() = default;
  };

  // Bytes asked of the source per read.
  static constexpr int kReadSize = 8192;

  // |delegate| is borrowed and outlives the parser.
  AudioStreamParser(Delegate* delegate, base::scoped_refptr<AudioDataSource> source);
  AudioStreamParser(const AudioStreamParser&) = delete;
  AudioStreamParser& operator=(const AudioStreamParser&) = delete;
  // Closes the source.
  ~AudioStreamParser();

  void Start();
  void Pause();
  void Resume();

 private:
  void ParseNextPage();
  bool InitializeOggStream(ogg_page* page);
  void ReadOggPacketsFromStream();
  bool RequestMoreData();
  void OnDataRead(int bytes);
  bool ProcessPacket(ogg_packet* packet);
  bool ParseIdentificationHeader(ogg_packet* packet);
  bool ParseCommentHeader(ogg_packet* packet);
  bool ParseAudioPacket(ogg_packet* packet);
  void PostStep(void (AudioStreamParser::*step)());
  // Reports completion once.
  void Finish(bool success);

  Delegate* const delegate_;
  base::scoped_refptr<AudioDataSource> source_;
  ogg_sync_state sync_state_;
  std::unique_ptr<ogg_stream_state> stream_state_;
  bool stream_initialized_ = false;
  bool started_ = false;
  bool identification_header_seen_ = false;
  bool comment_header_seen_ = false;
  bool complete_ = false;
  bool paused_ = false;
  // Paused at a packet step, which Resume posts again.
  bool waiting_ = false;
  std::unique_ptr<media::AudioTimestampHelper> timestamp_helper_;
  media::AudioDecoderConfig decoder_config_;
  base::WeakPtrFactory<AudioStreamParser> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_AUDIO_OUTPUT_AUDIO_STREAM_PARSER_H_
