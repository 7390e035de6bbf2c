/*
 * Describes how connections, layers and whole networks are laid out on the wire and lets generic
 * record functions construct, read and write them. Each class has a static layout table, and its
 * constructor, Read and Write pass that table on together with the object. A layer's payload is a
 * union: its type number is read first and then selects the record class to create. Ownership runs
 * downward, with the network deleting its layers and a layer deleting its record, connections and
 * name. Reading keeps the version it finds; upgrading is a separate step.
 */
#include "speech/tessel/engines/net/neural_network_config.h"

#include <cstring>

#include "base/logging.h"
#include "speech/micro/data/data_struct_util.h"
#include "speech/tessel/engines/net/convolution_layer_config.h"
#include "speech/tessel/engines/net/dnn_layer_config.h"
#include "speech/tessel/engines/net/lstm_layer_config.h"
#include "speech/tessel/engines/net/record_codec.h"
#include "speech/tessel/engines/net/recurrent_layer_config.h"
#include "speech/tessel/engines/net/field_table.h"
#include "speech/tessel/engines/net/svdf_layer_config.h"

namespace tessel {
namespace {

// Both members default to -1, which the version-1 upgrade relies on when it checks that a new
// connection is still unset.
RecordLayout* MakeConnectionLayout() {
  std::vector<FieldLayout> f;
  f.push_back(fields::Scalar(1, "id", FieldKind::kInt16, &Connection::id, -1, -1,
                           Emit::kNotValue, -1));
  f.push_back(fields::Scalar(2, "to", FieldKind::kInt16, &Connection::to, -1, -1,
                           Emit::kNotValue, -1));
  return new RecordLayout("Connection", std::move(f), {1, 2});
}

// Reads the union payload and relies on config_type having been read already; the field's
// dependency on id 2 expresses that. The new record is stored in the layer before it is parsed, so
// a failed read leaves it owned by the layer and freed with it.
bool ReadMember(void* record, micro::IoStream* stream) {
  LayerConfig* layer = static_cast<LayerConfig*>(record);
  // An unknown number is rejected here, before a record is created. The pointer from
  // NewLayerRecord is used without a test, so both functions must know the same set of types.
  const char* member = LayerConfigTypeName(layer->config_type);
  if (!member) {
    LOG(ERROR) << layer->config_type << " is not a valid union id for config";
    return false;
  }
  layer->config = NewLayerRecord(layer->config_type);
  if (!layer->config->Read(stream)) {
    LOG(ERROR) << "Failed to read config." << member;
    return false;
  }
  return true;
}

// Mirrors ReadMember. A layer with a valid type but no record fails with the same message as a
// record that cannot be written.
bool WriteMember(const void* record, micro::IoOutputStream* stream) {
  const LayerConfig* layer = static_cast<const LayerConfig*>(record);
  const char* member = LayerConfigTypeName(layer->config_type);
  if (!member) {
    LOG(ERROR) << layer->config_type << " is not a valid union id for config";
    return false;
  }
  if (!layer->config || !layer->config->Write(stream)) {
    LOG(ERROR) << "Failed to write config." << member;
    return false;
  }
  return true;
}

// Field ids are not in numeric order: the type (2) precedes the payload (1), and the lengths (4
// and 8) precede the arrays they size (5 and 7). A reader needs those values before it can handle
// the fields that depend on them.
RecordLayout* MakeLayerLayout() {
  using L = LayerConfig;
  std::vector<FieldLayout> f;
  f.push_back(fields::Scalar(2, "config_type", FieldKind::kInt32, &L::config_type, 0, 1,
                           Emit::kAlways));
  f.back().absent = Absent::kRequired;
  FieldLayout config;
  config.id = 1;
  config.name = "config";
  config.kind = FieldKind::kCustom;
  config.at = fields::At(&L::config);
  config.deps = {2};
  config.absent = Absent::kNotImplemented;
  config.read_custom = &ReadMember;
  config.write_custom = &WriteMember;
  // ReadMember and WriteMember log their own errors, with the name of the union member in the
  // text.
  config.custom_logs_failure = true;
  f.push_back(std::move(config));
  f.push_back(fields::Scalar(6, "layer_mode", FieldKind::kInt32, &L::layer_mode, 0, 0,
                           Emit::kNotValue, 0));
  f.push_back(fields::Scalar(3, "id", FieldKind::kInt16, &L::id, -1, -1, Emit::kNotValue, -1));
  f.push_back(fields::Scalar(4, "n_connections", FieldKind::kUint16, &L::n_connections, 0, 0,
                           Emit::kCustom));
  // Writes the count when it is nonzero and also when an array exists with a count of 0, because
  // the connections field depends on it.
  f.back().emit_if = [](const void* r) {
    const L* l = static_cast<const L*>(r);
    return l->n_connections != 0 || l->connections;
  };
  FieldLayout connections;
  connections.id = 5;
  connections.name = "connections";
  connections.kind = FieldKind::kCustom;
  connections.at = fields::At(&L::connections);
  connections.deps = {4};
  connections.emit = Emit::kPresent;
  // The element count comes from n_connections, read earlier. The allocator is the one the
  // destructor releases with.
  connections.read_custom = [](void* r, micro::IoStream* stream) {
    L* l = static_cast<L*>(r);
    return micro::ReadStructArray(stream, &l->connections, l->n_connections, 1,
                                  micro::StructArrayAllocator<Connection>());
  };
  connections.write_custom = [](const void* r, micro::IoOutputStream* stream) {
    const L* l = static_cast<const L*>(r);
    return micro::WriteStructArray(stream, l->connections, l->n_connections,
                                   sizeof(Connection));
  };
  fields::Invariant<L>(&connections, "0 == (this->n_connections)",
                     [](const L& l) -> int64_t { return l.n_connections; });
  f.push_back(std::move(connections));
  f.push_back(fields::Scalar(8, "name_length", FieldKind::kUint8, &L::name_length, 0, 0,
                           Emit::kCustom));
  // Follows the same rule as the connection count: a name that is present takes its length with
  // it, even a length of 0.
  f.back().emit_if = [](const void* r) {
    const L* l = static_cast<const L*>(r);
    return l->name_length != 0 || l->name;
  };
  f.push_back(fields::Array<L>(7, "name", &L::name, {8},
                             [](const L& l) -> int64_t { return l.name_length; }));
  fields::Invariant<L>(&f.back(), "0 == (this->name_length)",
                     [](const L& l) -> int64_t { return l.name_length; });
  return new RecordLayout("LayerConfig", std::move(f), {2, 1, 6, 3, 4, 5, 8, 7});
}

// The layer count has its own field, ahead of the layer array that depends on it. Both are
// required, unlike the input and output counts.
RecordLayout* MakeNetworkLayout() {
  using N = NeuralNetworkConfig;
  std::vector<FieldLayout> f;
  // The default is the current version, which is what the updater reads from a fresh configuration
  // to learn its target.
  f.push_back(fields::Scalar(4, "version", FieldKind::kUint16, &N::version, 2,
                           kCurrentConfigVersion, Emit::kAlways));
  f.back().has_read_start = true;
  f.back().read_start = 2;
  f.push_back(fields::Scalar(1, "n_inputs", FieldKind::kUint16, &N::n_inputs, 0, 0,
                           Emit::kNotValue, 0));
  f.push_back(fields::Scalar(2, "n_outputs", FieldKind::kUint16, &N::n_outputs, 0, 0,
                           Emit::kNotValue, 0));
  f.push_back(fields::Size32(252, "layers_size", &N::layers_size));
  f.back().absent = Absent::kRequired;
  FieldLayout layers;
  layers.id = 3;
  layers.name = "layers";
  layers.kind = FieldKind::kCustom;
  layers.at = fields::At(&N::layers);
  layers.deps = {252};
  layers.absent = Absent::kRequired;
  layers.read_custom = [](void* r, micro::IoStream* stream) {
    N* n = static_cast<N*>(r);
    return micro::ReadStructPointerArray(stream, &n->layers,
                                         static_cast<size_t>(n->layers_size), 1,
                                         micro::StructFactory<LayerConfig>());
  };
  layers.write_custom = [](const void* r, micro::IoOutputStream* stream) {
    const N* n = static_cast<const N*>(r);
    // Scans for empty entries before the array writer is called, so a gap is reported with its
    // index and none of the array is written. A null array skips the scan.
    for (int32_t i = 0; n->layers && i < n->layers_size; ++i) {
      if (!n->layers[i]) {
        LOG(ERROR) << "Layer " << i << " of the configuration is empty";
        return false;
      }
    }
    return micro::WriteStructPointerArray(stream, n->layers,
                                          static_cast<size_t>(n->layers_size));
  };
  f.push_back(std::move(layers));
  return new RecordLayout("NeuralNetworkConfig", std::move(f), {4, 1, 2, 252, 3});
}

}  // namespace

// Doubles as the validity test for type numbers: reading, writing, SetConfig and the updater treat
// null as unknown. The position in the table is the type number, so 1 gives dnn and 7 gives svdf,
// while -1 and 8 give null. A new type needs an entry here, a larger bound and a case in
// NewLayerRecord.
const char* LayerConfigTypeName(int32_t config_type) {
  static const char* const kNames[] = {"lstm",
                                       "dnn",
                                       "recurrent",
                                       "convolution",
                                       "dnn_with_aux_input",
                                       "embedding",
                                       "sparse_output_dnn",
                                       "svdf"};
  return config_type >= 0 && config_type < 8 ? kNames[config_type] : nullptr;
}

// Returns a default-constructed record that the caller owns, or null for an unknown type.
micro::DataStruct* NewLayerRecord(int32_t config_type) {
  switch (config_type) {
    case LAYER_TYPE_LSTM:
      return new LstmLayerConfig();
    case LAYER_TYPE_DNN:
      return new DnnLayerConfig();
    case LAYER_TYPE_RECURRENT:
      return new RecurrentLayerConfig();
    case LAYER_TYPE_CONVOLUTION:
      return new ConvolutionLayerConfig();
    case LAYER_TYPE_DNN_WITH_AUX_INPUT:
      return new DnnWithAuxInputLayerConfig();
    case LAYER_TYPE_EMBEDDING:
      return new EmbeddingLayerConfig();
    case LAYER_TYPE_SPARSE_OUTPUT_DNN:
      return new SparseOutputDnnLayerConfig();
    case LAYER_TYPE_SVDF:
      return new SvdfLayerConfig();
    default:
      return nullptr;
  }
}

const RecordLayout& Connection::Layout() {
  // Built on first use and never deleted, so the table stays valid for objects that are destroyed
  // late during program exit. The other two layouts are held the same way.
  static const RecordLayout* layout = MakeConnectionLayout();
  return *layout;
}
// Initial values come from the layout table, so a default is changed there and not in the
// constructor.
Connection::Connection() { ConstructRecord(Layout(), this); }
bool Connection::Read(micro::IoStream* stream) { return ReadRecord(Layout(), this, stream); }
bool Connection::Write(micro::IoOutputStream* stream) const {
  return WriteRecord(Layout(), this, stream);
}

const RecordLayout& LayerConfig::Layout() {
  static const RecordLayout* layout = MakeLayerLayout();
  return *layout;
}
LayerConfig::LayerConfig() { ConstructRecord(Layout(), this); }
// Each member is released by the counterpart of what created it: delete for the record, the struct
// array allocator for the connections and AlignedFree for the name.
LayerConfig::~LayerConfig() {
  delete config;
  micro::StructArrayAllocator<Connection>().Release(connections);
  micro::AlignedFree(&name);
}
bool LayerConfig::Read(micro::IoStream* stream) { return ReadRecord(Layout(), this, stream); }
bool LayerConfig::Write(micro::IoOutputStream* stream) const {
  return WriteRecord(Layout(), this, stream);
}

// The stored length includes the terminating zero, which is dropped here: abc is stored with
// length 4 and returned as 3 characters. The test for 0 also keeps the subtraction from going
// negative.
std::string LayerConfig::NameText() const {
  if (!name || name_length == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(name), name_length - 1);
}

bool LayerConfig::SetName(const std::string& text) {
  // The length is one byte and counts the terminator, so 254 characters, stored as 255, are the
  // most that fit. A longer text is refused before the old name is freed, which leaves that name
  // intact.
  if (text.size() > 254) return false;
  micro::AlignedFree(&name);
  // An empty text still gets a one-byte name holding just the terminator, so the name is present
  // with length 1 and reads back as empty.
  name_length = static_cast<uint8_t>(text.size() + 1);
  name = static_cast<uint8_t*>(micro::AlignedAlloc(name_length, 16, 0));
  CHECK(name);
  std::memcpy(name, text.data(), text.size());
  name[text.size()] = 0;
  return true;
}

// Takes ownership of the record and deletes the previous one, so the record passed in must not be
// the one already held. Its class must match the type, because later code casts by config_type
// alone. An unknown type aborts before anything is changed.
void LayerConfig::SetConfig(int32_t type, micro::DataStruct* record) {
  CHECK(LayerConfigTypeName(type));
  delete config;
  config_type = type;
  config = record;
}

const RecordLayout& NeuralNetworkConfig::Layout() {
  static const RecordLayout* layout = MakeNetworkLayout();
  return *layout;
}
NeuralNetworkConfig::NeuralNetworkConfig() { ConstructRecord(Layout(), this); }
NeuralNetworkConfig::~NeuralNetworkConfig() {
  // Without an array there is nothing to walk, even if the layer count is not 0.
  if (!layers) return;
  for (int32_t i = 0; i < layers_size; ++i) delete layers[i];
  delete[] layers;
}
bool NeuralNetworkConfig::Read(micro::IoStream* stream) {
  return ReadRecord(Layout(), this, stream);
}
bool NeuralNetworkConfig::Write(micro::IoOutputStream* stream) const {
  return WriteRecord(Layout(), this, stream);
}

// Takes ownership of the layer and appends it by moving the pointers into an array one longer, so
// existing LayerConfig objects keep their addresses. On the first call the old array is null,
// which delete[] accepts. The layer's id and connections are left as they are.
void NeuralNetworkConfig::AddLayer(LayerConfig* layer) {
  LayerConfig** grown = new LayerConfig*[layers_size + 1];
  for (int32_t i = 0; i < layers_size; ++i) grown[i] = layers[i];
  grown[layers_size] = layer;
  delete[] layers;
  layers = grown;
  ++layers_size;
}

}  // namespace tessel
