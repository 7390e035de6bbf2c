// How arrays lie in a configuration stream, and the heap blocks that hold them.
//
// Primitive array: zero bytes up to the alignment (measured on the stream's Position),
// |prefix_count| elements, |count| elements, then zero elements up to a multiple of
// |pad_multiple|. No length is stored; the enclosing record holds the count. Record
// arrays are the elements' own encodings back to back; in the pointer form a null
// element is one zero byte.
//
// Every failure is logged at ERROR and reported by the result. Sizes taken from a
// stream are checked against what the stream can still deliver before anything is
// allocated.
#ifndef SPEECH_MICRO_DATA_DATA_STRUCT_UTIL_H_
#define SPEECH_MICRO_DATA_DATA_STRUCT_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <new>

#include "base/logging.h"
#include "speech/micro/data/io_stream.h"

namespace micro {

// A heap block of |size| bytes whose result is preceded by |prefix_bytes| rounded up
// to |alignment|, and aligned to |alignment| when that is 4 or more. Null for size 0
// or when the block cannot be had.
void* AlignedAlloc(size_t size, size_t alignment, size_t prefix_bytes);
// Frees a block of AlignedAlloc (same alignment and prefix) and nulls |pointer|.
void AlignedFree(void** pointer, size_t alignment, size_t prefix_bytes);

template <typename T>
void AlignedFree(T** pointer, size_t alignment = 16, size_t prefix_bytes = 0) {
  void* p = *pointer;
  AlignedFree(&p, alignment, prefix_bytes);
  *pointer = nullptr;
}

bool ReadPrimitiveArray(IoStream* stream, void** array, size_t count,
                        size_t element_size, size_t alignment, size_t prefix_count,
                        size_t pad_multiple);
bool WritePrimitiveArray(IoOutputStream* stream, const void* array, size_t count,
                         size_t element_size, size_t alignment, size_t prefix_count,
                         size_t pad_multiple);

template <typename T>
bool ReadPrimitiveArray(IoStream* stream, T** array, size_t count,
                        size_t alignment = 16, size_t prefix_count = 0,
                        size_t pad_multiple = 1) {
  void* p = nullptr;
  bool ok = ReadPrimitiveArray(stream, &p, count, sizeof(T), alignment, prefix_count,
                               pad_multiple);
  *array = static_cast<T*>(p);
  return ok;
}

template <typename T>
bool WritePrimitiveArray(IoOutputStream* stream, const T* array, size_t count,
                         size_t alignment = 16, size_t prefix_count = 0,
                         size_t pad_multiple = 1) {
  return WritePrimitiveArray(stream, static_cast<const void*>(array), count, sizeof(T),
                             alignment, prefix_count, pad_multiple);
}

// Makes arrays of records with their construction values.
template <typename T>
class StructArrayAllocator {
 public:
  T* Allocate(size_t n) const { return new (std::nothrow) T[n]; }
  void Release(T* array) const { delete[] array; }
  size_t element_size() const { return sizeof(T); }
};

// Makes one record with its construction values.
template <typename T>
class StructFactory {
 public:
  T* Create() const { return new (std::nothrow) T(); }
};

namespace internal {
size_t RoundUp(size_t n, size_t multiple);
// Logs and returns false when |count| elements of at least |min_bytes| each cannot
// come from |stream|.
bool CountFitsStream(IoStream* stream, size_t count, size_t min_bytes);
bool CheckWriteArgs(const void* array, size_t count);
bool WriteNullElement(IoOutputStream* stream);
void LogReadElementFailure(size_t index);
void LogWriteElementFailure(size_t index);
void LogAllocateFailure();
}  // namespace internal

// Reads |count| records into a new array (|count| rounded up to |pad_multiple|
// records, the extra ones left with their construction values). Count 0 gives null.
// After a failure |*array| holds what was read so far; release it with |allocator|.
template <typename T>
bool ReadStructArray(IoStream* stream, T** array, size_t count, size_t pad_multiple,
                     const StructArrayAllocator<T>& allocator) {
  *array = nullptr;
  if (count == 0) return true;
  if (!internal::CountFitsStream(stream, count, 1)) return false;
  *array = allocator.Allocate(internal::RoundUp(count, pad_multiple));
  if (!*array) {
    internal::LogAllocateFailure();
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!(*array)[i].Read(stream)) {
      internal::LogReadElementFailure(i);
      return false;
    }
  }
  return true;
}

// Reads |count| records, each made by |factory|, into a new array of pointers. Count
// 0 gives null. After a failure the array holds the records made so far (the rest
// null); the caller deletes them and the array (delete[]).
template <typename T>
bool ReadStructPointerArray(IoStream* stream, T*** array, size_t count,
                            size_t pad_multiple, const StructFactory<T>& factory) {
  *array = nullptr;
  if (count == 0) return true;
  if (!internal::CountFitsStream(stream, count, 1)) return false;
  size_t padded = internal::RoundUp(count, pad_multiple);
  *array = new (std::nothrow) T*[padded]();
  if (!*array) {
    internal::LogAllocateFailure();
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    T* element = factory.Create();
    if (!element) {
      internal::LogAllocateFailure();
      return false;
    }
    (*array)[i] = element;
    if (!element->Read(stream)) {
      internal::LogReadElementFailure(i);
      return false;
    }
  }
  return true;
}

// |stride| is the size of one record; it must be sizeof(T).
template <typename T>
bool WriteStructArray(IoOutputStream* stream, const T* array, size_t count,
                      size_t stride) {
  if (!internal::CheckWriteArgs(array, count)) return false;
  CHECK_EQ(stride, sizeof(T));
  for (size_t i = 0; i < count; ++i) {
    if (!array[i].Write(stream)) {
      internal::LogWriteElementFailure(i);
      return false;
    }
  }
  return true;
}

// A null element is written as one zero byte.
template <typename T>
bool WriteStructPointerArray(IoOutputStream* stream, T* const* array, size_t count) {
  if (!internal::CheckWriteArgs(array, count)) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!array[i]) {
      if (!internal::WriteNullElement(stream)) return false;
      continue;
    }
    if (!array[i]->Write(stream)) {
      internal::LogWriteElementFailure(i);
      return false;
    }
  }
  return true;
}

}  // namespace micro

#endif  // SPEECH_MICRO_DATA_DATA_STRUCT_UTIL_H_
