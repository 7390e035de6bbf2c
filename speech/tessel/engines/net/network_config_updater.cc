/*
 * Upgrades a configuration in place by running one transform per version step until the requested
 * version is reached. The first real step wires the layers into a chain by index and hands each
 * layer's record to an upgrade function chosen by its type; those functions share FillMatrix to
 * size, allocate and fill a matrix. The second step walks the layers again and touches nothing but
 * quantization types. The order matters, because the second step marks matrices that the first one
 * creates. Results travel back as bool, and the configuration's version number moves forward only
 * after its transform has succeeded.
 */
#include "speech/tessel/engines/net/network_config_updater.h"

#include <cstring>

#include "base/logging.h"
#include "speech/micro/data/data_struct_util.h"
#include "speech/tessel/engines/net/convolution_layer_config.h"
#include "speech/tessel/engines/net/dnn_layer_config.h"
#include "speech/tessel/engines/net/logged_check.h"
#include "speech/tessel/engines/net/lstm_layer_config.h"
#include "speech/tessel/engines/net/neural_network_config.h"
#include "speech/tessel/engines/net/recurrent_layer_config.h"
#include "speech/tessel/engines/net/svdf_layer_config.h"

namespace tessel {
namespace {

// Takes the number from a default-constructed configuration, so it follows the default in the
// record's layout and is not repeated here. The static keeps it after the first call.
uint16_t CurrentVersion() {
  static const uint16_t version = NeuralNetworkConfig().version;
  return version;
}

// Gives |matrix| the layer's storage type and a zero-filled block, then copies the
// version-1 source array that matches the storage type, when there is one.
bool FillMatrix(WeightMatrix* matrix, int32_t weight_type, const float* source,
                const uint8_t* source_uint8, float range_min, float range_max) {
  // A null matrix counts as a failure, so callers can pass the result of an alloc call or a group
  // element straight in without testing it first.
  if (!matrix) return false;
  // The type has to be in place before AllocateValues and ByteSize, which take no arguments and
  // work from the matrix itself. A float matrix of 3 by 2 gives 6 values and 24 bytes; the same
  // shape in 8-bit codes gives 6 bytes.
  matrix->storage_type_ = weight_type;
  if (!matrix->AllocateValues()) return false;
  const int64_t bytes = matrix->ByteSize();
  // Any type other than float takes the byte array. A missing source is not an error: the matrix
  // keeps its zeros and the function still returns true. A source that is present must hold at
  // least ByteSize() bytes, since the copy length comes from the matrix.
  if (weight_type != TYPE_FLOAT) {
    if (source_uint8 && bytes > 0) std::memcpy(matrix->values_, source_uint8, bytes);
  } else if (source && bytes > 0) {
    std::memcpy(matrix->values_, source, bytes);
  }
  matrix->range_min = range_min;
  matrix->range_max = range_max;
  return true;
}

// A record already at version 2 holds no version-1 weights to size its matrices by;
// upgrading it could allocate whatever its size fields claim.
template <typename T>
bool IsVersionOneRecord(const T* record) {
  // Versions 0 and 1 both pass. A higher one logs the failed check and returns false, which fails
  // the whole upgrade.
  TESSEL_CHECK_OR_RETURN(record->version <= 1, false);
  return true;
}

// Turns a version-1 fully connected record into a version-2 one with a single input. The parameter
// i is the layer's index, which doubles as the id of the connection feeding it.
bool UpgradeDnn(DnnLayerConfig* dnn, int16_t i) {
  if (!IsVersionOneRecord(dnn)) return false;
  // The count is set ahead of the alloc calls because they take no arguments and can size their
  // arrays only from the record. With a count of 1, element 0 of each array below exists.
  dnn->n_input_connections = 1;
  // This is the record's own version, separate from the configuration's. It stays at 2 even after
  // the configuration has gone on to version 3.
  dnn->version = 2;
  dnn->alloc_weight_matrices();
  if (!FillMatrix(dnn->weight_matrices[0].get(), dnn->weight_type, dnn->OBSOLETE_weights,
                  dnn->OBSOLETE_weights_uint8, dnn->OBSOLETE_weights_range_min,
                  dnn->OBSOLETE_weights_range_max)) {
    return false;
  }
  if (!dnn->alloc_input_connection_ids() || !dnn->alloc_weight_dot_input_min() ||
      !dnn->alloc_weight_dot_input_max()) {
    return false;
  }
  // Layer i - 1 gives its outgoing connection the id i, so storing i here joins the two ends.
  // Layer 0 stores 0, an id that TransformV1ToV2 gives to no connection.
  dnn->input_connection_ids[0] = i;
  dnn->weight_dot_input_min[0] = dnn->OBSOLETE_weight_dot_input_min;
  dnn->weight_dot_input_max[0] = dnn->OBSOLETE_weight_dot_input_max;
  return true;
}

// Follows the same sequence as UpgradeDnn but fills two matrices, the input one and the recurrent
// one. Both share the record's weight type, while each keeps its own range.
bool UpgradeRecurrent(RecurrentLayerConfig* rec, int16_t i) {
  if (!IsVersionOneRecord(rec)) return false;
  rec->n_input_connections = 1;
  rec->version = 2;
  rec->alloc_weight_matrices();
  // The recurrent matrix is not allocated if the input matrix fails, because the condition stops
  // at the first failure.
  if (!FillMatrix(rec->weight_matrices[0].get(), rec->weight_type, rec->OBSOLETE_weights,
                  rec->OBSOLETE_weights_uint8, rec->OBSOLETE_weights_range_min,
                  rec->OBSOLETE_weights_range_max) ||
      !FillMatrix(rec->alloc_recurrent_weight_matrix(), rec->weight_type,
                  rec->OBSOLETE_recurrent_weights, rec->OBSOLETE_recurrent_weights_uint8,
                  rec->OBSOLETE_recurrent_weights_range_min,
                  rec->OBSOLETE_recurrent_weights_range_max)) {
    return false;
  }
  if (!rec->alloc_input_connection_ids() || !rec->alloc_weight_dot_input_min() ||
      !rec->alloc_weight_dot_input_max()) {
    return false;
  }
  rec->input_connection_ids[0] = i;
  rec->weight_dot_input_min[0] = rec->OBSOLETE_weight_dot_input_min;
  rec->weight_dot_input_max[0] = rec->OBSOLETE_weight_dot_input_max;
  return true;
}

// A convolution record has one filter matrix instead of a group per input, and this function moves
// no dot-product ranges, so the connection id is the only per-input array it fills.
bool UpgradeConvolution(ConvolutionLayerConfig* conv, int16_t i) {
  if (!IsVersionOneRecord(conv)) return false;
  conv->n_input_connections = 1;
  conv->version = 2;
  if (!conv->alloc_input_connection_ids()) return false;
  if (!FillMatrix(conv->alloc_filter_matrix(), conv->weight_type, conv->OBSOLETE_filters,
                  conv->OBSOLETE_filters_uint8, conv->OBSOLETE_filters_range_min,
                  conv->OBSOLETE_filters_range_max)) {
    return false;
  }
  conv->input_connection_ids[0] = i;
  return true;
}

// Moves four per-input weight groups and eight single matrices. Coupled input and forget gates
// change which forget members exist, so the flag is consulted wherever the input-to-forget group
// or its ranges are indexed.
bool UpgradeLstm(LstmLayerConfig* l, int16_t i) {
  if (!IsVersionOneRecord(l)) return false;
  l->n_input_connections = 1;
  l->version = 2;
  const bool coupled = l->couple_input_forget_gates;
  if (!l->alloc_input_connection_ids()) return false;
  l->alloc_input_to_input_weight_matrices();
  l->alloc_input_to_forget_weight_matrices();
  l->alloc_input_to_cell_weight_matrices();
  l->alloc_input_to_output_weight_matrices();
  const int32_t wt = l->weight_type;
// Builds the field names of one gate by token pasting and fills element 0 of its group. The group
// must not be empty, since the element is indexed before FillMatrix can test it.
#define FILL_GROUP(g)                                                                 \
  FillMatrix(l->input_to_##g##_weight_matrices[0].get(), wt,                          \
             l->OBSOLETE_input_to_##g##_weights, l->OBSOLETE_input_to_##g##_weights_uint8, \
             l->OBSOLETE_input_to_##g##_weights_range_min,                            \
             l->OBSOLETE_input_to_##g##_weights_range_max)
// Allocates one matrix through its alloc function and derives the names of the byte array and the
// range from the name of the float array, so those version-1 fields must keep their common
// suffixes.
#define FILL_SINGLE(matrix, source)                                                   \
  FillMatrix(l->alloc_##matrix(), wt, l->source, l->source##_uint8,                   \
             l->source##_range_min, l->source##_range_max)
  // A coupled layer has an empty input-to-forget group, so that fill is skipped. The single forget
  // matrices are still allocated and filled, as is the output matrix without a projection; where
  // their source array is null they stay zero. Evaluation stops at the first failure.
  bool ok = FILL_GROUP(input) && (coupled || FILL_GROUP(forget)) && FILL_GROUP(cell) &&
            FILL_GROUP(output) &&
            FILL_SINGLE(recurrent_to_input_weights_matrix,
                        OBSOLETE_recurrent_to_input_weights) &&
            FILL_SINGLE(recurrent_to_forget_weights_matrix,
                        OBSOLETE_recurrent_to_forget_weights) &&
            FILL_SINGLE(recurrent_to_cell_weights_matrix,
                        OBSOLETE_recurrent_to_cell_weights) &&
            FILL_SINGLE(recurrent_to_output_weights_matrix,
                        OBSOLETE_recurrent_to_output_weights) &&
            FILL_SINGLE(output_weights_matrix, OBSOLETE_output_weights) &&
            FILL_SINGLE(input_gate_weights_matrix, OBSOLETE_input_gate_weights) &&
            FILL_SINGLE(forget_gate_weights_matrix, OBSOLETE_forget_gate_weights) &&
            FILL_SINGLE(output_gate_weights_matrix, OBSOLETE_output_gate_weights);
#undef FILL_GROUP
#undef FILL_SINGLE
  if (!ok) return false;
  // The forget calls are made for a coupled layer too. There they must report success while
  // leaving the arrays null, otherwise no coupled layer could be upgraded.
  if (!l->alloc_input_to_input_dot_input_min() || !l->alloc_input_to_input_dot_input_max() ||
      !l->alloc_input_to_forget_dot_input_min() || !l->alloc_input_to_forget_dot_input_max() ||
      !l->alloc_input_to_cell_dot_input_min() || !l->alloc_input_to_cell_dot_input_max() ||
      !l->alloc_input_to_output_dot_input_min() || !l->alloc_input_to_output_dot_input_max()) {
    return false;
  }
  l->input_connection_ids[0] = i;
// Expands to two statements, so an if around it needs braces; without them the second assignment
// would run unconditionally and write through a null array for a coupled layer.
#define COPY_DOTS(g)                                                          \
  l->input_to_##g##_dot_input_min[0] = l->OBSOLETE_input_to_##g##_dot_input_min; \
  l->input_to_##g##_dot_input_max[0] = l->OBSOLETE_input_to_##g##_dot_input_max
  COPY_DOTS(input);
  if (!coupled) {
    COPY_DOTS(forget);
  }
  COPY_DOTS(cell);
  COPY_DOTS(output);
#undef COPY_DOTS
  return true;
}

// Version-1 layers form an implicit chain in array order. For three layers, layer 0 gets
// connection 1 to layer 1 and input mode, layer 1 gets connection 2 to layer 2 and mode 0, and
// layer 2 gets no connection and output mode.
bool TransformV1ToV2(NeuralNetworkConfig* config) {
  const LayerConfig default_layer;
  const Connection default_connection;
  const int32_t n = config->layers_size;
  // A configuration without layers needs no work and counts as upgraded.
  if (n < 1) return true;
  // Ids and connection targets are int16 on the wire.
  TESSEL_CHECK_OR_RETURN(config->layers_size <= 32767, false);
  for (int32_t i = 0; i < n; ++i) {
    TESSEL_CHECK_OR_RETURN(config->layers[i] != nullptr, false);
    // Ids, connection counts and connections must still hold their defaults, because version 1 has
    // no such data to keep. A layer that already carries some is rejected rather than overwritten,
    // so this step cannot be run twice on the same layers.
    TESSEL_CHECK_OR_RETURN(config->layers[i]->id == default_layer.id, false);
    config->layers[i]->id = static_cast<int16_t>(i);
    TESSEL_CHECK_OR_RETURN(
        config->layers[i]->n_connections == default_layer.n_connections, false);
    TESSEL_CHECK_OR_RETURN(config->layers[i]->connections == default_layer.connections,
                           false);
    // The last-layer test comes before the first-layer test, so the layer of a one-layer network
    // is marked as output and not as input.
    if (i == n - 1) {
      config->layers[i]->layer_mode = LAYER_MODE_OUTPUT;
    } else {
      config->layers[i]->n_connections = 1;
      // Uses the allocator that LayerConfig's destructor releases connections with, so the two
      // have to stay paired.
      config->layers[i]->connections =
          micro::StructArrayAllocator<Connection>().Allocate(1);
      TESSEL_CHECK_OR_RETURN(config->layers[i]->connections != nullptr, false);
      TESSEL_CHECK_OR_RETURN(
          config->layers[i]->connections[0].id == default_connection.id, false);
      TESSEL_CHECK_OR_RETURN(
          config->layers[i]->connections[0].to == default_connection.to, false);
      config->layers[i]->connections[0].id = static_cast<int16_t>(i + 1);
      config->layers[i]->connections[0].to = static_cast<int16_t>(i + 1);
      config->layers[i]->layer_mode = i == 0 ? LAYER_MODE_INPUT : 0;
    }
    LayerConfig* layer = config->layers[i];
    TESSEL_CHECK_OR_RETURN(layer->config != nullptr, false);
    const int16_t id = static_cast<int16_t>(i);
    bool ok = false;
    // The casts rely on config_type matching the record's real class. Only these four types can be
    // upgraded from version 1; an embedding layer, for example, ends in the default branch and
    // fails the update.
    switch (layer->config_type) {
      case LAYER_TYPE_DNN:
        ok = UpgradeDnn(static_cast<DnnLayerConfig*>(layer->config), id);
        break;
      case LAYER_TYPE_RECURRENT:
        ok = UpgradeRecurrent(static_cast<RecurrentLayerConfig*>(layer->config), id);
        break;
      case LAYER_TYPE_CONVOLUTION:
        ok = UpgradeConvolution(static_cast<ConvolutionLayerConfig*>(layer->config), id);
        break;
      case LAYER_TYPE_LSTM:
        ok = UpgradeLstm(static_cast<LstmLayerConfig*>(layer->config), id);
        break;
      default:
        LOG(ERROR) << "Unknown layer type: " << layer->config_type;
        return false;
    }
    if (!ok) return false;
  }
  return true;
}

// Changes a matrix only when no quantization type has been recorded, so an explicit choice made
// earlier survives. Null is accepted because optional matrices may be absent.
void MarkAsymmetric(WeightMatrix* matrix) {
  if (matrix && matrix->quantization_type == QUANTIZATION_NONE)
    matrix->quantization_type = QUANTIZATION_ASYMMETRIC_UINT8;
}

// Marks the first count matrices, or the whole group if it is shorter; INT64_MAX therefore means
// all of them. The comparison is signed, so a count of zero or less marks nothing.
void MarkGroup(const WeightMatrixGroup& group, int64_t count) {
  for (size_t j = 0; j < group.size() && static_cast<int64_t>(j) < count; ++j)
    MarkAsymmetric(group[j].get());
}

// Looks at 8-bit layers only; layers with other weight types pass through unchanged. Unlike the
// previous step it accepts all eight layer types, since the later ones can occur in version 2.
bool TransformV2ToV3(NeuralNetworkConfig* config) {
  for (int32_t i = 0; i < config->layers_size; ++i) {
    LayerConfig* layer = config->layers[i];
    TESSEL_CHECK_OR_RETURN(layer != nullptr, false);
    // A missing record is tolerated here only for an unknown type, which then reaches the default
    // branch below and is reported there. Known types are dereferenced straight away and need
    // their record.
    TESSEL_CHECK_OR_RETURN(layer->config != nullptr ||
                               !LayerConfigTypeName(layer->config_type),
                           false);
    switch (layer->config_type) {
      case LAYER_TYPE_LSTM: {
        auto* l = static_cast<LstmLayerConfig*>(layer->config);
        if (l->weight_type != TYPE_UINT8) break;
        const bool coupled = l->couple_input_forget_gates;
        MarkGroup(l->input_to_output_weight_matrices, l->n_input_connections);
        // Forget matrices of a coupled layer keep their quantization type, and so does the output
        // matrix of a layer without a projection, even though the version-1 upgrade allocates
        // those single matrices.
        if (!coupled) MarkGroup(l->input_to_forget_weight_matrices, l->n_input_connections);
        MarkGroup(l->input_to_cell_weight_matrices, l->n_input_connections);
        MarkGroup(l->input_to_input_weight_matrices, l->n_input_connections);
        MarkAsymmetric(l->recurrent_to_output_weights_matrix.get());
        MarkAsymmetric(l->recurrent_to_cell_weights_matrix.get());
        if (!coupled) MarkAsymmetric(l->recurrent_to_forget_weights_matrix.get());
        MarkAsymmetric(l->recurrent_to_input_weights_matrix.get());
        if (l->has_projection_matrix) MarkAsymmetric(l->output_weights_matrix.get());
        MarkAsymmetric(l->input_gate_weights_matrix.get());
        if (!coupled) MarkAsymmetric(l->forget_gate_weights_matrix.get());
        MarkAsymmetric(l->output_gate_weights_matrix.get());
        break;
      }
      case LAYER_TYPE_DNN: {
        auto* d = static_cast<DnnLayerConfig*>(layer->config);
        if (d->weight_type == TYPE_UINT8) MarkGroup(d->weight_matrices, INT64_MAX);
        break;
      }
      case LAYER_TYPE_RECURRENT: {
        auto* r = static_cast<RecurrentLayerConfig*>(layer->config);
        if (r->weight_type != TYPE_UINT8) break;
        MarkGroup(r->weight_matrices, INT64_MAX);
        MarkAsymmetric(r->recurrent_weight_matrix.get());
        break;
      }
      case LAYER_TYPE_CONVOLUTION: {
        auto* c = static_cast<ConvolutionLayerConfig*>(layer->config);
        if (c->weight_type == TYPE_UINT8) MarkAsymmetric(c->filter_matrix.get());
        break;
      }
      case LAYER_TYPE_DNN_WITH_AUX_INPUT: {
        auto* a = static_cast<DnnWithAuxInputLayerConfig*>(layer->config);
        if (a->base_dnn.weight_type != TYPE_UINT8) break;
        MarkGroup(a->base_dnn.weight_matrices, INT64_MAX);
        // Reached only if the base record is 8-bit as well, so the auxiliary matrix is marked when
        // both weight types are 8-bit.
        if (a->weight_type == TYPE_UINT8) MarkAsymmetric(a->auxiliary_weight_matrix.get());
        break;
      }
      case LAYER_TYPE_EMBEDDING: {
        auto* e = static_cast<EmbeddingLayerConfig*>(layer->config);
        if (e->base_config.weight_type == TYPE_UINT8)
          MarkGroup(e->base_config.weight_matrices, INT64_MAX);
        break;
      }
      case LAYER_TYPE_SPARSE_OUTPUT_DNN: {
        auto* s = static_cast<SparseOutputDnnLayerConfig*>(layer->config);
        if (s->base_config.weight_type == TYPE_UINT8)
          MarkGroup(s->base_config.weight_matrices, INT64_MAX);
        break;
      }
      case LAYER_TYPE_SVDF: {
        auto* v = static_cast<SvdfLayerConfig*>(layer->config);
        if (v->weight_type != TYPE_UINT8) break;
        MarkGroup(v->feature_weight_matrices, INT64_MAX);
        MarkAsymmetric(v->time_weight_matrix.get());
        break;
      }
      default:
        LOG(ERROR) << "Invalid layer type: " << layer->config_type;
        return false;
    }
  }
  return true;
}

}  // namespace

bool NetworkConfigUpdater::UpdateToCurrentVersion(NeuralNetworkConfig* config) {
  return UpdateToVersion(config, CurrentVersion());
}

bool NetworkConfigUpdater::UpdateToVersion(NeuralNetworkConfig* config,
                                           uint16_t target_version) {
  // Equality is tested before the version is judged, so a configuration already at the target
  // succeeds silently, whatever that number is.
  if (config->version == target_version) return true;
  while (true) {
    switch (config->version) {
      case 0:
        LOG(INFO) << "Transforming from V0 to V1";
        config->version = 1;
        break;
      case 1:
        LOG(INFO) << "Transforming from V1 to V2";
        if (!TransformV1ToV2(config)) return false;
        // Written after the transform succeeds, so a failed step leaves the configuration's old
        // number even though some of its layers may have been changed.
        config->version = 2;
        break;
      case 2:
        LOG(INFO) << "Transforming from V2 to V3";
        if (!TransformV2ToV3(config)) return false;
        config->version = 3;
        break;
      // There is no way down. With version 2 and target 1, the loop first upgrades to 3, misses
      // the target, and on the next pass ends here with false, leaving the configuration at 3.
      default:
        LOG(INFO) << "Invalid version: " << config->version
                  << ". The current version is: " << CurrentVersion();
        return false;
    }
    if (config->version == target_version) return true;
  }
}

}  // namespace tessel
