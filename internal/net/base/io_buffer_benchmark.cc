// Pooled buffers against a fresh IOBuffer per datagram, and the growing read buffer
// on a stream of length-prefixed messages.
#include <cstdint>
#include <cstring>
#include <vector>

#include "benchmark/benchmark.h"
#include "internal/net/base/io_buffer.h"

namespace vocari_client {
namespace net {
namespace {

// The buffer's only reference goes at the end of each pass, which puts it back on the free list.
// Only the first Get() allocates; later ones reuse that block.
void BM_PooledGetAndRelease(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  base::scoped_refptr<IOBufferPool> pool = base::MakeRefCounted<IOBufferPool>(size);
  for (auto _ : state) {
    base::scoped_refptr<IOBuffer> buffer = pool->Get();
    buffer->data()[0] = 1;
    benchmark::DoNotOptimize(buffer->data());
  }
}
BENCHMARK(BM_PooledGetAndRelease)->Arg(20)->Arg(1500);

// Counterpart without a pool: each pass allocates and frees both the object and its separate byte
// array.
void BM_NewIOBuffer(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state) {
    base::scoped_refptr<IOBuffer> buffer = base::MakeRefCounted<IOBuffer>(size);
    buffer->data()[0] = 1;
    benchmark::DoNotOptimize(buffer->data());
  }
}
BENCHMARK(BM_NewIOBuffer)->Arg(20)->Arg(1500);

// A stream of 3.2 KB messages, each behind a 4-byte big-endian length, read into a
// GrowingReadBuffer as fast as it takes them and consumed message by message.
void BM_GrowingReadBufferFramedStream(benchmark::State& state) {
  constexpr uint32_t kMessageSize = 3200;
  constexpr int kMessages = 100;
  std::vector<char> stream;
  for (int m = 0; m < kMessages; ++m) {
    // 3200 is 0x0C80, so the length bytes are 0, 0, 0x0C, 0x80. The two fixed zeros are right only
    // while the size fits in 16 bits.
    const char header[4] = {0, 0, static_cast<char>(kMessageSize >> 8),
                            static_cast<char>(kMessageSize & 0xFF)};
    stream.insert(stream.end(), header, header + 4);
    stream.insert(stream.end(), kMessageSize, static_cast<char>(m));
  }

  // Kept across iterations. The first one grows it from 1024 to 4096 bytes; after that 4096 or
  // 3204 bytes are held at each consume, too many for DidConsume() to halve it.
  base::scoped_refptr<GrowingReadBuffer> buffer = base::MakeRefCounted<GrowingReadBuffer>();
  int64_t messages = 0;
  for (auto _ : state) {
    size_t position = 0;
    while (position < stream.size() || buffer->ReadSize() > 0) {
      if (position < stream.size()) {
        // Without growth, a full buffer holding a partial message would give empty chunks and the
        // loop would never end.
        if (buffer->RemainingCapacity() == 0 && !buffer->IncreaseCapacity()) {
          state.SkipWithError("buffer refused to grow");
          return;
        }
        const size_t chunk =
            std::min<size_t>(stream.size() - position, buffer->RemainingCapacity());
        memcpy(buffer->data(), stream.data() + position, chunk);
        buffer->DidRead(static_cast<int>(chunk));
        position += chunk;
      }
      // Hand on every complete message.
      while (buffer->ReadSize() >= 4) {
        // Fetched anew for each message, because DidConsume() moves the remaining bytes to the
        // front and may reallocate. Unsigned bytes keep 0x80 from being sign-extended.
        const unsigned char* start =
            reinterpret_cast<const unsigned char*>(buffer->StartOfBuffer());
        const uint32_t length = (uint32_t{start[0]} << 24) | (uint32_t{start[1]} << 16) |
                                (uint32_t{start[2]} << 8) | uint32_t{start[3]};
        // Summed in 64 bits so a huge length cannot wrap. An incomplete message stays held until
        // more bytes arrive.
        if (static_cast<uint64_t>(buffer->ReadSize()) < 4 + uint64_t{length}) break;
        benchmark::DoNotOptimize(start[4]);
        buffer->DidConsume(static_cast<int>(4 + length));
        ++messages;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream.size()));
  // A total over all iterations, 100 per pass, not a rate.
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_GrowingReadBufferFramedStream);

}  // namespace
}  // namespace net
}  // namespace vocari_client
