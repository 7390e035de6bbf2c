// How every layer kind splits the n units of a stage over shards: q = n / S,
// r = n mod S; shard s takes q + 1 units from s * (q + 1) when s < r, else q units from
// r + s * q. The shards cover every unit exactly once.
#ifndef SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_SHARD_SPLIT_H_
#define SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_SHARD_SPLIT_H_

#include <cstdint>

namespace tessel {

struct ShardRange {
  int32_t begin = 0;
  int32_t count = 0;
};

inline ShardRange SplitShard(int32_t n, int32_t shard, int32_t n_shards) {
  if (n <= 0 || n_shards <= 0 || shard < 0 || shard >= n_shards) return {};
  const int32_t q = n / n_shards, r = n % n_shards;
  if (shard < r) return {shard * (q + 1), q + 1};
  return {r + shard * q, q};
}

}  // namespace tessel

#endif  // SPEECH_TESSEL_ENGINES_NET_IMPL_NEURAL_NETWORK_LAYERS_SHARD_SPLIT_H_
