// Links only the runtime and names no layer class: the dense factories still register
// at start-up, so a dense model builds and runs.
#include <cmath>

#include "gtest/gtest.h"
#include "speech/micro/data/data_struct_util.h"
#include "speech/tessel/engines/net/impl/neural_network_inference.h"

namespace tessel {
namespace {

// Shape callbacks for the weight matrix. They take the owning record as an untyped pointer and
// read its counts when called.
int64_t Rows(const void* o) { return static_cast<const DnnLayerConfig*>(o)->n_inputs; }
int64_t Cols(const void* o) { return static_cast<const DnnLayerConfig*>(o)->n_outputs; }
int64_t Size(const void* o) { return Rows(o) * Cols(o); }

TEST(RuntimeLinkTest, DenseFactoriesAreRegistered) {
  auto* dnn = new DnnLayerConfig();
  dnn->version = 2;
  dnn->n_inputs = 2;
  dnn->n_outputs = 1;
  dnn->weight_type = TYPE_FLOAT;
  dnn->biases = static_cast<float*>(micro::AlignedAlloc(sizeof(float), 16, 0));
  dnn->biases[0] = 0.5f;
  dnn->n_input_connections = 1;
  dnn->input_connection_ids = static_cast<int16_t*>(micro::AlignedAlloc(2, 16, 0));
  dnn->input_connection_ids[0] = 0;
  // One matrix is made for each input connection, so n_input_connections has to be 1 by now for
  // index 0 to exist.
  ASSERT_TRUE(dnn->alloc_weight_matrices());
  WeightMatrix& w = *dnn->weight_matrices[0];
  // The shape is 2 by 1, so the matrix holds two values, one for each input.
  w.Bind(dnn, &Rows, &Cols, &Size);
  ASSERT_TRUE(w.AllocateValues());
  w.mutable_values<float>()[0] = 2;
  w.mutable_values<float>()[1] = -1;
  auto* layer = new LayerConfig();
  layer->SetConfig(LAYER_TYPE_DNN, dnn);
  layer->id = 0;
  // A single layer has to serve as both ends of the network.
  layer->layer_mode = LAYER_MODE_INPUT | LAYER_MODE_OUTPUT;
  NeuralNetworkConfig config;
  config.n_inputs = 2;
  config.n_outputs = 1;
  config.AddLayer(layer);

  NeuralNetworkInference net(1, 1, 1);
  ASSERT_TRUE(net.Init(config));
  float* in = net.GetInputBuffer(0);
  in[0] = 3;
  in[1] = 4;
  net.Run();
  // The bias is 0.5 and the weighted inputs are 2 * 3 and -1 * 4, so the output is 2.5.
  EXPECT_FLOAT_EQ(net.GetOutputBuffer(0)[0], 0.5f + 6 - 4);
}

}  // namespace
}  // namespace tessel
