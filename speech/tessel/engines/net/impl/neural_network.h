// The view of a runnable network that its users hold: input and output buffers per
// batch slot, state, frame count and runs. Deleting through this view destroys the
// whole network.
//
// One thread drives a network; no operation takes a lock. A batch index outside the
// slots, and output by layer name on a network of more than one slot, are programming
// errors (fatal checks).
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_H_

#include <cstdint>
#include <string>

namespace tessel {

class NeuralNetwork {
 public:
  virtual ~NeuralNetwork() = default;

  // (frame count, max batch size, n_inputs); |*count| = 3.
  virtual const int32_t* GetInputShape(int32_t* count) = 0;
  // (frame count, max batch size, n_outputs); |*count| = 3.
  virtual const int32_t* GetOutputShape(int32_t* count) = 0;
  virtual int32_t GetMaxBatchSize() const = 0;
  // True when any layer keeps state between frames and runs.
  virtual bool IsStateful() const = 0;
  // The state block of every stateful layer; |*size| = its bytes.
  virtual uint8_t* GetState(int32_t* size) = 0;
  // Clears the state of every slot, or of slot |index|.
  virtual void ResetState() = 0;
  virtual void ResetState(int32_t index) = 0;
  // No slot takes part in the next run until it is handed out again.
  virtual void ClearActiveBatches() = 0;
  // Slot |index|'s frames of input (frame count rows of n_inputs floats), which the
  // caller fills; the slot takes part in every run from now until
  // ClearActiveBatches.
  virtual float* GetInputBuffer(int32_t index) = 0;
  // The data view buffer of the layer named |name| (|*size| its element count), or
  // null when no layer has the name or the layer exposes none.
  virtual void* GetLayerData(const std::string& name, int32_t* size) = 0;
  // Slot |index|'s frames of output (frame count rows of n_outputs floats).
  virtual float* GetOutputBuffer(int32_t index) = 0;
  // The output of the layer named |name| (single-slot networks only, index 0); null
  // when no layer has the name, else |*size| = its output size.
  virtual float* GetOutputBuffer(const std::string& name, int32_t index, int32_t* size) = 0;
  // Frames per run from now on; with |reset| the state is cleared. False when a
  // buffer cannot be had.
  virtual bool SetNumFrames(int32_t frames, bool reset) = 0;
  // Computes every frame of the active slots; does nothing before a slot was handed
  // out. Always true.
  virtual bool Run() = 0;
  virtual void EnableProfiling() = 0;
  virtual void DisableProfiling() = 0;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_H_
