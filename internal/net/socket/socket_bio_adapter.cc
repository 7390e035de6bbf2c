#include "internal/net/socket/socket_bio_adapter.h"

#include <openssl/bio.h>

#include <algorithm>
#include <cstring>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/single_thread_task_runner.h"
#include "internal/net/base/net_errors_posix.h"
#include "internal/net/socket/socket_posix.h"

namespace vocari_client {
namespace net {
namespace {

// The ctrl commands OpenSSL sends during a handshake, reads, writes and the
// shutdown, besides flush. None of them concerns a socket BIO, so they get 0
// without noise: the push and pop of the handshake's write buffering, the
// kernel-TLS queries before every write and read, and the end-of-file query
// after a failed read (0: the failure is the adapter's, not a clean end of file).
bool IsQuietCtrlCommand(int cmd) {
  switch (cmd) {
    case BIO_CTRL_EOF:
    case BIO_CTRL_PUSH:
    case BIO_CTRL_POP:
#ifdef BIO_CTRL_GET_KTLS_SEND
    case BIO_CTRL_GET_KTLS_SEND:
#endif
#ifdef BIO_CTRL_GET_KTLS_RECV
    case BIO_CTRL_GET_KTLS_RECV:
#endif
      return true;
    default:
      return false;
  }
}

}  // namespace

SocketBIOAdapter::SocketBIOAdapter(TcpStreamSocket* socket, int read_buffer_capacity,
                                   int write_buffer_capacity, Delegate* delegate)
    : bio_(nullptr),
      socket_(socket),
      read_buffer_capacity_(read_buffer_capacity),
      write_buffer_capacity_(write_buffer_capacity),
      delegate_(delegate) {
  CHECK_GT(read_buffer_capacity_, 0);
  CHECK_GT(write_buffer_capacity_, 0);
  bio_ = BIO_new(const_cast<BIO_METHOD*>(BIOMethod()));
  CHECK(bio_);
  BIO_set_data(bio_, this);
  BIO_set_init(bio_, 1);

  read_callback_ = base::BindRepeating(&SocketBIOAdapter::OnSocketReadComplete,
                                       weak_factory_.GetWeakPtr());
  write_callback_ = base::BindRepeating(&SocketBIOAdapter::OnSocketWriteComplete,
                                        weak_factory_.GetWeakPtr());
}

SocketBIOAdapter::~SocketBIOAdapter() {
  // The BIO is reference counted and may outlive the adapter.
  BIO_set_data(bio_, nullptr);
  weak_factory_.InvalidateWeakPtrs();
  read_buffer_ = nullptr;
  write_buffer_ = nullptr;
  BIO_free(bio_);
}

int SocketBIOAdapter::BIORead(char* out, int len) {
  if (len <= 0) return len;

  // A write error also ends reading, once the buffered data is used up: the
  // blocked TLS read must see it rather than wait for data that never comes.
  if (write_error_ != OK && write_error_ != ERR_IO_PENDING &&
      (read_result_ == 0 || read_result_ == ERR_IO_PENDING)) {
    LOG(ERROR) << "BIORead" << ": Found previously observed Write() error";
    return -1;
  }

  if (read_result_ == 0) {
    // Read the whole capacity, however little OpenSSL asked for: it asks for
    // record headers and bodies separately.
    read_buffer_ = base::MakeRefCounted<IOBuffer>(read_buffer_capacity_);
    const int result = socket_->Read(read_buffer_.get(), read_buffer_capacity_, read_callback_);
    if (result == ERR_IO_PENDING) {
      read_result_ = ERR_IO_PENDING;
      BIO_set_retry_read(bio_);
      return -1;
    }
    HandleSocketReadResult(result);
  }

  if (read_result_ == ERR_IO_PENDING) {
    BIO_set_retry_read(bio_);
    return -1;
  }

  if (read_result_ < 0) {
    LOG(ERROR) << "BIORead" << " failed with net error code=" << read_result_;
    return -1;
  }

  CHECK(read_offset_ < read_result_);
  const int bytes = std::min(len, read_result_ - read_offset_);
  memcpy(out, read_buffer_->data() + read_offset_, bytes);
  read_offset_ += bytes;
  if (read_offset_ == read_result_) {
    read_buffer_ = nullptr;
    read_offset_ = 0;
    read_result_ = 0;
  }
  return bytes;
}

void SocketBIOAdapter::HandleSocketReadResult(int result) {
  DCHECK_NE(ERR_IO_PENDING, result);
  // End of stream stays as an error, so every later read reports it.
  if (result == 0) result = ERR_CONNECTION_CLOSED;
  read_result_ = result;
  if (read_result_ <= 0) read_buffer_ = nullptr;
}

void SocketBIOAdapter::OnSocketReadComplete(int result) {
  DCHECK_EQ(ERR_IO_PENDING, read_result_);
  HandleSocketReadResult(result);
  if (notify_) delegate_->OnReadReady();
}

int SocketBIOAdapter::BIOWrite(const char* in, int len) {
  if (len <= 0) return len;

  if (write_error_ != OK && write_error_ != ERR_IO_PENDING) {
    LOG(ERROR) << "BIOWrite" << ": Found previous write failure. net error code="
               << write_error_;
    return -1;
  }

  // With nothing queued and no socket write outstanding, the bytes go to the
  // socket straight from OpenSSL's buffer; the ring takes only what the socket
  // does not take now. This saves copying every record.
  int bytes_sent = 0;
  if (write_buffer_used_ == 0 && write_error_ == OK) {
    const int result = socket_->WriteNow(in, len);
    if (result == len) return len;
    if (result > 0) {
      in += result;
      len -= result;
      bytes_sent = result;
    } else if (result < 0 && result != ERR_IO_PENDING) {
      // As if the bytes had gone into the ring and their socket write failed.
      HandleSocketWriteResult(result);
      WakeReadOnWriteError();
      return std::min(len, write_buffer_capacity_);
    }
  }

  if (!write_buffer_) {
    write_buffer_ = base::MakeRefCounted<GrowableIOBuffer>();
    CHECK(write_buffer_->SetCapacity(write_buffer_capacity_));
  }

  if (write_buffer_used_ == write_buffer_->capacity()) {
    BIO_set_retry_write(bio_);
    return -1;
  }

  int accepted = bytes_sent;
  // The free space between the end of the unsent data and the end of the
  // storage.
  if (write_buffer_used_ < write_buffer_->RemainingCapacity()) {
    const int chunk = std::min(write_buffer_->RemainingCapacity() - write_buffer_used_, len);
    memcpy(write_buffer_->data() + write_buffer_used_, in, chunk);
    in += chunk;
    len -= chunk;
    accepted += chunk;
    write_buffer_used_ += chunk;
  }

  // Then the free space at the start of the storage, before the unsent data.
  if (len > 0 && write_buffer_used_ < write_buffer_->capacity()) {
    CHECK(write_buffer_->RemainingCapacity() <= write_buffer_used_);
    const int write_offset = write_buffer_used_ - write_buffer_->RemainingCapacity();
    const int chunk = std::min(len, write_buffer_->capacity() - write_buffer_used_);
    memcpy(write_buffer_->StartOfBuffer() + write_offset, in, chunk);
    in += chunk;
    len -= chunk;
    accepted += chunk;
    write_buffer_used_ += chunk;
  }

  SocketWrite();
  WakeReadOnWriteError();

  DCHECK_GT(accepted, 0);
  return accepted;
}

void SocketBIOAdapter::WakeReadOnWriteError() {
  // A write error must also wake a TLS read that waits for data, or the read
  // would wait for ever. Posted: OpenSSL is inside a BIO call right now.
  if (write_error_ != OK && write_error_ != ERR_IO_PENDING && read_result_ == ERR_IO_PENDING) {
    base::SingleThreadTaskRunner::GetCurrentDefault()->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("BIOWrite"),
        base::BindOnce(&SocketBIOAdapter::CallOnReadReady, weak_factory_.GetWeakPtr()));
  }
}

void SocketBIOAdapter::SocketWrite() {
  while (write_error_ == OK && write_buffer_used_ > 0) {
    const int write_size = std::min(write_buffer_used_, write_buffer_->RemainingCapacity());
    const int result = socket_->Write(write_buffer_.get(), write_size, write_callback_);
    if (result == ERR_IO_PENDING) {
      write_error_ = ERR_IO_PENDING;
      return;
    }
    HandleSocketWriteResult(result);
  }
}

void SocketBIOAdapter::HandleSocketWriteResult(int result) {
  DCHECK_NE(ERR_IO_PENDING, result);
  if (result < 0) {
    write_error_ = result;
    // Nothing more can be sent: drop the unsent data.
    write_buffer_ = nullptr;
    write_buffer_used_ = 0;
    return;
  }

  DCHECK_LE(result, write_buffer_used_);
  write_buffer_->set_offset(write_buffer_->offset() + result);
  write_buffer_used_ -= result;
  if (write_buffer_->RemainingCapacity() == 0) write_buffer_->set_offset(0);
  write_error_ = OK;

  if (write_buffer_used_ == 0) write_buffer_ = nullptr;
}

void SocketBIOAdapter::OnSocketWriteComplete(int result) {
  DCHECK_EQ(ERR_IO_PENDING, write_error_);

  const bool was_full = write_buffer_used_ == write_buffer_capacity_;
  HandleSocketWriteResult(result);
  SocketWrite();

  if (!notify_) return;
  if (was_full) {
    base::WeakPtr<SocketBIOAdapter> guard(weak_factory_.GetWeakPtr());
    delegate_->OnWriteReady();
    // The delegate may have destroyed the adapter.
    if (!guard) return;
  }

  // A TLS read that waits for data must see the write error.
  if (result < 0 && read_result_ == ERR_IO_PENDING) delegate_->OnReadReady();
}

void SocketBIOAdapter::CallOnReadReady() {
  if (notify_ && read_result_ == ERR_IO_PENDING) delegate_->OnReadReady();
}

int SocketBIOAdapter::WaitForWriteProgress(base::TimeTicks deadline) {
  if (write_error_ != ERR_IO_PENDING) return write_error_ == OK ? ERR_UNEXPECTED : write_error_;
  // The loop does not run during a blocking close, so the outstanding socket
  // write is completed here; its completion sends on from the ring as usual.
  const int used_before = write_buffer_used_;
  while (write_error_ == ERR_IO_PENDING && write_buffer_used_ == used_before) {
    const base::TimeDelta left = deadline - base::TimeTicks::Now();
    if (left <= base::TimeDelta()) return ERR_TIMED_OUT;
    const int rv = socket_->CompletePendingWrite(left);
    if (rv != OK) return rv;
  }
  return write_error_ == ERR_IO_PENDING ? OK : write_error_;
}

int SocketBIOAdapter::FlushWrites(base::TimeTicks deadline) {
  if (write_error_ != OK && write_error_ != ERR_IO_PENDING) return write_error_;
  while (write_buffer_used_ > 0) {
    const int rv = WaitForWriteProgress(deadline);
    if (rv != OK) return rv;
  }
  return write_error_ == ERR_IO_PENDING ? OK : write_error_;
}

// static
int SocketBIOAdapter::BIOReadWrapper(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  SocketBIOAdapter* adapter = static_cast<SocketBIOAdapter*>(BIO_get_data(bio));
  if (!adapter) {
    LOG(ERROR) << "BIOReadWrapper" << ": Failed to get SocketBIOAdapter";
    return -1;
  }
  return adapter->BIORead(out, len);
}

// static
int SocketBIOAdapter::BIOWriteWrapper(BIO* bio, const char* in, int len) {
  BIO_clear_retry_flags(bio);
  SocketBIOAdapter* adapter = static_cast<SocketBIOAdapter*>(BIO_get_data(bio));
  if (!adapter) {
    LOG(ERROR) << "BIOWriteWrapper" << ": Failed to get SocketBIOAdapter";
    return -1;
  }
  return adapter->BIOWrite(in, len);
}

// static
long SocketBIOAdapter::BIOCtrlWrapper(BIO* bio, int cmd, long larg, void* parg) {
  if (cmd == BIO_CTRL_FLUSH) {
    // Writes go to the socket as soon as they are in the ring.
    return 1;
  }
  if (IsQuietCtrlCommand(cmd)) return 0;
  // The text names this function the same way on every compiler.
  LOG(ERROR) << "Not implemented reached in "
             << "static long vocari_client::net::SocketBIOAdapter::BIOCtrlWrapper(BIO *, int, "
                "long, void *)";
  return 0;
}

// static
const BIO_METHOD* SocketBIOAdapter::BIOMethod() {
  // One method table for the process, never freed.
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vocari socket");
    CHECK(m);
    CHECK(BIO_meth_set_write(m, &SocketBIOAdapter::BIOWriteWrapper) == 1);
    CHECK(BIO_meth_set_read(m, &SocketBIOAdapter::BIOReadWrapper) == 1);
    CHECK(BIO_meth_set_ctrl(m, &SocketBIOAdapter::BIOCtrlWrapper) == 1);
    return m;
  }();
  return method;
}

}  // namespace net
}  // namespace vocari_client
