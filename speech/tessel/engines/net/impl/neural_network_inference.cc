/*
 * Turns a set of layers into a runnable graph and evaluates it breadth first. The CreateLayer
 * overloads funnel into one template that gets the layer from a factory and stores it by id.
 * AllocateState then makes the buffers, picks out the input and output layers, checks the graph
 * and shares one state block among the stateful layers. A caller fills slots through
 * GetInputBuffer, which also marks them active, calls Run and reads GetOutputBuffer. Run passes
 * each ready layer to the executor, which finishes all shards of a stage before starting the next.
 * Run follows connections unchecked, so AllocateState must have succeeded first.
 */
#include "speech/tessel/engines/net/impl/neural_network_inference.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <limits>
#include <new>
#include <set>
#include <utility>

#include "base/logging.h"
#include "speech/lumo3/core/threadpool.h"
#include "speech/tessel/engines/net/impl/neural_network_layer_factory.h"
#include "speech/tessel/engines/net/record_codec.h"

namespace tessel {
namespace {

// Returns a zero-filled block, or null after an ERROR line when the count is negative, above the
// int32 maximum or cannot be allocated. Callers take null as failure, so a count of 0 still
// allocates one float and yields a valid pointer.
std::unique_ptr<float[]> NewFloats(int64_t count, const char* what) {
  if (count < 0 || count > std::numeric_limits<int32_t>::max()) {
    LOG(ERROR) << "Buffer of " << count << " floats for " << what << " cannot be had";
    return nullptr;
  }
  std::unique_ptr<float[]> block(new (std::nothrow) float[count > 0 ? count : 1]());
  if (!block) LOG(ERROR) << "Failed to allocate " << count << " floats for " << what;
  return block;
}

bool HasInputId(const NeuralNetworkLayer& layer, int32_t id) {
  const auto& ids = layer.GetInputIds();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// With one thread pool_ stays null, and ComputeLayer must then take its inline path. With 4
// threads the pool gets 3 workers, because the calling thread computes the fourth shard itself.
ShardedLayerExecutor::ShardedLayerExecutor(int32_t num_threads)
    : num_threads_(std::max<int32_t>(num_threads, 1)) {
  if (num_threads_ <= 1) return;
  pool_ = std::make_unique<lumo3::ThreadPool>(num_threads_ - 1, true);
  const lumo3::Status status = pool_->Start();
  if (!status.ok()) LOG(FATAL) << "Check failed: SUCCESS == pool_->Start() " << status;
}

// Defined here because the header only forward-declares ThreadPool, and the unique_ptr needs the
// complete type to delete it.
ShardedLayerExecutor::~ShardedLayerExecutor() = default;

void ShardedLayerExecutor::ComputeLayer(int32_t frames, NeuralNetworkLayer* layer,
                                        int32_t batch_count, const int32_t* active,
                                        StatsRecorder* recorder) {
  const int32_t n = num_threads_;
  const bool reverse = (layer->GetMode() & LAYER_MODE_REVERSE) != 0;
  for (int32_t i = 0; i < frames; ++i) {
    // A reversed layer walks time backwards: with 3 frames it computes 2, 1, 0. The stages stay in
    // ascending order within each frame either way.
    const int32_t f = reverse ? frames - 1 - i : i;
    for (int32_t s = 0; s < layer->GetNumStages(); ++s) {
      if (n < 2) {
        layer->ComputeStage(s, batch_count, active, n - 1, n, f, recorder);
        continue;
      }
      // The futures live until the end of this stage's iteration, past the Wait loop below,
      // because the scheduled work holds bare pointers to them.
      std::vector<std::unique_ptr<lumo3::Future>> futures(n - 1);
      for (int32_t j = 0; j < n - 1; ++j) {
        futures[j] = std::make_unique<lumo3::Future>();
        // Everything is captured by value, so each task keeps its own shard number j while the
        // loop moves on. Workers get a null recorder; only the calling thread's shard receives the
        // one passed in.
        std::function<void()> fn_perform_compute = [layer, s, batch_count, active, j, n, f] {
          layer->ComputeStage(s, batch_count, active, j, n, f, nullptr);
        };
        const lumo3::Status status = pool_->ScheduleWithFuture(
            new lumo3::ShardedLayerCompute(std::move(fn_perform_compute)), futures[j].get());
        if (!status.ok()) {
          LOG(FATAL) << "Check failed: SUCCESS == pool_->ScheduleWithFuture( new "
                        "ShardedLayerCompute(fn_perform_compute), futures[i].get()) "
                     << status;
        }
      }
      layer->ComputeStage(s, batch_count, active, n - 1, n, f, recorder);
      // This is the barrier between stages: no shard of stage s + 1, or of the next frame, starts
      // before all shards of stage s are done. It also keeps layer and active in use only while
      // the caller is still inside this call.
      for (int32_t j = 0; j < n - 1; ++j) {
        const lumo3::Status status = futures[j]->Wait();
        if (!status.ok()) {
          LOG(FATAL) << "Check failed: SUCCESS == futures[i]->Wait() " << status;
        }
      }
    }
  }
  // Clearing comes after the last frame, since every frame reads the same input pointers. Inputs
  // that arrive later count towards the layer's next computation.
  layer->ClearInputs();
}

// Allocates no buffers yet, because n_inputs_ and n_outputs_ are still 0; AllocateState does that.
// The frame count given here also becomes the fixed capacity that SetNumFrames compares against.
NeuralNetworkInference::NeuralNetworkInference(int32_t max_batch_size, int32_t num_threads,
                                               int32_t frames)
    : max_batch_size_(max_batch_size),
      frame_capacity_(frames),
      frame_count_(frames),
      executor_(num_threads) {
  CHECK(max_batch_size >= 1);
  active_.assign(max_batch_size, 0);
}

NeuralNetworkInference::~NeuralNetworkInference() = default;

// Shared body of the CreateLayer overloads. Null means that no factory was found, that the factory
// refused the configuration or that the id is taken. On success layers_ owns the layer, and the
// caller gets only a bare pointer to its data.
template <typename X>
NeuralNetworkLayerData* NeuralNetworkInference::CreateLayerOfKind(
    const X& config, int16_t id, int32_t layer_mode, std::vector<Connection> connections) {
  NeuralNetworkLayerFactory<X>* factory = SelectLayerFactory(config, id);
  if (factory == nullptr) return nullptr;
  NeuralNetworkLayerData* data = nullptr;
  NeuralNetworkLayer* inference = nullptr;
  if (!factory->Create(config, max_batch_size_, std::move(connections), layer_mode,
                       frame_count_, id, &data, &inference)) {
    return nullptr;
  }
  CHECK(data != nullptr);
  CHECK(inference != nullptr);
  std::unique_ptr<NeuralNetworkLayer> layer(inference);
  // try_emplace leaves its argument unmoved when the key exists, which emplace does not promise.
  auto insert_ret = layers_.try_emplace(id, std::move(layer));
  if (!insert_ret.second) {
    // |layer| still owns the new layer and deletes it here.
    LOG(ERROR) << "Check failed: insert_ret.second == true. Conflicting layer id exists.";
    return nullptr;
  }
  return data;
}

NeuralNetworkLayerData* NeuralNetworkInference::CreateLayer(
    const LstmLayerConfig& config, int16_t id, int32_t layer_mode,
    std::vector<Connection> connections) {
  return CreateLayerOfKind(config, id, layer_mode, std::move(connections));
}
NeuralNetworkLayerData* NeuralNetworkInference::CreateLayer(
    const ConvolutionLayerConfig& config, int16_t id, int32_t layer_mode,
    std::vector<Connection> connections) {
  return CreateLayerOfKind(config, id, layer_mode, std::move(connections));
}
NeuralNetworkLayerData* NeuralNetworkInference::CreateLayer(
    const DnnLayerConfig& config, int16_t id, int32_t layer_mode,
    std::vector<Connection> connections) {
  return CreateLayerOfKind(config, id, layer_mode, std::move(connections));
}
NeuralNetworkLayerData* NeuralNetworkInference::CreateLayer(
    const RecurrentLayerConfig& config, int16_t id, int32_t layer_mode,
    std::vector<Connection> connections) {
  return CreateLayerOfKind(config, id, layer_mode, std::move(connections));
}
NeuralNetworkLayerData* NeuralNetworkInference::CreateLayer(
    const DnnWithAuxInputLayerConfig& config, int16_t id, int32_t layer_mode,
    std::vector<Connection> connections) {
  return CreateLayerOfKind(config, id, layer_mode, std::move(connections));
}
NeuralNetworkLayerData* NeuralNetworkInference::CreateLayer(
    const EmbeddingLayerConfig& config, int16_t id, int32_t layer_mode,
    std::vector<Connection> connections) {
  return CreateLayerOfKind(config, id, layer_mode, std::move(connections));
}
NeuralNetworkLayerData* NeuralNetworkInference::CreateLayer(
    const SparseOutputDnnLayerConfig& config, int16_t id, int32_t layer_mode,
    std::vector<Connection> connections) {
  return CreateLayerOfKind(config, id, layer_mode, std::move(connections));
}
NeuralNetworkLayerData* NeuralNetworkInference::CreateLayer(
    const SvdfLayerConfig& config, int16_t id, int32_t layer_mode,
    std::vector<Connection> connections) {
  return CreateLayerOfKind(config, id, layer_mode, std::move(connections));
}

// Builds all blocks in locals and installs them only when each allocation has succeeded, so a
// failure keeps the old buffers usable. Success replaces them with zeroed ones, which invalidates
// pointers handed out by GetInputBuffer. The two rearranging buffers exist only for more than one
// slot.
bool NeuralNetworkInference::AllocateBuffers(int32_t frames) {
  const int64_t inputs = CheckedProduct({n_inputs_, frames, max_batch_size_});
  std::unique_ptr<float[]> input = NewFloats(inputs, "the network input");
  if (!input) return false;
  std::unique_ptr<float[]> interleaved, staging;
  if (max_batch_size_ > 1) {
    interleaved = NewFloats(inputs, "the interleaved input");
    staging = NewFloats(CheckedProduct({n_outputs_, frames, max_batch_size_}),
                        "the output staging");
    if (!interleaved || !staging) return false;
  }
  input_ = std::move(input);
  interleaved_input_ = std::move(interleaved);
  output_staging_ = std::move(staging);
  return true;
}

bool NeuralNetworkInference::AllocateState() {
  if (!AllocateBuffers(frame_count_)) return false;
  if (layers_.empty()) {
    LOG(ERROR) << "Check failed: !layers_.empty(). ";
    return false;
  }
  input_layers_.clear();
  output_layer_ = nullptr;
  // layers_ is a map, so input layers are collected, and later run, in ascending id order.
  for (auto& [id, layer] : layers_) {
    if (layer->GetMode() & LAYER_MODE_INPUT) input_layers_.push_back(layer.get());
  }
  for (auto& [id, layer] : layers_) {
    // A second output layer is refused here, while the lack of one is left to CheckGraph. A layer
    // may carry both mode bits and be input and output at once.
    if (!(layer->GetMode() & LAYER_MODE_OUTPUT)) continue;
    if (output_layer_ != nullptr) {
      LOG(ERROR) << "Check failed: output_layer_ == nullptr. ";
      return false;
    }
    output_layer_ = layer.get();
  }
  input_shape_[0] = frame_count_;
  input_shape_[1] = max_batch_size_;
  input_shape_[2] = n_inputs_;
  output_shape_[0] = frame_count_;
  output_shape_[1] = max_batch_size_;
  output_shape_[2] = n_outputs_;
  if (!CheckGraph()) return false;

  int64_t state_size = 0;
  for (auto& [id, layer] : layers_) {
    // A negative size counts as 0, here and in the loop that hands out the slices. Both must clamp
    // alike, or the slices would not add up to the block.
    if (layer->IsStateful()) state_size += std::max<int32_t>(layer->GetStateSize(), 0);
  }
  // The sum is kept in 64 bits so it cannot wrap before this test. The margin of 16 leaves room
  // for rounding up while the total still fits an int32.
  if (state_size > std::numeric_limits<int32_t>::max() - 16) {
    LOG(ERROR) << "Check failed: state_ != nullptr. Unable to allocate inference state.";
    return false;
  }
  state_size_ = static_cast<int32_t>(state_size);
  // aligned_alloc wants a size that is a multiple of the alignment, so the total is rounded up: 36
  // bytes become (36 + 15) / 16 * 16 = 48. GetState still reports the unrounded 36.
  const size_t bytes = (static_cast<size_t>(state_size_) + 15) / 16 * 16;
  state_.reset(static_cast<uint8_t*>(std::aligned_alloc(16, bytes > 0 ? bytes : 16)));
  if (!state_) {
    LOG(ERROR) << "Check failed: state_ != nullptr. Unable to allocate inference state.";
    return false;
  }
  std::memset(state_.get(), 0, bytes > 0 ? bytes : 16);
  uint8_t* next = state_.get();
  for (auto& [id, layer] : layers_) {
    if (!layer->IsStateful()) continue;
    // Slices follow id order without gaps: layers with sizes 48 and 32 start at offsets 0 and 48.
    // The layers keep using this block, so it must not be replaced without calling SetState again.
    layer->SetState(next);
    next += std::max<int32_t>(layer->GetStateSize(), 0);
  }
  queue_.reserve(layers_.size());
  return true;
}

// Establishes what Run takes for granted: every connection target exists, ids match, sizes agree
// and no layer waits forever. Stops at the first violation with an ERROR line.
bool NeuralNetworkInference::CheckGraph() {
  if (output_layer_ == nullptr) {
    LOG(ERROR) << "Invalid network: no layer is the output layer";
    return false;
  }
  if (output_layer_->output_size() != n_outputs_) {
    LOG(ERROR) << "Invalid network: output layer " << output_layer_->GetId() << " gives "
               << output_layer_->output_size() << " values, the network " << n_outputs_;
    return false;
  }
  for (NeuralNetworkLayer* layer : input_layers_) {
    // Run reads the front id of each input layer without looking, so an empty list has to be
    // caught here.
    if (layer->GetInputIds().empty()) {
      LOG(ERROR) << "Invalid network: input layer " << layer->GetId() << " has no input ids";
      return false;
    }
    if (layer->input_size() != n_inputs_) {
      LOG(ERROR) << "Invalid network: input layer " << layer->GetId() << " reads "
                 << layer->input_size() << " values, the network input has " << n_inputs_;
      return false;
    }
  }
  std::set<std::pair<int32_t, int32_t>> delivered;  // (consumer, connection id)
  std::map<int32_t, std::vector<int32_t>> successors;  // Among layers that are not inputs.
  for (auto& [id, layer] : layers_) {
    for (const Connection& c : layer->GetConnections()) {
      auto target = layers_.find(c.to);
      if (target == layers_.end()) {
        LOG(ERROR) << "Invalid network: connection " << c.id << " of layer " << id
                   << " leads to layer " << c.to << ", which does not exist";
        return false;
      }
      NeuralNetworkLayer& consumer = *target->second;
      if (!HasInputId(consumer, c.id)) {
        LOG(ERROR) << "Invalid network: connection " << c.id << " from layer " << id
                   << " to layer " << c.to << " is not among its input ids";
        return false;
      }
      // Two producers under the same id would overwrite each other's input. One producer may still
      // feed the same consumer twice under different ids, for example (5, 1) and (5, 2).
      if (!delivered.emplace(c.to, c.id).second) {
        LOG(ERROR) << "Invalid network: connection " << c.id << " into layer " << c.to
                   << " is repeated (from layer " << id << ")";
        return false;
      }
      const bool consumer_is_input = (consumer.GetMode() & LAYER_MODE_INPUT) != 0;
      // The front id is the one Run uses for the network input. A connection under it could make
      // the input layer ready again and have it computed twice in one run.
      if (consumer_is_input && c.id == consumer.GetInputIds().front()) {
        LOG(ERROR) << "Invalid network: connection " << c.id << " from layer " << id
                   << " into input layer " << c.to << " uses the id of the network input";
        return false;
      }
      // SetInput passes a bare pointer without a length, so the consumer can only trust that each
      // row has its own input size.
      if (consumer.input_size() != layer->output_size()) {
        LOG(ERROR) << "Invalid network: layer " << c.to << " reads "
                   << consumer.input_size() << " values through connection " << c.id
                   << ", but layer " << id << " gives " << layer->output_size();
        return false;
      }
      // Edges that touch an input layer cannot block anything, because Run computes input layers
      // without asking whether their inputs are ready. A loop back into one is therefore allowed.
      if (!(layer->GetMode() & LAYER_MODE_INPUT) && !consumer_is_input) {
        successors[id].push_back(c.to);
      }
    }
  }
  // A cycle that passes through no input layer never becomes ready: its layers wait
  // for each other. Iterative depth-first search with colours over the layers that
  // are not inputs (a model may chain many layers).
  std::map<int32_t, int> colour;  // 0 unseen, 1 on the current path, 2 done.
  for (auto& [root, root_layer] : layers_) {
    if ((root_layer->GetMode() & LAYER_MODE_INPUT) || colour[root] != 0) continue;
    std::vector<std::pair<int32_t, size_t>> path = {{root, 0}};  // (layer, next edge)
    colour[root] = 1;
    while (!path.empty()) {
      // These are references into path, so the edge counter must be advanced before emplace_back
      // below, which may reallocate the vector and leave them dangling.
      auto& [id, edge] = path.back();
      const std::vector<int32_t>& next = successors[id];
      if (edge == next.size()) {
        colour[id] = 2;
        path.pop_back();
        continue;
      }
      const int32_t to = next[edge++];
      // Meeting a layer on the current path closes a cycle: with 1 -> 2 -> 1 the edge from 2 finds
      // 1 still coloured 1. In a diamond 1 -> 2 -> 4 and 1 -> 3 -> 4, layer 4 is already coloured
      // 2 when reached from 3, which is fine.
      if (colour[to] == 1) {
        LOG(ERROR) << "Invalid network: layer " << to
                   << " is on a cycle that passes through no input layer";
        return false;
      }
      if (colour[to] == 0) {
        colour[to] = 1;
        path.emplace_back(to, 0);
      }
    }
  }
  return true;
}

// The bare pointers are dropped before layers_.clear() destroys the layers they point to.
void NeuralNetworkInference::ClearLayers() {
  NeuralNetworkData::ClearLayers();
  input_layers_.clear();
  output_layer_ = nullptr;
  layers_.clear();
}

const int32_t* NeuralNetworkInference::GetInputShape(int32_t* count) {
  *count = 3;
  return input_shape_;
}

const int32_t* NeuralNetworkInference::GetOutputShape(int32_t* count) {
  *count = 3;
  return output_shape_;
}

bool NeuralNetworkInference::IsStateful() const {
  for (const auto& [id, layer] : layers_) {
    if (layer->IsStateful()) return true;
  }
  return false;
}

uint8_t* NeuralNetworkInference::GetState(int32_t* size) {
  *size = state_size_;
  return state_.get();
}

void NeuralNetworkInference::ResetState() {
  for (auto& [id, layer] : layers_) layer->ResetState();
}

void NeuralNetworkInference::ResetState(int32_t index) {
  CHECK(0 <= index);
  CHECK(max_batch_size_ > index);
  for (auto& [id, layer] : layers_) layer->ResetState(index);
}

// Until GetInputBuffer marks a slot again, Run does nothing and still returns true. The input
// values themselves are not erased.
void NeuralNetworkInference::ClearActiveBatches() {
  std::fill(active_.begin(), active_.end(), 0);
  active_count_ = 0;
}

// Asking for a slot's buffer is what activates it. active_count_ is the highest used index plus
// one, not the number of used slots: slot 3 alone gives 4, with active_ telling the layers which
// of the four count. The slot's offset depends on frame_count_, so fetch the pointer again after
// SetNumFrames.
float* NeuralNetworkInference::GetInputBuffer(int32_t index) {
  CHECK(0 <= index);
  CHECK(max_batch_size_ > index);
  active_count_ = std::max(active_count_, index + 1);
  active_[index] = 1;
  return input_.get() + static_cast<int64_t>(index) * frame_count_ * n_inputs_;
}

// An unknown name gives null and leaves |size| untouched.
void* NeuralNetworkInference::GetLayerData(const std::string& name, int32_t* size) {
  auto it = data_by_name_.find(name);
  if (it == data_by_name_.end()) return nullptr;
  return it->second->GetData(size);
}

// With one slot this is the layer's own output. Otherwise the slot's rows are gathered into its
// own part of the staging buffer, a copy that later runs do not refresh, so call again after each
// Run.
float* NeuralNetworkInference::GetOutputBuffer(int32_t index) {
  CHECK(0 <= index);
  CHECK(max_batch_size_ > index);
  const int64_t row = n_outputs_;
  if (max_batch_size_ == 1) {
    return output_layer_->GetOutput() + static_cast<int64_t>(index) * row * frame_count_;
  }
  const float* output = output_layer_->GetOutput();
  float* staging = output_staging_.get();
  for (int32_t f = 0; f < frame_count_; ++f) {
    // With 2 slots and 3 frames, slot 1 at frame 0 is read from row 0 * 2 + 1 = 1 and written to
    // row 1 * 3 + 0 = 3.
    std::copy_n(output + (static_cast<int64_t>(f) * max_batch_size_ + index) * row, row,
                staging + (static_cast<int64_t>(index) * frame_count_ + f) * row);
  }
  return staging + static_cast<int64_t>(index) * frame_count_ * row;
}

float* NeuralNetworkInference::GetOutputBuffer(const std::string& name, int32_t index,
                                               int32_t* size) {
  CHECK(max_batch_size_ == 1) << "The GetOutputBuffer by layer name API is only available for "
                              << "single batch inferences.";
  // One slot holds one row per frame; any other index would read past it.
  CHECK(index == 0);
  auto it = id_by_name_.find(name);
  if (it == id_by_name_.end()) return nullptr;
  auto layer = layers_.find(it->second);
  if (layer == layers_.end()) return nullptr;
  *size = layer->second->output_size();
  return layer->second->GetOutput() + static_cast<int64_t>(*size) * index * frame_count_;
}

// Reallocates when the new count exceeds the constructor's capacity, or when an earlier call had
// gone beyond it. With capacity 4, going to 8 allocates 8 frames, then going to 3 allocates max(3,
// 4) = 4; later changes up to 4 reuse that block. If a layer refuses, the count and shapes have
// already changed.
bool NeuralNetworkInference::SetNumFrames(int32_t frames, bool reset) {
  CHECK(frames >= 0);
  if (frames != frame_count_ &&
      (frame_capacity_ < frames || frame_count_ > frame_capacity_)) {
    if (!AllocateBuffers(std::max(frames, frame_capacity_))) return false;
  }
  frame_count_ = frames;
  input_shape_[0] = frames;
  output_shape_[0] = frames;
  for (auto& [id, layer] : layers_) {
    if (!layer->SetNumFrames(frames, reset)) return false;
  }
  return true;
}

// Without an active slot the outputs of the previous run stay as they are.
bool NeuralNetworkInference::Run() {
  if (active_count_ == 0) return true;
  CHECK(!layers_.empty());
  StatsRecorder* recorder = nullptr;  // No collector is ever attached.
  float* network_input = input_.get();
  if (max_batch_size_ > 1) {
    const int64_t row = n_inputs_;
    for (int32_t f = 0; f < frame_count_; ++f) {
      for (int32_t b = 0; b < max_batch_size_; ++b) {
        // The inverse of the gathering in GetOutputBuffer: with 2 slots and 3 frames, row 3 (slot
        // 1, frame 0) goes to row 1. Inactive slots are copied too, so the row positions stay
        // fixed.
        std::copy_n(input_.get() + (static_cast<int64_t>(b) * frame_count_ + f) * row, row,
                    interleaved_input_.get() +
                        (static_cast<int64_t>(f) * max_batch_size_ + b) * row);
      }
    }
    network_input = interleaved_input_.get();
  }
  queue_.clear();
  // Input layers run unconditionally and first. Whatever a connection delivers to them arrives
  // after this loop and waits for the next run.
  for (NeuralNetworkLayer* layer : input_layers_) {
    layer->SetInput(network_input, layer->GetInputIds().front());
    executor_.ComputeLayer(frame_count_, layer, active_count_, active_.data(), recorder);
    queue_.push_back(layer);
  }
  // Walks by index because the body appends to queue_. A consumer joins only when its last input
  // arrives, so a layer with two producers is computed after both.
  for (size_t head = 0; head < queue_.size(); ++head) {
    NeuralNetworkLayer* layer = queue_[head];
    for (const Connection& c : layer->GetConnections()) {
      NeuralNetworkLayer* consumer = layers_.find(c.to)->second.get();
      consumer->SetInput(layer->GetOutput(), c.id);
      if (consumer->AllInputsReady()) {
        executor_.ComputeLayer(frame_count_, consumer, active_count_, active_.data(),
                               recorder);
        queue_.push_back(consumer);
      }
    }
  }
  return true;
}

}  // namespace tessel
