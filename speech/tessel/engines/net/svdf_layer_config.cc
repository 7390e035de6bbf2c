/*
 * Describes the SVDF record in one field table and passes it to the shared codec for construction,
 * reading and writing. The functions above the table derive matrix shapes from the record's
 * scalars. With 4 outputs, rank 2, 10 inputs and memory 8, each feature matrix is 8 by 10 and the
 * time matrix is 8 by 8.
 */
#include "speech/tessel/engines/net/svdf_layer_config.h"

#include "speech/micro/data/data_struct_util.h"
#include "speech/tessel/engines/net/record_codec.h"
#include "speech/tessel/engines/net/field_table.h"

namespace tessel {
namespace {

using V = SvdfLayerConfig;

int64_t Filters(const V* v) { return CheckedProduct({v->n_outputs, v->rank}); }
int64_t FeatureRows(const void* o) { return Filters(static_cast<const V*>(o)); }
int64_t FeatureCols(const void* o) { return static_cast<const V*>(o)->n_inputs; }
// Three int32 factors can exceed 63 bits, for example 3,000,000 cubed, and CheckedProduct then
// gives -1 instead of a wrapped size.
int64_t FeatureSize(const void* o) {
  const V* v = static_cast<const V*>(o);
  return CheckedProduct({v->n_outputs, v->rank, v->n_inputs});
}
int64_t TimeCols(const void* o) { return static_cast<const V*>(o)->memory_size; }
int64_t TimeSize(const void* o) {
  const V* v = static_cast<const V*>(o);
  return CheckedProduct({v->n_outputs, v->rank, v->memory_size});
}
int64_t OutputCount(const V& v) { return v.n_outputs; }
int64_t ConnectionCount(const V& v) { return v.n_input_connections; }

RecordLayout* MakeLayout() {
  std::vector<FieldLayout> f;
  f.push_back(fields::Size32(1, "n_inputs", &V::n_inputs));
  f.push_back(fields::Size32(2, "n_outputs", &V::n_outputs));
  f.push_back(fields::Version(3, &V::version));
  f.push_back(fields::Scalar(4, "activation", FieldKind::kInt32, &V::activation, 1, 1,
                           Emit::kNotValue, 1));
  f.push_back(fields::Size32(5, "rank", &V::rank));
  f.push_back(fields::Size32(6, "memory_size", &V::memory_size));
  f.push_back(fields::Array(7, "biases", &V::biases, {2}, &OutputCount));
  fields::Invariant(&f.back(), "0 == (this->n_outputs)", &OutputCount);
  f.push_back(fields::Scalar(8, "n_input_connections", FieldKind::kInt16,
                           &V::n_input_connections, 0, 0, Emit::kAlways));
  // Stops a negative count before it can size fields 9 and 11.
  f.back().nonnegative = true;
  f.push_back(fields::Array(9, "input_connection_ids", &V::input_connection_ids, {8},
                          &ConnectionCount));
  fields::Invariant(&f.back(), "0 == (this->n_input_connections)", &ConnectionCount);
  // Can be omitted when 0 because no other field in this table lists it as a dependency.
  f.push_back(fields::Scalar(10, "weight_type", FieldKind::kInt32, &V::weight_type, 0, 0,
                           Emit::kNotValue, 0));
  // Rank (5) is a dependency next to the two sizes, since the row count is n_outputs times rank.
  f.push_back(fields::MatrixGroup(11, "feature_weight_matrices", &V::feature_weight_matrices,
                                {8, 1, 2, 5}, &ConnectionCount, &FeatureRows,
                                &FeatureCols, &FeatureSize));
  fields::Invariant(&f.back(), "0 == (this->n_input_connections)", &ConnectionCount);
  f.push_back(fields::OptionalMatrix(12, "time_weight_matrix", &V::time_weight_matrix,
                                   {2, 5, 6}, &FeatureRows, &TimeCols, &TimeSize));
  // Ascending order works here, as each field depends on lower ids only.
  return new RecordLayout("SvdfLayerConfig", std::move(f),
                        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
}

}  // namespace

const RecordLayout& SvdfLayerConfig::Layout() {
  static const RecordLayout* layout = MakeLayout();
  return *layout;
}

SvdfLayerConfig::SvdfLayerConfig() { ConstructRecord(Layout(), this); }

// Covers the two raw arrays; the matrices free themselves.
SvdfLayerConfig::~SvdfLayerConfig() {
  micro::AlignedFree(&biases);
  micro::AlignedFree(&input_connection_ids);
}

bool SvdfLayerConfig::Read(micro::IoStream* stream) {
  return ReadRecord(Layout(), this, stream);
}

bool SvdfLayerConfig::Write(micro::IoOutputStream* stream) const {
  return WriteRecord(Layout(), this, stream);
}

}  // namespace tessel
