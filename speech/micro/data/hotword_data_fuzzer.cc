// Hotword data files (frontend, hotword and speaker-verification records with the
// checksum trailer) through the loader that model files go through.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "speech/micro/data/hotword_data_loader.h"
#include "speech/micro/data/memory_arena.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > std::numeric_limits<uint32_t>::max()) return 0;
  speech::micro::MemoryArena arena;
  speech::micro::MemoryArena::InitGrowable(&arena);
  speech::micro::LoadedHotwordDataFile loaded;
  speech::micro::LoadHotwordDataFile(data, static_cast<uint32_t>(size), &arena, &loaded);
  speech::micro::MemoryArena::Release(&arena);
  return 0;
}
