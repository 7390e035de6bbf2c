// The media data source of one chunk URL: one HTTP GET through the system's HTTP
// connection interface, the body buffered as it arrives and handed to the decoder's
// reads. When the buffer runs more than 16384 bytes ahead of the decoder the transfer
// is paused, and it is resumed after every read that leaves 16384 bytes or fewer.
// While not paused the transfer must keep up a rate floor: a peer that holds the
// stream with a trickle ends it with the error callback within the HTTP client's
// stall span.
//
// Single-sequence: constructed, used and destroyed on one sequence (the media
// manager's thread), where the connection wrapper relays the connection's callbacks.
#ifndef INTERNAL_VOCARI_MEDIA_HTTP_DATA_SOURCE_H_
#define INTERNAL_VOCARI_MEDIA_HTTP_DATA_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/net/http/http_connection.h"
#include "internal/vocari/media/media_decoder.h"
#include "shared/utils/net/http_connection_wrapper.h"

namespace vocari_client {
namespace media {

class HttpDataSource : public MediaDataSource, public vocari::HttpConnectionWrapper::Delegate {
 public:
  static constexpr size_t kBufferLimit = 0x4000;
  // Unpaused, the source takes data as fast as the link gives it, and playback
  // needs at least the media's own rate, far above this for any audio it plays.
  static constexpr size_t kDefaultMinBytesPerSecond = 1024;

  // |http_factory| is borrowed and must outlive the source.
  HttpDataSource(net::HttpConnectionFactory* http_factory, const std::string& url,
                 size_t min_bytes_per_second = kDefaultMinBytesPerSecond);
  HttpDataSource(const HttpDataSource&) = delete;
  HttpDataSource& operator=(const HttpDataSource&) = delete;
  // Closes the connection.
  ~HttpDataSource() override;

  // MediaDataSource:
  void Open(OpenCallback on_open, base::OnceClosure on_error) override;
  void Read(uint8_t* buffer, int size, ReadCallback done) override;

  // vocari::HttpConnectionWrapper::Delegate:
  void OnHeaderResponse(vocari::HttpConnectionWrapper* wrapper,
                        const std::string& headers) override;
  void OnPartialResponse(vocari::HttpConnectionWrapper* wrapper,
                         const std::string& data) override;
  void OnCompleteResponse(vocari::HttpConnectionWrapper* wrapper, int http_status,
                          const std::string& headers, const std::string& body) override;
  void OnNetworkError(vocari::HttpConnectionWrapper* wrapper, int error_code,
                      const std::string& message) override;

 private:
  void TryRead();
  void RunOpenCallback(int64_t content_length);

  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  std::unique_ptr<vocari::HttpConnectionWrapper> connection_;
  OpenCallback open_callback_;
  base::OnceClosure error_callback_;
  uint8_t* read_buffer_ = nullptr;
  int read_size_ = 0;
  ReadCallback read_callback_;
  const std::string url_;
  const size_t min_bytes_per_second_;
  std::string buffer_;
  bool complete_ = false;
};

}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_HTTP_DATA_SOURCE_H_
