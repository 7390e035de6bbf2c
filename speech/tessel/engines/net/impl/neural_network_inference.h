// The runnable network: owns the layers, their buffers and their state block, and
// runs them frame by frame for one or more batch slots, optionally spreading each
// layer's stages over a worker pool (ShardedLayerExecutor). Handed out through the
// NeuralNetwork view.
//
// Buffers: the input callers fill and the output they read are batch-major (slot,
// frame, value); inside the network every buffer is frame-major. With one slot
// nothing is copied.
//
// One thread drives a network. With num_threads n > 1 the executor owns a pool of
// n - 1 workers and runs shard n - 1 of every stage on the calling thread; with one
// thread (the hotword path) no worker thread exists. Init failures are ERROR lines
// and a false result; caller misuse and a failing pool are fatal checks.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_INFERENCE_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_INFERENCE_H_

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "speech/tessel/engines/net/impl/neural_network.h"
#include "speech/tessel/engines/net/impl/neural_network_data.h"
#include "speech/tessel/engines/net/impl/neural_network_layer.h"

namespace lumo3 {
class ThreadPool;
}

namespace tessel {

// Runs one layer over frames, stages and shards.
class ShardedLayerExecutor {
 public:
  // |num_threads| below 1 counts as 1. With more than one thread a pool of
  // num_threads - 1 workers is created and started (a failed start is fatal).
  explicit ShardedLayerExecutor(int32_t num_threads);
  ~ShardedLayerExecutor();
  ShardedLayerExecutor(const ShardedLayerExecutor&) = delete;
  ShardedLayerExecutor& operator=(const ShardedLayerExecutor&) = delete;

  // Every frame (last first for a reversed layer), every stage, every shard; then the
  // layer's inputs are cleared.
  void ComputeLayer(int32_t frames, NeuralNetworkLayer* layer, int32_t batch_count,
                    const int32_t* active, StatsRecorder* recorder);

  int32_t num_threads() const { return num_threads_; }

 private:
  const int32_t num_threads_;
  std::unique_ptr<lumo3::ThreadPool> pool_;
};

class NeuralNetworkInference : public NeuralNetworkData, public NeuralNetwork {
 public:
  // |max_batch_size| below 1 is fatal; |num_threads| below 1 counts as 1.
  NeuralNetworkInference(int32_t max_batch_size, int32_t num_threads, int32_t frames);
  ~NeuralNetworkInference() override;

  // NeuralNetworkData:
  NeuralNetworkLayerData* CreateLayer(const LstmLayerConfig& config, int16_t id,
                                      int32_t layer_mode,
                                      std::vector<Connection> connections) override;
  NeuralNetworkLayerData* CreateLayer(const ConvolutionLayerConfig& config, int16_t id,
                                      int32_t layer_mode,
                                      std::vector<Connection> connections) override;
  NeuralNetworkLayerData* CreateLayer(const DnnLayerConfig& config, int16_t id,
                                      int32_t layer_mode,
                                      std::vector<Connection> connections) override;
  NeuralNetworkLayerData* CreateLayer(const RecurrentLayerConfig& config, int16_t id,
                                      int32_t layer_mode,
                                      std::vector<Connection> connections) override;
  NeuralNetworkLayerData* CreateLayer(const DnnWithAuxInputLayerConfig& config, int16_t id,
                                      int32_t layer_mode,
                                      std::vector<Connection> connections) override;
  NeuralNetworkLayerData* CreateLayer(const EmbeddingLayerConfig& config, int16_t id,
                                      int32_t layer_mode,
                                      std::vector<Connection> connections) override;
  NeuralNetworkLayerData* CreateLayer(const SparseOutputDnnLayerConfig& config, int16_t id,
                                      int32_t layer_mode,
                                      std::vector<Connection> connections) override;
  NeuralNetworkLayerData* CreateLayer(const SvdfLayerConfig& config, int16_t id,
                                      int32_t layer_mode,
                                      std::vector<Connection> connections) override;
  // Also refuses (ERROR line naming the layer or connection, false) a graph the
  // runtime cannot run: a connection to no layer, under an id its consumer does not
  // read, or repeating a (consumer, id) pair; a cycle through no input layer; a
  // connection into an input layer under the id that carries the network input; an
  // input layer without input ids or whose input size is not n_inputs; no output
  // layer, or one whose size is not n_outputs; a consumer whose input size differs
  // from its producer's output size.
  bool AllocateState() override;

  // NeuralNetwork:
  const int32_t* GetInputShape(int32_t* count) override;
  const int32_t* GetOutputShape(int32_t* count) override;
  int32_t GetMaxBatchSize() const override { return max_batch_size_; }
  bool IsStateful() const override;
  uint8_t* GetState(int32_t* size) override;
  void ResetState() override;
  void ResetState(int32_t index) override;
  void ClearActiveBatches() override;
  float* GetInputBuffer(int32_t index) override;
  void* GetLayerData(const std::string& name, int32_t* size) override;
  float* GetOutputBuffer(int32_t index) override;
  float* GetOutputBuffer(const std::string& name, int32_t index, int32_t* size) override;
  bool Run() override;
  void EnableProfiling() override { profiling_ = true; }
  void DisableProfiling() override { profiling_ = false; }
  bool SetNumFrames(int32_t frames, bool reset) override;

  int32_t active_count() const { return active_count_; }
  int32_t frame_count() const { return frame_count_; }
  int32_t num_threads() const { return executor_.num_threads(); }
  bool profiling() const { return profiling_; }

 private:
  struct AlignedFree {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  template <typename X>
  NeuralNetworkLayerData* CreateLayerOfKind(const X& config, int16_t id, int32_t layer_mode,
                                            std::vector<Connection> connections);
  bool CheckGraph();
  // (Re)allocates the input, interleaved input and output staging for |frames|.
  bool AllocateBuffers(int32_t frames);
  void ClearLayers() override;

  const int32_t max_batch_size_;
  int32_t input_shape_[3] = {0, 0, 0};
  int32_t output_shape_[3] = {0, 0, 0};
  const int32_t frame_capacity_;
  int32_t frame_count_;
  ShardedLayerExecutor executor_;
  std::vector<int32_t> active_;
  std::unique_ptr<float[]> input_;
  std::unique_ptr<float[]> interleaved_input_;
  std::unique_ptr<float[]> output_staging_;
  int32_t state_size_ = 0;
  std::unique_ptr<uint8_t, AlignedFree> state_;
  int32_t active_count_ = 0;
  // No statistics collector exists in this system, so profiling hands no recorder to
  // the layers; the flag is kept for the interface.
  bool profiling_ = false;
  std::vector<NeuralNetworkLayer*> input_layers_;
  NeuralNetworkLayer* output_layer_ = nullptr;
  std::map<int32_t, std::unique_ptr<NeuralNetworkLayer>> layers_;
  // The breadth-first queue of Run; reserved for every layer once, since the checked
  // graph computes each layer at most once per run.
  std::vector<NeuralNetworkLayer*> queue_;
};

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_INFERENCE_H_
