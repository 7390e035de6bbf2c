/*
 * Turns Ogg data pulled from a source in chunks into an Opus decoder configuration followed by
 * timestamped buffers for a delegate. Each step leads to the next: packets are taken from the
 * current page until none is left, then the next page is taken, and more data is read when no
 * whole page is buffered. The first two packets must be the identification and comment headers,
 * and the rest are audio. The outcome is reported at most once, through Finish. Delegate calls may
 * delete the parser, so no member is touched after one without checking a weak pointer first.
 */
#include "internal/vocari/audio_output/audio_stream_parser.h"

#include <opus/opus.h>

#include <cstring>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "shared/utils/bind_to_task_runner.h"

namespace vocari_client {
namespace {

constexpr int kOpusSampleRate = 48000;
constexpr long kIdentificationHeaderMinSize = 19;
constexpr long kCommentHeaderMinSize = 8;

}  // namespace

constexpr int AudioStreamParser::kReadSize;

AudioStreamParser::AudioStreamParser(Delegate* delegate,
                                     base::scoped_refptr<AudioDataSource> source)
    : delegate_(delegate), source_(std::move(source)) {
  ogg_sync_init(&sync_state_);
}

AudioStreamParser::~AudioStreamParser() {
  // Invalidated first, so a posted step or a late read answer is dropped. The source is closed
  // before the sync state is cleared because a pending read has its destination inside that
  // state's buffer.
  weak_factory_.InvalidateWeakPtrs();
  if (source_) source_->Close();
  if (stream_initialized_) ogg_stream_clear(stream_state_.get());
  ogg_sync_clear(&sync_state_);
  source_ = nullptr;
}

void AudioStreamParser::Start() {
  started_ = true;
  ParseNextPage();
}

// Only sets a flag, which the next packet step looks at. A read already under way still delivers
// its bytes and its page.
void AudioStreamParser::Pause() { paused_ = true; }

void AudioStreamParser::Resume() {
  paused_ = false;
  // Posts only if a step was really held back. After a pause and resume between two steps, the
  // queued step carries on alone; posting another would start a second chain.
  if (!waiting_ || complete_) return;
  waiting_ = false;
  PostStep(&AudioStreamParser::ReadOggPacketsFromStream);
}

void AudioStreamParser::PostStep(void (AudioStreamParser::*step)()) {
  // Posting each step instead of calling it keeps the stack flat and lets Pause or deletion take
  // effect between packets.
  base::SequencedTaskRunnerHandle::Get()->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("ReadOggPacketsFromStream"),
      base::BindOnce(step, weak_factory_.GetWeakPtr()));
}

void AudioStreamParser::Finish(bool success) {
  if (complete_) return;
  complete_ = true;
  // Drops queued steps and the answer to any read still pending.
  weak_factory_.InvalidateWeakPtrs();
  // Last: the delegate may delete the parser.
  delegate_->OnParserComplete(success);
}

void AudioStreamParser::ParseNextPage() {
  if (complete_) return;
  ogg_page page;
  int result;
  // A negative answer means bytes were skipped (no capture pattern, a bad
  // checksum); pages buffered behind them are still there, so look again.
  while ((result = ogg_sync_pageout(&sync_state_, &page)) < 0) {
  }
  // No whole page is buffered yet. OnDataRead comes back here once bytes have arrived.
  if (result == 0) {
    if (!RequestMoreData()) {
      LOG(ERROR) << "Failed to read more data from source";
      Finish(false);
    }
    return;
  }
  if (!stream_initialized_ && !InitializeOggStream(&page)) {
    LOG(ERROR) << "Failed to initialize ogg_stream_state";
    Finish(false);
    return;
  }
  // The stream state is tied to the serial number of the first page, and libogg refuses a page
  // with another one, so a second logical stream ends the parse as a failure.
  if (ogg_stream_pagein(stream_state_.get(), &page) != 0) {
    LOG(ERROR) << "Failed to add ogg_page to ogg_stream_state";
    Finish(false);
    return;
  }
  ReadOggPacketsFromStream();
}

bool AudioStreamParser::InitializeOggStream(ogg_page* page) {
  stream_state_ = std::make_unique<ogg_stream_state>();
  std::memset(stream_state_.get(), 0, sizeof(ogg_stream_state));
  const int result = ogg_stream_init(stream_state_.get(), ogg_page_serialno(page));
  if (result != 0) {
    LOG(ERROR) << "Failed to initialize ogg stream with error " << result;
    return false;
  }
  stream_initialized_ = true;
  return true;
}

void AudioStreamParser::ReadOggPacketsFromStream() {
  if (complete_) return;
  if (paused_) {
    waiting_ = true;
    return;
  }
  ogg_packet packet;
  const int result = ogg_stream_packetout(stream_state_.get(), &packet);
  if (result < 0) {
    // Pages went missing; what follows cannot be trusted to line up.
    LOG(ERROR) << "Gap in the ogg packet sequence";
    Finish(false);
    return;
  }
  if (result == 0) {
    PostStep(&AudioStreamParser::ParseNextPage);
    return;
  }
  // The delegate may delete the parser during ProcessPacket. The weak pointer on the stack is
  // tested first because complete_ is itself a member.
  base::WeakPtr<AudioStreamParser> alive = weak_factory_.GetWeakPtr();
  const bool ok = ProcessPacket(&packet);
  if (!alive || complete_) return;
  if (!ok) {
    LOG(ERROR) << "Failed to read ogg_packets from ogg_stream_state";
    Finish(false);
    return;
  }
  PostStep(&AudioStreamParser::ReadOggPacketsFromStream);
}

bool AudioStreamParser::RequestMoreData() {
  char* buffer = ogg_sync_buffer(&sync_state_, kReadSize);
  if (!buffer) {
    LOG(ERROR) << "Failed to create ogg sync memory buffer";
    return false;
  }
  // The source writes straight into libogg's buffer, but the bytes count only after
  // ogg_sync_wrote. The answer is bound to this task runner, so the parser's state stays on one
  // sequence.
  source_->Read(kReadSize, reinterpret_cast<uint8_t*>(buffer),
                BindToCurrentTaskRunner(base::BindOnce(&AudioStreamParser::OnDataRead,
                                                       weak_factory_.GetWeakPtr())));
  return true;
}

void AudioStreamParser::OnDataRead(int bytes) {
  if (complete_) return;
  if (bytes < 0 || bytes > kReadSize) {
    // A count from another component: never handed to libogg unchecked.
    LOG(ERROR) << "Invalid read count " << bytes << " for a read of " << kReadSize << " bytes";
    Finish(false);
    return;
  }
  if (bytes != 0) {
    const int result = ogg_sync_wrote(&sync_state_, bytes);
    if (result < 0) {
      LOG(ERROR) << "Failed to write buffer with error " << result;
      Finish(false);
      return;
    }
    ParseNextPage();
    return;
  }
  // A count of zero means the source is exhausted. Without a valid configuration the
  // identification header never arrived, so the end is a failure.
  if (!decoder_config_.IsValid()) {
    LOG(ERROR) << "End of stream detected without an AudioDecoderConfig.";
    Finish(false);
    return;
  }
  LOG(INFO) << "End of stream detected. Done parsing AudioDataSource.";
  base::WeakPtr<AudioStreamParser> alive = weak_factory_.GetWeakPtr();
  delegate_->OnDecoderBufferAvailable(media::DecoderBuffer::CreateEOSBuffer());
  if (!alive) return;
  Finish(true);
}

bool AudioStreamParser::ProcessPacket(ogg_packet* packet) {
  if (!packet->packet) {
    LOG(ERROR) << "nullptr ogg packet pointer encountered";
    return false;
  }
  if (!identification_header_seen_) return ParseIdentificationHeader(packet);
  if (!comment_header_seen_) return ParseCommentHeader(packet);
  return ParseAudioPacket(packet);
}

bool AudioStreamParser::ParseIdentificationHeader(ogg_packet* packet) {
  identification_header_seen_ = true;
  const uint8_t* data = packet->packet;
  bool ok = packet->b_o_s && packet->packetno == 0;
  // The size check also keeps the reads below, up to data[11], inside the packet.
  if (ok && packet->bytes < kIdentificationHeaderMinSize) {
    LOG(ERROR) << "Opus Header invalid -- too short";
    ok = false;
  }
  if (ok && std::memcmp(data, "OpusHead", 8) != 0) {
    LOG(ERROR) << "Opus Header invalid -- no OpusHead tag";
    ok = false;
  }
  if (ok) {
    const int channels = static_cast<int8_t>(data[9]);
    // Little-endian: bytes 0x38 and 0x01 give 0x0138, a delay of 312 samples.
    const int codec_delay = static_cast<int16_t>(data[10] | (data[11] << 8));
    decoder_config_ = media::AudioDecoderConfig(
        media::kCodecOpus, media::kSampleFormatF32, media::GuessChannelLayout(channels),
        kOpusSampleRate, std::vector<uint8_t>(data, data + packet->bytes), false, 0,
        codec_delay);
    if (!decoder_config_.IsValid()) {
      LOG(ERROR) << "Audio config from opus data is invalid.";
      ok = false;
    }
  }
  if (!ok) {
    LOG(ERROR) << "Failed to parse ogg identification header packet.";
    return false;
  }
  // Last: the delegate may delete the parser.
  delegate_->OnDecoderConfigAvailable(decoder_config_);
  return true;
}

bool AudioStreamParser::ParseCommentHeader(ogg_packet* packet) {
  comment_header_seen_ = true;
  // Only position and tag are checked, the comments themselves are not read. The size test comes
  // before memcmp so that the eight bytes compared exist.
  if (packet->packetno == 1 && packet->bytes >= kCommentHeaderMinSize &&
      std::memcmp(packet->packet, "OpusTags", 8) == 0) {
    return true;
  }
  LOG(ERROR) << "Failed to parse ogg comment header packet.";
  return false;
}

bool AudioStreamParser::ParseAudioPacket(ogg_packet* packet) {
  // The TOC is read before anything else; an empty packet or one whose frame count
  // does not parse would move the timestamps by garbage.
  const int frames =
      packet->bytes >= 1 ? opus_packet_get_nb_frames(packet->packet, packet->bytes) : -1;
  const int samples_per_frame =
      packet->bytes >= 1 ? opus_packet_get_samples_per_frame(packet->packet, kOpusSampleRate)
                         : 0;
  if (frames < 0 || samples_per_frame <= 0) {
    LOG(ERROR) << "Invalid opus audio packet of " << packet->bytes << " bytes";
    return false;
  }
  if (!timestamp_helper_) {
    timestamp_helper_ =
        std::make_unique<media::AudioTimestampHelper>(decoder_config_.samples_per_second());
    timestamp_helper_->SetBaseTimestamp(0);
  }
  // Copied because the packet points into libogg's memory, which later calls may reuse.
  base::scoped_refptr<media::DecoderBuffer> buffer =
      media::DecoderBuffer::CopyFrom(packet->packet, static_cast<size_t>(packet->bytes));
  // Two frames of 960 samples make 1920, or 40000 us at 48 kHz. The timestamp is read before the
  // frames are added, so the first buffer starts at 0 and the next at 40000.
  const int64_t packet_frames = static_cast<int64_t>(samples_per_frame) * frames;
  buffer->set_timestamp_us(timestamp_helper_->GetTimestamp());
  buffer->set_duration_us(timestamp_helper_->GetFrameDuration(packet_frames));
  timestamp_helper_->AddFrames(packet_frames);
  // Last: the delegate may delete the parser.
  delegate_->OnDecoderBufferAvailable(std::move(buffer));
  return true;
}

}  // namespace vocari_client
