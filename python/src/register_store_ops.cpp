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

// Goes through Run, not RunInterruptible, so unlike the long operations below it has no progress
// argument and hands the engine no OperationControl with which to stop it partway.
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
            progress: Called with the steps done so far, at once and every 50 ms

        Returns:
            Dict with keys: keys_checked, objects_checked, bytes_checked,
            dangling_keys (keys whose object maintenance removed; not a
            problem), problems (up to 100 dicts with "kind" and "key" or
            "object_id" as hex), problem_counts (kind -> count). A sound
            store has no problems.

        Raises:
            KeyboardInterrupt: On Ctrl-C, at the next step; what was done stays
        )doc";

// Keys are arbitrary bytes; undecodable ones are shown escaped.
py::str KeyText(const std::string& key) {
  // The length is passed explicitly, so a key with zero bytes inside is shown whole. With
  // "backslashreplace", the two-byte key b"a\xff" becomes the five characters a\xff instead of
  // raising. The call returns a new reference, which reinterpret_steal takes over without adding
  // another. list_keys differs: it returns such a key as bytes.
  return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
      key.data(), static_cast<Py_ssize_t>(key.size()), "backslashreplace"));
}

// An entry has "kind" and exactly one of "key" and "object_id", so Python callers must test which
// of them is present.
py::dict ProblemDict(const VerifyProblem& problem) {
  py::dict entry;
  entry["kind"] = problem.kind;
  // A problem without a key is described by its object instead; when both are set, the key wins
  // and the object ID is not shown.
  if (!problem.key.empty()) {
    entry["key"] = KeyText(problem.key);
  } else {
    // Calls Python's own bytes.hex, so the two bytes 0a ff come out as the str "0aff".
    entry["object_id"] = py::bytes(problem.object_id).attr("hex")();
  }
  return entry;
}

// The engine fills one C++ report during the run, and the Python containers are built from it
// afterwards. If the run fails or is interrupted, the exception leaves the function first and no
// partial dict is returned; problems found are not an error and come back in the dict.
py::dict Verify(PyStore& store, bool deep, const py::object& progress) {
  // Declared ahead of both lambdas: the engine writes into it while it works, and the interruption
  // message reads the progress from it.
  VerifyReport report;
  RaiseIfError(store.RunInterruptible(
      [&](Store& engine, OperationControl* control) {
        return engine.Verify(deep, &report, control);
      },
      [&] {
        // After 200 keys and 50 objects this reads "verify interrupted: checked 200 keys, 50
        // objects".
        return "verify interrupted: checked " +
               std::to_string(report.keys_checked) + " keys, " +
               std::to_string(report.objects_checked) + " objects";
      },
      progress));
  py::list problems;
  for (const VerifyProblem& problem : report.problems) {
    problems.append(ProblemDict(problem));
  }
  py::dict counts;
  // Copied from the report's own tallies, not derived from the list above, whose length is capped
  // and so can be smaller than the number of problems.
  for (const auto& [kind, count] : report.problem_counts) {
    // The explicit py::str makes a Python key out of `kind`, since item access on a dict takes a
    // Python object or a C string.
    counts[py::str(kind)] = count;
  }
  py::dict result;
  // These names are what Python callers look up and what the docstring lists, so renaming a C++
  // field must leave the strings alone.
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

        Args:
            progress: Called with the steps done so far, at once and every 50 ms

        Returns:
            The new total in bytes

        Raises:
            KeyboardInterrupt: On Ctrl-C, at the next step; what was done stays
        )doc";

// Returns a size in bytes, not a number of things done, so it uses RunInterruptible with a fixed
// message instead of RunInterruptibleCount. An interrupted recount has no usable partial total,
// and the message says that the old one still stands.
uint64_t RecountBytes(PyStore& store, const py::object& progress) {
  uint64_t total = 0;
  RaiseIfError(store.RunInterruptible(
      [&](Store& engine, OperationControl* control) {
        return engine.RecountBytes(&total, control);
      },
      [] { return std::string("recount_bytes interrupted: total unchanged"); },
      progress));
  return total;
}

constexpr const char* kEnforceSizeLimitDoc =
    R"doc(Evict LRU objects when total_bytes exceeds options.max_store_bytes.

        Evicts down to max_store_bytes * eviction_target_ratio; does nothing
        when max_store_bytes is 0 or not exceeded. Call recount_bytes first
        on a reopened store. With options.auto_evict, writes run this
        themselves.

        Args:
            progress: Called with the steps done so far, at once and every 50 ms

        Returns:
            Number of objects evicted

        Raises:
            InvalidArgumentError: If eviction_target_ratio is outside (0, 1]
            KeyboardInterrupt: On Ctrl-C, at the next step; what was done stays
        )doc";

// Takes no target, unlike evict_lru: the limit and the ratio are in the store's options, which the
// engine reads. With max_store_bytes 1000 and eviction_target_ratio 0.8, a total of 1200 is
// brought down to about 800, whereas a total of 900 evicts nothing and returns 0.
uint64_t EnforceSizeLimit(PyStore& store, const py::object& progress) {
  return store.RunInterruptibleCount(
      [](Store& engine, uint64_t* count, OperationControl* control) {
        return engine.EnforceSizeLimit(count, control);
      },
      "enforce_size_limit interrupted: evicted ", " objects", progress);
}

constexpr const char* kSweepKeysDoc =
    R"doc(Delete the keys whose object is gone.

        Eviction, sweep and prune remove objects but leave the keys that
        named them (get raises NotFoundError for those; walks skip them).
        This removes such keys in short transactions; a key written again
        meanwhile stays, and so do keys of expired objects until sweep
        removes the objects.

        Args:
            progress: Called with the steps done so far, at once and every 50 ms

        Returns:
            Number of keys deleted

        Raises:
            KeyboardInterrupt: On Ctrl-C, at the next step; what was done stays
        )doc";

// The count is of keys, not objects, hence the " keys" in the message: "sweep_keys interrupted:
// removed 40 keys". Those 40 stay removed, and a later call goes on with the rest.
uint64_t SweepKeys(PyStore& store, const py::object& progress) {
  return store.RunInterruptibleCount(
      [](Store& engine, uint64_t* count, OperationControl* control) {
        return engine.SweepKeys(count, control);
      },
      "sweep_keys interrupted: removed ", " keys", progress);
}

constexpr const char* kCompactDoc =
    R"doc(Compact the store so that freed space returns to the file system.

        Deleted, evicted and swept records keep their space on disk until
        the database compacts the files that hold them; this compacts every
        file now. Reads and writes go on meanwhile. It rewrites the whole
        store, so it takes time in proportion to its size.

        Args:
            progress: Called with the steps done so far, at once and every 50 ms

        Raises:
            KeyboardInterrupt: On Ctrl-C, at the next step; what was done stays
        )doc";

// There is no count to return, so Python gets None on success, and interruption is the one case in
// which the caller hears how far the work went.
void Compact(PyStore& store, const py::object& progress) {
  RaiseIfError(store.RunInterruptible(
      [](Store& engine, OperationControl* control) {
        return engine.Compact(control);
      },
      [] {
        // The unit of progress here is the column family: the message claims nothing about a
        // family whose compaction was cut short.
        return std::string(
            "compact interrupted: the families done so far are compacted");
      },
      progress));
}

}  // namespace

// The operations that accept `progress` take it by name only, and each runs through
// RunInterruptible or RunInterruptibleCount, which receives it as the last argument. An operation
// added here needs both halves, the keyword and the interruptible call, to report steps and to
// answer Ctrl-C. In verify, `deep` may be given by position, so verify(True) is a deep check.
void RegisterStoreOperations(StoreClass& store_class) {
  store_class.def("checkpoint", &Checkpoint, py::arg("path"), kCheckpointDoc)
      .def("verify", &Verify, py::arg("deep") = false, py::kw_only(),
           py::arg("progress") = py::none(), kVerifyDoc)
      .def("recount_bytes", &RecountBytes, py::kw_only(),
           py::arg("progress") = py::none(), kRecountBytesDoc)
      .def("enforce_size_limit", &EnforceSizeLimit, py::kw_only(),
           py::arg("progress") = py::none(), kEnforceSizeLimitDoc)
      .def("sweep_keys", &SweepKeys, py::kw_only(),
           py::arg("progress") = py::none(), kSweepKeysDoc)
      .def("compact", &Compact, py::kw_only(), py::arg("progress") = py::none(),
           kCompactDoc);
}

}  // namespace vantorel::python
