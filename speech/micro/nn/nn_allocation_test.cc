// Running a network, scoring and detecting allocate nothing: this binary counts every
// operator new and every malloc, calloc and realloc (the C allocations through the
// linker's --wrap) while they run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "speech/micro/nn/hotword_scorer.h"
#include "speech/micro/nn/micro_neural_net.h"
#include "speech/micro/nn/output_functions.h"
#include "speech/micro/nn/stacker.h"
#include "speech/micro/testing/allocation_counter.h"

namespace speech {
namespace micro {
namespace {

// The test has three stages: prove that the counter sees allocations, build what the loop needs
// with counting off, then count over the loop alone. Setup that takes memory belongs in the second
// stage; inside the loop it would break the zero expected at the end.
TEST(NnAllocationTest, RunScoreAndDetectAllocateNothing) {
  g_counting = true;
  // The probe asks for memory three times: the vector object, its buffer of 3 ints and the 8 raw
  // bytes. Without it, a counter that was never hooked up would also report 0 and the test would
  // pass for nothing.
  std::vector<int>* probe = new std::vector<int>(3);
  void* raw = malloc(8);
  g_counting = false;
  KeepAllocation(probe);
  KeepAllocation(raw);
  delete probe;
  free(raw);
  ASSERT_GE(g_allocations, 2);
  g_allocations = 0;

  MemoryArena arena;
  MemoryArena::InitGrowable(&arena);
  // 40 → 24 (fully connected) → 24 (element-wise over 2 blocks of 12) … → 3 outputs.
  std::vector<uint8_t> w0(24 * 40, 3), w1(24, 1), w2(3 * 24, 2), biases(32 * 4, 1);
  LayerConfig layers[3];
  memset(layers, 0, sizeof(layers));
  layers[0] = {static_cast<int32_t>(w0.size()), w0.data(), 24, biases.data(), 50, 40, 24, 40,
               1, 4, 0, 0, 0, 0, 0, 0, {}, 0, 0};
  layers[1] = {24, w1.data(), 12, biases.data(), 10, 24, 12, 2, 1, 4, 0, 0, 0, 0, 0, 5, {}, 0, 0};
  layers[2] = {static_cast<int32_t>(w2.size()), w2.data(), 3, biases.data(), 100, 36, 3, 40,
               1, 4, 0, 0, 0, 0, 0, 0, {}, 3, 0};
  // The last layer reads 3 outputs of 12: its window and delay.
  std::vector<uint8_t> w2big(3 * 40, 2);
  // Pointer and size change together, from the 72 bytes of w2 to 3 × 40 = 120, and before
  // MicroNeuralNetCreate is given the layers.
  layers[2].weights = w2big.data();
  layers[2].weights_size = static_cast<int32_t>(w2big.size());
  NeuralNetConfig config;
  memset(&config, 0, sizeof(config));
  config.num_layers = 3;
  config.layers = layers;
  // Float softmax is the one output function that works in a scratch array.
  config.output_function = kOutputFloatSoftmax;
  MicroNeuralNet* net = MicroNeuralNetCreate(1, &config, &arena);
  ASSERT_NE(net, nullptr);
  FrontendConfig frontend;
  memset(&frontend, 0, sizeof(frontend));
  frontend.filterbank_config.channels = 40;
  FrontendToNNInputConfig input;
  input.stacker = {0, 0, 1, 0, 4};
  FrontendToNNStacker* stacker = StackerCreate(&input, &frontend, 0, 0, 0, 0, &arena);
  ASSERT_NE(stacker, nullptr);
  MicroNeuralNetState* net_state = MicroNeuralNetStateCreate(stacker, net, &arena);
  ASSERT_NE(net_state, nullptr);

  std::vector<uint8_t> ids = {0, 0, 1, 0, 2, 0};
  HotwordConfig hotword;
  memset(&hotword, 0, sizeof(hotword));
  hotword.threshold = 0.99f;
  hotword.lower_threshold = -1.0f;
  hotword.enrollment_threshold = -1.0f;
  hotword.num_targets = 3;
  hotword.target_ids = ids.data();
  hotword.score_target_id = -1;
  TargetConfig targets[3] = {{4, 0.1f}, {2, 0.1f}, {1, 0.1f}};
  DeepHotwordConfig deep = {1, 3, &hotword, targets, 30};
  HotwordScorer* scorer = HotwordScorerCreate(10, MicroNeuralNetFramesPerOutput(net), &deep, &arena);
  ASSERT_NE(scorer, nullptr);
  HotwordScorerState* scorer_state = HotwordScorerStateCreate(scorer, &arena);
  ASSERT_NE(scorer_state, nullptr);

  std::vector<int16_t> features(40 * 8, 7);
  FrontendData data;
  memset(&data, 0, sizeof(data));
  FrontendState frontend_state;
  memset(&frontend_state, 0, sizeof(frontend_state));
  frontend_state.features.capacity = static_cast<uint32_t>(features.size());
  frontend_state.features.data = features.data();
  std::vector<int16_t> stack(40, 5);
  // Fixed scores let HotwordScorerScore run on each of the 50 passes, including those where the
  // network returns null.
  const uint16_t scores[3] = {30000, 20000, 10000};
  int32_t count;
  HotwordPhraseResult* results;
  int32_t* lengths;
  int produced = 0;

  g_counting = true;
  for (int i = 0; i < 50; ++i) {
    // A run may return null, so the non-null ones are counted; the check on |produced| below fails
    // if the network never gave an output.
    produced += MicroNeuralNetRun(stack.data(), net, net_state) != nullptr;
    HotwordScorerScore(scores, i, scorer, scorer_state, &count, &results, &lengths);
    HotwordDetect(i, &data, net, scorer, stacker, 0, 3, &frontend_state, net_state,
                  scorer_state, stack.data(), &count, &results, &lengths);
  }
  // Counting stops before the expectations, since the test framework may allocate while it handles
  // them.
  g_counting = false;
  EXPECT_EQ(g_allocations, 0);
  EXPECT_GT(produced, 0);
  // The net, stacker, scorer and their states were created with this arena, so it is released
  // after their last use.
  MemoryArena::Release(&arena);
}

}  // namespace
}  // namespace micro
}  // namespace speech
