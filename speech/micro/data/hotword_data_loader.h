// Parses a hotword data file and verifies its checksum trailer: the part of creating
// hotword data that runs before the detector is built. Runs on the caller's thread;
// touches only the caller's bytes (read only) and the arena being built.
#ifndef SPEECH_MICRO_DATA_HOTWORD_DATA_LOADER_H_
#define SPEECH_MICRO_DATA_HOTWORD_DATA_LOADER_H_

#include <cstdint>

#include "speech/micro/data/hotword_data_file.h"
#include "speech/micro/data/memory_arena.h"

namespace speech {
namespace micro {

struct LoadedHotwordDataFile {
  MicroHotwordDataFile file;  // Its records live in the arena.
  // The verified model id: a NUL-terminated string into the caller's bytes that ends
  // with the 22 checksum characters; null with length 0 for a file without one.
  const uint8_t* model_id;
  uint16_t model_id_length;
};

// Reads |bytes| as a MicroHotwordDataFile, checks the trailer when the file carries a
// model id, and applies the adjustments for files written before minor version 1 to
// the parsed records (never to |bytes|). A file without a model id must end with its
// last field, since it is not checksummed. Returns 1, or 0 after lines on stderr. The
// bytes must stay valid and unchanged while the parsed records are used; the records
// stay in |arena| until it is released, also after a failure.
int LoadHotwordDataFile(const uint8_t* bytes, uint32_t size, MemoryArena* arena,
                        LoadedHotwordDataFile* out);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_DATA_HOTWORD_DATA_LOADER_H_
