// Store members that look after the store as a whole: counts, listing,
// reclaiming objects, health, flushing, and the object behind a key.

#include <cstdint>
#include <string>
#include <vector>

#include "py_convert.h"
#include "register_errors.h"
#include "register_store.h"

namespace py = pybind11;

namespace vantorel::python {

namespace {

using CountMethod = rocksdb::Status (Store::*)(uint64_t*) const;

// Shared by the four engine counters, exact and approximate, which differ only in the member
// function called. A counter added here has to be const and take a single uint64_t*, or it will
// not convert to CountMethod.
uint64_t Count(PyStore& store, CountMethod method) {
  return store.RunCount([method](Store& engine, uint64_t* count) {
    // The parentheses around engine.*method are required: a call binds tighter than .* does.
    return (engine.*method)(count);
  });
}

constexpr const char* kCountKeysDoc = R"doc(Count total keys in the store.

        Args:
            approximate: If True, use fast O(1) estimate

        Returns:
            Number of keys
        )doc";

// The flag merely picks which member function Count calls; an approximate result may differ from
// the exact one for the same store.
uint64_t CountKeys(PyStore& store, bool approximate) {
  return Count(store,
               approximate ? &Store::CountKeysApprox : &Store::CountKeys);
}

constexpr const char* kCountUniqueValuesDoc =
    R"doc(Count unique deduplicated values.

        Args:
            approximate: If True, use fast O(1) estimate

        Returns:
            Number of unique values
        )doc";

// Chooses between two counters as CountKeys does, here for stored values, so with deduplication
// the result can be lower than the number of keys: three keys sharing one value count as 1.
uint64_t CountUniqueValues(PyStore& store, bool approximate) {
  return Count(store, approximate ? &Store::CountUniqueValuesApprox
                                  : &Store::CountUniqueValues);
}

constexpr const char* kListKeysDoc =
    R"doc(List keys with optional limit and prefix filter.

        Args:
            limit: Maximum number of keys (0 = unlimited)
            prefix: Only return keys starting with this prefix

        Returns:
            List of keys: str, or bytes for a key that is not UTF-8
        )doc";

// Works in two stages: the engine fills a C++ vector inside Run, and the Python list is built once
// Run has returned and its status has been checked. Both copies of the keys exist for a while,
// which matters for an unlimited listing of a large store.
py::list ListKeys(PyStore& store, uint64_t limit, const std::string& prefix) {
  std::vector<std::string> keys;
  RaiseIfError(store.Run(
      [&](Store& engine) { return engine.ListKeys(&keys, limit, prefix); }));
  py::list result;
  // Converted one by one because the result type depends on the key: a single list may mix str
  // with bytes.
  for (const std::string& key : keys) result.append(KeyToPython(key));
  return result;
}

constexpr const char* kSweepDoc = R"doc(Delete expired and orphaned objects.

        Args:
            progress: Called with the steps done so far, at once and every 50 ms

        Returns:
            Number of objects deleted

        Raises:
            KeyboardInterrupt: On Ctrl-C, at the next step; what was done stays
        )doc";

// Uses RunInterruptible with its own message instead of RunInterruptibleCount, because the engine
// reports two counts and the latter has room for one.
uint64_t Sweep(PyStore& store, const py::object& progress) {
  // Both counters live outside the lambdas, since the first lambda has the engine write them and
  // the second reads them for the message if the run is interrupted.
  uint64_t removed = 0;
  uint64_t expired_keys = 0;
  RaiseIfError(store.RunInterruptible(
      [&](Store& engine, OperationControl* control) {
        return engine.Sweep(&removed, &expired_keys, control);
      },
      [&] {
        // With 3 keys and 5 objects removed so far, this gives "sweep interrupted: removed 3
        // expired keys, 5 objects".
        return "sweep interrupted: removed " + std::to_string(expired_keys) +
               " expired keys, " + std::to_string(removed) + " objects";
      },
      progress));
  // Expired keys are left out of the result: a sweep that removes 3 expired keys but no object
  // returns 0.
  return removed;
}

constexpr const char* kPruneDoc = R"doc(Delete objects by age or idle time.

        Args:
            max_age_seconds: Delete objects older than this (0 = ignore)
            max_idle_seconds: Delete objects not accessed for this long (0 = ignore)
            progress: Called with the steps done so far, at once and every 50 ms

        Returns:
            Number of objects deleted

        Raises:
            KeyboardInterrupt: On Ctrl-C, at the next step; what was done stays
        )doc";

// Both thresholds go to the engine as given, including 0, which switches that criterion off there;
// nothing is checked here. The count of removed objects serves as the result and, after an
// interruption, in the message, such as "prune interrupted: removed 7 objects".
uint64_t Prune(PyStore& store, uint64_t max_age_seconds,
               uint64_t max_idle_seconds, const py::object& progress) {
  return store.RunInterruptibleCount(
      [=](Store& engine, uint64_t* count, OperationControl* control) {
        return engine.Prune(max_age_seconds, max_idle_seconds, count, control);
      },
      "prune interrupted: removed ", " objects", progress);
}

constexpr const char* kEvictLruDoc =
    R"doc(Evict LRU objects until target size is reached.

        Unreferenced objects (left by enable_gc=False) are garbage and go
        first; only then are values that keys still name evicted, least
        recently used first.

        Args:
            target_bytes: Target store size in bytes
            progress: Called with the steps done so far, at once and every 50 ms

        Returns:
            Number of objects evicted, unreferenced ones included

        Raises:
            KeyboardInterrupt: On Ctrl-C, at the next step; what was done stays
        )doc";

// The count covers unreferenced objects as well as values that keys still name, so it does not
// tell how many keys lost their value.
uint64_t EvictLRU(PyStore& store, uint64_t target_bytes,
                  const py::object& progress) {
  return store.RunInterruptibleCount(
      [=](Store& engine, uint64_t* count, OperationControl* control) {
        // target_bytes is the size to shrink to, not the amount to free: for a store of 1000
        // bytes, a target of 400 asks for about 600 bytes to go.
        return engine.EvictLRU(target_bytes, count, control);
      },
      "evict_lru interrupted: evicted ", " objects", progress);
}

constexpr const char* kGetHealthDoc = R"doc(Get store health statistics.

        dedup_ratio is total_keys / total_objects: key records per object
        record, so keys that have expired or whose object is gone count, and
        so do orphans. keys_with_expiry counts the keys given an expiry of
        their own, expired_keys those of them past it and not yet removed.

        Returns:
            Dict with keys: total_keys, total_objects, total_bytes,
            expired_objects, orphaned_objects, oldest_object_age_s,
            newest_access_age_s, dedup_ratio, keys_with_expiry,
            expired_keys
        )doc";

// Fills the struct in one engine call, then copies it into a dict after the status check, so a
// failure raises and never yields a half-filled dict.
py::dict GetHealth(PyStore& store) {
  HealthStats stats;
  RaiseIfError(
      store.Run([&](Store& engine) { return engine.GetHealth(&stats); }));
  py::dict health;
  // The field names and their order come from ForEachHealthField, so a field added there appears
  // in the dict without a change here; the docstring's list of keys has to be extended by hand.
  // The lambda takes `auto` so that fields of different types can share it.
  ForEachHealthField(stats, [&health](const char* name, auto value) {
    health[name] = value;
  });
  return health;
}

void Flush(PyStore& store) {
  RaiseIfError(store.Run([](Store& engine) { return engine.Flush(); }));
}

// Indented three blanks deeper than the other methods' docstrings.
constexpr const char* kGetObjectIdDoc =
    R"doc(Get internal object ID for a key (returns bytes).

           Used for benchmarking to check if two keys deduplicated to the same object.
           Returns bytes to avoid UTF-8 decoding errors on binary hash values.

           Args:
               key: Key string

           Returns:
               Object ID as bytes

           Raises:
               NotFoundError: If key doesn't exist
           )doc";

// The std::string serves as a byte buffer. Returning it directly would make pybind11 decode it as
// UTF-8 and fail on many binary IDs; py::bytes copies it by length, so zero bytes inside the ID
// are kept.
py::bytes GetObjectId(PyStore& store, const std::string& key) {
  std::string object_id;
  const rocksdb::Status status = store.Run(
      [&](Store& engine) { return engine.GetObjectId(key, &object_id); });
  // The same mapping as in get, so a missing key raises NotFoundError here too instead of giving
  // an empty ID.
  RaiseIfGetError(status, key);
  return py::bytes(object_id);
}

}  // namespace

// The sizes, ages and limits bind to uint64_t, so pybind11 rejects a negative number with
// TypeError before the method runs. target_bytes has no default: evicting always needs an explicit
// size. The progress arguments are keyword-only, which lets further positional parameters be added
// before them without breaking callers.
void RegisterStoreMaintenance(StoreClass& store_class) {
  store_class
      .def("count_keys", &CountKeys, py::arg("approximate") = false,
           kCountKeysDoc)
      .def("count_unique_values", &CountUniqueValues,
           py::arg("approximate") = false, kCountUniqueValuesDoc)
      .def("list_keys", &ListKeys, py::arg("limit") = 0,
           py::arg("prefix") = std::string(), kListKeysDoc)
      .def("sweep", &Sweep, py::kw_only(), py::arg("progress") = py::none(),
           kSweepDoc)
      .def("prune", &Prune, py::arg("max_age_seconds") = 0,
           py::arg("max_idle_seconds") = 0, py::kw_only(),
           py::arg("progress") = py::none(), kPruneDoc)
      .def("evict_lru", &EvictLRU, py::arg("target_bytes"), py::kw_only(),
           py::arg("progress") = py::none(), kEvictLruDoc)
      .def("get_health", &GetHealth, kGetHealthDoc);
}

// Kept apart from RegisterStoreMaintenance so that another area's members can be registered in
// between; merging the two would change Store's attribute order.
void RegisterStoreFlushAndObjectId(StoreClass& store_class) {
  store_class.def("flush", &Flush, "Flush pending writes to disk.")
      .def("get_object_id", &GetObjectId, py::arg("key"), kGetObjectIdDoc);
}

}  // namespace vantorel::python
