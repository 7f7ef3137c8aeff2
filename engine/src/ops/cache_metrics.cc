/*
 * Publishes the database's cache statistics as telemetry. Hits and misses go out as increments
 * since the marks kept in the store's state, while the bloom filter totals go out whole as gauges.
 */
#include "state/store_state.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

void Store::EmitCacheMetrics() {
  const internal::Metrics metrics(state_->options);
  if (!metrics.enabled() || !state_->is_open() ||
      !state_->InOpenerProcess()) {
    return;
  }
  const internal::CacheCounters counters =
      state_->database->ReadCacheCounters();
  internal::CacheTickerMarks& marks = state_->cache_marks;
  if (counters.hits >= marks.hits) {
    metrics.Count("vantorel.cache.hit_total",
                  static_cast<int64_t>(counters.hits - marks.hits));
  }
  if (counters.misses >= marks.misses) {
    metrics.Count("vantorel.cache.miss_total",
                  static_cast<int64_t>(counters.misses - marks.misses));
  }
  // Set even when a total fell below its mark: from 100 to 40 counts nothing, and a later 55
  // counts 15.
  marks = {counters.hits, counters.misses};
  metrics.Gauge("vantorel.bloom.useful_total",
                static_cast<double>(counters.filter_useful));
  metrics.Gauge("vantorel.bloom.checked_total",
                static_cast<double>(counters.filter_checked));
}

}  // namespace vantorel
