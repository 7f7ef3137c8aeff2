// Store members for operating a store: online checkpoint, integrity check,
// the byte total and size limit behind eviction, and shrinking a store
// (keys whose object is gone, compaction).

#include <cstdint>
#include <string>

#include "py_path.h"
#include "register_errors.h"
#include "register_store.h"
#include "vantorel/verify_report.h"

namespace py = pybind11;

namespace vantorel::python {

namespace {

constexpr const char* kCheckpointDoc =
    R"doc(Write a consistent copy of the open store to a new directory.

        Writers may go on while it runs; the copy holds what was committed
        before it and opens as a store with Store.open. It is staged in
        path + ".tmp" first. Only the process that has the store open for
        writing can take a complete copy, so a read-only store refuses.

        Args:
            path: Directory to create; must not exist

        Raises:
            InvalidArgumentError: If path or path + ".tmp" exists
            ReadOnlyError: If the store is open read-only
            IOError: If the copy cannot be written
        )doc";

void Checkpoint(PyStore& store, const FsPath& path) {
  RaiseIfError(
      store.Run([&](Store& engine) { return engine.Checkpoint(path.bytes); }));
}

constexpr const char* kVerifyDoc =
    R"doc(Check that the store's records agree with each other.

        Reads one snapshot; takes no locks and writes nothing.

        Args:
            deep: If True, also hash every value again and compare it with
                the digest it is stored under, under each normalization
                mode (which one stored a value is not recorded)

        Returns:
            Dict with keys: keys_checked, objects_checked, bytes_checked,
            dangling_keys (keys whose object maintenance removed; not a
            problem), problems (up to 100 dicts with "kind" and "key" or
            "object_id" as hex), problem_counts (kind -> count). A sound
            store has no problems.
        )doc";

// Keys are arbitrary bytes; undecodable ones are shown escaped.
py::str KeyText(const std::string& key) {
  return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
      key.data(), static_cast<Py_ssize_t>(key.size()), "backslashreplace"));
}

py::dict ProblemDict(const VerifyProblem& problem) {
  py::dict entry;
  entry["kind"] = problem.kind;
  if (!problem.key.empty()) {
    entry["key"] = KeyText(problem.key);
  } else {
    entry["object_id"] = py::bytes(problem.object_id).attr("hex")();
  }
  return entry;
}

py::dict Verify(PyStore& store, bool deep) {
  VerifyReport report;
  RaiseIfError(
      store.Run([&](Store& engine) { return engine.Verify(deep, &report); }));
  py::list problems;
  for (const VerifyProblem& problem : report.problems) {
    problems.append(ProblemDict(problem));
  }
  py::dict counts;
  for (const auto& [kind, count] : report.problem_counts) {
    counts[py::str(kind)] = count;
  }
  py::dict result;
  result["keys_checked"] = report.keys_checked;
  result["objects_checked"] = report.objects_checked;
  result["bytes_checked"] = report.bytes_checked;
  result["dangling_keys"] = report.dangling_keys;
  result["problems"] = problems;
  result["problem_counts"] = counts;
  return result;
}

constexpr const char* kRecountBytesDoc =
    R"doc(Recount total_bytes from the stored objects' sizes.

        total_bytes counts only objects created since open; after a recount
        it covers the whole store, so evict_lru can reach a target.

        Returns:
            The new total in bytes
        )doc";

uint64_t RecountBytes(PyStore& store) {
  return store.RunCount([](Store& engine, uint64_t* total) {
    return engine.RecountBytes(total);
  });
}

constexpr const char* kEnforceSizeLimitDoc =
    R"doc(Evict LRU objects when total_bytes exceeds options.max_store_bytes.

        Evicts down to max_store_bytes * eviction_target_ratio; does nothing
        when max_store_bytes is 0 or not exceeded. Call recount_bytes first
        on a reopened store. With options.auto_evict, writes run this
        themselves.

        Returns:
            Number of objects evicted

        Raises:
            InvalidArgumentError: If eviction_target_ratio is outside (0, 1]
        )doc";

uint64_t EnforceSizeLimit(PyStore& store) {
  return store.RunCount([](Store& engine, uint64_t* count) {
    return engine.EnforceSizeLimit(count);
  });
}

constexpr const char* kSweepKeysDoc =
    R"doc(Delete the keys whose object is gone.

        Eviction, sweep and prune remove objects but leave the keys that
        named them (get raises NotFoundError for those; walks skip them).
        This removes such keys in short transactions; a key written again
        meanwhile stays, and so do keys of expired objects until sweep
        removes the objects.

        Returns:
            Number of keys deleted
        )doc";

uint64_t SweepKeys(PyStore& store) {
  return store.RunCount(
      [](Store& engine, uint64_t* count) { return engine.SweepKeys(count); });
}

constexpr const char* kCompactDoc =
    R"doc(Compact the store so that freed space returns to the file system.

        Deleted, evicted and swept records keep their space on disk until
        the database compacts the files that hold them; this compacts every
        file now. Reads and writes go on meanwhile. It rewrites the whole
        store, so it takes time in proportion to its size.
        )doc";

void Compact(PyStore& store) {
  RaiseIfError(store.Run([](Store& engine) { return engine.Compact(); }));
}

}  // namespace

void RegisterStoreOperations(StoreClass& store_class) {
  store_class.def("checkpoint", &Checkpoint, py::arg("path"), kCheckpointDoc)
      .def("verify", &Verify, py::arg("deep") = false, kVerifyDoc)
      .def("recount_bytes", &RecountBytes, kRecountBytesDoc)
      .def("enforce_size_limit", &EnforceSizeLimit, kEnforceSizeLimitDoc)
      .def("sweep_keys", &SweepKeys, kSweepKeysDoc)
      .def("compact", &Compact, kCompactDoc);
}

}  // namespace vantorel::python
