/*
 * Buffers the body of one HTTP GET and answers the decoder's reads from it, one read at a time.
 * Open starts the connection, whose header notice answers the open callback, and each body piece
 * is appended to the buffer as it comes. Reads and network notices meet in TryRead: whichever of
 * the request and the data (or the end of data) comes second gets the read answered. A failure
 * runs the error callback and leaves a waiting read unanswered.
 */
#include "internal/vocari/media/http_data_source.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "internal/net/http/http_response_headers.h"

namespace vocari_client {
namespace media {

HttpDataSource::HttpDataSource(net::HttpConnectionFactory* http_factory, const std::string& url,
                               size_t min_bytes_per_second)
    : url_(url), min_bytes_per_second_(min_bytes_per_second) {
  CHECK(http_factory);
  CHECK(base::SequencedTaskRunnerHandle::IsSet());
  task_runner_ = base::SequencedTaskRunnerHandle::Get();
  CHECK(task_runner_);
  connection_ = std::make_unique<vocari::HttpConnectionWrapper>(0, this, http_factory,
                                                                task_runner_);
}

// Members are destroyed in reverse order of declaration, which would take the buffer and the
// callbacks before the connection. Resetting it here ends the connection while everything its
// notices touch still exists.
HttpDataSource::~HttpDataSource() { connection_.reset(); }

void HttpDataSource::Open(OpenCallback on_open, base::OnceClosure on_error) {
  open_callback_ = std::move(on_open);
  error_callback_ = std::move(on_error);
  net::HttpConnection* connection = connection_->connection();
  connection->SetRequest(url_, net::HttpConnection::GET);
  connection->EnablePartialResponse();
  connection->EnableHeaderResponse();
  net::HttpConnection::Limits limits;
  limits.min_bytes_per_second = min_bytes_per_second_;
  connection->SetLimits(limits);
  connection->Start();
}

void HttpDataSource::Read(uint8_t* buffer, int size, ReadCallback done) {
  CHECK(!read_callback_);
  read_buffer_ = buffer;
  // A negative size becomes 0, because TryRead casts it to size_t, where -1 would turn into a huge
  // count.
  read_size_ = std::max(size, 0);
  read_callback_ = std::move(done);
  TryRead();
}

void HttpDataSource::RunOpenCallback(int64_t content_length) {
  // Both the header notice and a successful completion come here; the first to arrive consumes the
  // callback and the other does nothing.
  if (!open_callback_) return;
  // Unknown, negative and lengths the 32-bit answer cannot carry are all "unknown".
  if (content_length < 0 || content_length > std::numeric_limits<int32_t>::max()) {
    content_length = 0;
  }
  std::move(open_callback_).Run(static_cast<int32_t>(content_length));
}

void HttpDataSource::OnHeaderResponse(vocari::HttpConnectionWrapper* wrapper,
                                      const std::string& headers) {
  auto parsed = base::MakeRefCounted<net::HttpResponseHeaders>(headers);
  RunOpenCallback(parsed->GetContentLength());
}

void HttpDataSource::OnPartialResponse(vocari::HttpConnectionWrapper* wrapper,
                                       const std::string& data) {
  buffer_.append(data);
  // The piece is already stored when the limit is checked, so the buffer can exceed it by part of
  // a piece but loses no bytes.
  if (buffer_.size() > kBufferLimit) connection_->connection()->Pause();
  TryRead();
}

void HttpDataSource::OnCompleteResponse(vocari::HttpConnectionWrapper* wrapper,
                                        int http_status, const std::string& headers,
                                        const std::string& body) {
  if (http_status < 400) {
    complete_ = true;
    // A response without a body brings no header notice: the opener still gets its
    // answer (length unknown), and the reads then find the end of data.
    RunOpenCallback(0);
    TryRead();
    return;
  }
  LOG(ERROR) << "OnCompleteResponse" << "(http_status: " << http_status << ")";
  if (error_callback_) std::move(error_callback_).Run();
}

void HttpDataSource::OnNetworkError(vocari::HttpConnectionWrapper* wrapper, int error_code,
                                    const std::string& message) {
  LOG(WARNING) << "OnNetworkError" << "(error_code:" << error_code << ", message: " << message
               << ")";
  if (error_callback_) std::move(error_callback_).Run();
}

void HttpDataSource::TryRead() {
  if (!read_callback_) return;
  if (!buffer_.empty()) {
    const size_t n = std::min(static_cast<size_t>(read_size_), buffer_.size());
    if (n > 0) std::memcpy(read_buffer_, buffer_.data(), n);
    buffer_.erase(0, n);
    if (buffer_.size() <= kBufferLimit) connection_->connection()->Resume();
    // Cleared before the callback runs, since the callback may issue the next Read at once and set
    // a new buffer.
    read_buffer_ = nullptr;
    std::move(read_callback_).Run(static_cast<int>(n));
    return;
  }
  if (complete_) {
    read_buffer_ = nullptr;
    std::move(read_callback_).Run(0);
  }
}

}  // namespace media
}  // namespace vocari_client
