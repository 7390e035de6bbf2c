/*
 * Turns MP3 bytes into PCM by passing reads from a data source to mpg123 and translating its
 * result codes into callbacks. The order is Initialize, Start, then Decode calls one at a time,
 * with Seek only between them. Start keeps reading until the library names a format and then
 * reports format and duration. A Decode first uses what the library has buffered and reads from
 * the source only when it asks for more. The count of bytes read and the input offset set by a
 * seek decide which input is dropped. Failures after Start meet in OnError, which reports once.
 */
#include "internal/vocari/media/mpeg_decoder.h"

#include <limits>
#include <string>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "shared/utils/bind_to_task_runner.h"

namespace vocari_client {
namespace media {

namespace {

// The library's init is called once per process, by the first decoder. A plain flag:
// decoders are made on the media manager's thread only.
bool g_library_initialized = false;

// Sample formats of the platform's buffer format.
constexpr int32_t kInterleavedInt16 = 0;
constexpr int32_t kInterleavedInt32 = 1;
constexpr int32_t kInterleavedFloat32 = 2;

// Length in samples → whole milliseconds, saturated at the int range.
int DurationMs(int64_t length, int32_t sample_rate) {
  if (length <= 0 || sample_rate <= 0) return 0;
  // For example, 88200 samples at 44100 Hz give 2000 ms. A fraction is cut off by the cast below.
  const float ms = static_cast<float>(length) * 1000.0f / static_cast<float>(sample_rate);
  // As a float the largest int rounds up to 2147483648, so this comparison catches every value
  // that the cast could not hold.
  if (ms >= static_cast<float>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(ms);
}

bool SameFormat(const vocari::PlatformAudioFormat& a, const vocari::PlatformAudioFormat& b) {
  return a.sample_rate == b.sample_rate && a.encoding == b.encoding &&
         a.num_channels == b.num_channels;
}

}  // namespace

MpegDecoder::MpegDecoder() : MpegDecoder(Mpg123Handle::Get()) {}

MpegDecoder::MpegDecoder(Mpg123Handle* library)
    : input_buffer_(kReadSize, 0),
      library_(library),
      task_runner_(base::SequencedTaskRunnerHandle::Get()) {
  // Must hold before the first call through the library's function pointers.
  CHECK(library_ && library_->IsLoaded());
  if (!g_library_initialized) {
    library_->mpg123_init();
    g_library_initialized = true;
  }
}

MpegDecoder::~MpegDecoder() {
  // The handle is null if Initialize never ran or could not create one. It is set if a later step
  // of Initialize failed, and is then freed here.
  if (handle_) library_->mpg123_delete(handle_);
  handle_ = nullptr;
}

bool MpegDecoder::Initialize() {
  int error = kMpg123Ok;
  handle_ = library_->mpg123_new(nullptr, &error);
  if (!handle_) {
    LOG(WARNING) << "Unable to create mpg123 handle: " << library_->ErrorText(error);
    return false;
  }
  long flags = 0;
  // The current flags are read first so that the two added below do not wipe out the library's
  // defaults.
  if (library_->mpg123_getparam(handle_, kMpg123ParamFlags, &flags, nullptr) != kMpg123Ok) {
    LOG(INFO) << "Failed: mpg123_getparam != MPG123_OK";
    return false;
  }
  flags |= kMpg123FlagQuiet | kMpg123FlagSeekBuffer;
  if (library_->mpg123_param(handle_, kMpg123ParamFlags, flags, 0.0) != kMpg123Ok ||
      library_->mpg123_param(handle_, kMpg123ParamFeedPool, 3, 0.0) != kMpg123Ok) {
    LOG(INFO) << "Failed: mpg123_param != MPG123_OK";
    return false;
  }
  // Feed mode: the library opens no file and sees only the bytes handed to it by mpg123_decode and
  // mpg123_feed.
  if (library_->mpg123_open_feed(handle_) != kMpg123Ok) {
    LOG(INFO) << "Failed: mpg123_open_feed != MPG123_OK";
    return false;
  }
  return true;
}

void MpegDecoder::Start(std::unique_ptr<MediaDataSource> source, StartCallback on_start,
                        base::OnceClosure on_error) {
  CHECK(handle_) << "Start before a successful Initialize";
  source_ = std::move(source);
  on_start_ = std::move(on_start);
  on_error_ = std::move(on_error);
  // Comes after the callbacks are stored, because a source may answer Open at once. The weak
  // pointers turn answers that arrive after the decoder's destruction into no-ops.
  source_->Open(base::BindOnce(&MpegDecoder::ReadForFormat, weak_factory_.GetWeakPtr()),
                base::BindOnce(&MpegDecoder::OnError, weak_factory_.GetWeakPtr()));
}

void MpegDecoder::ReadForFormat(int32_t content_length) {
  // The answer is posted instead of run in place, so a source that answers immediately cannot nest
  // one read inside another. The content length travels along because it is needed only once the
  // format is known.
  source_->Read(input_buffer_.data(), kReadSize,
                BindToCurrentTaskRunner(base::BindOnce(&MpegDecoder::OnFormatDataRead,
                                                       weak_factory_.GetWeakPtr(),
                                                       content_length)));
}

void MpegDecoder::OnFormatDataRead(int32_t content_length, int bytes_read) {
  if (bytes_read <= 0) {
    LOG(ERROR) << "Ran out of bytes before finding format...";
    OnError();
    return;
  }
  CHECK_LE(bytes_read, kReadSize);
  total_read_ += bytes_read;
  size_t bytes_decoded = 0;
  // With no output buffer the library only parses. The audio of the first frame stays inside it
  // for the first Decode, which is why zero decoded bytes are required below.
  const int result = library_->mpg123_decode(handle_, input_buffer_.data(),
                                             static_cast<size_t>(bytes_read), nullptr, 0,
                                             &bytes_decoded);
  CHECK(bytes_decoded == 0u);
  if (result == kMpg123Ok || result == kMpg123NeedMore) {
    ReadForFormat(content_length);
    return;
  }
  if (result != kMpg123NewFormat) {
    LOG(ERROR) << "Error encountered (" << result << "): " << library_->ErrorText(result);
    OnError();
    return;
  }
  if (!GetFormat()) {
    OnError();
    return;
  }
  int64_t length = library_->mpg123_length(handle_);
  // Without a usable length the library is told the file size, from which it can estimate one. If
  // that fails too, the duration is reported as 0.
  if (length < 0 || DurationMs(length, format_.sample_rate) == 0) {
    library_->mpg123_set_filesize(handle_, content_length);
    length = library_->mpg123_length(handle_);
  }
  format_found_ = true;
  const int duration_ms = length < 0 ? 0 : DurationMs(length, format_.sample_rate);
  // Runs last, with the format already stored, so the callback may call Decode or Seek directly.
  if (on_start_) std::move(on_start_).Run(vocari::ToOutputStreamFormat(format_), duration_ms);
}

// Writes format_ only after every check has passed, so a failure leaves the earlier format in
// place.
bool MpegDecoder::GetFormat() {
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  if (library_->mpg123_getformat(handle_, &rate, &channels, &encoding) != 0) {
    LOG(WARNING) << "mpg123_getformat() failed to parse stream.";
    return false;
  }
  int32_t sample_format = 0;
  switch (encoding) {
    case kMpg123EncodingSigned16:
      sample_format = kInterleavedInt16;
      break;
    case kMpg123EncodingSigned32:
      sample_format = kInterleavedInt32;
      break;
    case kMpg123EncodingFloat32:
      sample_format = kInterleavedFloat32;
      break;
    default:
      LOG(WARNING) << "Unsupported sample format: " << encoding;
      return false;
  }
  format_.sample_rate = static_cast<int32_t>(rate);
  format_.encoding = sample_format;
  format_.num_channels = channels;
  return true;
}

// The buffer must stay valid until the callback runs, which can happen before this method returns.
// A positive answer is a byte count and 0 is the end of the data. After an error the callback is
// dropped without an answer.
void MpegDecoder::Decode(uint8_t* buffer, size_t size, DecodeCallback done) {
  read_callback_ = std::move(done);
  size_t bytes_decoded = 0;
  const int result = library_->mpg123_decode(handle_, nullptr, 0, buffer, size, &bytes_decoded);
  HandleDecodeResult(result, bytes_decoded, buffer, size);
}

void MpegDecoder::HandleDecodeResult(int result, size_t bytes_decoded, uint8_t* buffer,
                                     size_t size) {
  switch (result) {
    case kMpg123Done:
      // The library saw the end of the track: no more data follows either, and the
      // stream must not take the empty ring for an underrun.
      end_of_stream_ = true;
      RunDecodeCallback(0);
      return;
    case kMpg123NewFormat: {
      const vocari::PlatformAudioFormat previous = format_;
      // GetFormat overwrites format_, hence the saved copy. An unreadable or unchanged format is
      // not treated as a change: the old one is restored and decoding goes on with more input.
      if (!GetFormat() || SameFormat(previous, format_)) {
        format_ = previous;
        ReadMore(buffer, size);
        return;
      }
      LOG(ERROR) << "Format changed: " << "BufferFormat sample_rate: " << format_.sample_rate
                 << " sample_format: " << vocari::SampleFormatName(format_.encoding)
                 << " num_channels: " << format_.num_channels;
      // The receiver was told one format at the start and has no way to learn of another, so a
      // real change ends decoding.
      OnError();
      return;
    }
    case kMpg123NeedMore:
      // The library can ask for input and deliver PCM in the same call. That PCM must go out
      // first, since the decode after a read writes to the start of the same buffer. The next
      // Decode then triggers the read.
      if (bytes_decoded > 0) {
        RunDecodeCallback(static_cast<int>(bytes_decoded));
      } else {
        ReadMore(buffer, size);
      }
      return;
    case kMpg123Ok:
      RunDecodeCallback(static_cast<int>(bytes_decoded));
      return;
    default:
      LOG(ERROR) << "Error encountered (" << result << "): " << library_->ErrorText(result);
      OnError();
      return;
  }
}

void MpegDecoder::ReadMore(uint8_t* buffer, size_t size) {
  source_->Read(input_buffer_.data(), kReadSize,
                BindToCurrentTaskRunner(base::BindOnce(&MpegDecoder::OnDecodeDataRead,
                                                       weak_factory_.GetWeakPtr(), buffer,
                                                       size)));
}

void MpegDecoder::OnDecodeDataRead(uint8_t* buffer, size_t size, int bytes_read) {
  if (bytes_read <= 0) {
    // Set before the callback runs, so that its receiver can already tell the end from an
    // underrun.
    end_of_stream_ = true;
    if (total_read_ < seek_input_offset_) {
      // A seek sent the input past the end of the data: the position never comes.
      LOG(ERROR) << "Error encounted during seek (" << static_cast<int>(kMpg123NeedMore)
                 << "): " << library_->ErrorText(kMpg123NeedMore);
      OnError();
      return;
    }
    RunDecodeCallback(0);
    return;
  }
  CHECK_LE(bytes_read, kReadSize);
  total_read_ += bytes_read;
  // This read lies wholly before the seek's input offset, so none of it reaches the library.
  if (total_read_ < seek_input_offset_) {
    ReadMore(buffer, size);
    return;
  }
  // Bytes of this read that lie before the offset a seek asked for are dropped.
  int64_t skip = 0;
  if (total_read_ - bytes_read < seek_input_offset_) {
    // With an offset of 1124, the third read of 512 brings the total to 1536: 512 - (1536 - 1124)
    // = 100 bytes are skipped and 412 fed. A read that ends exactly at the offset is skipped
    // whole.
    skip = bytes_read - (total_read_ - seek_input_offset_);
  }
  size_t bytes_decoded = 0;
  const int result = library_->mpg123_decode(
      handle_, input_buffer_.data() + skip, static_cast<size_t>(bytes_read - skip), buffer, size,
      &bytes_decoded);
  HandleDecodeResult(result, bytes_decoded, buffer, size);
}

void MpegDecoder::Seek(size_t position_ms, SeekCallback done) {
  // A pending decode may be waiting for a read into the same input buffer.
  CHECK(!read_callback_);
  // The sample rate comes from the format, so a seek makes sense only after the start callback.
  // 30000 ms at 44100 Hz is sample 1323000.
  const int64_t sample_offset = static_cast<int64_t>(
      static_cast<float>(position_ms) / 1000.0f * static_cast<float>(format_.sample_rate));
  const int64_t result =
      library_->mpg123_feedseek(handle_, sample_offset, /*whence=SEEK_SET*/ 0,
                                &seek_input_offset_);
  // The seek is answered before the input has moved. The bytes up to seek_input_offset_ are read
  // and dropped by the next Decode.
  if (result >= 0) {
    std::move(done).Run();
    return;
  }
  if (result == kMpg123NeedMore) {
    source_->Read(input_buffer_.data(), kReadSize,
                  BindToCurrentTaskRunner(base::BindOnce(&MpegDecoder::OnSeekDataRead,
                                                         weak_factory_.GetWeakPtr(),
                                                         position_ms, std::move(done))));
    return;
  }
  const int code = static_cast<int>(result);
  LOG(ERROR) << "Error encounted during seek (" << code << "): " << library_->ErrorText(code);
  OnError();
}

void MpegDecoder::OnSeekDataRead(size_t position_ms, SeekCallback done, int bytes_read) {
  if (bytes_read <= 0) {
    // The seek target lies past the end of the data: no further input will come, so
    // asking the library again would only ask for more without end.
    end_of_stream_ = true;
    LOG(ERROR) << "Error encounted during seek (" << static_cast<int>(kMpg123NeedMore)
               << "): " << library_->ErrorText(kMpg123NeedMore);
    OnError();
    return;
  }
  CHECK_LE(bytes_read, kReadSize);
  // Input read for a seek counts too, because the offset from the library is measured from the
  // start of the data.
  total_read_ += bytes_read;
  const int result =
      library_->mpg123_feed(handle_, input_buffer_.data(), static_cast<size_t>(bytes_read));
  if (result != kMpg123Ok) {
    LOG(ERROR) << "Error encounted during seek (" << result << "): "
               << library_->ErrorText(result);
    OnError();
    return;
  }
  // Starts over with the original position. The loop ends when the library accepts the position,
  // fails, or the source runs out.
  Seek(position_ms, std::move(done));
}

void MpegDecoder::RunDecodeCallback(int bytes) {
  // The member is emptied before the callback runs, so the callback may start the next Decode.
  if (read_callback_) std::move(read_callback_).Run(bytes);
}

void MpegDecoder::OnError() {
  if (error_reported_) {
    LOG(WARNING) << "OnError() was previously called.";
    return;
  }
  error_reported_ = true;
  // A waiting decode gets no answer of its own: the error callback takes its place.
  read_callback_.Reset();
  if (on_error_) std::move(on_error_).Run();
}

}  // namespace media
}  // namespace vocari_client
