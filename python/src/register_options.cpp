#include "register_options.h"

#include <string>

#include "vantorel/options.h"

namespace py = pybind11;

namespace vantorel::python {

namespace {

void RegisterEnums(py::module_& m) {
  py::enum_<DedupMode>(m, "DedupMode", "Deduplication mode")
      .value("EXACT", DedupMode::EXACT, "SHA-256 content hash (default)")
      .value("SEMANTIC", DedupMode::SEMANTIC, "Embedding similarity");

  py::enum_<NormalizationMode>(m, "NormalizationMode",
                               "Text normalization for dedup")
      .value("NONE", NormalizationMode::NONE, "Exact byte match (default)")
      .value("WHITESPACE", NormalizationMode::WHITESPACE, "Collapse whitespace")
      .value("ASCII", NormalizationMode::ASCII,
             "Whitespace + ASCII case folding")
      .value("UNICODE", NormalizationMode::UNICODE,
             "Whitespace + Unicode normalization");
}

std::string OptionsRepr(const Options& options) {
  return "<vantorel.Options block_cache_bytes=" +
         std::to_string(options.block_cache_bytes) +
         " default_ttl_seconds=" + std::to_string(options.default_ttl_seconds) +
         ">";
}

// Exposes the fields a Python caller may tune; the telemetry sinks, clock,
// dedup mode and semantic settings keep their engine defaults.
void RegisterOptionsClass(py::module_& m) {
  py::class_<Options>(m, "Options", "Store configuration options")
      .def(py::init<>())
      .def_readwrite("block_cache_bytes", &Options::block_cache_bytes,
                     "Block cache size in bytes (default: 256MB)")
      .def_readwrite("bloom_bits_per_key", &Options::bloom_bits_per_key,
                     "Bloom filter bits per key (default: 10)")
      .def_readwrite("lock_timeout_ms", &Options::lock_timeout_ms,
                     "Transaction lock timeout (default: 2000ms)")
      .def_readwrite("max_retries", &Options::max_retries,
                     "Maximum transaction retries (default: 16)")
      .def_readwrite("retry_base_delay_us", &Options::retry_base_delay_us,
                     "Retry base delay in microseconds (default: 1000)")
      .def_readwrite("retry_max_delay_us", &Options::retry_max_delay_us,
                     "Maximum retry delay (default: 100000)")
      .def_readwrite("retry_jitter_factor", &Options::retry_jitter_factor,
                     "Retry jitter factor 0-1 (default: 0.5)")
      .def_readwrite("enable_gc", &Options::enable_gc,
                     "Enable garbage collection (default: True)")
      .def_readwrite("default_ttl_seconds", &Options::default_ttl_seconds,
                     "Default TTL in seconds, 0=no expiration (default: 0)")
      .def_readwrite("max_store_bytes", &Options::max_store_bytes,
                     "Maximum store size, 0=unlimited (default: 0)")
      .def_readwrite("eviction_target_ratio", &Options::eviction_target_ratio,
                     "Target fill ratio for eviction (default: 0.8)")
      .def_readwrite(
          "auto_evict", &Options::auto_evict,
          "Enforce max_store_bytes after every write that exceeds it "
          "(default: False)")
      .def_readwrite("track_access_time", &Options::track_access_time,
                     "Enable LRU tracking (default: True)")
      .def_readwrite("lru_update_interval_seconds",
                     &Options::lru_update_interval_seconds,
                     "Minimum seconds between LRU updates (default: 3600)")
      .def_readwrite("normalization_mode", &Options::normalization_mode,
                     "Text normalization mode (default: NONE)")
      .def_readwrite("normalization_max_bytes",
                     &Options::normalization_max_bytes,
                     "Max bytes to normalize (default: 1MB)")
      .def("__repr__", &OptionsRepr);
}

std::string HealthStatsRepr(const HealthStats& stats) {
  // std::to_string renders a double as "%f" does.
  return "<vantorel.HealthStats keys=" + std::to_string(stats.total_keys) +
         " objects=" + std::to_string(stats.total_objects) +
         " bytes=" + std::to_string(stats.total_bytes) +
         " dedup_ratio=" + std::to_string(stats.dedup_ratio) + ">";
}

void RegisterHealthStats(py::module_& m) {
  py::class_<HealthStats>(m, "HealthStats", "Store health statistics")
      .def_readonly("total_keys", &HealthStats::total_keys,
                    "Total number of keys")
      .def_readonly("total_objects", &HealthStats::total_objects,
                    "Total number of unique objects")
      .def_readonly("total_bytes", &HealthStats::total_bytes,
                    "Total storage size in bytes")
      .def_readonly("expired_objects", &HealthStats::expired_objects,
                    "Number of expired objects")
      .def_readonly("orphaned_objects", &HealthStats::orphaned_objects,
                    "Number of orphaned objects (refcount=0)")
      .def_readonly("oldest_object_age_s", &HealthStats::oldest_object_age_s,
                    "Age of oldest object in seconds")
      .def_readonly("newest_access_age_s", &HealthStats::newest_access_age_s,
                    "Time since most recent access in seconds")
      .def_readonly("dedup_ratio", &HealthStats::dedup_ratio,
                    "Deduplication ratio (keys / objects): key records per "
                    "object record, expired keys, keys of removed objects "
                    "and orphans included")
      .def_readonly("keys_with_expiry", &HealthStats::keys_with_expiry,
                    "Number of keys given an expiry of their own")
      .def_readonly("expired_keys", &HealthStats::expired_keys,
                    "Number of keys past their expiry, not yet removed")
      .def("__repr__", &HealthStatsRepr);
}

}  // namespace

void RegisterOptions(py::module_& m) {
  RegisterEnums(m);
  RegisterOptionsClass(m);
  RegisterHealthStats(m);
}

}  // namespace vantorel::python
