/*
 * Takes Ogg bytes apart with libogg, puts packets back together, and plays a byte string through
 * AudioStreamParser and VocariAudioDecoder while recording the outcome. Both splitters run on
 * ForEachPage, and BuildOggStream accepts what SplitOggPackets returns, so a test can split,
 * change a packet and rebuild. In DecodeAll the parser reads from MemorySource and reports to
 * Harness, which creates the decoder when the config arrives, hands it the buffers and empties its
 * queue in OnDecoded. The results gather in one DecodeRun that the harness only borrows.
 */
#include "internal/vocari/audio_output/testing/opus_test_support.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "base/bind.h"

namespace vocari_client {
namespace test {

// Joins the paths without looking at the disk; a wrong name shows up only as an empty string from
// ReadOpusFixture.
std::string OpusFixturePath(const std::string& name) {
  return std::string(VOCARI_OPUS_FIXTURE_DIR) + "/" + name;
}

std::string ReadOpusFixture(const std::string& name) {
  std::ifstream in(OpusFixturePath(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Feeds |bytes| to a sync state and calls |on_page| for each page.
void ForEachPage(const std::string& bytes, const std::function<void(ogg_page*)>& on_page) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::memcpy(buffer, bytes.data(), bytes.size());
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  ogg_page page;
  int result;
  // The whole input was written at once, so 0 means the data is used up. A negative result means
  // bytes were skipped to find a page start; the loop goes on and later pages are still found.
  while ((result = ogg_sync_pageout(&sync, &page)) != 0) {
    // The page points into the storage of |sync|, so |on_page| must copy what it keeps before it
    // returns.
    if (result > 0) on_page(&page);
  }
  ogg_sync_clear(&sync);
}

}  // namespace

std::vector<std::string> SplitOggPages(const std::string& bytes) {
  std::vector<std::string> pages;
  ForEachPage(bytes, [&](ogg_page* page) {
    std::string raw(reinterpret_cast<const char*>(page->header), page->header_len);
    raw.append(reinterpret_cast<const char*>(page->body), page->body_len);
    pages.push_back(std::move(raw));
  });
  return pages;
}

std::vector<OggPacketData> SplitOggPackets(const std::string& bytes, int* serial) {
  std::vector<OggPacketData> packets;
  ogg_stream_state stream;
  bool initialized = false;
  ForEachPage(bytes, [&](ogg_page* page) {
    // The first page fixes the serial. Without any page |serial| is left untouched and there is no
    // stream state to clear at the end.
    if (!initialized) {
      ogg_stream_init(&stream, ogg_page_serialno(page));
      if (serial) *serial = ogg_page_serialno(page);
      initialized = true;
    }
    // libogg refuses a page with another serial, which is how other logical streams are left out.
    if (ogg_stream_pagein(&stream, page) != 0) return;
    ogg_packet packet;
    int result;
    while ((result = ogg_stream_packetout(&stream, &packet)) != 0) {
      // A negative result marks a gap in the stream, not its end, so the packets behind it are
      // still collected.
      if (result < 0) continue;
      OggPacketData data;
      // The packet's bytes belong to |stream| and must be copied. libogg gives a granule of -1 to
      // packets that are not the last one completed on their page.
      data.data.assign(packet.packet, packet.packet + packet.bytes);
      data.granule = packet.granulepos;
      packets.push_back(std::move(data));
    }
  });
  if (initialized) ogg_stream_clear(&stream);
  return packets;
}

std::string BuildOggStream(int serial, const std::vector<OggPacketData>& packets) {
  ogg_stream_state stream;
  ogg_stream_init(&stream, serial);
  std::string out;
  auto take = [&out](ogg_page* page) {
    out.append(reinterpret_cast<const char*>(page->header), page->header_len);
    out.append(reinterpret_cast<const char*>(page->body), page->body_len);
  };
  ogg_page page;
  for (size_t i = 0; i < packets.size(); ++i) {
    ogg_packet packet;
    std::memset(&packet, 0, sizeof(packet));
    // ogg_packet wants a mutable pointer, hence the copy; ogg_stream_packetin copies the bytes
    // again, so this one may die with the iteration. An empty vector may have null data, so a
    // non-null pointer with length 0 is passed instead.
    std::vector<uint8_t> data = packets[i].data;
    packet.packet = data.empty() ? reinterpret_cast<unsigned char*>(const_cast<char*>(""))
                                 : data.data();
    packet.bytes = static_cast<long>(data.size());
    packet.b_o_s = i == 0;
    packet.e_o_s = i + 1 == packets.size();
    packet.granulepos = i < 2 ? 0 : packets[i].granule;
    packet.packetno = static_cast<ogg_int64_t>(i);
    ogg_stream_packetin(&stream, &packet);
    // Flush forces a page out after each header packet, while pageout waits until libogg has
    // enough for a page or sees the end of the stream. Five small packets thus give three pages:
    // packet 0, packet 1, and packets 2 to 4.
    if (i < 2) {
      while (ogg_stream_flush(&stream, &page) != 0) take(&page);
    } else {
      while (ogg_stream_pageout(&stream, &page) != 0) take(&page);
    }
  }
  while (ogg_stream_flush(&stream, &page) != 0) take(&page);
  ogg_stream_clear(&stream);
  return out;
}

MemorySource::MemorySource(std::string data, int max_answer)
    : data_(std::move(data)), max_answer_(max_answer) {}

MemorySource::~MemorySource() = default;

void MemorySource::Read(int size, uint8_t* destination, ReadCallback done) {
  ++reads;
  const size_t left = data_.size() - position_;
  // The smallest of the three limits wins. With 10 bytes, |max_answer| 4 and reads of 8, the
  // answers are 4, 4, 2 and then 0 from there on. |position_| never passes the end, so |left|
  // cannot wrap.
  const size_t n = std::min<size_t>({static_cast<size_t>(std::max(size, 0)), left,
                                     static_cast<size_t>(max_answer_)});
  if (n > 0) std::memcpy(destination, data_.data() + position_, n);
  position_ += n;
  int answer = static_cast<int>(n);
  // 0 stands for no pending override. The override lasts for one answer and leaves |position_|
  // advanced by the bytes really copied.
  if (override_answer_ != 0) {
    answer = override_answer_;
    override_answer_ = 0;
  }
  // Raised only while |done| runs, so Harness::Note can tell a delegate call made straight from
  // the answer from one made in a later task.
  in_read_ = true;
  std::move(done).Run(answer);
  in_read_ = false;
}

namespace {

class Harness : public AudioStreamParser::Delegate {
 public:
  Harness(DecodeRun* run, MemorySource* source) : run_(run), source_(source) {}

  void OnDecoderConfigAvailable(const media::AudioDecoderConfig& config) override {
    Note();
    run_->config_seen = true;
    run_->config = config;
    // Unretained holds because the harness owns the decoder, which runs the callback only from
    // within Decode.
    decoder_ = VocariAudioDecoder::Create(
        config, base::BindRepeating(&Harness::OnDecoded, base::Unretained(this)));
    if (decoder_) {
      run_->decoder_created = true;
      run_->parameters = decoder_->parameters();
      run_->channels.resize(config.channels());
    } else {
      // As the stream does: no decoder ends the parse.
      parser_.reset();
      // The parser is gone, so the failed completion is recorded here in its place.
      run_->completions.push_back(false);
    }
  }
  void OnDecoderBufferAvailable(base::scoped_refptr<media::DecoderBuffer> buffer) override {
    Note();
    if (!decoder_) return;
    // Must be set before Decode, which runs OnDecoded before it returns and takes the buffer away.
    last_was_audio_ = !buffer->end_of_stream();
    decoder_->Decode(std::move(buffer));
  }
  void OnParserComplete(bool success) override {
    Note();
    run_->completions.push_back(success);
  }

  std::unique_ptr<AudioStreamParser> parser_;

 private:
  void Note() {
    if (source_->in_read()) ++run_->delegate_calls_inside_read;
  }
  // Empties the decoder's queue on every callback, so |queued| counts what this one packet
  // produced: 0 when the discard used it up. Failed packets and the end-of-stream buffer add no
  // entry to |queued_per_packet|.
  void OnDecoded(bool ok) {
    if (!ok) ++run_->decode_failures;
    int queued = 0;
    while (!decoder_->decoded_buffers.empty()) {
      base::scoped_refptr<media::AudioBuffer> buffer = decoder_->decoded_buffers.front();
      decoder_->decoded_buffers.pop_front();
      if (buffer->end_of_stream()) {
        run_->end_of_stream_queued = true;
        continue;
      }
      ++queued;
      ++run_->decoded_buffers;
      for (int c = 0; c < buffer->channel_count(); ++c) {
        const float* data = buffer->channel_data(c);
        run_->channels[c].insert(run_->channels[c].end(), data, data + buffer->frame_count());
      }
    }
    if (ok && last_was_audio_) run_->queued_per_packet.push_back(queued);
  }

  DecodeRun* const run_;
  MemorySource* const source_;
  std::unique_ptr<VocariAudioDecoder> decoder_;
  bool last_was_audio_ = false;
};

}  // namespace

DecodeRun DecodeAll(const std::string& bytes, const std::function<void()>& run_until_idle,
                    int max_answer, std::function<void(MemorySource*)> prepare) {
  DecodeRun run;
  auto source = base::MakeRefCounted<MemorySource>(bytes, max_answer);
  // Runs before the parser exists, so an override set here meets the very first read.
  if (prepare) prepare(source.get());
  Harness harness(&run, source.get());
  harness.parser_ = std::make_unique<AudioStreamParser>(&harness, source);
  harness.parser_->Start();
  run_until_idle();
  // The parser holds a pointer to |harness|, so it goes first; the reference kept here leaves
  // |source| readable afterwards.
  harness.parser_.reset();
  run.reads = source->reads;
  return run;
}

}  // namespace test
}  // namespace vocari_client
