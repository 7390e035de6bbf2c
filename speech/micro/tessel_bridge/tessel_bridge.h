// The hotword library's bridge to the inference engine: a network of model type 1 is
// an engine configuration held in the hotword data file, loaded, built and run
// through these plain functions so that the engine's classes stay behind them.
//
// A model handle is owned by the hotword network that loaded it and lives as long as
// the detector data; a network handle is owned by one network state and used on that
// state's thread only. Failures are null results (the engine logs why). The functions
// here are the whole surface; tests may define all of them instead of linking the
// engine-backed implementation.
#ifndef SPEECH_MICRO_TESSEL_BRIDGE_TESSEL_BRIDGE_H_
#define SPEECH_MICRO_TESSEL_BRIDGE_TESSEL_BRIDGE_H_

#include <cstdint>

namespace speech {
namespace micro {

struct TesselModel;
struct TesselNetwork;

// Null when |bytes| do not hold a loadable network configuration.
TesselModel* TesselModelLoad(const uint8_t* bytes, int32_t size);
void TesselModelRelease(TesselModel* model);  // Null allowed.
uint16_t TesselModelInputCount(const TesselModel* model);
uint16_t TesselModelOutputCount(const TesselModel* model);

// Null when the network cannot be built. The hotword library passes 1, 1, 1.
TesselNetwork* TesselNetworkCreate(const TesselModel* model, int32_t max_batch_size,
                                   int32_t threads, int32_t frames);
void TesselNetworkRelease(TesselNetwork* network);  // Null allowed.
void TesselNetworkRun(TesselNetwork* network);
void TesselNetworkResetState(TesselNetwork* network);
float* TesselNetworkInput(TesselNetwork* network, int32_t batch);
const float* TesselNetworkOutput(TesselNetwork* network, int32_t batch);
// Null when no layer has |name|; otherwise sets |*size| to its output count.
const float* TesselNetworkOutputByName(TesselNetwork* network, const char* name,
                                       int32_t batch, int32_t* size);

}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_TESSEL_BRIDGE_TESSEL_BRIDGE_H_
