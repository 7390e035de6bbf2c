// Stands in for the engine-backed bridge until it is built: no model loads, so a
// network of model type 1 fails to build exactly as one whose model does not load.
// Every function is defined here in one object, so a test that defines its own
// bridge never links any of this.
#include "speech/micro/tessel_bridge/tessel_bridge.h"

namespace speech {
namespace micro {

TesselModel* TesselModelLoad(const uint8_t* /*bytes*/, int32_t /*size*/) { return nullptr; }
void TesselModelRelease(TesselModel* /*model*/) {}
uint16_t TesselModelInputCount(const TesselModel* /*model*/) { return 0; }
uint16_t TesselModelOutputCount(const TesselModel* /*model*/) { return 0; }
TesselNetwork* TesselNetworkCreate(const TesselModel* /*model*/, int32_t /*max_batch_size*/,
                                   int32_t /*threads*/, int32_t /*frames*/) {
  return nullptr;
}
void TesselNetworkRelease(TesselNetwork* /*network*/) {}
void TesselNetworkRun(TesselNetwork* /*network*/) {}
void TesselNetworkResetState(TesselNetwork* /*network*/) {}
float* TesselNetworkInput(TesselNetwork* /*network*/, int32_t /*batch*/) { return nullptr; }
const float* TesselNetworkOutput(TesselNetwork* /*network*/, int32_t /*batch*/) {
  return nullptr;
}
const float* TesselNetworkOutputByName(TesselNetwork* /*network*/, const char* /*name*/,
                                       int32_t /*batch*/, int32_t* /*size*/) {
  return nullptr;
}

}  // namespace micro
}  // namespace speech
