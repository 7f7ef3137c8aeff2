// Configuration and result records shared between the engine and its callers.

#ifndef VANTOREL_OPTIONS_H_
#define VANTOREL_OPTIONS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "vantorel/telemetry.h"

namespace vantorel {

// How values are matched for deduplication.
enum class DedupMode : int32_t {
  EXACT = 0,     // SHA-256 of the (optionally normalized) value bytes
  SEMANTIC = 1,  // embedding similarity; not built: Store::Open refuses it
};

// Canonicalization applied to a value before it is hashed. The stored bytes
// are always the caller's, unchanged.
enum class NormalizationMode : int32_t {
  NONE = 0,        // hash the bytes as they are
  WHITESPACE = 1,  // collapse whitespace runs, trim both ends
  ASCII = 2,       // WHITESPACE plus ASCII lower-casing
  UNICODE = 3,     // ASCII plus a compatibility table and Latin-1 lower-casing
};

// Source of wall-clock time for a store; inject one to control expiry,
// pruning and access tracking in tests.
class Clock {
 public:
  virtual ~Clock() = default;

  // Microseconds since the Unix epoch.
  virtual uint64_t WallClockMicros() = 0;
};

// Settings reserved for an embedding-based dedup mode this build does not
// have. Nothing reads them; they are carried so the record keeps its shape.
struct SemanticModelSettings {
  std::string model_path;
  int32_t embedding_dim = 0;
  uint64_t model_handle = 0;
};

struct SemanticIndexSettings {
  float similarity_threshold = -1.0f;
  int64_t max_text_bytes = 8192;
  int32_t index_params[4] = {0, 50, 0, 2};
  int32_t distance_metric = 0;
  bool normalize_vectors = true;
  int32_t graph_params[8] = {1000, 16, 200, 100, 100, 10, 48, 8};
  int64_t vector_cache_limits[2] = {0, 10000};
  bool use_accelerator = false;
  std::string device;
  int32_t batch_size = 100;
  float fallback_threshold = 0.7f;
  int32_t quantization[2] = {8, 0};
  bool verify_exact = true;
  int64_t random_seed = 0;
  bool deterministic = false;
  std::string index_path;
  float recall_target = 0.75f;
  int32_t shard_params[4] = {0, 256, 4096, 0};
  int32_t rebuild_threshold = 5;
  int64_t max_vectors = 0;
  bool async_indexing = false;
  int32_t worker_threads = 0;
  bool report_stats = false;
  float drift_tolerance = 0.05f;
};

// Store configuration, given to Store::Open and copied by the store. Nothing
// is validated here; the operations that read a field say what they make of
// it. Copying shares the sinks and copies the clock pointer.
struct Options {
  // Capacity of the one LRU block cache shared by all column families.
  uint64_t block_cache_bytes = 268435456;
  // Bloom filter bits per key of every column family that is point-read.
  int32_t bloom_bits_per_key = 10;
  // Row-lock wait of every transaction; 0 = never wait, < 0 = db default.
  int32_t lock_timeout_ms = 2000;
  // Most transactions one Put or Delete may begin; <= 0 fails at once.
  int32_t max_retries = 16;
  // Backoff between attempts: base << attempt, capped, then jittered by a
  // factor drawn from [1 - jitter/2, 1 + jitter/2).
  uint64_t retry_base_delay_us = 1000;
  uint64_t retry_max_delay_us = 100000;
  double retry_jitter_factor = 0.5;
  // Reclaim an object in the same transaction that drops its last reference;
  // when false it stays as an orphan until Sweep.
  bool enable_gc = true;
  // Time to live of every object from its creation; 0 = no expiry. A Put of
  // an expired object's content stores a new object (Store::Put).
  uint64_t default_ttl_seconds = 0;
  // The limit Store::EnforceSizeLimit keeps to (0 = none) and the fraction
  // of it that it evicts down to; the engine never evicts on its own unless
  // auto_evict is set.
  uint64_t max_store_bytes = 0;
  double eviction_target_ratio = 0.8;
  // With max_store_bytes set: Open recounts the tracked byte total, and a
  // Put or Write that leaves it above max_store_bytes runs EnforceSizeLimit
  // after it commits, on the caller's thread (one writer at a time; the
  // others go on, and it evicts again for those that landed over the limit
  // meanwhile, so the last write returns with the store within it). Open
  // refuses an eviction_target_ratio outside (0, 1].
  bool auto_evict = false;
  // Record access times on Get, at most once per interval per object.
  bool track_access_time = true;
  uint64_t lru_update_interval_seconds = 3600;
  // Optional observers; empty means no telemetry.
  std::shared_ptr<MetricsSink> metrics_sink;
  std::shared_ptr<TraceSink> trace_sink;
  DedupMode dedup_mode = DedupMode::EXACT;
  NormalizationMode normalization_mode = NormalizationMode::NONE;
  // Longer values are hashed unnormalized; 0 = no limit.
  uint64_t normalization_max_bytes = 1048576;
  SemanticModelSettings semantic_model;
  // Wall clock of the store; not owned, must outlive it. Null = system clock.
  Clock* clock = nullptr;
  SemanticIndexSettings semantic_index;
};

// Store health report filled by Store::GetHealth.
struct HealthStats {
  uint64_t total_keys = 0;
  uint64_t total_objects = 0;  // refcount entries, orphans included
  uint64_t total_bytes = 0;    // sum of object sizes from their metadata
  uint64_t expired_objects = 0;
  uint64_t orphaned_objects = 0;  // reference count 0
  uint64_t oldest_object_age_s = 0;
  uint64_t newest_access_age_s = 0;
  // total_keys / total_objects: key records per object record, so keys
  // that have expired or whose object is gone count, and so do orphans.
  double dedup_ratio = 0.0;
  uint64_t keys_with_expiry = 0;  // keys given an expiry of their own
  uint64_t expired_keys = 0;      // of those, the ones past it, not yet removed
};

// Calls visit(name, value) for each field of `health` in report order, value
// a uint64_t except dedup_ratio's double: the one list every report of the
// health fields (the binding's dict, the server's replies) follows.
template <typename Visit>
void ForEachHealthField(const HealthStats& health, Visit&& visit) {
  visit("total_keys", health.total_keys);
  visit("total_objects", health.total_objects);
  visit("total_bytes", health.total_bytes);
  visit("expired_objects", health.expired_objects);
  visit("orphaned_objects", health.orphaned_objects);
  visit("oldest_object_age_s", health.oldest_object_age_s);
  visit("newest_access_age_s", health.newest_access_age_s);
  visit("dedup_ratio", health.dedup_ratio);
  visit("keys_with_expiry", health.keys_with_expiry);
  visit("expired_keys", health.expired_keys);
}
constexpr size_t kHealthFieldCount = 10;

}  // namespace vantorel

#endif  // VANTOREL_OPTIONS_H_
