// Steps a network configuration up, version by version, to the current version (3):
// V0 to V1 only renumbers, V1 to V2 gives the layers ids, connections and modes and
// moves the flat version-1 weights into matrices, V2 to V3 makes the quantization type
// of 8-bit matrices explicit. Progress lines are logged at INFO.
//
// A failed step leaves the changes made so far; the caller discards the configuration.
#ifndef SPEECH_TESSEL_ENGINES_NET_NETWORK_CONFIG_UPDATER_H_
#define SPEECH_TESSEL_ENGINES_NET_NETWORK_CONFIG_UPDATER_H_

#include <cstdint>

namespace tessel {

class NeuralNetworkConfig;

class NetworkConfigUpdater {
 public:
  NetworkConfigUpdater() = default;
  virtual ~NetworkConfigUpdater() = default;

  virtual bool UpdateToCurrentVersion(NeuralNetworkConfig* config);
  virtual bool UpdateToVersion(NeuralNetworkConfig* config, uint16_t target_version);
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_NETWORK_CONFIG_UPDATER_H_
