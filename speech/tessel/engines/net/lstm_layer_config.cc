/*
 * Describes the LSTM layer record as a table of fields and has the shared record code construct,
 * read and write it from that table. MakeLayout fills two lists, the fields in declaration order
 * and their ids in write order, largely from gate tables that pair ids with member pointers. Each
 * array has a count function, used for its payload and for the check on a missing array. Layout
 * builds the table once, and the constructor, destructor, Read and Write all go through it. The
 * alloc operations size arrays and matrix groups from the record's current counts, so those counts
 * must be set first.
 */
#include "speech/tessel/engines/net/lstm_layer_config.h"

#include <string>

#include "speech/micro/data/data_struct_util.h"
#include "speech/tessel/engines/net/dnn_layer_config.h"
#include "speech/tessel/engines/net/record_codec.h"
#include "speech/tessel/engines/net/field_table.h"

namespace tessel {
namespace {

using L = LstmLayerConfig;

// Field ids
constexpr uint8_t kNInputs = 1, kNOutputs = 2, kNCells = 3, kHasProjection = 5,
                  kNConnections = 81, kWeightType = 20, kCouple = 104;

// Shapes.
int64_t CellRows(const void* o) { return static_cast<const L*>(o)->n_cells; }
// The shape functions take the owner as an untyped pointer and read its fields at the time of the
// call, so a bound matrix follows later changes to the counts.
int64_t InputCols(const void* o) { return static_cast<const L*>(o)->n_inputs; }
int64_t OutputCols(const void* o) { return static_cast<const L*>(o)->n_outputs; }
int64_t OneCol(const void*) { return 1; }
// Both factors can come from a model file, so the product goes through CheckedProduct and not a
// bare multiplication.
int64_t CellsTimesInputs(const void* o) {
  const L* l = static_cast<const L*>(o);
  return CheckedProduct({l->n_cells, l->n_inputs});
}
int64_t CellsTimesOutputs(const void* o) {
  const L* l = static_cast<const L*>(o);
  return CheckedProduct({l->n_cells, l->n_outputs});
}

// Counts; each is also the value its invariant requires to be 0.
bool FloatRule(const L& l) { return l.weight_type == TYPE_FLOAT && l.version <= 1; }
// At most one of the two rules holds for a record, so an obsolete array has a nonzero count in its
// float form or its 8-bit form, not in both. From version 2 on neither holds.
bool Uint8Rule(const L& l) { return l.weight_type == TYPE_UINT8 && l.version <= 1; }
// With 2 cells and 3 inputs a version-1 float record gives 6. The same record at version 2, or
// with 8-bit weights, gives 0, and the array may then be absent.
int64_t InputFloat(const L& l) {
  return fields::RuleCount(FloatRule(l), CheckedProduct({l.n_cells, l.n_inputs}));
}
int64_t InputUint8(const L& l) {
  return fields::RuleCount(Uint8Rule(l), CheckedProduct({l.n_cells, l.n_inputs}));
}
int64_t RecurrentFloat(const L& l) {
  return fields::RuleCount(FloatRule(l), CheckedProduct({l.n_cells, l.n_outputs}));
}
int64_t RecurrentUint8(const L& l) {
  return fields::RuleCount(Uint8Rule(l), CheckedProduct({l.n_cells, l.n_outputs}));
}
// A peephole has one weight per cell, so the count is n_cells with no second factor.
int64_t PeepholeFloat(const L& l) { return fields::RuleCount(FloatRule(l), l.n_cells); }
int64_t PeepholeUint8(const L& l) { return fields::RuleCount(Uint8Rule(l), l.n_cells); }
// The projection arrays also depend on has_projection_matrix. Without the flag their count is 0
// whatever the type and version are.
int64_t ProjectionFloat(const L& l) {
  return fields::RuleCount(l.has_projection_matrix && FloatRule(l),
                         CheckedProduct({l.n_outputs, l.n_cells}));
}
int64_t ProjectionUint8(const L& l) {
  return fields::RuleCount(l.has_projection_matrix && Uint8Rule(l),
                         CheckedProduct({l.n_outputs, l.n_cells}));
}
int64_t Connections(const L& l) { return l.n_input_connections; }
// Coupled gates have no forget inputs of their own, so the forget matrices and bounds must be
// empty however many connections there are.
int64_t ForgetConnections(const L& l) {
  return l.couple_input_forget_gates ? 0 : l.n_input_connections;
}
// One block of n_cells biases per gate. Two cells need 8 values, or 6 when the coupled gates drop
// the forget block.
int64_t InputBiases(const L& l) {
  return CheckedProduct({l.couple_input_forget_gates ? 3 : 4, l.n_cells});
}
int64_t OutputBiases(const L& l) { return l.n_outputs; }

// These texts end up in the log after "Check failed: " when an array is missing. The tests match
// them literally, so they have to change together with the count functions they describe.
const char kConnectionsText[] = "0 == (this->n_input_connections)";
const char kForgetConnectionsText[] =
    "0 == (this->couple_input_forget_gates ? 0 : this->n_input_connections)";

// Spells out the same condition as FloatRule or Uint8Rule followed by the product. Nothing ties
// the text to the code, so an edit to either rule needs the same edit here.
std::string RuleText(const char* type, const std::string& product) {
  return std::string("0 == ((this->weight_type == ") + type +
         " && this->version <= 1) ? " + product + " : 0)";
}

// The gate tables. Ids follow the field tables of the record.
struct InputGate {
  // Becomes part of the field names. MakeLayout also compares it with "forget" to pick out the
  // gate that coupling affects.
  const char* gate;
  uint8_t obsolete, obsolete_uint8, range_min, range_max, dot_min, dot_max, matrices,
      dot_array_min, dot_array_max;
  // Members are held as pointers to members, so one loop can set up the fields of all four gates.
  float* L::*obsolete_field;
  uint8_t* L::*obsolete_uint8_field;
  float L::*range_min_field;
  float L::*range_max_field;
  float L::*dot_min_field;
  float L::*dot_max_field;
  WeightMatrixGroup L::*matrices_field;
  float* L::*dot_array_min_field;
  float* L::*dot_array_max_field;
};

// The nine ids are positional and must follow the order of the struct: obsolete float and 8-bit
// arrays, range, scalar bounds, matrices, bound arrays. They share one type, so two swapped ids
// would still compile and bind the wrong fields. The gate name is pasted into the member names, so
// INPUT_GATE(cell, 37, ...) ties id 37 to OBSOLETE_input_to_cell_weights.
#define INPUT_GATE(g, a, b, c, d, e, f, m, n, o)                                     \
  InputGate {                                                                        \
    #g, a, b, c, d, e, f, m, n, o, &L::OBSOLETE_input_to_##g##_weights,             \
        &L::OBSOLETE_input_to_##g##_weights_uint8,                                   \
        &L::OBSOLETE_input_to_##g##_weights_range_min,                               \
        &L::OBSOLETE_input_to_##g##_weights_range_max,                               \
        &L::OBSOLETE_input_to_##g##_dot_input_min,                                   \
        &L::OBSOLETE_input_to_##g##_dot_input_max, &L::input_to_##g##_weight_matrices, \
        &L::input_to_##g##_dot_input_min, &L::input_to_##g##_dot_input_max          \
  }
// The row order sets both the declaration order and the write order of these fields. Ids are part
// of the stored format, so changing one makes existing records unreadable.
const InputGate kInputGates[] = {
    INPUT_GATE(input, 6, 14, 21, 22, 57, 58, 83, 84, 85),
    INPUT_GATE(forget, 33, 34, 35, 36, 59, 60, 86, 87, 88),
    INPUT_GATE(cell, 37, 38, 39, 40, 61, 62, 89, 90, 91),
    INPUT_GATE(output, 41, 42, 43, 44, 63, 64, 92, 93, 94),
};
#undef INPUT_GATE

// Recurrent, projection and peephole groups share one form: obsolete float and 8-bit
// arrays, their range, an optional matrix and a pair of scalar bounds.
struct MatrixGate {
  // Also the stem for three more names, made by adding _uint8, _range_min and _range_max.
  std::string obsolete_name;  // Name of the obsolete float array.
  std::string matrix_name;
  std::string dot_min_name, dot_max_name;
  uint8_t obsolete, obsolete_uint8, range_min, range_max, matrix, dot_min, dot_max;
  float* L::*obsolete_field;
  uint8_t* L::*obsolete_uint8_field;
  float L::*range_min_field;
  float L::*range_max_field;
  std::unique_ptr<WeightMatrix> L::*matrix_field;
  float L::*dot_min_field;
  float L::*dot_max_field;
};

// The obsolete float member gives the names of its 8-bit and range members by pasting, so those
// members must keep the same stem. The matrix and the two bounds are named in full because they do
// not share it.
#define MATRIX_GATE(obs, mat, dmin, dmax, a, b, c, d, e, f, g)                       \
  MatrixGate {                                                                       \
    #obs, #mat, #dmin, #dmax, a, b, c, d, e, f, g, &L::obs, &L::obs##_uint8,         \
        &L::obs##_range_min, &L::obs##_range_max, &L::mat, &L::dmin, &L::dmax        \
  }
const MatrixGate kRecurrentGates[] = {
    MATRIX_GATE(OBSOLETE_recurrent_to_input_weights, recurrent_to_input_weights_matrix,
                recurrent_to_input_dot_input_min, recurrent_to_input_dot_input_max, 7,
                15, 23, 24, 96, 65, 66),
    MATRIX_GATE(OBSOLETE_recurrent_to_forget_weights, recurrent_to_forget_weights_matrix,
                recurrent_to_forget_dot_input_min, recurrent_to_forget_dot_input_max, 45,
                46, 47, 48, 97, 67, 68),
    MATRIX_GATE(OBSOLETE_recurrent_to_cell_weights, recurrent_to_cell_weights_matrix,
                recurrent_to_cell_dot_input_min, recurrent_to_cell_dot_input_max, 49, 50,
                51, 52, 98, 69, 70),
    MATRIX_GATE(OBSOLETE_recurrent_to_output_weights, recurrent_to_output_weights_matrix,
                recurrent_to_output_dot_input_min, recurrent_to_output_dot_input_max, 53,
                54, 55, 56, 99, 71, 72),
};
// Kept apart from the recurrent gates because its shape is n_outputs by n_cells and its arrays
// exist only with has_projection_matrix.
const MatrixGate kProjection =
    MATRIX_GATE(OBSOLETE_output_weights, output_weights_matrix,
                output_weights_dot_block_output_min, output_weights_dot_block_output_max,
                8, 16, 25, 26, 100, 79, 80);
// There is no cell row: the record has peephole weights for the input, forget and output gates.
const MatrixGate kPeepholeGates[] = {
    MATRIX_GATE(OBSOLETE_input_gate_weights, input_gate_weights_matrix,
                input_gate_dot_cell_min, input_gate_dot_cell_max, 11, 17, 27, 28, 101, 73,
                74),
    MATRIX_GATE(OBSOLETE_forget_gate_weights, forget_gate_weights_matrix,
                forget_gate_dot_cell_min, forget_gate_dot_cell_max, 12, 18, 29, 30, 102,
                75, 76),
    MATRIX_GATE(OBSOLETE_output_gate_weights, output_gate_weights_matrix,
                output_gate_dot_cell_min, output_gate_dot_cell_max, 13, 19, 31, 32, 103,
                77, 78),
};
#undef MATRIX_GATE

struct LayerNormScale {
  const char* name;
  uint8_t id;
  std::unique_ptr<WeightMatrix> L::*field;
};
// The cell scale, id 113, stands before the output scale, id 112. The row order is what counts for
// writing, so the ids do not ascend here.
const LayerNormScale kLayerNormScales[] = {
    {"input_gate_ln_scale_weights_matrix", 110, &L::input_gate_ln_scale_weights_matrix},
    {"forget_gate_ln_scale_weights_matrix", 111, &L::forget_gate_ln_scale_weights_matrix},
    {"cell_ln_scale_weights_matrix", 113, &L::cell_ln_scale_weights_matrix},
    {"output_gate_ln_scale_weights_matrix", 112, &L::output_gate_ln_scale_weights_matrix},
};

// How the obsolete arrays and matrix of a MatrixGate are sized.
struct GateShape {
  int64_t (*float_count)(const L&);
  int64_t (*uint8_count)(const L&);
  // Ids that must be read before the arrays, because the count functions use their values.
  std::vector<uint8_t> obsolete_deps;
  // Shorter than the list above: weight_type is left out, since a matrix carries its own storage
  // type.
  std::vector<uint8_t> matrix_deps;
  WeightMatrix::ShapeFn rows, cols, size;
  std::string product_text;
  // Affects the message text only. The count functions test has_projection_matrix themselves, so
  // the two must agree.
  bool projection;
};

// Appends the seven fields of one group to f and the same seven ids to order. A field added to one
// list needs its id in the other.
void AddMatrixGate(const MatrixGate& g, const GateShape& shape,
                   std::vector<FieldLayout>* f, std::vector<uint8_t>* order) {
  f->push_back(fields::Array(g.obsolete, g.obsolete_name, g.obsolete_field,
                           shape.obsolete_deps, shape.float_count));
  std::string prefix = shape.projection ? "this->has_projection_matrix && " : "";
  // The count function serves twice: it sizes the payload when the id is present and must give 0
  // when the array is missing at the end of a read.
  fields::Invariant(&f->back(),
                  "0 == ((" + prefix + "this->weight_type == TYPE_FLOAT && this->version "
                  "<= 1) ? " + shape.product_text + " : 0)",
                  shape.float_count);
  f->push_back(fields::Array(g.obsolete_uint8, g.obsolete_name + "_uint8",
                           g.obsolete_uint8_field, shape.obsolete_deps, shape.uint8_count));
  fields::Invariant(&f->back(),
                  "0 == ((" + prefix + "this->weight_type == TYPE_UINT8 && this->version "
                  "<= 1) ? " + shape.product_text + " : 0)",
                  shape.uint8_count);
  f->push_back(fields::Float(g.range_min, g.obsolete_name + "_range_min", g.range_min_field, 0));
  f->push_back(fields::Float(g.range_max, g.obsolete_name + "_range_max", g.range_max_field, 0));
  f->push_back(fields::OptionalMatrix(g.matrix, g.matrix_name, g.matrix_field,
                                    shape.matrix_deps, shape.rows, shape.cols, shape.size));
  // The bounds default to a minimum of 1 and a maximum of 0. A bound equal to its default is not
  // written, so a minimum of 0 is stored and a minimum of 1 is not.
  f->push_back(fields::Float(g.dot_min, g.dot_min_name, g.dot_min_field, 1));
  f->push_back(fields::Float(g.dot_max, g.dot_max_name, g.dot_max_field, 0));
  order->insert(order->end(), {g.obsolete, g.obsolete_uint8, g.range_min, g.range_max,
                               g.matrix, g.dot_min, g.dot_max});
}

// Looks at pointers, not counts, because a set array has its id written even when its count is 0,
// and that id needs weight_type before it.
bool AnyObsoletePresent(const L& l) {
  for (const InputGate& g : kInputGates) {
    // The dot binds tighter than the member pointer operator, so this reads as
    // l.*(g.obsolete_field).
    if (l.*g.obsolete_field || l.*g.obsolete_uint8_field) return true;
  }
  for (const MatrixGate& g : kRecurrentGates) {
    if (l.*g.obsolete_field || l.*g.obsolete_uint8_field) return true;
  }
  for (const MatrixGate& g : kPeepholeGates) {
    if (l.*g.obsolete_field || l.*g.obsolete_uint8_field) return true;
  }
  return l.OBSOLETE_output_weights || l.OBSOLETE_output_weights_uint8;
}

// Builds the table in one pass. Each field goes into f and its id into order, which must end up
// naming the same ids in an order where dependencies come first.
RecordLayout* MakeLayout() {
  std::vector<FieldLayout> f;  // Declaration order.
  // Ids in write order. Version and weight_type, 95 and 20, come ahead of the arrays: the reader
  // works out payload lengths from the values it has so far, so a version of 2 arriving after an
  // obsolete array would be too late for it.
  std::vector<uint8_t> order = {1, 2, 3, 4, 5, 81, 82, 95, 20};

  f.push_back(fields::Size32(kNInputs, "n_inputs", &L::n_inputs));
  f.push_back(fields::Size32(kNOutputs, "n_outputs", &L::n_outputs));
  f.push_back(fields::Size32(kNCells, "n_cells", &L::n_cells));
  f.push_back(fields::Float(4, "cell_limit", &L::cell_limit, 0));
  f.push_back(fields::Scalar(kHasProjection, "has_projection_matrix", FieldKind::kBool,
                           &L::has_projection_matrix, 0, 0, Emit::kCustom));
  // The flag is written when true, and also when a projection array is set, since ids 8 and 16 are
  // refused if id 5 has not been read before them.
  f.back().emit_if = [](const void* r) {
    const L* l = static_cast<const L*>(r);
    return l->has_projection_matrix || l->OBSOLETE_output_weights ||
           l->OBSOLETE_output_weights_uint8;
  };
  f.push_back(fields::Scalar(kNConnections, "n_input_connections", FieldKind::kInt16,
                           &L::n_input_connections, 0, 0, Emit::kAlways));
  // The count is a signed 16-bit value that sizes arrays and matrix groups, so a negative one has
  // no meaning.
  f.back().nonnegative = true;
  f.push_back(fields::Array(82, "input_connection_ids", &L::input_connection_ids,
                          {kNConnections}, &Connections));
  fields::Invariant(&f.back(), kConnectionsText, &Connections);
  f.push_back(fields::Version(95, &L::version));

  for (const InputGate& g : kInputGates) {
    const bool forget = std::string(g.gate) == "forget";
    const std::string stem = std::string("input_to_") + g.gate;
    // Version is not listed as a dependency, because a record without that field is valid and
    // counts as version 1.
    f.push_back(fields::Array(g.obsolete, "OBSOLETE_" + stem + "_weights", g.obsolete_field,
                            {kWeightType, kNCells, kNInputs}, &InputFloat));
    fields::Invariant(&f.back(), RuleText("TYPE_FLOAT", "(this->n_cells * this->n_inputs)"),
                    &InputFloat);
    f.push_back(fields::Array(g.obsolete_uint8, "OBSOLETE_" + stem + "_weights_uint8",
                            g.obsolete_uint8_field, {kWeightType, kNCells, kNInputs},
                            &InputUint8));
    fields::Invariant(&f.back(), RuleText("TYPE_UINT8", "(this->n_cells * this->n_inputs)"),
                    &InputUint8);
    f.push_back(fields::Float(g.range_min, "OBSOLETE_" + stem + "_weights_range_min",
                            g.range_min_field, 0));
    f.push_back(fields::Float(g.range_max, "OBSOLETE_" + stem + "_weights_range_max",
                            g.range_max_field, 0));
    f.push_back(fields::Float(g.dot_min, "OBSOLETE_" + stem + "_dot_input_min",
                            g.dot_min_field, 1));
    f.push_back(fields::Float(g.dot_max, "OBSOLETE_" + stem + "_dot_input_max",
                            g.dot_max_field, 0));
    order.insert(order.end(), {g.obsolete, g.obsolete_uint8, g.range_min, g.range_max,
                               g.dot_min, g.dot_max});
    // The two flags go in here, after the obsolete forget fields and before the forget matrices.
    // The coupling flag must be written before the ids whose count reads it: 86, 87, 88 and,
    // further on, the input biases.
    if (forget) {
      f.push_back(fields::Scalar(kCouple, "couple_input_forget_gates", FieldKind::kBool,
                               &L::couple_input_forget_gates, 0, 0, Emit::kAlways));
      // Written only when false. The reader fills in true when the id is absent.
      f.push_back(fields::Scalar(105, "use_peephole_connections", FieldKind::kBool,
                               &L::use_peephole_connections, 1, 1, Emit::kNotValue, 1));
      order.insert(order.end(), {kCouple, 105});
    }
    // The count and its text are chosen together, so the logged condition is the one that was
    // tested.
    auto count = forget ? &ForgetConnections : &Connections;
    const char* text = forget ? kForgetConnectionsText : kConnectionsText;
    f.push_back(fields::MatrixGroup(g.matrices, stem + "_weight_matrices", g.matrices_field,
                                  {kNConnections, kNCells, kNInputs}, count, &CellRows,
                                  &InputCols, &CellsTimesInputs));
    fields::Invariant(&f.back(), text, count);
    // The forget count also reads the coupling flag. It is not a dependency, as an absent flag
    // simply means uncoupled, so it is named separately here.
    if (forget) f.back().extra_locks = {kCouple};
    f.push_back(fields::Array(g.dot_array_min, stem + "_dot_input_min",
                            g.dot_array_min_field, {kNConnections}, count));
    fields::Invariant(&f.back(), text, count);
    if (forget) f.back().extra_locks = {kCouple};
    f.push_back(fields::Array(g.dot_array_max, stem + "_dot_input_max",
                            g.dot_array_max_field, {kNConnections}, count));
    fields::Invariant(&f.back(), text, count);
    if (forget) f.back().extra_locks = {kCouple};
    order.insert(order.end(), {g.matrices, g.dot_array_min, g.dot_array_max});
  }

  // Rows are cells and columns are outputs, so 3 cells and 2 outputs make 6 weights per gate.
  const GateShape recurrent{&RecurrentFloat, &RecurrentUint8, {kWeightType, kNCells, kNOutputs},
                            {kNCells, kNOutputs}, &CellRows, &OutputCols, &CellsTimesOutputs,
                            "(this->n_cells * this->n_outputs)", false};
  for (const MatrixGate& g : kRecurrentGates) AddMatrixGate(g, recurrent, &f, &order);

  for (const LayerNormScale& s : kLayerNormScales) {
    // One scale per cell, stored as a single column. There is no invariant, so a record may leave
    // these matrices out at any cell count.
    f.push_back(fields::OptionalMatrix(s.id, s.name, s.field, {kNCells}, &CellRows, &OneCol,
                                     &CellRows));
    order.push_back(s.id);
  }

  // Rows and columns are swapped against the recurrent shape. CellsTimesOutputs still serves as
  // the size, because the product is the same either way.
  const GateShape projection{&ProjectionFloat, &ProjectionUint8,
                             {kHasProjection, kWeightType, kNCells, kNOutputs},
                             {kNCells, kNOutputs}, &OutputCols, &CellRows,
                             &CellsTimesOutputs, "(this->n_outputs * this->n_cells)", true};
  AddMatrixGate(kProjection, projection, &f, &order);

  // A bias count that does not fit the coupling flag would misread the bytes that follow, so the
  // flag is locked along with n_cells.
  f.push_back(fields::Array(9, "input_biases", &L::input_biases, {kNCells}, &InputBiases));
  f.back().extra_locks = {kCouple};
  fields::Invariant(&f.back(), "0 == ((this->couple_input_forget_gates ? 3 : 4) * this->n_cells)",
                  &InputBiases);
  f.push_back(fields::Array(10, "output_biases", &L::output_biases, {kNOutputs}, &OutputBiases));
  fields::Invariant(&f.back(), "0 == (this->n_outputs)", &OutputBiases);
  order.insert(order.end(), {9, 10});

  // A column of n_cells values, which is why CellRows serves as both the row count and the size.
  const GateShape peephole{&PeepholeFloat, &PeepholeUint8, {kWeightType, kNCells},
                           {kNCells}, &CellRows, &OneCol, &CellRows, "this->n_cells", false};
  for (const MatrixGate& g : kPeepholeGates) AddMatrixGate(g, peephole, &f, &order);

  // Declared last, but its id is already near the front of order, so it must not be added there
  // again.
  f.push_back(fields::Scalar(kWeightType, "weight_type", FieldKind::kInt32, &L::weight_type, 0,
                           0, Emit::kCustom));
  f.back().emit_if = [](const void* r) {
    const L* l = static_cast<const L*>(r);
    // A float record with no obsolete arrays leaves the type out, and the reader then assumes
    // float. Any obsolete array forces it to be written, since the reader refuses those arrays
    // until the type is known.
    return l->weight_type != TYPE_FLOAT || AnyObsoletePresent(*l);
  };

  return new RecordLayout("LstmLayerConfig", std::move(f), std::move(order));
}

// Optional matrices the allocation operations make.
WeightMatrix* NewMatrix(L* l, std::unique_ptr<WeightMatrix>* field, WeightMatrix::ShapeFn rows,
                        WeightMatrix::ShapeFn cols, WeightMatrix::ShapeFn size) {
  *field = std::make_unique<WeightMatrix>(TYPE_FLOAT);
  (*field)->Bind(l, rows, cols, size);
  // The record keeps ownership, and a matrix made by an earlier call has been destroyed by now.
  // The new one has a shape but no values have been allocated here.
  return field->get();
}

bool AllocGroup(L* l, WeightMatrixGroup* group, bool skip) {
  // Clearing comes before the early return, so a group filled earlier is emptied when the gate
  // takes no matrices.
  group->clear();
  if (skip) return true;
  for (int i = 0; i < l->n_input_connections; ++i) {
    group->push_back(std::make_unique<WeightMatrix>(TYPE_FLOAT));
    // The shape functions will be called with this record, so the matrices belong to it and cannot
    // serve another one.
    group->back()->Bind(l, &CellRows, &InputCols, &CellsTimesInputs);
  }
  return true;
}

// Goes through a local void pointer because AllocConfigArray works on untyped arrays. The pointer
// is copied back before returning, on failure as well, so the field holds whatever the call left
// in it.
bool AllocFloats(float** field, int64_t count, const char* name) {
  void* p = *field;
  bool ok = AllocConfigArray(&p, count, sizeof(float), name);
  *field = static_cast<float*>(p);
  return ok;
}

}  // namespace

// Built on first use and never deleted, so a record destroyed during program exit can still find
// its table in the destructor.
const RecordLayout& LstmLayerConfig::Layout() {
  static const RecordLayout* layout = MakeLayout();
  return *layout;
}

LstmLayerConfig::LstmLayerConfig() { ConstructRecord(Layout(), this); }

// Frees the raw arrays by walking the table, while matrices and groups release themselves. A new
// raw array member is freed only if it has an array entry in the table, and its memory must come
// from the matching aligned allocator.
LstmLayerConfig::~LstmLayerConfig() {
  for (const FieldLayout& f : Layout().fields) {
    if (f.kind == FieldKind::kArray) micro::AlignedFree(static_cast<void**>(f.at(this)), 16, 0);
  }
}

bool LstmLayerConfig::Read(micro::IoStream* stream) {
  return ReadRecord(Layout(), this, stream);
}

bool LstmLayerConfig::Write(micro::IoOutputStream* stream) const {
  return WriteRecord(Layout(), this, stream);
}

// Uses the current n_input_connections, so set that count first. Changing it later leaves the
// array at its old length.
bool LstmLayerConfig::alloc_input_connection_ids() {
  void* p = input_connection_ids;
  bool ok = AllocConfigArray(&p, n_input_connections, sizeof(int16_t),
                             "input_connection_ids");
  input_connection_ids = static_cast<int16_t*>(p);
  return ok;
}

// The count argument is an expression over members, evaluated at each call. Its parentheses in the
// last function matter: the forget gate passes a conditional, and without them "== 0" would join
// its last branch. With coupled gates the skip argument would then be 0, and matrices would be
// made for a gate that must have none.
#define DOT_ALLOC(g, count)                                                        \
  bool LstmLayerConfig::alloc_input_to_##g##_dot_input_min() {                     \
    return AllocFloats(&input_to_##g##_dot_input_min, count,                       \
                       "input_to_" #g "_dot_input_min");                           \
  }                                                                                \
  bool LstmLayerConfig::alloc_input_to_##g##_dot_input_max() {                     \
    return AllocFloats(&input_to_##g##_dot_input_max, count,                       \
                       "input_to_" #g "_dot_input_max");                           \
  }                                                                                \
  bool LstmLayerConfig::alloc_input_to_##g##_weight_matrices() {                   \
    return AllocGroup(this, &input_to_##g##_weight_matrices, (count) == 0);        \
  }
// The bound arrays and the matrices of a gate share one count, so they stay the same length if all
// three are called after the last change to it.
DOT_ALLOC(input, n_input_connections)
DOT_ALLOC(forget, couple_input_forget_gates ? 0 : n_input_connections)
DOT_ALLOC(cell, n_input_connections)
DOT_ALLOC(output, n_input_connections)
#undef DOT_ALLOC

#define MATRIX_ALLOC(field, rows, cols, size)              \
  WeightMatrix* LstmLayerConfig::alloc_##field() {         \
    return NewMatrix(this, &field, rows, cols, size);      \
  }
MATRIX_ALLOC(recurrent_to_input_weights_matrix, &CellRows, &OutputCols, &CellsTimesOutputs)
MATRIX_ALLOC(recurrent_to_forget_weights_matrix, &CellRows, &OutputCols, &CellsTimesOutputs)
MATRIX_ALLOC(recurrent_to_cell_weights_matrix, &CellRows, &OutputCols, &CellsTimesOutputs)
MATRIX_ALLOC(recurrent_to_output_weights_matrix, &CellRows, &OutputCols, &CellsTimesOutputs)
MATRIX_ALLOC(output_weights_matrix, &OutputCols, &CellRows, &CellsTimesOutputs)
MATRIX_ALLOC(input_gate_weights_matrix, &CellRows, &OneCol, &CellRows)
MATRIX_ALLOC(forget_gate_weights_matrix, &CellRows, &OneCol, &CellRows)
MATRIX_ALLOC(output_gate_weights_matrix, &CellRows, &OneCol, &CellRows)
#undef MATRIX_ALLOC

}  // namespace tessel
