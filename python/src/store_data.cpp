/*
 * Carries out the reads, writes, counts and upkeep calls that Python makes on a store. Arguments
 * become C++ values first, one lambda passed to PyStore::Run makes the engine call, and the
 * returned status is then turned into an exception or a result. Python results are built only
 * after Run has returned, which keeps Python objects out of the engine call. Single-value reads
 * share ReadValue and counting operations share RunCount.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "errors.h"
#include "store_methods.h"

namespace py = pybind11;

namespace vantorel::python {

namespace {

// Copies the value's bytes so that the engine call never touches a Python
// object. Only bytes and str (subclasses included) are values.
std::string ValueBytes(const py::object& value) {
  // Tested before the cast so that other types get this TypeError. A str is stored as its UTF-8
  // bytes: "é" becomes the two bytes C3 A9, and reads back as bytes unless decode is asked for.
  if (!py::isinstance<py::bytes>(value) && !py::isinstance<py::str>(value)) {
    throw py::type_error("value must be bytes or str");
  }
  return py::cast<std::string>(value);
}

py::object ToPython(const std::string& value, bool decode) {
  // Decodes as UTF-8, so a value that is not valid UTF-8 raises here even though the read
  // succeeded.
  if (decode) return py::str(value);
  return py::bytes(value);
}

// Hands back the raw status because its callers treat a missing key differently: Get raises,
// GetOrDefault returns the default and Contains answers false.
rocksdb::Status ReadValue(PyStore& store, const std::string& key,
                          std::string* value) {
  return store.Run([&](Store& engine) { return engine.Get(key, value); });
}

// Runs one counting engine operation and returns its count.
template <typename CountCall>
uint64_t RunCount(PyStore& store, CountCall&& count_call) {
  // Returned only if the status is OK; a failed operation raises and its partial count is lost.
  uint64_t count = 0;
  RaiseIfError(
      store.Run([&](Store& engine) { return count_call(engine, &count); }));
  return count;
}

}  // namespace

void Put(PyStore& store, const std::string& key, const py::object& value) {
  // A closed store is reported before the value's type.
  EnsureOpen(store);
  const std::string value_bytes = ValueBytes(value);
  RaiseIfError(
      store.Run([&](Store& engine) { return engine.Put(key, value_bytes); }));
}

py::object Get(PyStore& store, const std::string& key, bool decode) {
  std::string value;
  RaiseIfGetError(ReadValue(store, key, &value), key);
  return ToPython(value, decode);
}

py::object GetOrDefault(PyStore& store, const std::string& key,
                        py::object default_value, bool decode) {
  std::string value;
  const rocksdb::Status status = ReadValue(store, key, &value);
  // Must come before RaiseIfError, which would otherwise see the missing key as a failure. The
  // default is returned as given, so decode=True leaves a default of b"x" as bytes.
  if (status.IsNotFound()) return default_value;
  RaiseIfError(status);
  return ToPython(value, decode);
}

// A missing key gets no handling of its own: the engine's status alone decides whether this
// raises.
void Delete(PyStore& store, const std::string& key) {
  RaiseIfError(store.Run([&](Store& engine) { return engine.Delete(key); }));
}

bool Contains(PyStore& store, const std::string& key) {
  // The value is read in full and thrown away, so a membership test costs as much as a get.
  std::string scratch;
  return ReadValue(store, key, &scratch).ok();
}

uint64_t CountKeys(PyStore& store, bool approximate) {
  return RunCount(store, [approximate](Store& engine, uint64_t* count) {
    return approximate ? engine.CountKeysApprox(count)
                       : engine.CountKeys(count);
  });
}

uint64_t CountUniqueValues(PyStore& store, bool approximate) {
  return RunCount(store, [approximate](Store& engine, uint64_t* count) {
    return approximate ? engine.CountUniqueValuesApprox(count)
                       : engine.CountUniqueValues(count);
  });
}

// Backs len(store), so that number may differ from count_keys(), which counts exactly by default.
uint64_t Length(PyStore& store) { return CountKeys(store, true); }

py::list ListKeys(PyStore& store, uint64_t limit, const std::string& prefix) {
  // Holds the whole listing before the Python list is built, so a limit also bounds the memory
  // used.
  std::vector<std::string> keys;
  RaiseIfError(store.Run(
      [&](Store& engine) { return engine.ListKeys(&keys, limit, prefix); }));
  py::list result;
  for (const std::string& key : keys) result.append(py::str(key));
  return result;
}

uint64_t Sweep(PyStore& store) {
  return RunCount(store, [](Store& engine, uint64_t* count) {
    return engine.Sweep(count);
  });
}

// Both bounds reach the engine unchanged, zeros included: prune(max_idle_seconds=3600) passes 0
// and 3600. A negative argument is refused by pybind11's unsigned conversion before this runs.
uint64_t Prune(PyStore& store, uint64_t max_age_seconds,
               uint64_t max_idle_seconds) {
  return RunCount(store, [=](Store& engine, uint64_t* count) {
    return engine.Prune(max_age_seconds, max_idle_seconds, count);
  });
}

uint64_t EvictLRU(PyStore& store, uint64_t target_bytes) {
  return RunCount(store, [=](Store& engine, uint64_t* count) {
    return engine.EvictLRU(target_bytes, count);
  });
}

py::dict GetHealth(PyStore& store) {
  HealthStats stats;
  RaiseIfError(
      store.Run([&](Store& engine) { return engine.GetHealth(&stats); }));
  py::dict health;
  health["total_keys"] = stats.total_keys;
  health["total_objects"] = stats.total_objects;
  health["total_bytes"] = stats.total_bytes;
  health["expired_objects"] = stats.expired_objects;
  health["orphaned_objects"] = stats.orphaned_objects;
  health["oldest_object_age_s"] = stats.oldest_object_age_s;
  health["newest_access_age_s"] = stats.newest_access_age_s;
  health["dedup_ratio"] = stats.dedup_ratio;
  return health;
}

void Flush(PyStore& store) {
  RaiseIfError(store.Run([](Store& engine) { return engine.Flush(); }));
}

py::bytes GetObjectId(PyStore& store, const std::string& key) {
  std::string object_id;
  const rocksdb::Status status = store.Run(
      [&](Store& engine) { return engine.GetObjectId(key, &object_id); });
  RaiseIfGetError(status, key);
  return py::bytes(object_id);
}

}  // namespace vantorel::python
