// Reference-counted byte buffers for socket reads and writes: a buffer handed to an
// asynchronous operation stays alive until the operation completes, whoever else
// drops it.
//
// IOBuffer and the classes built on it are thread-safe reference counted: references
// may be passed between threads, but the bytes themselves are not synchronised, so
// one thread at a time uses them. IOBufferPool and the buffers it hands out are
// single-sequence: the pool, its buffers and their releases all stay on the sequence
// that created the pool.
#ifndef INTERNAL_NET_BASE_IO_BUFFER_H_
#define INTERNAL_NET_BASE_IO_BUFFER_H_

#include <cstddef>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"

namespace vocari_client {
namespace net {

// A plain buffer of a fixed size, not initialised. A negative size is a programming
// error (CHECK "size >= 0").
class IOBuffer : public base::RefCountedThreadSafe<IOBuffer> {
 public:
  explicit IOBuffer(int size);
  IOBuffer(const IOBuffer&) = delete;
  IOBuffer& operator=(const IOBuffer&) = delete;

  char* data() const { return data_; }

 protected:
  friend class base::RefCountedThreadSafe<IOBuffer>;

  // For derived classes that manage the bytes themselves. The base frees |data| with
  // delete[] unless the derived destructor has set |data_| to null.
  explicit IOBuffer(char* data);
  virtual ~IOBuffer();

  char* data_;
};

// An IOBuffer over bytes that the caller owns and keeps alive, unchanged in place,
// for the buffer's whole lifetime. A negative size is a programming error.
class WrappedIOBuffer : public IOBuffer {
 public:
  WrappedIOBuffer(const char* data, int size);

  int size() const { return size_; }

 protected:
  ~WrappedIOBuffer() override;

 private:
  const int size_;
};

// An IOBuffer whose storage can be resized in place. data() is StartOfBuffer() +
// offset(). A new buffer has no storage, capacity 0 and offset 0.
class GrowableIOBuffer : public IOBuffer {
 public:
  GrowableIOBuffer();

  // Resizes the storage to |capacity| bytes, keeping the bytes that fit, and clamps
  // the offset to the new capacity. 0 releases the storage. When memory runs out it
  // returns false and leaves storage, bytes, capacity and offset as they were. A
  // negative capacity is a programming error.
  bool SetCapacity(int capacity);
  int capacity() const { return capacity_; }

  // 0 <= |offset| <= capacity(); anything else is a programming error.
  void set_offset(int offset);
  int offset() const { return offset_; }

  int RemainingCapacity() const { return capacity_ - offset_; }
  char* StartOfBuffer() const { return real_data_; }

 private:
  ~GrowableIOBuffer() override;

  char* real_data_ = nullptr;
  int capacity_ = 0;
  int offset_ = 0;
};

// Collects received bytes whose total length the reader learns only later. data()
// is where the next received bytes go; the bytes held so far start at
// StartOfBuffer(). The capacity starts at 1024 bytes, doubles on request up to
// max_buffer_size() (1 MiB unless raised), and halves again, not below 128 bytes,
// as held bytes are consumed.
class GrowingReadBuffer : public IOBuffer {
 public:
  static constexpr int kInitialCapacity = 1024;
  static constexpr int kMinimumCapacity = 128;
  static constexpr int kDefaultMaxBufferSize = 1024 * 1024;

  GrowingReadBuffer();

  // Bytes that still fit behind the held ones.
  int RemainingCapacity() const;
  // The caller wrote |bytes| bytes at data(); they join the held bytes.
  // More than RemainingCapacity() is a programming error.
  void DidRead(int bytes);
  // Bytes held.
  int ReadSize() const;
  // The first held byte.
  char* StartOfBuffer() const;
  // The caller used the first |bytes| held bytes; the rest move to the front, in
  // order. More than ReadSize() is a programming error.
  void DidConsume(int bytes);

  // Makes room: the capacity becomes the smaller of twice its value and
  // max_buffer_size(), keeping the held bytes. Returns false with an error line,
  // changing nothing, when the capacity is already at the maximum or memory runs out.
  bool IncreaseCapacity();

  // The capacity IncreaseCapacity() grows to from |capacity|: the doubled value, or
  // the initial capacity from 0, clamped to |max_buffer_size|. Worked out in 64 bits
  // so that no step overflows.
  static int NextCapacity(int capacity, int max_buffer_size);

  int max_buffer_size() const { return max_buffer_size_; }
  // Raises (or lowers) the limit of IncreaseCapacity(). Must be positive; a limit
  // below the current capacity only stops further growth.
  void set_max_buffer_size(int max_buffer_size);

 private:
  ~GrowingReadBuffer() override;

  // Points data() at the growable buffer's fill position again.
  void UpdateData();

  const base::scoped_refptr<GrowableIOBuffer> buffer_;
  int max_buffer_size_ = kDefaultMaxBufferSize;
};

class IOBufferPool;

// A buffer handed out by an IOBufferPool: the object and its bytes lie in one
// allocation. When its last reference goes, it returns to its pool's free list, or,
// when the pool is gone, it is freed.
class PooledIOBuffer final : public IOBuffer {
 public:
  // The allocation is managed by the pool; these route the memory there.
  static void* operator new(size_t size) = delete;
  static void operator delete(void* object);

 private:
  friend class IOBufferPool;

  PooledIOBuffer(char* data, base::WeakPtr<IOBufferPool> pool);
  ~PooledIOBuffer() override;

  base::WeakPtr<IOBufferPool> pool_;
};

// A pool of equal-sized buffers that are recycled instead of freed, so a receive
// loop allocates only while the number of buffers in use at the same time grows.
// Single-sequence reference counted; see the file comment.
class IOBufferPool : public base::RefCounted<IOBufferPool> {
 public:
  // |buffer_size| bytes of data per buffer; negative is a programming error.
  explicit IOBufferPool(int buffer_size);
  IOBufferPool(const IOBufferPool&) = delete;
  IOBufferPool& operator=(const IOBufferPool&) = delete;

  // A buffer of buffer_size() bytes: the most recently released one when any is
  // free, else a new one. Null only when a maximum number of buffers is set and
  // reached, which the only constructor (no maximum) never does.
  base::scoped_refptr<IOBuffer> Get();

  int buffer_size() const { return buffer_size_; }
  int allocated_count() const { return allocated_count_; }
  int free_count() const { return free_count_; }

 private:
  friend class base::RefCounted<IOBufferPool>;
  friend class PooledIOBuffer;

  // Frees every buffer on the free list. Buffers still in use find the pool gone
  // and free themselves.
  ~IOBufferPool();

  // Puts a released buffer's allocation at the front of the free list.
  void PushFree(void* allocation);

  const int buffer_size_;
  const int max_buffers_ = -1;
  void* free_list_ = nullptr;
  int allocated_count_ = 0;
  int free_count_ = 0;
  base::WeakPtrFactory<IOBufferPool> weak_factory_{this};  // Last member.
};

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_BASE_IO_BUFFER_H_
