/*
 * Reports block cache hits and misses as the increase since the previous emission, and Bloom
 * filter tickers as gauges of their running totals.
 */
#include "rocksdb/statistics.h"
#include "telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

void Store::EmitCacheMetrics() {
  const internal::Metrics metrics(options_);
  // Returning here leaves the baselines alone, so the next emission counts the whole gap.
  if (!metrics.enabled() || statistics_ == nullptr) return;
  const uint64_t hits = statistics_->getTickerCount(rocksdb::BLOCK_CACHE_HIT);
  const uint64_t misses =
      statistics_->getTickerCount(rocksdb::BLOCK_CACHE_MISS);
  // A rise from 100 to 130 counts 30; a fall to 20 would wrap the unsigned difference, so it
  // counts nothing and 20 becomes the baseline.
  if (hits >= last_cache_hit_total_) {
    metrics.Count("vantorel.cache.hit_total",
                  static_cast<int64_t>(hits - last_cache_hit_total_));
  }
  if (misses >= last_cache_miss_total_) {
    metrics.Count("vantorel.cache.miss_total",
                  static_cast<int64_t>(misses - last_cache_miss_total_));
  }
  last_cache_hit_total_ = hits;
  last_cache_miss_total_ = misses;
  metrics.Gauge("vantorel.bloom.useful_total",
                static_cast<double>(
                    statistics_->getTickerCount(rocksdb::BLOOM_FILTER_USEFUL)));
  metrics.Gauge("vantorel.bloom.checked_total",
                static_cast<double>(statistics_->getTickerCount(
                    rocksdb::BLOOM_FILTER_PREFIX_CHECKED)));
}

}  // namespace vantorel
