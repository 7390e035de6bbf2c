/*
 * Describes the convolution record as a table of numbered fields and leaves construction, reading
 * and writing to generic functions that work from it. Array and matrix sizes are not stored in the
 * table but computed by callbacks from other fields of the same record, so those fields must be
 * set before an array is sized. The table is built on first use and shared by all instances.
 */
#include "speech/tessel/engines/net/convolution_layer_config.h"

#include "speech/micro/data/data_struct_util.h"
#include "speech/tessel/engines/net/dnn_layer_config.h"
#include "speech/tessel/engines/net/record_codec.h"
#include "speech/tessel/engines/net/field_table.h"

namespace tessel {
namespace {

using C = ConvolutionLayerConfig;

// These three take void* because the matrix code knows no record type. The pointer must have
// started as a ConvolutionLayerConfig*, as |this| does in alloc_filter_matrix.
int64_t FilterRows(const void* o) { return static_cast<const C*>(o)->n_filters; }
int64_t FilterCols(const void* o) { return static_cast<const C*>(o)->filter_dimension; }
int64_t FilterSize(const void* o) {
  const C* c = static_cast<const C*>(o);
  return CheckedProduct({c->filter_dimension, c->n_filters});
}
// Weights sit inline only up to version 1, and only in the array matching weight_type. At version
// 1, 64 float filters of dimension 32 give 2048 here and 0 from ObsUint8; at version 3 both give
// 0.
int64_t ObsFloat(const C& c) {
  return fields::RuleCount(c.weight_type == TYPE_FLOAT && c.version <= 1,
                         CheckedProduct({c.n_filters, c.filter_dimension}));
}
int64_t ObsUint8(const C& c) {
  return fields::RuleCount(c.weight_type == TYPE_UINT8 && c.version <= 1,
                         CheckedProduct({c.n_filters, c.filter_dimension}));
}
int64_t FilterCount(const C& c) { return c.n_filters; }
int64_t ConnectionCount(const C& c) { return c.n_input_connections; }

RecordLayout* MakeLayout() {
  std::vector<FieldLayout> f;
  f.push_back(fields::Size32(1, "n_inputs", &C::n_inputs, Emit::kNotValue));
  f.push_back(fields::Size32(2, "n_outputs", &C::n_outputs, Emit::kNotValue));
  f.push_back(fields::Scalar(19, "activation", FieldKind::kInt32, &C::activation, 1, 1,
                           Emit::kNotValue, 1));
  f.push_back(fields::Version(17, &C::version));
  f.push_back(fields::Size32(3, "filter_dimension", &C::filter_dimension));
  f.push_back(fields::Size32(4, "n_filters", &C::n_filters));
  f.push_back(fields::Size32(5, "n_convolutions", &C::n_convolutions, Emit::kNotValue));
  f.push_back(fields::Size32(6, "pooling_dimension", &C::pooling_dimension, Emit::kNotValue));
  // The braces list the numbers of fields the size depends on: 10 is weight_type, 4 n_filters and
  // 3 filter_dimension.
  f.push_back(fields::Array(7, "OBSOLETE_filters", &C::OBSOLETE_filters, {10, 4, 3},
                          &ObsFloat));
  // Applies to f.back(), so it has to follow its own field's push directly. The text spells out
  // the same condition as the callback, and the two must change together.
  fields::Invariant(&f.back(),
                  "0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
                  "(this->n_filters * this->filter_dimension) : 0)",
                  &ObsFloat);
  f.push_back(fields::Array(9, "OBSOLETE_filters_uint8", &C::OBSOLETE_filters_uint8,
                          {10, 4, 3}, &ObsUint8));
  fields::Invariant(&f.back(),
                  "0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
                  "(this->n_filters * this->filter_dimension) : 0)",
                  &ObsUint8);
  f.push_back(fields::Float(11, "OBSOLETE_filters_range_min", &C::OBSOLETE_filters_range_min, 0));
  f.push_back(fields::Float(12, "OBSOLETE_filters_range_max", &C::OBSOLETE_filters_range_max, 0));
  f.push_back(fields::OptionalMatrix(18, "filter_matrix", &C::filter_matrix, {4, 3},
                                   &FilterRows, &FilterCols, &FilterSize));
  f.push_back(fields::Float(13, "filters_dot_input_min", &C::filters_dot_input_min, 1));
  f.push_back(fields::Float(14, "filters_dot_input_max", &C::filters_dot_input_max, 0));
  f.push_back(fields::Array(8, "biases", &C::biases, {4}, &FilterCount));
  fields::Invariant(&f.back(), "0 == (this->n_filters)", &FilterCount);
  f.push_back(fields::Scalar(10, "weight_type", FieldKind::kInt32, &C::weight_type, 0, 0,
                           Emit::kCustom));
  // TYPE_FLOAT is 0 and is normally left out; it is written explicitly when an inline weight array
  // is present.
  f.back().emit_if = [](const void* r) {
    const C* c = static_cast<const C*>(r);
    return c->weight_type != TYPE_FLOAT || c->OBSOLETE_filters ||
           c->OBSOLETE_filters_uint8;
  };
  f.push_back(fields::Scalar(15, "n_input_connections", FieldKind::kInt16,
                           &C::n_input_connections, 0, 0, Emit::kCustom));
  f.back().nonnegative = true;
  // A zero count is still written if the array pointer is set.
  f.back().emit_if = [](const void* r) {
    const C* c = static_cast<const C*>(r);
    return c->n_input_connections != 0 || c->input_connection_ids;
  };
  f.push_back(fields::Array(16, "input_connection_ids", &C::input_connection_ids, {15},
                          &ConnectionCount));
  fields::Invariant(&f.back(), "0 == (this->n_input_connections)", &ConnectionCount);
  // The list holds the same nineteen numbers as the pushes above, so a new field belongs in both.
  // The order differs in one place: 10, weight_type, comes ahead of 7 and 9, whose sizes depend on
  // it.
  return new RecordLayout("ConvolutionLayerConfig", std::move(f),
                        {1, 2, 19, 17, 3, 4, 5, 6, 10, 7, 9, 11, 12, 18, 13, 14, 8, 15, 16});
}

}  // namespace

const RecordLayout& ConvolutionLayerConfig::Layout() {
  // Initialized once, even with several threads, and never deleted, so the reference stays valid
  // until the process ends.
  static const RecordLayout* layout = MakeLayout();
  return *layout;
}

ConvolutionLayerConfig::ConvolutionLayerConfig() { ConstructRecord(Layout(), this); }

// Only the raw arrays need freeing by hand; filter_matrix goes with its unique_ptr.
ConvolutionLayerConfig::~ConvolutionLayerConfig() {
  micro::AlignedFree(&OBSOLETE_filters);
  micro::AlignedFree(&OBSOLETE_filters_uint8);
  micro::AlignedFree(&biases);
  micro::AlignedFree(&input_connection_ids);
}

bool ConvolutionLayerConfig::Read(micro::IoStream* stream) {
  return ReadRecord(Layout(), this, stream);
}

bool ConvolutionLayerConfig::Write(micro::IoOutputStream* stream) const {
  return WriteRecord(Layout(), this, stream);
}

bool ConvolutionLayerConfig::alloc_input_connection_ids() {
  // The call works on a void*, so the member is copied out and back. It is stored back on failure
  // too, leaving the member at whatever the call left in |p|.
  void* p = input_connection_ids;
  bool ok = AllocConfigArray(&p, n_input_connections, sizeof(int16_t),
                             "input_connection_ids");
  input_connection_ids = static_cast<int16_t*>(p);
  return ok;
}

WeightMatrix* ConvolutionLayerConfig::alloc_filter_matrix() {
  // Replaces any earlier matrix, so pointers returned before become invalid. The new one starts as
  // float and takes its dimensions from this record; the caller only borrows it.
  filter_matrix = std::make_unique<WeightMatrix>(TYPE_FLOAT);
  filter_matrix->Bind(this, &FilterRows, &FilterCols, &FilterSize);
  return filter_matrix.get();
}

}  // namespace tessel
