#include "speech/micro/data/hotword_data_loader.h"

#include <cstdio>
#include <cstring>

#include "speech/micro/data/data_buffer.h"
#include "speech/micro/data/hotword_data_checksum.h"

namespace speech {
namespace micro {

namespace {

void SetLastLayerActivation(NeuralNetConfig* network) {
  if (network && network->num_layers >= 1 && network->layers) {
    network->layers[network->num_layers - 1].activation_type = 1;
  }
}

// Files of minor version 0 left these to the detector; the later meaning is made
// explicit here.
void AdjustMinorVersionZero(MicroHotwordDataFile* file) {
  SetLastLayerActivation(file->hotword_nn_config);
  SetLastLayerActivation(file->coarse_hotword_nn_config);
  NeuralNetConfig* speaker = file->speaker_id_nn_config;
  if (speaker) {
    speaker->output_function = 2;
    if (speaker->model_type == 0 && speaker->num_layers >= 1) --speaker->num_layers;
  }
}

}  // namespace

int LoadHotwordDataFile(const uint8_t* bytes, uint32_t size, MemoryArena* arena,
                        LoadedHotwordDataFile* out) {
  DataBuffer buffer = DataBufferForReading(bytes, size);
  MicroHotwordDataFile file;
  int status = 0;
  ReadMicroHotwordDataFile(&buffer, &file, &status, arena);
  if (!status) return 0;

  const uint8_t* model_id = nullptr;
  uint16_t model_id_length = 0;
  if (file.model_id_length != 0 && file.model_id != nullptr) {
    const uint64_t id_end = static_cast<uint64_t>(file.model_id - bytes) + file.model_id_length;
    if (file.model_id_length < kHotwordDataChecksumSize || id_end > size) {
      fprintf(stderr, "Invalid model ID length found in data buffer.\n");
      return 0;
    }
    uint8_t checksum[kHotwordDataChecksumSize];
    if (!ComputeHotwordDataChecksum(bytes, size, checksum)) {
      fprintf(stderr, "Failed to compute hash of data buffer.\n");
      return 0;
    }
    const uint8_t* trailer = file.model_id + file.model_id_length - kHotwordDataChecksumSize;
    if (memcmp(trailer, checksum, kHotwordDataChecksumSize) != 0) {
      fprintf(stderr, "Checksum of hotword data file differs.\n");
      return 0;
    }
    model_id = file.model_id;
    model_id_length = file.model_id_length;
  } else if (buffer.pos != size) {
    // A file without a model id is not checksummed, and damage to a checksummed file
    // (a smaller count byte, a model id length of 0, a changed field id) can make the
    // reader stop before its model id. Such a file always leaves bytes unread, so an
    // unchecked file must end where its last field ends.
    fprintf(stderr, "Hotword data file without a model ID has %u bytes after its last field.\n",
            size - buffer.pos);
    return 0;
  }

  if (file.minor_version == 0) AdjustMinorVersionZero(&file);
  out->file = file;
  out->model_id = model_id;
  out->model_id_length = model_id_length;
  return 1;
}

}  // namespace micro
}  // namespace speech
