#include "vantorel/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantorel {
namespace {

TEST(OptionsTest, DefaultsMatchTheDocumentedValues) {
  const Options o;
  EXPECT_EQ(268435456u, o.block_cache_bytes);
  EXPECT_EQ(10, o.bloom_bits_per_key);
  EXPECT_EQ(2000, o.lock_timeout_ms);
  EXPECT_EQ(16, o.max_retries);
  EXPECT_EQ(1000u, o.retry_base_delay_us);
  EXPECT_EQ(100000u, o.retry_max_delay_us);
  EXPECT_EQ(0.5, o.retry_jitter_factor);
  EXPECT_TRUE(o.enable_gc);
  EXPECT_EQ(0u, o.default_ttl_seconds);
  EXPECT_EQ(0u, o.max_store_bytes);
  EXPECT_EQ(0.8, o.eviction_target_ratio);
  EXPECT_TRUE(o.track_access_time);
  EXPECT_EQ(3600u, o.lru_update_interval_seconds);
  EXPECT_EQ(nullptr, o.metrics_sink);
  EXPECT_EQ(nullptr, o.trace_sink);
  EXPECT_EQ(DedupMode::EXACT, o.dedup_mode);
  EXPECT_EQ(NormalizationMode::NONE, o.normalization_mode);
  EXPECT_EQ(1048576u, o.normalization_max_bytes);
  EXPECT_EQ(nullptr, o.clock);
}

TEST(OptionsTest, ReservedSemanticSettingsKeepTheirDefaults) {
  const Options o;
  EXPECT_EQ("", o.semantic_model.model_path);
  EXPECT_EQ(0, o.semantic_model.embedding_dim);
  EXPECT_EQ(0u, o.semantic_model.model_handle);

  const SemanticIndexSettings& s = o.semantic_index;
  EXPECT_EQ(-1.0f, s.similarity_threshold);
  EXPECT_EQ(8192, s.max_text_bytes);
  EXPECT_EQ((std::vector<int32_t>{0, 50, 0, 2}),
            std::vector<int32_t>(std::begin(s.index_params),
                                 std::end(s.index_params)));
  EXPECT_EQ(0, s.distance_metric);
  EXPECT_TRUE(s.normalize_vectors);
  EXPECT_EQ((std::vector<int32_t>{1000, 16, 200, 100, 100, 10, 48, 8}),
            std::vector<int32_t>(std::begin(s.graph_params),
                                 std::end(s.graph_params)));
  EXPECT_EQ(0, s.vector_cache_limits[0]);
  EXPECT_EQ(10000, s.vector_cache_limits[1]);
  EXPECT_FALSE(s.use_accelerator);
  EXPECT_EQ("", s.device);
  EXPECT_EQ(100, s.batch_size);
  EXPECT_EQ(0.7f, s.fallback_threshold);
  EXPECT_EQ(8, s.quantization[0]);
  EXPECT_EQ(0, s.quantization[1]);
  EXPECT_TRUE(s.verify_exact);
  EXPECT_EQ(0, s.random_seed);
  EXPECT_FALSE(s.deterministic);
  EXPECT_EQ("", s.index_path);
  EXPECT_EQ(0.75f, s.recall_target);
  EXPECT_EQ((std::vector<int32_t>{0, 256, 4096, 0}),
            std::vector<int32_t>(std::begin(s.shard_params),
                                 std::end(s.shard_params)));
  EXPECT_EQ(5, s.rebuild_threshold);
  EXPECT_EQ(0, s.max_vectors);
  EXPECT_FALSE(s.async_indexing);
  EXPECT_EQ(0, s.worker_threads);
  EXPECT_FALSE(s.report_stats);
  EXPECT_EQ(0.05f, s.drift_tolerance);
}

TEST(HealthStatsTest, DefaultsToZero) {
  const HealthStats h;
  EXPECT_EQ(0u, h.total_keys + h.total_objects + h.total_bytes +
                    h.expired_objects + h.orphaned_objects +
                    h.oldest_object_age_s + h.newest_access_age_s);
  EXPECT_EQ(0.0, h.dedup_ratio);
}

}  // namespace
}  // namespace vantorel
