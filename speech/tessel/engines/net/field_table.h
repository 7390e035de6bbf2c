// Small builders for the field tables of the configuration records. Internal to the
// record sources of this folder.
#ifndef SPEECH_TESSEL_ENGINES_NET_FIELD_TABLE_H_
#define SPEECH_TESSEL_ENGINES_NET_FIELD_TABLE_H_

#include <string>
#include <utility>
#include <vector>

#include "speech/tessel/engines/net/record_codec.h"

namespace tessel {
namespace fields {

// Address of member |m| of record type |R|.
template <typename R, typename T>
std::function<void*(void*)> At(T R::*m) {
  return [m](void* r) -> void* { return &(static_cast<R*>(r)->*m); };
}

template <typename R, typename T>
FieldLayout Scalar(uint8_t id, std::string name, FieldKind kind, T R::*m,
                 double read_default, double construction, Emit emit,
                 double emit_unless = 0) {
  FieldLayout f;
  f.id = id;
  f.name = std::move(name);
  f.kind = kind;
  f.at = At(m);
  f.read_default = read_default;
  f.construction = construction;
  f.emit = emit;
  f.emit_unless = emit_unless;
  return f;
}

// An int32 size field written always, default and construction 0, never negative.
template <typename R>
FieldLayout Size32(uint8_t id, std::string name, int32_t R::*m, Emit emit = Emit::kAlways) {
  FieldLayout f = Scalar(id, std::move(name), FieldKind::kInt32, m, 0, 0, emit, 0);
  f.nonnegative = true;
  return f;
}

// A float bound, written when it differs from its default.
template <typename R>
FieldLayout Float(uint8_t id, std::string name, float R::*m, double def) {
  return Scalar(id, std::move(name), FieldKind::kFloat32, m, def, def, Emit::kNotValue,
                def);
}

// A layer record's version: read as 1 until its field says otherwise, constructed 2.
template <typename R>
FieldLayout Version(uint8_t id, uint16_t R::*m) {
  FieldLayout f = Scalar(id, "version", FieldKind::kUint16, m, 1, 2, Emit::kAlways);
  f.has_read_start = true;
  f.read_start = 1;
  return f;
}

// An array whose count is a function of the record, written when present.
template <typename R, typename T>
FieldLayout Array(uint8_t id, std::string name, T* R::*m, std::vector<uint8_t> deps,
                int64_t (*count)(const R&)) {
  FieldLayout f;
  f.id = id;
  f.name = std::move(name);
  f.kind = FieldKind::kArray;
  f.at = At(m);
  f.element_size = sizeof(T);
  f.deps = std::move(deps);
  f.count = [count](const void* r, int64_t* out) {
    *out = count(*static_cast<const R*>(r));
    return *out >= 0;
  };
  f.emit = Emit::kPresent;
  return f;
}

// An invariant for an absent field: |value| must be 0.
template <typename R>
void Invariant(FieldLayout* f, std::string text, int64_t (*value)(const R&)) {
  f->invariant = std::move(text);
  f->invariant_holds = [value](const void* r) {
    return value(*static_cast<const R*>(r)) == 0;
  };
}

template <typename R>
FieldLayout MatrixGroup(uint8_t id, std::string name, WeightMatrixGroup R::*m,
                      std::vector<uint8_t> deps, int64_t (*count)(const R&),
                      WeightMatrix::ShapeFn rows, WeightMatrix::ShapeFn cols,
                      WeightMatrix::ShapeFn size) {
  FieldLayout f;
  f.id = id;
  f.name = std::move(name);
  f.kind = FieldKind::kMatrixGroup;
  f.at = At(m);
  f.deps = std::move(deps);
  f.count = [count](const void* r, int64_t* out) {
    *out = count(*static_cast<const R*>(r));
    return *out >= 0;
  };
  f.rows = rows;
  f.cols = cols;
  f.size = size;
  return f;
}

template <typename R>
FieldLayout OptionalMatrix(uint8_t id, std::string name,
                         std::unique_ptr<WeightMatrix> R::*m, std::vector<uint8_t> deps,
                         WeightMatrix::ShapeFn rows, WeightMatrix::ShapeFn cols,
                         WeightMatrix::ShapeFn size) {
  FieldLayout f;
  f.id = id;
  f.name = std::move(name);
  f.kind = FieldKind::kOptionalMatrix;
  f.at = At(m);
  f.deps = std::move(deps);
  f.rows = rows;
  f.cols = cols;
  f.size = size;
  return f;
}

// A nested record held by value, read in place; required ("Not implemented yet").
template <typename R, typename N>
FieldLayout Nested(uint8_t id, std::string name, N R::*m) {
  FieldLayout f;
  f.id = id;
  f.name = std::move(name);
  f.kind = FieldKind::kNested;
  f.at = [m](void* r) -> void* {
    return static_cast<micro::DataStruct*>(&(static_cast<R*>(r)->*m));
  };
  f.absent = Absent::kNotImplemented;
  return f;
}

// The obsolete-array count: |n| when |weight_type| matches and the record is at most
// version 1, else 0.
inline int64_t RuleCount(bool rule, int64_t n) { return rule ? n : 0; }

}  // namespace fields
}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_FIELD_TABLE_H_
