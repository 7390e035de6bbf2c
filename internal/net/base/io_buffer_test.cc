/*
 * Exercises the read and write buffers of the network layer through their public calls: the plain
 * and wrapped buffers, the resizable one with an offset, the growing read buffer and the pool.
 * Most checks concern the growing read buffer. There a caller writes at data(), reports the bytes
 * with DidRead(), takes them off the front with DidConsume() and asks for room with
 * IncreaseCapacity(). Numbered pattern bytes make a lost, repeated or moved byte show up. Running
 * out of memory is provoked in a forked child, so the limit set there does not touch the other
 * tests.
 */
#include "internal/net/base/io_buffer.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

#if defined(__SANITIZE_ADDRESS__)
// Some compilers announce the sanitizer with a predefined macro, others through __has_feature. The
// feature test sits in its own nested #if because a preprocessor without __has_feature could not
// parse the call on the same line as defined().
#define NET_BASE_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NET_BASE_ASAN_BUILD 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define NET_BASE_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NET_BASE_TSAN_BUILD 1
#endif
#endif

#if defined(NET_BASE_ASAN_BUILD)
// AddressSanitizer reserves more address space than any limit allows, so this
// binary gets its allocation failures from the sanitizer's allocator instead: a
// single block above 64 MiB is refused with null, as a full heap would refuse it.
extern "C" const char* __asan_default_options() {
  // Without allocator_may_return_null=1 a refused allocation would end the process, and the
  // buffer's own handling of a null result would not run.
  return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
#endif

namespace vocari_client {
namespace net {
namespace {

// The total is derived from the two parts the buffer reports: a fresh one holds 0 bytes with room
// for 1024, which gives 1024.
int Capacity(const GrowingReadBuffer& buffer) {
  return buffer.ReadSize() + buffer.RemainingCapacity();
}

// 131 is odd, so 256 consecutive indexes give 256 different bytes: index 0 gives 7, index 1 gives
// 138, and index 2 gives 269 & 0xFF = 13. A byte that slipped by one place therefore differs from
// the expected one.
char PatternByte(size_t index) {
  return static_cast<char>((index * 131 + 7) & 0xFF);
}

// Appends |count| pattern bytes, numbered from |*next|, growing as needed.
void Append(GrowingReadBuffer* buffer, size_t count, size_t* next) {
  while (count > 0) {
    // Growth happens only once the buffer is full, so the final capacity follows from the number
    // of bytes appended. A count of 0 leaves the buffer untouched.
    if (buffer->RemainingCapacity() == 0) {
      // A failed ASSERT returns from this helper alone and needs a void function; that is why
      // progress is reported through |next| and not as a return value.
      ASSERT_TRUE(buffer->IncreaseCapacity());
    }
    // The chunk is bounded by the room left, which is an int, so the narrowing cast cannot lose
    // anything. With 1000 bytes to add and room for 24, the first pass writes 24 and the next one
    // grows.
    const int chunk = static_cast<int>(std::min<size_t>(count, buffer->RemainingCapacity()));
    for (int i = 0; i < chunk; ++i) buffer->data()[i] = PatternByte((*next)++);
    // DidRead() moves data() behind the new bytes. It has to follow the writes and precede the
    // next chunk, which would otherwise overwrite this one.
    buffer->DidRead(chunk);
    count -= static_cast<size_t>(chunk);
  }
}

// Brings an empty buffer to |capacity| (a power of two from 128 up).
void ResizeEmpty(GrowingReadBuffer* buffer, int capacity) {
  // Growth doubles the capacity, and consuming 0 bytes from an empty buffer halves it, so 1024
  // reaches 256 through 512 in two calls. Shrinking stops at 128, so with a smaller |capacity| the
  // second loop would not end.
  ASSERT_EQ(0, buffer->ReadSize());
  while (Capacity(*buffer) < capacity) ASSERT_TRUE(buffer->IncreaseCapacity());
  while (Capacity(*buffer) > capacity) buffer->DidConsume(0);
  // Catches a capacity that the steps cannot hit: a request for 1000 would pass from 1024 to 512
  // and fail here.
  ASSERT_EQ(capacity, Capacity(*buffer));
}

TEST(IOBufferTest, PlainAndWrappedBuffers) {
  base::scoped_refptr<IOBuffer> buffer = base::MakeRefCounted<IOBuffer>(100);
  ASSERT_NE(nullptr, buffer->data());
  memset(buffer->data(), 1, 100);  // The sanitizer build checks the size.
  // A size of zero is valid and must construct and release without trouble.
  base::scoped_refptr<IOBuffer> empty = base::MakeRefCounted<IOBuffer>(0);

  const std::string owned = "bytes owned by the caller";
  {
    // The inner scope ends the wrapper's life before |owned| is compared again below.
    base::scoped_refptr<WrappedIOBuffer> wrapped =
        base::MakeRefCounted<WrappedIOBuffer>(owned.data(), static_cast<int>(owned.size()));
    EXPECT_EQ(owned.data(), wrapped->data());
    EXPECT_EQ(static_cast<int>(owned.size()), wrapped->size());
  }
  // Releasing the wrapper left the caller's bytes alone.
  EXPECT_EQ("bytes owned by the caller", owned);
}

// Each statement runs in a child process that must die with the text of the failed check on
// stderr, so the test process itself carries on.
TEST(IOBufferDeathTest, NegativeSizesAreFatal) {
  EXPECT_DEATH(base::MakeRefCounted<IOBuffer>(-1), "size >= 0");
  // The pointer is valid, which leaves the negative size as the one thing wrong with the call.
  const char bytes[4] = {};
  EXPECT_DEATH(base::MakeRefCounted<WrappedIOBuffer>(bytes, -1), "size >= 0");
}

TEST(GrowableIOBufferTest, ResizesKeepingBytesAndClampingTheOffset) {
  base::scoped_refptr<GrowableIOBuffer> buffer = base::MakeRefCounted<GrowableIOBuffer>();
  EXPECT_EQ(0, buffer->capacity());
  EXPECT_EQ(0, buffer->offset());

  ASSERT_TRUE(buffer->SetCapacity(16));
  memcpy(buffer->StartOfBuffer(), "0123456789abcdef", 16);
  // Offset 10 in a capacity of 16 leaves 16 - 10 = 6 bytes of room.
  buffer->set_offset(10);
  EXPECT_EQ(buffer->StartOfBuffer() + 10, buffer->data());
  EXPECT_EQ(6, buffer->RemainingCapacity());

  // Resizing may move the storage, so the pointers are fetched again after it; the offset is kept
  // as a distance from the start.
  ASSERT_TRUE(buffer->SetCapacity(4096));
  EXPECT_EQ(10, buffer->offset());
  EXPECT_EQ(buffer->StartOfBuffer() + 10, buffer->data());
  EXPECT_EQ(0, memcmp(buffer->StartOfBuffer(), "0123456789abcdef", 16));

  // The new capacity lies below the offset of 10, so the offset is pulled back to 4 and no room is
  // left. The first 4 bytes must survive.
  ASSERT_TRUE(buffer->SetCapacity(4));
  EXPECT_EQ(4, buffer->offset());
  EXPECT_EQ(0, buffer->RemainingCapacity());
  EXPECT_EQ(0, memcmp(buffer->StartOfBuffer(), "0123", 4));

  // Capacity 0 gives the storage up: the start pointer becomes null and the offset returns to 0.
  ASSERT_TRUE(buffer->SetCapacity(0));
  EXPECT_EQ(0, buffer->capacity());
  EXPECT_EQ(0, buffer->offset());
  EXPECT_EQ(nullptr, buffer->StartOfBuffer());
}

TEST(GrowingReadBufferTest, GrowsToTheMaximumThenRefusesUnchanged) {
  base::scoped_refptr<GrowingReadBuffer> buffer = base::MakeRefCounted<GrowingReadBuffer>();
  EXPECT_EQ(1024, buffer->RemainingCapacity());
  EXPECT_EQ(0, buffer->ReadSize());
  EXPECT_EQ(1048576, buffer->max_buffer_size());

  std::vector<int> capacities = {Capacity(*buffer)};
  size_t next = 0;
  while (next < 1048576) {
    // Reads of up to 1000 bytes do not divide the capacities evenly, so the first 1024 are filled
    // by 1000 and then 24. This covers partly filled buffers as well as full ones.
    const int chunk = std::min(buffer->RemainingCapacity(), 1000);
    // A chunk of 0 means the buffer is full. Growing at that point alone records each capacity
    // once, in order.
    if (chunk == 0) {
      ASSERT_TRUE(buffer->IncreaseCapacity());
      capacities.push_back(Capacity(*buffer));
      continue;
    }
    for (int i = 0; i < chunk; ++i) buffer->data()[i] = PatternByte(next++);
    buffer->DidRead(chunk);
  }
  const std::vector<int> kSteps = {1024,   2048,   4096,   8192,   16384,  32768,
                                   65536,  131072, 262144, 524288, 1048576};
  EXPECT_EQ(kSteps, capacities);
  ASSERT_EQ(1048576, buffer->ReadSize());
  ASSERT_EQ(0, buffer->RemainingCapacity());

  // Both pointers are taken before the refused call, to show afterwards that it neither moved the
  // storage nor the write position.
  char* const start = buffer->StartOfBuffer();
  char* const data = buffer->data();
  base::test::ScopedLogCapture capture;
  EXPECT_FALSE(buffer->IncreaseCapacity());
  // This counts messages of all severities, so the refusal must log exactly one line. It also has
  // to pass before the first entry is looked at.
  ASSERT_EQ(1u, capture.messages().size());
  EXPECT_EQ(
      "Too large read data is pending: capacity=1048576, max_buffer_size=1048576, "
      "read=1048576",
      capture.MessagesAt(base::LOG_ERROR).at(0));
  EXPECT_EQ(1048576, buffer->ReadSize());
  EXPECT_EQ(0, buffer->RemainingCapacity());
  EXPECT_EQ(start, buffer->StartOfBuffer());
  EXPECT_EQ(data, buffer->data());
  // ASSERT stops at the first wrong byte, where EXPECT could print up to a million failures.
  for (size_t i = 0; i < 1048576; ++i) ASSERT_EQ(PatternByte(i), start[i]) << i;
}

TEST(GrowingReadBufferTest, ConsumingEverythingShrinksByOneHalving) {
  struct Case {
    int capacity;
    int held;
    int expected_capacity;
  };
  // The capacity is halved when everything is consumed and less than half of it was held. With
  // 1000 of 4096 bytes, 1000 < 2048 holds and the result is 2048, although 1024 would have been
  // enough: one call makes one step.
  const Case kCases[] = {
      {4096, 1000, 2048},
      {256, 100, 128},
      {128, 100, 128},  // Never below 128.
      {4096, 3000, 4096},  // Held more than half.
      {4096, 2048, 4096},  // Exactly half is not less.
  };
  for (const Case& c : kCases) {
    base::scoped_refptr<GrowingReadBuffer> buffer = base::MakeRefCounted<GrowingReadBuffer>();
    ResizeEmpty(buffer.get(), c.capacity);
    size_t next = 0;
    Append(buffer.get(), c.held, &next);
    // None of the cases holds more than its capacity, so appending must not have grown the buffer;
    // otherwise the expected value would be measured from the wrong start.
    ASSERT_EQ(c.capacity, Capacity(*buffer));
    buffer->DidConsume(c.held);
    EXPECT_EQ(0, buffer->ReadSize()) << c.capacity << "/" << c.held;
    EXPECT_EQ(c.expected_capacity, Capacity(*buffer)) << c.capacity << "/" << c.held;
    EXPECT_EQ(buffer->StartOfBuffer(), buffer->data());
  }
}

// The seed is fixed and the engine's output is defined by the C++ standard, so a failing step can
// be reproduced with the same sequence.
TEST(GrowingReadBufferTest, KeepsRemainingBytesInOrderAcrossGrowthAndShrinks) {
  // Random reads and consumptions against a plain queue of the same bytes.
  std::mt19937 random(7);
  base::scoped_refptr<GrowingReadBuffer> buffer = base::MakeRefCounted<GrowingReadBuffer>();
  std::deque<char> expected;
  size_t next = 0;
  int shrinks = 0;
  for (int step = 0; step < 3000; ++step) {
    if (random() % 2 == 0) {
      const size_t count = random() % 5000;
      const size_t first = next;
      Append(buffer.get(), count, &next);
      for (size_t i = first; i < next; ++i) expected.push_back(PatternByte(i));
    } else {
      // The modulus is one more than the number of queued bytes, so the draw covers both ends:
      // with 10 bytes queued it yields 0 to 10, that is, consuming nothing up to consuming
      // everything.
      const int count = static_cast<int>(random() % (expected.size() + 1));
      const int before = Capacity(*buffer);
      buffer->DidConsume(count);
      expected.erase(expected.begin(), expected.begin() + count);
      if (Capacity(*buffer) < before) ++shrinks;
    }
    // The sizes must agree before the bytes are compared, because the std::equal below reads as
    // many bytes from the buffer as the queue holds.
    ASSERT_EQ(static_cast<int>(expected.size()), buffer->ReadSize());
    ASSERT_EQ(buffer->StartOfBuffer() + buffer->ReadSize(), buffer->data());
    ASSERT_GE(Capacity(*buffer), 128);
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer->StartOfBuffer()))
        << "step " << step;
  }
  // Keeps the test meaningful: without enough shrinks in the sequence, the order of bytes across a
  // shrink would go unchecked.
  EXPECT_GT(shrinks, 10);
}

// NextCapacity() is a static function of two numbers, so steps up to 2 GiB can be checked without
// allocating anything.
TEST(GrowingReadBufferTest, CapacityStepsStayInRangeUpToTheLargestMaximum) {
  struct Case {
    int capacity;
    int max_buffer_size;
    int next;
  };
  // The next step is double the capacity, cut off at the maximum: 700000 would become 1400000 and
  // is held to 1048576. A capacity of 0 has nothing to double and restarts at 1024, or at the
  // maximum if that is smaller.
  const Case kCases[] = {
      {0, 1048576, 1024},  // After a failed allocation left no storage.
      {0, 100, 100},
      {1024, 1048576, 2048},
      {524288, 1048576, 1048576},
      {700000, 1048576, 1048576},
      {1048576, INT_MAX, 2097152},
      {1 << 29, INT_MAX, 1 << 30},
      {1 << 30, INT_MAX, INT_MAX},  // Doubling would pass the int range.
      {1610612736, INT_MAX, INT_MAX},
      {INT_MAX - 1, INT_MAX, INT_MAX},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.next, GrowingReadBuffer::NextCapacity(c.capacity, c.max_buffer_size))
        << c.capacity << " max " << c.max_buffer_size;
  }

  // The whole ladder from the initial capacity to the largest maximum.
  std::vector<int> ladder = {GrowingReadBuffer::kInitialCapacity};
  while (ladder.back() < INT_MAX) {
    const int next = GrowingReadBuffer::NextCapacity(ladder.back(), INT_MAX);
    // Strict growth is required here, since a step that stood still would keep this loop running
    // forever.
    ASSERT_GT(next, ladder.back());
    ladder.push_back(next);
  }
  ASSERT_EQ(22u, ladder.size());  // 2^10 .. 2^30, then the maximum.
  // The ladder starts at 2^10, so index i holds 2^(10 + i) and index 20 is the last power of two
  // before the maximum.
  EXPECT_EQ(1 << 30, ladder[20]);

  // A real buffer with the raised maximum follows the same steps past 1 MiB.
  base::scoped_refptr<GrowingReadBuffer> buffer = base::MakeRefCounted<GrowingReadBuffer>();
  buffer->set_max_buffer_size(INT_MAX);
  // Stops at index 13, which is 2^23 bytes or 8 MiB: well past the default maximum, yet small
  // enough to allocate for real.
  for (size_t i = 1; i < 14; ++i) {
    ASSERT_TRUE(buffer->IncreaseCapacity());
    EXPECT_EQ(ladder[i], Capacity(*buffer));
  }
}

TEST(GrowingReadBufferTest, LoweredMaximumStopsGrowth) {
  base::scoped_refptr<GrowingReadBuffer> buffer = base::MakeRefCounted<GrowingReadBuffer>();
  ASSERT_TRUE(buffer->IncreaseCapacity());  // 2048.
  // Lowering the maximum below the present capacity does not shrink the buffer; it just blocks
  // further growth, so 2048 stays although 1500 is now the limit.
  buffer->set_max_buffer_size(1500);
  base::test::ScopedLogCapture capture;
  EXPECT_FALSE(buffer->IncreaseCapacity());
  EXPECT_EQ(1, capture.CountContaining(
                   "Too large read data is pending: capacity=2048, max_buffer_size=1500"));
  EXPECT_EQ(2048, Capacity(*buffer));
}

#if !defined(NET_BASE_TSAN_BUILD)
// Runs in a forked child under an address-space limit (or, with AddressSanitizer,
// its allocation limit): grows until the allocation fails, then checks that the
// held bytes and the capacity survived.
void GrowUntilAllocationFails() {
#if !defined(NET_BASE_ASAN_BUILD)
  long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  // Each failing step leaves with its own code, from 10 up, which tells the parent where the child
  // stopped. _exit() also skips the exit handlers and static destructors inherited from the test
  // process.
  if (!statm || fscanf(statm, "%ld", &pages) != 1) _exit(10);
  fclose(statm);
  // The first field of statm is the total program size in pages; multiplied by the page size it
  // gives the address space already taken.
  const rlim_t in_use = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0) _exit(11);
  // The limit is set relative to present use, so 96 MiB remain however large the test binary is.
  // Lowering the soft limit needs no privilege.
  limit.rlim_cur = in_use + (96u << 20);
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(12);
#endif

  base::scoped_refptr<GrowingReadBuffer> buffer = base::MakeRefCounted<GrowingReadBuffer>();
  // With the default maximum, growth would be refused at 1 MiB for its size, before an allocation
  // could fail.
  buffer->set_max_buffer_size(INT_MAX);
  size_t next = 0;
  while (true) {
    const int room = buffer->RemainingCapacity();
    // Fills the buffer to the last byte before each growth, so the failing call meets a full
    // buffer and |next| equals the number of bytes held.
    for (int i = 0; i < room; ++i) buffer->data()[i] = PatternByte(next++);
    buffer->DidRead(room);
    if (!buffer->IncreaseCapacity()) break;
    if (next > (1u << 30)) _exit(13);  // The limit did not take.
  }
  if (buffer->ReadSize() != static_cast<int>(next)) _exit(14);
  if (buffer->RemainingCapacity() != 0) _exit(15);
  for (size_t i = 0; i < next; ++i) {
    if (buffer->StartOfBuffer()[i] != PatternByte(i)) _exit(16);
  }
  // The buffer still works after the failure.
  buffer->DidConsume(buffer->ReadSize());
  if (buffer->ReadSize() != 0 || buffer->RemainingCapacity() <= 0) _exit(17);
  // _exit() does not flush stdio, and the parent looks for the failure message in this child's
  // stderr.
  fflush(stderr);
  _exit(0);
}
#endif  // !defined(NET_BASE_TSAN_BUILD)

#if !defined(NET_BASE_TSAN_BUILD) && !defined(NET_BASE_ASAN_BUILD)
// Whether an address-space limit makes a large allocation fail here. User-mode
// emulators (qemu-user) accept the limit but never apply it.
bool AddressSpaceLimitIsEnforced() {
  // The limit applies to a whole process, so it is tried in a child. Exit code 0 means the
  // allocation was refused, 1 that it succeeded, and 2 that the limit could not be read or set.
  const pid_t child = fork();
  if (child == 0) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    limit.rlim_cur = 512u << 20;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    // The volatile pointer keeps the compiler from dropping an allocation whose block is not used.
    // 1 GiB cannot fit under the 512 MiB limit set above.
    void* volatile block = malloc(size_t{1} << 30);
    _exit(block == nullptr ? 0 : 1);
  }
  int status = 0;
  // If the probe itself cannot run, the limit is assumed to work, so the real test runs instead of
  // being skipped.
  if (child < 0 || waitpid(child, &status, 0) != child) return true;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

TEST(GrowingReadBufferDeathTest, FailedGrowthKeepsTheHeldBytes) {
#if defined(NET_BASE_TSAN_BUILD)
  GTEST_SKIP() << "ThreadSanitizer reserves more address space than any limit allows.";
#else
#if !defined(NET_BASE_ASAN_BUILD)
  if (!AddressSpaceLimitIsEnforced()) {
    GTEST_SKIP() << "RLIMIT_AS is not enforced here (a user-mode emulator ignores it).";
  }
#endif
  // Both conditions must hold: exit code 0 and a matching message on stderr. The numbers are
  // matched as digits, because the capacity at which memory runs out depends on the environment.
  EXPECT_EXIT(GrowUntilAllocationFails(), testing::ExitedWithCode(0),
              "Failed to grow read buffer: capacity=[0-9]+, requested=[0-9]+, read=[0-9]+");
#endif
}

TEST(IOBufferPoolTest, ReusesReleasedBuffersLastInFirstOut) {
  base::scoped_refptr<IOBufferPool> pool = base::MakeRefCounted<IOBufferPool>(20);
  base::scoped_refptr<IOBuffer> first = pool->Get();
  base::scoped_refptr<IOBuffer> second = pool->Get();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(2, pool->allocated_count());
  EXPECT_EQ(0, pool->free_count());
  // Object and data in one allocation, the data directly behind the object.
  EXPECT_EQ(reinterpret_cast<char*>(first.get()) + sizeof(PooledIOBuffer), first->data());
  memset(first->data(), 0x5A, 20);
  memset(second->data(), 0xA5, 20);

  // The raw addresses are kept for comparison and are not dereferenced once the references are
  // gone.
  IOBuffer* const first_raw = first.get();
  IOBuffer* const second_raw = second.get();
  first = nullptr;
  second = nullptr;
  // Released buffers wait on the free list and still count as allocated, so one count rises to 2
  // while the other stays at 2.
  EXPECT_EQ(2, pool->free_count());
  EXPECT_EQ(2, pool->allocated_count());

  base::scoped_refptr<IOBuffer> a = pool->Get();
  base::scoped_refptr<IOBuffer> b = pool->Get();
  // |second| was released last and therefore comes back first.
  EXPECT_EQ(second_raw, a.get());
  EXPECT_EQ(first_raw, b.get());
  EXPECT_EQ(0, pool->free_count());
  EXPECT_EQ(2, pool->allocated_count());

  // A third buffer is new.
  base::scoped_refptr<IOBuffer> c = pool->Get();
  EXPECT_EQ(3, pool->allocated_count());
  memset(c->data(), 0, 20);
}

TEST(IOBufferPoolTest, BuffersOutlivingThePoolAreFreed) {
  // The sanitizer build reports a buffer that is leaked, or returned to a dead pool.
  base::scoped_refptr<IOBufferPool> pool = base::MakeRefCounted<IOBufferPool>(1500);
  base::scoped_refptr<IOBuffer> in_use = pool->Get();
  base::scoped_refptr<IOBuffer> released = pool->Get();
  released = nullptr;  // On the free list when the pool goes.
  pool = nullptr;
  // A buffer in use must stay writable over its full size after the pool's last outside reference
  // is gone.
  memset(in_use->data(), 1, 1500);
  in_use = nullptr;
}

TEST(IOBufferPoolTest, ZeroSizedBuffers) {
  base::scoped_refptr<IOBufferPool> pool = base::MakeRefCounted<IOBufferPool>(0);
  base::scoped_refptr<IOBuffer> buffer = pool->Get();
  ASSERT_TRUE(buffer);
  buffer = nullptr;
  EXPECT_EQ(1, pool->free_count());
  // The free buffer from above is available for this call, and the temporary reference gives it
  // back at the end of the statement.
  EXPECT_TRUE(pool->Get());
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
