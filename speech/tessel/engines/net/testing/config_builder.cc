/*
 * Builds network configurations with random contents for tests and turns records into bytes and
 * back. BuildRandomConfig seeds one generator and passes it down through the layer builders to the
 * array and matrix fillers, so each draw shifts all later ones and the order of draws is part of
 * the result. Within a builder, sizes come first, then arrays and matrices sized from them.
 * BuildDenseLayer instead takes its shape and wiring from a spec and randomizes just the values.
 * Failed allocations stop the test through CHECK.
 */
#include "speech/tessel/engines/net/testing/config_builder.h"

#include <cstring>

#include "base/logging.h"
#include "speech/micro/data/buffer_io_stream.h"
#include "speech/micro/data/data_struct_util.h"
#include "speech/tessel/engines/net/testing/memory_output_stream.h"

namespace tessel {
namespace testing {
namespace {

// Both ends are included, and lo must not exceed hi.
int Uniform(std::mt19937* rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(*rng);
}
float UniformF(std::mt19937* rng, float lo, float hi) {
  return std::uniform_real_distribution<float>(lo, hi)(*rng);
}
bool Coin(std::mt19937* rng) { return Uniform(rng, 0, 1) == 1; }

// Starts at 1, so arrays sized by it are never empty; max_size must therefore be at least 1.
int Size(std::mt19937* rng, const RandomConfigOptions& o) { return Uniform(rng, 1, o.max_size); }

// Ids may repeat and are not matched to existing layers. The caller owns the block, which is null
// for n of 0.
int16_t* RandomIds(std::mt19937* rng, int n) {
  std::vector<int16_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back(static_cast<int16_t>(Uniform(rng, 0, 20)));
  return NewInt16s(ids);
}

// A version-1 weight array and its range for |weight_type|.
void ObsoleteWeights(std::mt19937* rng, int32_t weight_type, int64_t n, float** floats,
                     uint8_t** bytes, float* range_min, float* range_max) {
  // Any type other than TYPE_FLOAT takes the byte branch. That branch alone sets the range, with a
  // negative minimum and a positive maximum so that it spans zero; for floats the range keeps its
  // construction value.
  if (weight_type == TYPE_FLOAT) {
    *floats = NewRandomFloats(rng, n);
  } else {
    *bytes = NewRandomBytes(rng, n);
    *range_min = UniformF(rng, -2, -0.1f);
    *range_max = UniformF(rng, 0.1f, 2);
  }
}

void FillGroup(std::mt19937* rng, WeightMatrixGroup* group, int n, const void* owner,
               WeightMatrix::ShapeFn rows, WeightMatrix::ShapeFn cols,
               WeightMatrix::ShapeFn size, int32_t weight_type, int version) {
  group->clear();
  for (int i = 0; i < n; ++i) {
    group->push_back(std::make_unique<WeightMatrix>(TYPE_FLOAT));
    // The matrix takes its shape from the owner through these functions, so it has to be bound
    // before it is filled, with the owner's sizes already set.
    group->back()->Bind(owner, rows, cols, size);
    FillRandomMatrix(rng, group->back().get(), weight_type, version);
  }
}

// Shape expressions for matrices the builder binds itself.
template <typename T>
int64_t InputsOf(const void* o) { return static_cast<const T*>(o)->n_inputs; }
template <typename T>
int64_t OutputsOf(const void* o) { return static_cast<const T*>(o)->n_outputs; }
template <typename T>
int64_t InputsTimesOutputs(const void* o) {
  const T* t = static_cast<const T*>(o);
  return int64_t{t->n_inputs} * t->n_outputs;
}
int64_t AuxRows(const void* o) {
  return static_cast<const DnnWithAuxInputLayerConfig*>(o)->n_auxiliary;
}
int64_t AuxSize(const void* o) {
  const auto* a = static_cast<const DnnWithAuxInputLayerConfig*>(o);
  // Widening the first factor makes the whole product 64-bit: 70000 by 70000 gives 4,900,000,000,
  // which an int32 could not hold.
  return int64_t{a->n_outputs} * a->n_auxiliary;
}
int64_t SvdfFilters(const void* o) {
  const auto* v = static_cast<const SvdfLayerConfig*>(o);
  return int64_t{v->n_outputs} * v->rank;
}
int64_t SvdfFeatureSize(const void* o) {
  const auto* v = static_cast<const SvdfLayerConfig*>(o);
  return int64_t{v->n_outputs} * v->rank * v->n_inputs;
}
int64_t SvdfMemory(const void* o) { return static_cast<const SvdfLayerConfig*>(o)->memory_size; }
int64_t SvdfTimeSize(const void* o) {
  const auto* v = static_cast<const SvdfLayerConfig*>(o);
  return int64_t{v->n_outputs} * v->rank * v->memory_size;
}
int64_t LstmCells(const void* o) { return static_cast<const LstmLayerConfig*>(o)->n_cells; }
// Column count of the LSTM scale matrices. They are n_cells by 1, so LstmCells can serve as both
// their row count and their size.
int64_t One(const void*) { return 1; }
int64_t LstmCellsTimesInputs(const void* o) {
  const auto* l = static_cast<const LstmLayerConfig*>(o);
  return int64_t{l->n_cells} * l->n_inputs;
}

// Also fills the dense records embedded in the auxiliary, embedding and sparse output layers.
void BuildDnn(std::mt19937* rng, DnnLayerConfig* d, const RandomConfigOptions& o,
              int version) {
  d->n_inputs = Size(rng, o);
  d->n_outputs = Size(rng, o);
  d->activation = Uniform(rng, 0, 5);
  d->weight_type = o.weight_type;
  d->biases = NewRandomFloats(rng, d->n_outputs);
  d->OBSOLETE_weight_dot_input_min = Coin(rng) ? 1.0f : UniformF(rng, -3, 0);
  d->OBSOLETE_weight_dot_input_max = Coin(rng) ? 0.0f : UniformF(rng, 0, 3);
  // Old records carry one flat weight array and stop here, leaving the connection fields as
  // constructed.
  if (version <= 1) {
    d->version = 1;
    ObsoleteWeights(rng, d->weight_type, int64_t{d->n_inputs} * d->n_outputs,
                    &d->OBSOLETE_weights, &d->OBSOLETE_weights_uint8,
                    &d->OBSOLETE_weights_range_min, &d->OBSOLETE_weights_range_max);
    return;
  }
  d->n_input_connections = static_cast<int16_t>(Uniform(rng, 1, 2));
  d->input_connection_ids = RandomIds(rng, d->n_input_connections);
  d->alloc_weight_matrices();
  // Passes o.version and not version, which the caller has reduced to 1 or 2. With o.version 3 the
  // record is built in the newer form, yet its quantized matrices must still follow the version 3
  // choice in FillRandomMatrix.
  for (auto& m : d->weight_matrices) FillRandomMatrix(rng, m.get(), d->weight_type, o.version);
  d->weight_dot_input_min = NewRandomFloats(rng, d->n_input_connections);
  d->weight_dot_input_max = NewRandomFloats(rng, d->n_input_connections);
}

void BuildRecurrent(std::mt19937* rng, RecurrentLayerConfig* r, const RandomConfigOptions& o,
                    int version) {
  r->n_inputs = Size(rng, o);
  r->n_outputs = Size(rng, o);
  r->activation = Uniform(rng, 0, 1);
  r->weight_type = o.weight_type;
  r->biases = NewRandomFloats(rng, r->n_outputs);
  // Half of the records get exactly 1.0, the value in this field's table row, so runs over many
  // seeds cover both that value and others.
  r->recurrent_dot_hidden_min = Coin(rng) ? 1.0f : UniformF(rng, -3, 0);
  // In the old form the connection count stays 0, which is what lets the record go without
  // connection arrays and matrices.
  if (version <= 1) {
    r->version = 1;
    ObsoleteWeights(rng, r->weight_type, int64_t{r->n_inputs} * r->n_outputs,
                    &r->OBSOLETE_weights, &r->OBSOLETE_weights_uint8,
                    &r->OBSOLETE_weights_range_min, &r->OBSOLETE_weights_range_max);
    // The recurrent weights are square, n_outputs by n_outputs, and share weight_type with the
    // input weights, so both sets use the same storage kind.
    ObsoleteWeights(rng, r->weight_type, int64_t{r->n_outputs} * r->n_outputs,
                    &r->OBSOLETE_recurrent_weights, &r->OBSOLETE_recurrent_weights_uint8,
                    &r->OBSOLETE_recurrent_weights_range_min,
                    &r->OBSOLETE_recurrent_weights_range_max);
    return;
  }
  r->n_input_connections = static_cast<int16_t>(Uniform(rng, 1, 2));
  r->input_connection_ids = RandomIds(rng, r->n_input_connections);
  // Reads n_input_connections, so it has to follow the draw of that count.
  r->alloc_weight_matrices();
  for (auto& m : r->weight_matrices) FillRandomMatrix(rng, m.get(), r->weight_type, o.version);
  r->weight_dot_input_min = NewRandomFloats(rng, r->n_input_connections);
  r->weight_dot_input_max = NewRandomFloats(rng, r->n_input_connections);
  // The returned pointer is borrowed; the record owns the matrix.
  FillRandomMatrix(rng, r->alloc_recurrent_weight_matrix(), r->weight_type, o.version);
}

void BuildConvolution(std::mt19937* rng, ConvolutionLayerConfig* c,
                      const RandomConfigOptions& o, int version) {
  c->n_filters = Size(rng, o);
  c->filter_dimension = Size(rng, o);
  c->n_convolutions = Uniform(rng, 0, 4);
  c->pooling_dimension = Uniform(rng, 0, 3);
  // Keeps the input size a whole multiple of the filter length: a filter_dimension of 5 gives 0,
  // 5, 10 or 15.
  c->n_inputs = Uniform(rng, 0, 3) * c->filter_dimension;
  // Every convolution yields one output per filter, so 3 convolutions with 4 filters make 12
  // outputs. Zero convolutions give zero outputs.
  c->n_outputs = c->n_convolutions * c->n_filters;
  c->activation = Coin(rng) ? CLIPPED_RECTIFIED_LINEAR : Uniform(rng, 0, 1);
  c->weight_type = o.weight_type;
  // Biases are counted per filter, not per output.
  c->biases = NewRandomFloats(rng, c->n_filters);
  c->filters_dot_input_max = UniformF(rng, 0, 2);
  if (version <= 1) {
    c->version = 1;
    ObsoleteWeights(rng, c->weight_type, int64_t{c->n_filters} * c->filter_dimension,
                    &c->OBSOLETE_filters, &c->OBSOLETE_filters_uint8,
                    &c->OBSOLETE_filters_range_min, &c->OBSOLETE_filters_range_max);
    return;
  }
  c->n_input_connections = static_cast<int16_t>(Uniform(rng, 1, 2));
  c->input_connection_ids = RandomIds(rng, c->n_input_connections);
  // One filter matrix serves the layer whatever the number of connections, unlike the matrix
  // groups of the dense and recurrent records.
  FillRandomMatrix(rng, c->alloc_filter_matrix(), c->weight_type, o.version);
}

// Takes no record version because the SVDF record has no flat weight arrays to fall back to. The
// record also has no alloc methods, so the matrices are made and bound here, with shape functions
// that must agree with those in its field table.
void BuildSvdf(std::mt19937* rng, SvdfLayerConfig* v, const RandomConfigOptions& o) {
  v->n_inputs = Size(rng, o);
  v->n_outputs = Size(rng, o);
  v->rank = Uniform(rng, 1, 3);
  v->memory_size = Uniform(rng, 1, 4);
  v->activation = Uniform(rng, 0, 1);
  v->weight_type = o.weight_type;
  v->biases = NewRandomFloats(rng, v->n_outputs);
  v->n_input_connections = static_cast<int16_t>(Uniform(rng, 1, 2));
  v->input_connection_ids = RandomIds(rng, v->n_input_connections);
  FillGroup(rng, &v->feature_weight_matrices, v->n_input_connections, v, &SvdfFilters,
            &InputsOf<SvdfLayerConfig>, &SvdfFeatureSize, v->weight_type, o.version);
  v->time_weight_matrix = std::make_unique<WeightMatrix>(TYPE_FLOAT);
  // One row per filter, n_outputs times rank, and one column per remembered frame.
  v->time_weight_matrix->Bind(v, &SvdfFilters, &SvdfMemory, &SvdfTimeSize);
  FillRandomMatrix(rng, v->time_weight_matrix.get(), v->weight_type, o.version);
}

void BuildLstm(std::mt19937* rng, LstmLayerConfig* l, const RandomConfigOptions& o,
               int version) {
  l->n_inputs = Size(rng, o);
  l->n_outputs = Size(rng, o);
  l->n_cells = Size(rng, o);
  l->cell_limit = Coin(rng) ? 0.0f : UniformF(rng, 1, 10);
  l->has_projection_matrix = Coin(rng);
  l->couple_input_forget_gates = Coin(rng);
  l->use_peephole_connections = Coin(rng);
  l->weight_type = o.weight_type;
  // Coupling the input and forget gates saves one block of biases: with 5 cells, input_biases
  // holds 15 values when coupled and 20 otherwise.
  const int gates = l->couple_input_forget_gates ? 3 : 4;
  l->input_biases = NewRandomFloats(rng, int64_t{gates} * l->n_cells);
  l->output_biases = NewRandomFloats(rng, l->n_outputs);
  const int32_t wt = l->weight_type;
  const int64_t in = int64_t{l->n_cells} * l->n_inputs;
  const int64_t rec = int64_t{l->n_cells} * l->n_outputs;
  if (version <= 1) {
    l->version = 1;
// Pastes the suffixes onto the field name, so OBS(OBSOLETE_output_weights, rec) also passes
// OBSOLETE_output_weights_uint8 and its _range_min and _range_max. All four members must exist
// under these names.
#define OBS(field, n)                                                           \
  ObsoleteWeights(rng, wt, n, &l->field, &l->field##_uint8, &l->field##_range_min, \
                  &l->field##_range_max)
    OBS(OBSOLETE_input_to_input_weights, in);
    OBS(OBSOLETE_input_to_forget_weights, in);
    OBS(OBSOLETE_input_to_cell_weights, in);
    OBS(OBSOLETE_input_to_output_weights, in);
    OBS(OBSOLETE_recurrent_to_input_weights, rec);
    OBS(OBSOLETE_recurrent_to_forget_weights, rec);
    OBS(OBSOLETE_recurrent_to_cell_weights, rec);
    OBS(OBSOLETE_recurrent_to_output_weights, rec);
    if (l->has_projection_matrix) OBS(OBSOLETE_output_weights, rec);
    // Gate weights hold one value per cell, not a full matrix.
    OBS(OBSOLETE_input_gate_weights, l->n_cells);
    OBS(OBSOLETE_forget_gate_weights, l->n_cells);
    OBS(OBSOLETE_output_gate_weights, l->n_cells);
#undef OBS
    l->OBSOLETE_input_to_cell_dot_input_min = UniformF(rng, -2, 0);
    return;
  }
  l->n_input_connections = static_cast<int16_t>(Uniform(rng, 1, 2));
  l->input_connection_ids = RandomIds(rng, l->n_input_connections);
  l->alloc_input_to_input_weight_matrices();
  l->alloc_input_to_forget_weight_matrices();
  l->alloc_input_to_cell_weight_matrices();
  l->alloc_input_to_output_weight_matrices();
  for (auto* group : {&l->input_to_input_weight_matrices, &l->input_to_forget_weight_matrices,
                      &l->input_to_cell_weight_matrices, &l->input_to_output_weight_matrices}) {
    for (auto& m : *group) FillRandomMatrix(rng, m.get(), wt, o.version);
  }
  l->alloc_input_to_input_dot_input_min();
  l->alloc_input_to_input_dot_input_max();
  l->alloc_input_to_forget_dot_input_min();
  l->alloc_input_to_forget_dot_input_max();
  l->alloc_input_to_cell_dot_input_min();
  l->alloc_input_to_cell_dot_input_max();
  l->alloc_input_to_output_dot_input_min();
  l->alloc_input_to_output_dot_input_max();
  for (float* a : {l->input_to_input_dot_input_min, l->input_to_input_dot_input_max,
                   l->input_to_forget_dot_input_min, l->input_to_forget_dot_input_max,
                   l->input_to_cell_dot_input_min, l->input_to_cell_dot_input_max,
                   l->input_to_output_dot_input_min, l->input_to_output_dot_input_max}) {
    // A null array is passed over. The others get one value per input connection.
    for (int j = 0; a && j < l->n_input_connections; ++j) a[j] = UniformF(rng, -4, 4);
  }
  FillRandomMatrix(rng, l->alloc_recurrent_to_input_weights_matrix(), wt, o.version);
  FillRandomMatrix(rng, l->alloc_recurrent_to_forget_weights_matrix(), wt, o.version);
  FillRandomMatrix(rng, l->alloc_recurrent_to_cell_weights_matrix(), wt, o.version);
  FillRandomMatrix(rng, l->alloc_recurrent_to_output_weights_matrix(), wt, o.version);
  // Optional matrices follow the flags drawn at the top; when a flag is off, the pointer stays
  // null.
  if (l->has_projection_matrix)
    FillRandomMatrix(rng, l->alloc_output_weights_matrix(), wt, o.version);
  if (l->use_peephole_connections) {
    FillRandomMatrix(rng, l->alloc_input_gate_weights_matrix(), wt, o.version);
    FillRandomMatrix(rng, l->alloc_forget_gate_weights_matrix(), wt, o.version);
    FillRandomMatrix(rng, l->alloc_output_gate_weights_matrix(), wt, o.version);
  }
  for (auto* scale : {&l->input_gate_ln_scale_weights_matrix, &l->forget_gate_ln_scale_weights_matrix,
                      &l->cell_ln_scale_weights_matrix, &l->output_gate_ln_scale_weights_matrix}) {
    // Each scale matrix is present or absent on its own coin toss, so all 16 combinations can
    // occur.
    if (!Coin(rng)) continue;
    *scale = std::make_unique<WeightMatrix>(TYPE_FLOAT);
    (*scale)->Bind(l, &LstmCells, &One, &LstmCells);
    // Stored as float even when the layer's weight_type is quantized.
    FillRandomMatrix(rng, scale->get(), TYPE_FLOAT, o.version);
  }
  (void)&LstmCellsTimesInputs;
}

}  // namespace

// Gives null for n of 0 or less, so an empty array is a null pointer. The block is aligned to 16
// bytes as the array fields expect, belongs to the caller or the record it is assigned to, and
// must be released with micro::AlignedFree.
float* NewRandomFloats(std::mt19937* rng, int64_t n) {
  if (n <= 0) return nullptr;
  float* p = static_cast<float*>(micro::AlignedAlloc(n * sizeof(float), 16, 0));
  CHECK(p);
  for (int64_t i = 0; i < n; ++i) p[i] = UniformF(rng, -1, 1);
  return p;
}

uint8_t* NewRandomBytes(std::mt19937* rng, int64_t n) {
  if (n <= 0) return nullptr;
  uint8_t* p = static_cast<uint8_t*>(micro::AlignedAlloc(n, 16, 0));
  CHECK(p);
  for (int64_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(Uniform(rng, 0, 255));
  return p;
}

// Copies the values into an aligned block that the receiving record will free; an empty vector
// gives null.
int16_t* NewInt16s(const std::vector<int16_t>& values) {
  if (values.empty()) return nullptr;
  int16_t* p =
      static_cast<int16_t*>(micro::AlignedAlloc(values.size() * sizeof(int16_t), 16, 0));
  CHECK(p);
  std::memcpy(p, values.data(), values.size() * sizeof(int16_t));
  return p;
}

// The matrix must already be bound to an owner whose sizes are set, because the value count comes
// from that shape. Ranges are drawn for quantized storage only.
void FillRandomMatrix(std::mt19937* rng, WeightMatrix* matrix, int32_t storage_type,
                      int version, int32_t quantization_type) {
  // Set before AllocateValues, since the storage type decides how wide the elements are.
  matrix->storage_type_ = storage_type;
  CHECK(matrix->AllocateValues());
  const int64_t n = matrix->size();
  if (storage_type == TYPE_FLOAT) {
    for (int64_t i = 0; i < n; ++i) matrix->mutable_values<float>()[i] = UniformF(rng, -1, 1);
    matrix->quantization_type = 0;
  } else {
    for (int64_t i = 0; i < n; ++i)
      matrix->mutable_values<uint8_t>()[i] = static_cast<uint8_t>(Uniform(rng, 0, 255));
    matrix->range_min = UniformF(rng, -2, -0.1f);
    matrix->range_max = UniformF(rng, 0.1f, 2);
    // A non-negative argument overrides the choice by version.
    if (quantization_type >= 0) {
      matrix->quantization_type = quantization_type;
    } else if (version >= 3) {
      // From version 3 on, quantized matrices draw type 1 or 2 with equal chance and never 0.
      matrix->quantization_type = Uniform(rng, 1, 2);
    } else {
      // Below version 3 a draw of 0 out of 0 to 3 selects type 2, so about a quarter of the
      // matrices get it and the rest get 0.
      matrix->quantization_type = Uniform(rng, 0, 3) == 0 ? 2 : 0;
    }
  }
  // Drawn last for both storage kinds; BuildDenseLayer replaces it with the layout of its spec.
  matrix->layout = Uniform(rng, 0, 1);
}

std::unique_ptr<LayerConfig> BuildDenseLayer(std::mt19937* rng, const DenseLayerSpec& spec) {
  // Shared by the plain dense layer and the dense part of the auxiliary layer. The connection
  // count is taken from input_ids, and it must be set before the matrices are allocated.
  auto fill = [&](DnnLayerConfig* d) {
    d->version = 2;
    d->n_inputs = spec.n_inputs;
    d->n_outputs = spec.n_outputs;
    d->activation = spec.activation;
    d->weight_type = spec.weight_type;
    d->biases = NewRandomFloats(rng, spec.n_outputs);
    d->n_input_connections = static_cast<int16_t>(spec.input_ids.size());
    d->input_connection_ids = NewInt16s(spec.input_ids);
    d->alloc_weight_matrices();
    for (auto& m : d->weight_matrices) {
      // The fixed 3 means that quantized weights get type 1 or 2.
      FillRandomMatrix(rng, m.get(), spec.weight_type, 3);
      m->layout = spec.layout;
    }
    d->weight_dot_input_min = NewRandomFloats(rng, d->n_input_connections);
    d->weight_dot_input_max = NewRandomFloats(rng, d->n_input_connections);
  };
  auto layer = std::make_unique<LayerConfig>();
  // A negative n_auxiliary asks for a plain dense layer. Zero still makes an auxiliary layer, with
  // a matrix of no rows.
  if (spec.n_auxiliary < 0) {
    auto d = std::make_unique<DnnLayerConfig>();
    fill(d.get());
    layer->SetConfig(LAYER_TYPE_DNN, d.release());
  } else {
    auto a = std::make_unique<DnnWithAuxInputLayerConfig>();
    fill(&a->base_dnn);
    a->version = 2;
    a->n_outputs = spec.n_outputs;
    a->n_auxiliary = spec.n_auxiliary;
    a->weight_type = spec.weight_type;
    a->auxiliary_weight_matrix = std::make_unique<WeightMatrix>(TYPE_FLOAT);
    // Binding to the heap object stays valid after release() below, because ownership moves but
    // the address does not.
    a->auxiliary_weight_matrix->Bind(a.get(), &AuxRows, &OutputsOf<DnnWithAuxInputLayerConfig>,
                                     &AuxSize);
    FillRandomMatrix(rng, a->auxiliary_weight_matrix.get(), spec.weight_type, 3);
    a->auxiliary_weight_matrix->layout = spec.layout;
    layer->SetConfig(LAYER_TYPE_DNN_WITH_AUX_INPUT, a.release());
  }
  layer->id = spec.id;
  layer->layer_mode = spec.mode;
  if (!spec.name.empty()) CHECK(layer->SetName(spec.name));
  // The count is 16 bits wide, so a spec may hold at most 65535 connections.
  layer->n_connections = static_cast<uint16_t>(spec.connections.size());
  if (!spec.connections.empty()) {
    layer->connections =
        micro::StructArrayAllocator<Connection>().Allocate(spec.connections.size());
    for (size_t c = 0; c < spec.connections.size(); ++c) {
      // In each spec pair the first value is the connection's id and the second its target.
      layer->connections[c].id = spec.connections[c].first;
      layer->connections[c].to = spec.connections[c].second;
    }
  }
  return layer;
}

std::unique_ptr<micro::DataStruct> BuildRandomLayerRecord(
    std::mt19937* rng, int32_t config_type, const RandomConfigOptions& o) {
  // Layer records come in two forms, so config versions 2 and 3 both map to 2, while o.version
  // still reaches the matrix filler.
  const int version = o.version <= 1 ? 1 : 2;
  switch (config_type) {
    case LAYER_TYPE_LSTM: {
      auto l = std::make_unique<LstmLayerConfig>();
      BuildLstm(rng, l.get(), o, version);
      return l;
    }
    case LAYER_TYPE_DNN: {
      auto d = std::make_unique<DnnLayerConfig>();
      BuildDnn(rng, d.get(), o, version);
      return d;
    }
    case LAYER_TYPE_RECURRENT: {
      auto r = std::make_unique<RecurrentLayerConfig>();
      BuildRecurrent(rng, r.get(), o, version);
      return r;
    }
    case LAYER_TYPE_CONVOLUTION: {
      auto c = std::make_unique<ConvolutionLayerConfig>();
      BuildConvolution(rng, c.get(), o, version);
      return c;
    }
    case LAYER_TYPE_DNN_WITH_AUX_INPUT: {
      auto a = std::make_unique<DnnWithAuxInputLayerConfig>();
      // The embedded dense record always uses the newer form, even when o.version is 1.
      BuildDnn(rng, &a->base_dnn, o, 2);
      // Copied from the dense part, so the auxiliary matrix ends up with as many columns as the
      // layer has outputs.
      a->n_outputs = a->base_dnn.n_outputs;
      a->n_auxiliary = Uniform(rng, 0, o.max_size);
      a->weight_type = o.weight_type;
      // With auxiliary inputs the matrix is always present. Without them a coin decides between a
      // matrix of zero rows and none, so both ways of having no auxiliary weights occur.
      if (a->n_auxiliary > 0 || Coin(rng)) {
        a->auxiliary_weight_matrix = std::make_unique<WeightMatrix>(TYPE_FLOAT);
        a->auxiliary_weight_matrix->Bind(a.get(), &AuxRows,
                                         &OutputsOf<DnnWithAuxInputLayerConfig>, &AuxSize);
        FillRandomMatrix(rng, a->auxiliary_weight_matrix.get(), a->weight_type, o.version);
      }
      return a;
    }
    case LAYER_TYPE_EMBEDDING: {
      auto e = std::make_unique<EmbeddingLayerConfig>();
      BuildDnn(rng, &e->base_config, o, 2);
      e->n_sparse_inputs = Uniform(rng, 0, 3);
      e->west_input = Coin(rng);
      return e;
    }
    case LAYER_TYPE_SPARSE_OUTPUT_DNN: {
      auto s = std::make_unique<SparseOutputDnnLayerConfig>();
      BuildDnn(rng, &s->base_config, o, 2);
      // Bounded by the dense output count, so the sparse outputs never outnumber the outputs.
      s->n_sparse_outputs = Uniform(rng, 0, s->base_config.n_outputs);
      return s;
    }
    case LAYER_TYPE_SVDF: {
      auto v = std::make_unique<SvdfLayerConfig>();
      BuildSvdf(rng, v.get(), o);
      return v;
    }
    // An unknown type gives null, which the caller has to expect.
    default:
      return nullptr;
  }
}

// The same seed and options repeat the same configuration with a given standard library; the
// distributions may differ between library implementations. Layer sizes are drawn independently,
// so neighbouring layers need not fit together: the result suits record tests, not evaluation.
std::unique_ptr<NeuralNetworkConfig> BuildRandomConfig(uint32_t seed,
                                                       const RandomConfigOptions& o) {
  std::mt19937 rng(seed);
  auto config = std::make_unique<NeuralNetworkConfig>();
  config->version = static_cast<uint16_t>(o.version);
  config->n_inputs = static_cast<uint16_t>(Uniform(&rng, 0, 40));
  config->n_outputs = static_cast<uint16_t>(Uniform(&rng, 0, 40));
  const int n_layers = o.n_layers > 0 ? o.n_layers : Uniform(&rng, 1, 3);
  static const int32_t kVersionOneKinds[] = {LAYER_TYPE_LSTM, LAYER_TYPE_DNN,
                                             LAYER_TYPE_RECURRENT, LAYER_TYPE_CONVOLUTION};
  for (int i = 0; i < n_layers; ++i) {
    int32_t type = o.config_type;
    // A negative config_type means a random one. Version 1 is limited to the four kinds that have
    // an old form, while later versions draw from 0 to 7.
    if (type < 0) type = o.version <= 1 ? kVersionOneKinds[Uniform(&rng, 0, 3)] : Uniform(&rng, 0, 7);
    auto layer = std::make_unique<LayerConfig>();
    layer->SetConfig(type, BuildRandomLayerRecord(&rng, type, o).release());
    if (Coin(&rng)) layer->SetName("layer " + std::to_string(Uniform(&rng, 0, 999)));
    // Ids, modes and connections are filled from version 2 on; older layers keep their constructed
    // values.
    if (o.version >= 2) {
      layer->id = static_cast<int16_t>(i);
      layer->layer_mode = Uniform(&rng, 0, 3) | (Coin(&rng) ? LAYER_MODE_REVERSE : 0);
      layer->n_connections = static_cast<uint16_t>(Uniform(&rng, 0, 2));
      if (layer->n_connections > 0 || Coin(&rng)) {
        layer->connections = micro::StructArrayAllocator<Connection>().Allocate(
            layer->n_connections ? layer->n_connections : 1);
        if (layer->n_connections == 0) {
          delete[] layer->connections;
          layer->connections = nullptr;
        }
        for (int c = 0; c < layer->n_connections; ++c) {
          // Ids run from -1 to 20 without regard to the layers that exist.
          layer->connections[c].id = static_cast<int16_t>(Uniform(&rng, -1, 20));
          layer->connections[c].to = static_cast<int16_t>(Uniform(&rng, -1, 20));
        }
      }
    }
    config->AddLayer(layer.release());
  }
  return config;
}

// A refused write stops the test, so the returned bytes are always a complete record.
std::vector<uint8_t> Serialize(const micro::DataStruct& record) {
  MemoryOutputStream out;
  CHECK(record.Write(&out));
  return out.bytes();
}

// Failure is returned and not checked here, so tests can feed in malformed bytes. The consumed
// count is set on failure too and shows how far the reader got.
bool Deserialize(const std::vector<uint8_t>& bytes, micro::DataStruct* record,
                 size_t* consumed) {
  // An empty vector may have a null data pointer, so the stream gets this byte's address with
  // length 0 instead.
  static const uint8_t kEmpty = 0;
  micro::BufferIoStream stream(bytes.empty() ? &kEmpty : bytes.data(), bytes.size());
  bool ok = record->Read(&stream);
  if (consumed) *consumed = stream.Position();
  return ok;
}

}  // namespace testing
}  // namespace tessel
