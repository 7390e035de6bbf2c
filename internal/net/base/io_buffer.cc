#include "internal/net/base/io_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/logging.h"

namespace vocari_client {
namespace net {

// IOBuffer --------------------------------------------------------------------------

IOBuffer::IOBuffer(int size) : data_(nullptr) {
  CHECK_GE(size, 0);
  data_ = new char[static_cast<size_t>(size)];
}

IOBuffer::IOBuffer(char* data) : data_(data) {}

IOBuffer::~IOBuffer() {
  delete[] data_;
  data_ = nullptr;
}

// WrappedIOBuffer -------------------------------------------------------------------

WrappedIOBuffer::WrappedIOBuffer(const char* data, int size)
    : IOBuffer(const_cast<char*>(data)), size_(size) {
  CHECK_GE(size, 0);
}

WrappedIOBuffer::~WrappedIOBuffer() {
  // The bytes belong to the caller.
  data_ = nullptr;
}

// GrowableIOBuffer ------------------------------------------------------------------

GrowableIOBuffer::GrowableIOBuffer() : IOBuffer(static_cast<char*>(nullptr)) {}

GrowableIOBuffer::~GrowableIOBuffer() {
  data_ = nullptr;
  free(real_data_);
}

bool GrowableIOBuffer::SetCapacity(int capacity) {
  CHECK_GE(capacity, 0);
  if (capacity == 0) {
    free(real_data_);
    real_data_ = nullptr;
    capacity_ = 0;
    offset_ = 0;
    data_ = nullptr;
    return true;
  }
  // realloc keeps the old block when it fails, so nothing is lost.
  char* resized = static_cast<char*>(realloc(real_data_, static_cast<size_t>(capacity)));
  if (!resized) return false;
  real_data_ = resized;
  capacity_ = capacity;
  offset_ = std::min(offset_, capacity_);
  data_ = real_data_ + offset_;
  return true;
}

void GrowableIOBuffer::set_offset(int offset) {
  CHECK_GE(offset, 0);
  CHECK_LE(offset, capacity_);
  offset_ = offset;
  data_ = real_data_ ? real_data_ + offset_ : nullptr;
}

// GrowingReadBuffer -----------------------------------------------------------------

GrowingReadBuffer::GrowingReadBuffer()
    : IOBuffer(static_cast<char*>(nullptr)),
      buffer_(base::MakeRefCounted<GrowableIOBuffer>()) {
  if (!buffer_->SetCapacity(kInitialCapacity)) {
    LOG(ERROR) << "Failed to allocate read buffer: capacity=" << kInitialCapacity;
  }
  UpdateData();
}

GrowingReadBuffer::~GrowingReadBuffer() {
  // The bytes belong to the growable buffer.
  data_ = nullptr;
}

int GrowingReadBuffer::RemainingCapacity() const {
  return buffer_->RemainingCapacity();
}

void GrowingReadBuffer::DidRead(int bytes) {
  CHECK_GE(bytes, 0);
  CHECK_LE(bytes, buffer_->RemainingCapacity());
  buffer_->set_offset(buffer_->offset() + bytes);
  UpdateData();
}

int GrowingReadBuffer::ReadSize() const {
  return buffer_->offset();
}

char* GrowingReadBuffer::StartOfBuffer() const {
  return buffer_->StartOfBuffer();
}

void GrowingReadBuffer::DidConsume(int bytes) {
  const int held = buffer_->offset();
  CHECK_GE(bytes, 0);
  CHECK_LE(bytes, held);
  const int remaining = held - bytes;
  if (remaining > 0 && bytes > 0) {
    memmove(buffer_->StartOfBuffer(), buffer_->StartOfBuffer() + bytes,
            static_cast<size_t>(remaining));
  }
  buffer_->set_offset(remaining);

  // One halving per call, so a long-lived connection does not keep a large buffer
  // after one large message. Since the capacity exceeds twice the held bytes, half
  // of it still holds the remaining ones.
  const int capacity = buffer_->capacity();
  if (capacity > kMinimumCapacity && capacity > 2 * static_cast<int64_t>(held)) {
    const int shrunk = std::max(kMinimumCapacity, capacity / 2);
    if (remaining == 0) {
      // Nothing to keep: a fresh block spares realloc copying dead bytes.
      buffer_->SetCapacity(0);
      if (!buffer_->SetCapacity(shrunk)) {
        LOG(ERROR) << "Failed to allocate read buffer: capacity=" << shrunk;
      }
    } else {
      // Shrinking in place; if even that fails, the larger block simply stays.
      buffer_->SetCapacity(shrunk);
    }
  }
  UpdateData();
}

// static
int GrowingReadBuffer::NextCapacity(int capacity, int max_buffer_size) {
  const int64_t doubled =
      capacity > 0 ? 2 * static_cast<int64_t>(capacity) : static_cast<int64_t>(kInitialCapacity);
  return static_cast<int>(std::min<int64_t>(doubled, max_buffer_size));
}

bool GrowingReadBuffer::IncreaseCapacity() {
  const int capacity = buffer_->capacity();
  if (capacity >= max_buffer_size_) {
    LOG(ERROR) << "Too large read data is pending: capacity=" << capacity
               << ", max_buffer_size=" << max_buffer_size_ << ", read=" << ReadSize();
    return false;
  }
  const int next = NextCapacity(capacity, max_buffer_size_);
  if (!buffer_->SetCapacity(next)) {
    LOG(ERROR) << "Failed to grow read buffer: capacity=" << capacity
               << ", requested=" << next << ", read=" << ReadSize();
    return false;
  }
  UpdateData();
  return true;
}

void GrowingReadBuffer::set_max_buffer_size(int max_buffer_size) {
  CHECK_GT(max_buffer_size, 0);
  max_buffer_size_ = max_buffer_size;
}

void GrowingReadBuffer::UpdateData() {
  data_ = buffer_->data();
}

// Pooled buffers --------------------------------------------------------------------
//
// Layout of one allocation: a header word, the PooledIOBuffer object, then its data.
// The header lies outside the object, so it may be written while the object is
// destroyed and read after: on release it names the pool to return to (null when the
// pool is gone), and on the free list it links to the next free allocation.

namespace {

struct alignas(alignof(std::max_align_t)) PoolSlotHeader {
  void* word;
};

PoolSlotHeader* HeaderOf(void* object) {
  return reinterpret_cast<PoolSlotHeader*>(static_cast<char*>(object) -
                                           sizeof(PoolSlotHeader));
}

}  // namespace

PooledIOBuffer::PooledIOBuffer(char* data, base::WeakPtr<IOBufferPool> pool)
    : IOBuffer(data), pool_(std::move(pool)) {}

PooledIOBuffer::~PooledIOBuffer() {
  // The data is part of this allocation.
  data_ = nullptr;
  HeaderOf(this)->word = pool_.get();
}

// static
void PooledIOBuffer::operator delete(void* object) {
  PoolSlotHeader* header = HeaderOf(object);
  IOBufferPool* pool = static_cast<IOBufferPool*>(header->word);
  if (pool) {
    pool->PushFree(header);
  } else {
    free(header);
  }
}

IOBufferPool::IOBufferPool(int buffer_size) : buffer_size_(buffer_size) {
  CHECK_GE(buffer_size, 0);
}

IOBufferPool::~IOBufferPool() {
  weak_factory_.InvalidateWeakPtrs();
  while (free_list_) {
    void* next = static_cast<PoolSlotHeader*>(free_list_)->word;
    free(free_list_);
    free_list_ = next;
  }
}

base::scoped_refptr<IOBuffer> IOBufferPool::Get() {
  void* allocation = nullptr;
  if (free_list_) {
    allocation = free_list_;
    free_list_ = static_cast<PoolSlotHeader*>(allocation)->word;
    --free_count_;
  } else {
    if (max_buffers_ >= 0 && allocated_count_ >= max_buffers_) return nullptr;
    allocation = malloc(sizeof(PoolSlotHeader) + sizeof(PooledIOBuffer) +
                        static_cast<size_t>(buffer_size_));
    CHECK(allocation) << "Out of memory for a pooled buffer of " << buffer_size_
                      << " bytes";
    ++allocated_count_;
  }
  char* object_memory = static_cast<char*>(allocation) + sizeof(PoolSlotHeader);
  char* data = object_memory + sizeof(PooledIOBuffer);
  return base::scoped_refptr<IOBuffer>(
      ::new (object_memory) PooledIOBuffer(data, weak_factory_.GetWeakPtr()));
}

void IOBufferPool::PushFree(void* allocation) {
  static_cast<PoolSlotHeader*>(allocation)->word = free_list_;
  free_list_ = allocation;
  ++free_count_;
}

}  // namespace net
}  // namespace vocari_client
