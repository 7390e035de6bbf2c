/*
 * Describes four layer records as field tables and hands those tables to the shared record
 * functions. A layout function builds its table on first call; the record's constructor, Read and
 * Write then pass that table to ConstructRecord, ReadRecord and WriteRecord, so a change to a
 * stored field is made in the table and the class together. The dense record carries most of the
 * detail, and the other three embed one by value as their first field. The alloc_ methods size
 * their results from n_input_connections, so that field has to be set before they are called.
 */
#include "speech/tessel/engines/net/dnn_layer_config.h"

#include "base/logging.h"
#include "speech/micro/data/data_struct_util.h"
#include "speech/tessel/engines/net/record_codec.h"
#include "speech/tessel/engines/net/field_table.h"

namespace tessel {

bool AllocConfigArray(void** field, int64_t count, size_t element_size,
                      const char* name) {
  // The null test further down depends on this call leaving *field null: when the product is not
  // positive nothing is allocated, and a stale pointer would then pass for success.
  micro::AlignedFree(field, 16, 0);
  // Zero and negative counts succeed with no block, so a true result does not mean that *field is
  // set.
  if (count <= 0) return true;
  // The product is checked before it becomes a size_t. Three entries of 4 bytes ask for 12 bytes,
  // while a negative result skips the allocation and ends in the error branch.
  int64_t bytes = CheckedProduct({count, static_cast<int64_t>(element_size)});
  if (bytes > 0) *field = micro::AlignedAlloc(static_cast<size_t>(bytes), 16, 0);
  if (!*field) {
    LOG(ERROR) << "Failed to alloc " << name;
    return false;
  }
  return true;
}

namespace {

using D = DnnLayerConfig;

// The shape callbacks take an untyped owner because WeightMatrix::Bind and the table store plain
// function pointers. They read the record's fields at the time of the call; 3 inputs and 2 outputs
// give 3 rows, 2 columns and size 6.
int64_t DnnShapeRows(const void* o) { return static_cast<const D*>(o)->n_inputs; }
int64_t DnnShapeCols(const void* o) { return static_cast<const D*>(o)->n_outputs; }
int64_t DnnShapeSize(const void* o) {
  const D* d = static_cast<const D*>(o);
  return CheckedProduct({d->n_inputs, d->n_outputs});
}

// Non-zero only for float records of version 0 or 1. With 2 inputs and 3 outputs, version 1
// expects 6 entries and version 2 expects none. The uint8 twin below tests the other weight type,
// so at most one of the two arrays is expected in a record.
int64_t ObsoleteFloatCount(const D& d) {
  return fields::RuleCount(d.weight_type == TYPE_FLOAT && d.version <= 1,
                         CheckedProduct({d.n_outputs, d.n_inputs}));
}
int64_t ObsoleteUint8Count(const D& d) {
  return fields::RuleCount(d.weight_type == TYPE_UINT8 && d.version <= 1,
                         CheckedProduct({d.n_outputs, d.n_inputs}));
}
int64_t OutputCount(const D& d) { return d.n_outputs; }
int64_t ConnectionCount(const D& d) { return d.n_input_connections; }

// These texts spell out the conditions that the count functions above compute. Text and function
// are paired in MakeDnnLayout, so a changed rule has to be changed in both places.
const char kObsoleteFloatInvariant[] =
    "0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
    "(this->n_outputs * this->n_inputs) : 0)";
const char kObsoleteUint8Invariant[] =
    "0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
    "(this->n_outputs * this->n_inputs) : 0)";
const char kOutputsInvariant[] = "0 == (this->n_outputs)";
const char kConnectionsInvariant[] = "0 == (this->n_input_connections)";

// Field ids, not positions, tie the table together: the deps lists and the final id list both
// refer to them. A count or shape callback uses other fields of the same record, and the deps list
// names fields it needs, such as 12 for the arrays sized by n_input_connections.
RecordLayout* MakeDnnLayout() {
  std::vector<FieldLayout> f;
  f.push_back(fields::Size32(1, "n_inputs", &D::n_inputs));
  f.push_back(fields::Size32(2, "n_outputs", &D::n_outputs));
  // The value left out on writing and the default on reading are both 1. If they differed, an
  // omitted activation would come back as another value.
  f.push_back(fields::Scalar(3, "activation", FieldKind::kInt32, &D::activation, 1, 1,
                           Emit::kNotValue, 1));
  // A record being read counts as version 1 until this field arrives, which keeps the obsolete
  // array counts in force for a stream without it. A newly constructed record is version 2, so
  // those counts are 0.
  f.push_back(fields::Version(17, &D::version));
  f.push_back(fields::Array(4, "OBSOLETE_weights", &D::OBSOLETE_weights, {7, 2, 1},
                          &ObsoleteFloatCount));
  // Invariant applies to f.back(), so it has to follow its own push_back directly; a field
  // inserted between the two would receive the rule instead.
  fields::Invariant(&f.back(), kObsoleteFloatInvariant, &ObsoleteFloatCount);
  f.push_back(fields::Array(6, "OBSOLETE_weights_uint8", &D::OBSOLETE_weights_uint8,
                          {7, 2, 1}, &ObsoleteUint8Count));
  fields::Invariant(&f.back(), kObsoleteUint8Invariant, &ObsoleteUint8Count);
  f.push_back(fields::Float(8, "OBSOLETE_weights_range_min", &D::OBSOLETE_weights_range_min, 0));
  f.push_back(fields::Float(9, "OBSOLETE_weights_range_max", &D::OBSOLETE_weights_range_max, 0));
  // Defaults to 1, unlike the other three bounds. With the maximum defaulting to 0, a record where
  // neither was set has its minimum above its maximum.
  f.push_back(fields::Float(10, "OBSOLETE_weight_dot_input_min",
                          &D::OBSOLETE_weight_dot_input_min, 1));
  f.push_back(fields::Float(11, "OBSOLETE_weight_dot_input_max",
                          &D::OBSOLETE_weight_dot_input_max, 0));
  f.push_back(fields::Array(5, "biases", &D::biases, {2}, &OutputCount));
  fields::Invariant(&f.back(), kOutputsInvariant, &OutputCount);
  f.push_back(fields::Scalar(7, "weight_type", FieldKind::kInt32, &D::weight_type, 0, 0,
                           Emit::kCustom));
  // The type is written for non-float records and whenever an obsolete array is present. A float
  // record that holds only weight_matrices leaves it out.
  f.back().emit_if = [](const void* r) {
    const D* d = static_cast<const D*>(r);
    return d->weight_type != TYPE_FLOAT || d->OBSOLETE_weights ||
           d->OBSOLETE_weights_uint8;
  };
  f.push_back(fields::Scalar(12, "n_input_connections", FieldKind::kInt16,
                           &D::n_input_connections, 0, 0, Emit::kAlways));
  // Size32 sets this flag itself but accepts only int32 members, so the int16 count sets it by
  // hand.
  f.back().nonnegative = true;
  f.push_back(fields::Array(13, "input_connection_ids", &D::input_connection_ids, {12},
                          &ConnectionCount));
  fields::Invariant(&f.back(), kConnectionsInvariant, &ConnectionCount);
  // Field 12 gives the number of matrices and fields 1 and 2 the shape they share. Two connections
  // with 3 inputs and 2 outputs mean two matrices of 6 elements each.
  f.push_back(fields::MatrixGroup(14, "weight_matrices", &D::weight_matrices, {12, 1, 2},
                                &ConnectionCount, &DnnShapeRows, &DnnShapeCols,
                                &DnnShapeSize));
  fields::Invariant(&f.back(), kConnectionsInvariant, &ConnectionCount);
  f.push_back(fields::Array(15, "weight_dot_input_min", &D::weight_dot_input_min, {12},
                          &ConnectionCount));
  fields::Invariant(&f.back(), kConnectionsInvariant, &ConnectionCount);
  f.push_back(fields::Array(16, "weight_dot_input_max", &D::weight_dot_input_max, {12},
                          &ConnectionCount));
  fields::Invariant(&f.back(), kConnectionsInvariant, &ConnectionCount);
  // This id order differs from the push order above: 7 stands before 4 and 6, whose counts depend
  // on the weight type.
  return new RecordLayout("DnnLayerConfig", std::move(f),
                        {1, 2, 3, 17, 7, 4, 6, 8, 9, 10, 11, 5, 12, 13, 14, 15, 16});
}

using A = DnnWithAuxInputLayerConfig;
// The columns come from the outer record's n_outputs, not from the one inside base_dnn. With 2
// auxiliary values and 3 outputs the matrix has 6 elements.
int64_t AuxRows(const void* o) { return static_cast<const A*>(o)->n_auxiliary; }
int64_t AuxCols(const void* o) { return static_cast<const A*>(o)->n_outputs; }
int64_t AuxSize(const void* o) {
  const A* a = static_cast<const A*>(o);
  return CheckedProduct({a->n_outputs, a->n_auxiliary});
}

RecordLayout* MakeAuxLayout() {
  std::vector<FieldLayout> f;
  f.push_back(fields::Nested(1, "base_dnn", &A::base_dnn));
  f.push_back(fields::Size32(2, "n_outputs", &A::n_outputs));
  f.push_back(fields::Size32(3, "n_auxiliary", &A::n_auxiliary));
  f.push_back(fields::Version(4, &A::version));
  // Left out whenever it is 0, with no custom condition like the one in the dense record.
  f.push_back(fields::Scalar(5, "weight_type", FieldKind::kInt32, &A::weight_type, 0, 0,
                           Emit::kNotValue, 0));
  f.push_back(fields::OptionalMatrix(6, "auxiliary_weight_matrix",
                                   &A::auxiliary_weight_matrix, {3, 2}, &AuxRows,
                                   &AuxCols, &AuxSize));
  return new RecordLayout("DnnWithAuxInputLayerConfig", std::move(f), {1, 2, 3, 4, 5, 6});
}

using E = EmbeddingLayerConfig;
RecordLayout* MakeEmbeddingLayout() {
  std::vector<FieldLayout> f;
  f.push_back(fields::Nested(1, "base_config", &E::base_config));
  // Overrides the usual always-written rule of Size32: a zero count is omitted and read back as
  // the default 0.
  f.push_back(fields::Size32(2, "n_sparse_inputs", &E::n_sparse_inputs, Emit::kNotValue));
  f.push_back(fields::Version(3, &E::version));
  f.push_back(fields::Scalar(4, "west_input", FieldKind::kBool, &E::west_input, 0, 0,
                           Emit::kNotValue, 0));
  return new RecordLayout("EmbeddingLayerConfig", std::move(f), {1, 2, 3, 4});
}

using S = SparseOutputDnnLayerConfig;
RecordLayout* MakeSparseLayout() {
  std::vector<FieldLayout> f;
  f.push_back(fields::Nested(1, "base_config", &S::base_config));
  f.push_back(fields::Size32(2, "n_sparse_outputs", &S::n_sparse_outputs, Emit::kNotValue));
  f.push_back(fields::Version(3, &S::version));
  return new RecordLayout("SparseOutputDnnLayerConfig", std::move(f), {1, 2, 3});
}

}  // namespace

const RecordLayout& DnnLayerConfig::Layout() {
  // Initialisation of a function-local static runs once even with concurrent callers. The table is
  // never deleted, so it stays usable for records destroyed late in program exit. The other three
  // Layout functions work the same way.
  static const RecordLayout* layout = MakeDnnLayout();
  return *layout;
}

DnnLayerConfig::DnnLayerConfig() { ConstructRecord(Layout(), this); }

// The arrays are plain pointers and need explicit frees. The matrices are dropped from last to
// first while the record they are bound to still exists.
DnnLayerConfig::~DnnLayerConfig() {
  micro::AlignedFree(&OBSOLETE_weights);
  micro::AlignedFree(&OBSOLETE_weights_uint8);
  micro::AlignedFree(&biases);
  micro::AlignedFree(&input_connection_ids);
  while (!weight_matrices.empty()) weight_matrices.pop_back();
  micro::AlignedFree(&weight_dot_input_min);
  micro::AlignedFree(&weight_dot_input_max);
}

bool DnnLayerConfig::Read(micro::IoStream* stream) {
  return ReadRecord(Layout(), this, stream);
}

bool DnnLayerConfig::Write(micro::IoOutputStream* stream) const {
  return WriteRecord(Layout(), this, stream);
}

bool DnnLayerConfig::alloc_input_connection_ids() {
  // A void** cannot point at an int16_t* member, hence the local copy. It is stored back even on
  // failure, because the old block is already freed and the member would otherwise dangle.
  void* p = input_connection_ids;
  bool ok = AllocConfigArray(&p, n_input_connections, sizeof(int16_t),
                             "input_connection_ids");
  input_connection_ids = static_cast<int16_t*>(p);
  return ok;
}

bool DnnLayerConfig::alloc_weight_dot_input_min() {
  void* p = weight_dot_input_min;
  // Two connections take 2 * 4 = 8 bytes, one float for each connection.
  bool ok = AllocConfigArray(&p, n_input_connections, sizeof(float),
                             "weight_dot_input_min");
  weight_dot_input_min = static_cast<float*>(p);
  return ok;
}

bool DnnLayerConfig::alloc_weight_dot_input_max() {
  void* p = weight_dot_input_max;
  bool ok = AllocConfigArray(&p, n_input_connections, sizeof(float),
                             "weight_dot_input_max");
  weight_dot_input_max = static_cast<float*>(p);
  return ok;
}

bool DnnLayerConfig::alloc_weight_matrices() {
  weight_matrices.clear();
  for (int i = 0; i < n_input_connections; ++i) {
    // Each matrix starts as TYPE_FLOAT whatever the record's weight_type says, and takes its shape
    // from this record through Bind. A count of zero or less leaves the group empty and still
    // returns true.
    weight_matrices.push_back(std::make_unique<WeightMatrix>(TYPE_FLOAT));
    weight_matrices.back()->Bind(this, &DnnShapeRows, &DnnShapeCols, &DnnShapeSize);
  }
  return true;
}

const RecordLayout& DnnWithAuxInputLayerConfig::Layout() {
  static const RecordLayout* layout = MakeAuxLayout();
  return *layout;
}
// The embedded base_dnn has already run its own constructor, with its own table, before this body
// starts.
DnnWithAuxInputLayerConfig::DnnWithAuxInputLayerConfig() { ConstructRecord(Layout(), this); }
DnnWithAuxInputLayerConfig::~DnnWithAuxInputLayerConfig() = default;
bool DnnWithAuxInputLayerConfig::Read(micro::IoStream* stream) {
  return ReadRecord(Layout(), this, stream);
}
bool DnnWithAuxInputLayerConfig::Write(micro::IoOutputStream* stream) const {
  return WriteRecord(Layout(), this, stream);
}

const RecordLayout& EmbeddingLayerConfig::Layout() {
  static const RecordLayout* layout = MakeEmbeddingLayout();
  return *layout;
}
EmbeddingLayerConfig::EmbeddingLayerConfig() { ConstructRecord(Layout(), this); }
EmbeddingLayerConfig::~EmbeddingLayerConfig() = default;
bool EmbeddingLayerConfig::Read(micro::IoStream* stream) {
  return ReadRecord(Layout(), this, stream);
}
bool EmbeddingLayerConfig::Write(micro::IoOutputStream* stream) const {
  return WriteRecord(Layout(), this, stream);
}

const RecordLayout& SparseOutputDnnLayerConfig::Layout() {
  static const RecordLayout* layout = MakeSparseLayout();
  return *layout;
}
SparseOutputDnnLayerConfig::SparseOutputDnnLayerConfig() { ConstructRecord(Layout(), this); }
SparseOutputDnnLayerConfig::~SparseOutputDnnLayerConfig() = default;
bool SparseOutputDnnLayerConfig::Read(micro::IoStream* stream) {
  return ReadRecord(Layout(), this, stream);
}
bool SparseOutputDnnLayerConfig::Write(micro::IoOutputStream* stream) const {
  return WriteRecord(Layout(), this, stream);
}

}  // namespace tessel
