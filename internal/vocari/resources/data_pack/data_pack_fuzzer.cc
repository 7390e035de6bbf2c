// Resource data packs as they arrive from a download or a saved file, through the pack
// reader and its lookups (direct and through aliases).
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/vocari/resources/data_pack/data_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vocari_client::DataPack pack;
  if (!pack.LoadFromBuffer(data, size)) return 0;
  std::string out;
  for (uint16_t id = 0; id < 16; ++id) pack.GetStringPiece(id, &out);
  for (uint16_t id : {999, 1000, 1005, 0x7fff, 0xfffe, 0xffff}) pack.GetStringPiece(id, &out);
  return 0;
}
