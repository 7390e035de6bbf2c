// Lets OpenSSL read and write an asynchronous TcpStreamSocket through a BIO.
//
// OpenSSL calls the BIO synchronously and expects a would-block answer when no
// data can move. The adapter turns those calls into asynchronous socket reads
// and writes, buffers the data in both directions (a read buffer and a write
// ring), and tells its delegate when a retried TLS call can make progress.
//
// Owned by the TLS stream socket; the socket and the delegate are borrowed and
// must outlive the adapter. Lives on the thread of the socket: every method,
// BIO call and delegate call runs there.
//
// Failures reach OpenSSL as a BIO result of -1 without a retry flag, with one
// error log line. A read or write error is final for its direction and is
// reported again on every later BIO call of that direction.
#ifndef INTERNAL_NET_SOCKET_SOCKET_BIO_ADAPTER_H_
#define INTERNAL_NET_SOCKET_SOCKET_BIO_ADAPTER_H_

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/time/time.h"
#include "internal/net/base/io_buffer.h"

// OpenSSL's types, declared here so that this header does not pull OpenSSL in.
struct bio_st;
struct bio_method_st;

namespace vocari_client {
namespace net {

class TcpStreamSocket;

class SocketBIOAdapter {
 public:
  class Delegate {
   public:
    // A TLS read that found no data may now make progress.
    virtual void OnReadReady() = 0;
    // A TLS write that found the ring full may now make progress.
    virtual void OnWriteReady() = 0;

   protected:
    virtual ~Delegate() = default;
  };

  // |read_buffer_capacity| and |write_buffer_capacity| are the sizes of the read
  // buffer and of the write ring in bytes.
  SocketBIOAdapter(TcpStreamSocket* socket, int read_buffer_capacity,
                   int write_buffer_capacity, Delegate* delegate);
  SocketBIOAdapter(const SocketBIOAdapter&) = delete;
  SocketBIOAdapter& operator=(const SocketBIOAdapter&) = delete;
  // Detaches the BIO, which may outlive the adapter: later BIO calls fail.
  ~SocketBIOAdapter();

  // The adapter's BIO. The adapter holds one reference; a user that installs it
  // in an SSL takes references of its own.
  bio_st* bio() { return bio_; }

  // For a blocking close, on the adapter's thread with its loop not running.
  // No delegate call is made after this.
  void StopNotifying() { notify_ = false; }
  // Blocks until the outstanding socket write completes and the ring has room:
  // OK. ERR_TIMED_OUT at |deadline|, the write error, or ERR_UNEXPECTED when no
  // write is outstanding.
  int WaitForWriteProgress(base::TimeTicks deadline);
  // Blocks until the ring is sent: OK. ERR_TIMED_OUT at |deadline| or the write
  // error, with the rest unsent.
  int FlushWrites(base::TimeTicks deadline);

 private:
  int BIORead(char* out, int len);
  void HandleSocketReadResult(int result);
  void OnSocketReadComplete(int result);

  int BIOWrite(const char* in, int len);
  void SocketWrite();
  void HandleSocketWriteResult(int result);
  void OnSocketWriteComplete(int result);
  // After a BIO write: posts OnReadReady when a write error must end a waiting
  // read.
  void WakeReadOnWriteError();
  void CallOnReadReady();

  static const bio_method_st* BIOMethod();
  static int BIOReadWrapper(bio_st* bio, char* out, int len);
  static int BIOWriteWrapper(bio_st* bio, const char* in, int len);
  static long BIOCtrlWrapper(bio_st* bio, int cmd, long larg, void* parg);

  bio_st* bio_;
  TcpStreamSocket* const socket_;

  base::RepeatingCallback<void(int)> read_callback_;
  base::RepeatingCallback<void(int)> write_callback_;

  const int read_buffer_capacity_;
  base::scoped_refptr<IOBuffer> read_buffer_;
  // Bytes of |read_buffer_| already handed to OpenSSL.
  int read_offset_ = 0;
  // 0: nothing buffered, no socket read outstanding. ERR_IO_PENDING: a socket
  // read is outstanding. Positive: bytes held in |read_buffer_|. Other negative
  // values: the read error, which stays.
  int read_result_ = 0;

  const int write_buffer_capacity_;
  // A ring: its offset marks the first unsent byte. Null when empty.
  base::scoped_refptr<GrowableIOBuffer> write_buffer_;
  // Unsent bytes, counted from the offset, possibly wrapping to the start.
  int write_buffer_used_ = 0;
  // OK, ERR_IO_PENDING (a socket write is outstanding) or the write error,
  // which stays.
  int write_error_ = 0;

  Delegate* const delegate_;
  bool notify_ = true;

  base::WeakPtrFactory<SocketBIOAdapter> weak_factory_{this};
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_SOCKET_SOCKET_BIO_ADAPTER_H_
