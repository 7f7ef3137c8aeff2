#include "rocksdb/statistics.h"
#include "state/store_state.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

void Store::EmitCacheMetrics() {
  const internal::Metrics metrics(state_->options);
  rocksdb::Statistics* statistics = state_->statistics.get();
  if (!metrics.enabled() || statistics == nullptr ||
      !state_->InOpenerProcess()) {
    return;
  }
  internal::CacheTickerMarks& marks = state_->cache_marks;
  const uint64_t hits = statistics->getTickerCount(rocksdb::BLOCK_CACHE_HIT);
  const uint64_t misses = statistics->getTickerCount(rocksdb::BLOCK_CACHE_MISS);
  if (hits >= marks.hits) {
    metrics.Count("vantorel.cache.hit_total",
                  static_cast<int64_t>(hits - marks.hits));
  }
  if (misses >= marks.misses) {
    metrics.Count("vantorel.cache.miss_total",
                  static_cast<int64_t>(misses - marks.misses));
  }
  marks = {hits, misses};
  metrics.Gauge("vantorel.bloom.useful_total",
                static_cast<double>(
                    statistics->getTickerCount(rocksdb::BLOOM_FILTER_USEFUL)));
  metrics.Gauge("vantorel.bloom.checked_total",
                static_cast<double>(statistics->getTickerCount(
                    rocksdb::BLOOM_FILTER_PREFIX_CHECKED)));
}

}  // namespace vantorel
