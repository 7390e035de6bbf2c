/*
 * Drives construction, reading and writing of the recurrent record from one field table.
 * MakeLayout lists ids, dependencies and emission rules, and the constructor, Read and Write pass
 * that table with the record to the shared codec. The small functions at the top turn size, type
 * and version scalars into element counts and matrix shapes, so those scalars have to be set
 * before the data they size. Weights sit either in flat OBSOLETE_ arrays, for versions up to 1, or
 * in one matrix per input connection, whose storage the alloc methods build.
 */
#include "speech/tessel/engines/net/recurrent_layer_config.h"

#include "speech/micro/data/data_struct_util.h"
#include "speech/tessel/engines/net/dnn_layer_config.h"
#include "speech/tessel/engines/net/record_codec.h"
#include "speech/tessel/engines/net/field_table.h"

namespace tessel {
namespace {

using C = RecurrentLayerConfig;

// Shape functions get the owner as a bare void pointer, so it must have started as a
// RecurrentLayerConfig pointer; the cast checks nothing.
int64_t InRows(const void* o) { return static_cast<const C*>(o)->n_inputs; }
int64_t OutCols(const void* o) { return static_cast<const C*>(o)->n_outputs; }
// Gives -1 if either size is negative. Two non-negative int32 factors cannot overflow here, as
// their product stays below 2^62.
int64_t InSize(const void* o) {
  const C* c = static_cast<const C*>(o);
  return CheckedProduct({c->n_inputs, c->n_outputs});
}
int64_t SquareSize(const void* o) {
  const C* c = static_cast<const C*>(o);
  return CheckedProduct({c->n_outputs, c->n_outputs});
}

// The two rules exclude each other, so at most one of the float and uint8 arrays has a nonzero
// count.
bool FloatRule(const C& c) { return c.weight_type == TYPE_FLOAT && c.version <= 1; }
bool Uint8Rule(const C& c) { return c.weight_type == TYPE_UINT8 && c.version <= 1; }
// With TYPE_FLOAT, version 1, 4 inputs and 3 outputs the count is 12; with version 2 it is 0.
int64_t ObsFloat(const C& c) {
  return fields::RuleCount(FloatRule(c), CheckedProduct({c.n_outputs, c.n_inputs}));
}
int64_t ObsUint8(const C& c) {
  return fields::RuleCount(Uint8Rule(c), CheckedProduct({c.n_outputs, c.n_inputs}));
}
int64_t ObsRecFloat(const C& c) {
  return fields::RuleCount(FloatRule(c), CheckedProduct({c.n_outputs, c.n_outputs}));
}
int64_t ObsRecUint8(const C& c) {
  return fields::RuleCount(Uint8Rule(c), CheckedProduct({c.n_outputs, c.n_outputs}));
}
int64_t OutputCount(const C& c) { return c.n_outputs; }
int64_t ConnectionCount(const C& c) { return c.n_input_connections; }

const char kConnections[] = "0 == (this->n_input_connections)";

RecordLayout* MakeLayout() {
  std::vector<FieldLayout> f;
  f.push_back(fields::Size32(1, "n_inputs", &C::n_inputs));
  f.push_back(fields::Size32(2, "n_outputs", &C::n_outputs));
  // Activation 1 is left out by the writer, and a reader that misses the field puts 1 back.
  f.push_back(fields::Scalar(3, "activation", FieldKind::kInt32, &C::activation, 1, 1,
                           Emit::kNotValue, 1));
  f.push_back(fields::Version(23, &C::version));
  f.push_back(fields::Array(4, "OBSOLETE_weights", &C::OBSOLETE_weights, {9, 2, 1},
                          &ObsFloat));
  // The count function doubles as the condition: the array may be missing from a record only when
  // its count is 0.
  fields::Invariant(&f.back(),
                  "0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
                  "(this->n_outputs * this->n_inputs) : 0)",
                  &ObsFloat);
  f.push_back(fields::Array(7, "OBSOLETE_weights_uint8", &C::OBSOLETE_weights_uint8,
                          {9, 2, 1}, &ObsUint8));
  fields::Invariant(&f.back(),
                  "0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
                  "(this->n_outputs * this->n_inputs) : 0)",
                  &ObsUint8);
  f.push_back(fields::Float(10, "OBSOLETE_weights_range_min", &C::OBSOLETE_weights_range_min, 0));
  f.push_back(fields::Float(11, "OBSOLETE_weights_range_max", &C::OBSOLETE_weights_range_max, 0));
  f.push_back(fields::Float(14, "OBSOLETE_weight_dot_input_min",
                          &C::OBSOLETE_weight_dot_input_min, 1));
  f.push_back(fields::Float(15, "OBSOLETE_weight_dot_input_max",
                          &C::OBSOLETE_weight_dot_input_max, 0));
  f.push_back(fields::Array(5, "biases", &C::biases, {2}, &OutputCount));
  fields::Invariant(&f.back(), "0 == (this->n_outputs)", &OutputCount);
  f.push_back(fields::Array(6, "OBSOLETE_recurrent_weights", &C::OBSOLETE_recurrent_weights,
                          {9, 2}, &ObsRecFloat));
  // Unlike field 4, this array must occur in the record even when its count is 0. The emission
  // rule below has to match, because skipping an empty block would produce a record that the
  // reader refuses.
  f.back().absent = Absent::kRequired;
  f.back().emit = Emit::kAlways;
  f.push_back(fields::Array(8, "OBSOLETE_recurrent_weights_uint8",
                          &C::OBSOLETE_recurrent_weights_uint8, {9, 2}, &ObsRecUint8));
  f.back().absent = Absent::kRequired;
  f.back().emit = Emit::kAlways;
  f.push_back(fields::Float(12, "OBSOLETE_recurrent_weights_range_min",
                          &C::OBSOLETE_recurrent_weights_range_min, 0));
  f.push_back(fields::Float(13, "OBSOLETE_recurrent_weights_range_max",
                          &C::OBSOLETE_recurrent_weights_range_max, 0));
  f.push_back(fields::Float(16, "recurrent_dot_hidden_min", &C::recurrent_dot_hidden_min, 1));
  f.push_back(fields::Float(17, "recurrent_dot_hidden_max", &C::recurrent_dot_hidden_max, 0));
  // Emitted even when 0, because fields 4, 7, 6 and 8 name it as a dependency and cannot be read
  // before it.
  f.push_back(fields::Scalar(9, "weight_type", FieldKind::kInt32, &C::weight_type, 0, 0,
                           Emit::kAlways));
  f.push_back(fields::Scalar(18, "n_input_connections", FieldKind::kInt16,
                           &C::n_input_connections, 0, 0, Emit::kAlways));
  // Refuses a negative count at the field itself, before it can size the four connection fields
  // below.
  f.back().nonnegative = true;
  f.push_back(fields::Array(19, "input_connection_ids", &C::input_connection_ids, {18},
                          &ConnectionCount));
  fields::Invariant(&f.back(), kConnections, &ConnectionCount);
  // Holds one matrix per input connection, and they all share the shape n_inputs by n_outputs.
  f.push_back(fields::MatrixGroup(20, "weight_matrices", &C::weight_matrices, {18, 1, 2},
                                &ConnectionCount, &InRows, &OutCols, &InSize));
  fields::Invariant(&f.back(), kConnections, &ConnectionCount);
  f.push_back(fields::Array(21, "weight_dot_input_min", &C::weight_dot_input_min, {18},
                          &ConnectionCount));
  fields::Invariant(&f.back(), kConnections, &ConnectionCount);
  f.push_back(fields::Array(22, "weight_dot_input_max", &C::weight_dot_input_max, {18},
                          &ConnectionCount));
  fields::Invariant(&f.back(), kConnections, &ConnectionCount);
  f.push_back(fields::OptionalMatrix(24, "recurrent_weight_matrix", &C::recurrent_weight_matrix,
                                   {2}, &OutCols, &OutCols, &SquareSize));
  // The writer order must put every dependency ahead of its dependents. Declaration order would
  // not do: weight_type (9) is declared after the OBSOLETE_ arrays that need it, so here it moves
  // ahead of 4. A new field needs an entry in this list too, or it is not emitted.
  return new RecordLayout("RecurrentLayerConfig", std::move(f),
                        {1, 2, 3, 23, 9, 4, 7, 10, 11, 14, 15, 5, 6, 8, 12, 13, 16, 17,
                         18, 19, 20, 21, 22, 24});
}

}  // namespace

const RecordLayout& RecurrentLayerConfig::Layout() {
  // Built once on first use, and never deleted, so the reference stays valid until the process
  // ends.
  static const RecordLayout* layout = MakeLayout();
  return *layout;
}

RecurrentLayerConfig::RecurrentLayerConfig() { ConstructRecord(Layout(), this); }

// Frees the raw blocks; the matrices are released by their own smart pointers. A new array field
// needs a line here as well.
RecurrentLayerConfig::~RecurrentLayerConfig() {
  micro::AlignedFree(&OBSOLETE_weights);
  micro::AlignedFree(&OBSOLETE_weights_uint8);
  micro::AlignedFree(&biases);
  micro::AlignedFree(&OBSOLETE_recurrent_weights);
  micro::AlignedFree(&OBSOLETE_recurrent_weights_uint8);
  micro::AlignedFree(&input_connection_ids);
  micro::AlignedFree(&weight_dot_input_min);
  micro::AlignedFree(&weight_dot_input_max);
}

bool RecurrentLayerConfig::Read(micro::IoStream* stream) {
  return ReadRecord(Layout(), this, stream);
}

bool RecurrentLayerConfig::Write(micro::IoOutputStream* stream) const {
  return WriteRecord(Layout(), this, stream);
}

bool RecurrentLayerConfig::alloc_input_connection_ids() {
  // The local void pointer avoids treating an int16_t** as a void**. It is stored back whatever
  // the result, so the field always matches what the allocation left behind.
  void* p = input_connection_ids;
  bool ok = AllocConfigArray(&p, n_input_connections, sizeof(int16_t),
                             "input_connection_ids");
  input_connection_ids = static_cast<int16_t*>(p);
  return ok;
}

bool RecurrentLayerConfig::alloc_weight_dot_input_min() {
  void* p = weight_dot_input_min;
  bool ok = AllocConfigArray(&p, n_input_connections, sizeof(float),
                             "weight_dot_input_min");
  weight_dot_input_min = static_cast<float*>(p);
  return ok;
}

bool RecurrentLayerConfig::alloc_weight_dot_input_max() {
  void* p = weight_dot_input_max;
  bool ok = AllocConfigArray(&p, n_input_connections, sizeof(float),
                             "weight_dot_input_max");
  weight_dot_input_max = static_cast<float*>(p);
  return ok;
}

// Drops the old matrices and makes n_input_connections unfilled ones, so the count must be set
// first; a count of 0 leaves the group empty.
bool RecurrentLayerConfig::alloc_weight_matrices() {
  weight_matrices.clear();
  for (int i = 0; i < n_input_connections; ++i) {
    weight_matrices.push_back(std::make_unique<WeightMatrix>(TYPE_FLOAT));
    weight_matrices.back()->Bind(this, &InRows, &OutCols, &InSize);
  }
  return true;
}

// Replaces any earlier matrix, which invalidates pointers returned before. The record keeps
// ownership of the result.
WeightMatrix* RecurrentLayerConfig::alloc_recurrent_weight_matrix() {
  recurrent_weight_matrix = std::make_unique<WeightMatrix>(TYPE_FLOAT);
  recurrent_weight_matrix->Bind(this, &OutCols, &OutCols, &SquareSize);
  return recurrent_weight_matrix.get();
}

}  // namespace tessel
