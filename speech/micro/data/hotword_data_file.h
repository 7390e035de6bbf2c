// The two root records of a hotword data file: MicroHotwordDataFile (header magic
// 0x7373, version 6; the networks and the model id) and MicroHotwordConfig (the
// detector configuration). Readers behave as described in frontend_config.h.
#ifndef SPEECH_MICRO_DATA_HOTWORD_DATA_FILE_H_
#define SPEECH_MICRO_DATA_HOTWORD_DATA_FILE_H_

#include <cstdint>

#include "speech/micro/data/data_buffer.h"
#include "speech/micro/data/frontend_config.h"
#include "speech/micro/data/memory_arena.h"
#include "speech/micro/data/network_config.h"
#include "speech/micro/data/speaker_verification_config.h"

namespace speech {
namespace micro {

constexpr uint16_t kMicroHotwordDataFileMagic = 0x7373;
constexpr uint16_t kMicroHotwordDataFileVersion = 6;
constexpr uint16_t kNeuralNetConfigMagic = 0x0080;
constexpr uint16_t kDeepVerifierSpeakerModelVersion = 0;

struct MicroHotwordConfig {
  int32_t flags;
  FrontendConfig frontend_config;
  DeepHotwordConfig hotword_config;
  FrontendToNNInputConfig* hotword_frontend_to_nn_input;
  DeepVerifierConfig* speaker_id_config;
  FrontendToNNInputConfig* speaker_id_frontend_to_nn_input;
  DeepHotwordConfig* coarse_hotword_config;
  FrontendToNNInputConfig* coarse_hotword_frontend_to_nn_input;
  int32_t rewind_frames;
  int32_t coarse_pad_frames;
  int32_t audio_pad_ms;
  int32_t maximum_audio_preamble_ms;
};

struct MicroHotwordDataFile {
  int32_t minor_version;
  MicroHotwordConfig config;
  NeuralNetConfig* hotword_nn_config;
  NeuralNetConfig* coarse_hotword_nn_config;
  NeuralNetConfig* speaker_id_nn_config;
  uint16_t model_id_length;
  const uint8_t* model_id;  // Into the caller's bytes, 16-byte aligned in the file.
};

MicroHotwordDataFile* ReadMicroHotwordDataFile(DataBuffer* buffer, MicroHotwordDataFile* record,
                                               int* status, MemoryArena* arena);
MicroHotwordConfig* ReadMicroHotwordConfig(DataBuffer* buffer, MicroHotwordConfig* record,
                                           int* status, MemoryArena* arena);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_DATA_HOTWORD_DATA_FILE_H_
