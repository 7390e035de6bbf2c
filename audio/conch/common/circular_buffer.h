// A fixed-capacity ring of values that overwrites its oldest value when full. Used by
// the echo canceller for sample buffers, correlation histories and block sums.
// Single-threaded: the owner calls it from one thread. Pushing and popping never
// allocate; storage is allocated once at construction.
#ifndef AUDIO_CONCH_COMMON_CIRCULAR_BUFFER_H_
#define AUDIO_CONCH_COMMON_CIRCULAR_BUFFER_H_

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/logging.h"

namespace lumo_audio_conch {

template <typename T>
class CircularBuffer {
 public:
  explicit CircularBuffer(uint32_t capacity)
      : capacity_(capacity), head_(0), size_(0), data_(new T[capacity]()) {}

  // Same capacity, same values in the same order.
  CircularBuffer(const CircularBuffer& other)
      : capacity_(other.capacity_),
        head_(other.head_),
        size_(other.size_),
        data_(new T[other.capacity_]) {
    for (uint32_t i = 0; i < capacity_; ++i) data_[i] = other.data_[i];
  }
  CircularBuffer& operator=(const CircularBuffer& other) {
    if (this != &other) {
      CircularBuffer copy(other);
      Swap(copy);
    }
    return *this;
  }
  CircularBuffer(CircularBuffer&&) noexcept = default;
  CircularBuffer& operator=(CircularBuffer&&) noexcept = default;

  // Capacity 0 ignores the value; when full the oldest value is lost. Positions wrap
  // by a comparison: samples pass through one at a time, and a division each cost
  // more than the store.
  void push(const T& x) {
    if (capacity_ == 0) return;
    if (size_ < capacity_) {
      uint32_t tail = head_ + size_;
      if (tail >= capacity_) tail -= capacity_;
      data_[tail] = x;
      ++size_;
    } else {
      data_[head_] = x;
      if (++head_ == capacity_) head_ = 0;
    }
  }

  // Returns the oldest value and removes it; on an empty buffer returns the value at
  // the head slot and removes nothing.
  T pop() {
    T value = capacity_ ? data_[head_] : T();
    if (size_ > 0) {
      if (++head_ == capacity_) head_ = 0;
      --size_;
    }
    return value;
  }

  // The value |k| places after the oldest.
  const T& operator[](uint32_t k) const { return data_[(head_ + k) % capacity_]; }
  T& operator[](uint32_t k) { return data_[(head_ + k) % capacity_]; }

  // The value pushed |l| pushes ago among those held (l = 0 is the newest).
  const T& newest(uint32_t l) const { return (*this)[size_ - 1 - l]; }

  // Copies values begin .. end-1 (counted from the oldest) to |out|, as at most two
  // contiguous runs.
  void CopyRange(uint32_t begin, uint32_t end, T* out) const {
    CHECK(end <= size_);
    if (begin >= end) return;
    const uint32_t start = (head_ + begin) % capacity_;
    const uint32_t first = std::min(end - begin, capacity_ - start);
    out = std::copy(data_.get() + start, data_.get() + start + first, out);
    std::copy(data_.get(), data_.get() + (end - begin - first), out);
  }

  // Drops the |size| oldest values.
  void Discard(uint32_t size) {
    CHECK(size <= size_);
    if (size == 0) return;
    head_ = (head_ + size) % capacity_;
    size_ -= size;
  }

  void clear() {
    head_ = 0;
    size_ = 0;
  }

  uint32_t size() const { return size_; }
  uint32_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == capacity_; }

 private:
  void Swap(CircularBuffer& other) {
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
    std::swap(data_, other.data_);
  }

  uint32_t capacity_;
  uint32_t head_;  // Index of the oldest value.
  uint32_t size_;
  std::unique_ptr<T[]> data_;
};

}  // namespace lumo_audio_conch

#endif  // AUDIO_CONCH_COMMON_CIRCULAR_BUFFER_H_
