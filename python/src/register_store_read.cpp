// Store members that read many values at once: get_many, and the lazy
// walks iter(store), keys(), values() and items().

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "py_convert.h"
#include "register_errors.h"
#include "register_store.h"
#include "vantorel/key_iterator.h"

namespace py = pybind11;

namespace vantorel::python {

namespace {

// Entries fetched per engine call of a walk.
constexpr size_t kChunkSize = 1024;

constexpr const char* kGetManyDoc =
    R"doc(Get the values of many keys in one call.

        Args:
            keys: Iterable of keys (str or bytes)
            decode: If True, return str values instead of bytes

        Returns:
            List in the order of keys: each value, or None for a
            missing or expired key

        Raises:
            TypeError: If keys is a str, bytes or bytearray, or holds
                something that is not a key
        )doc";

py::list GetMany(PyStore& store, const py::iterable& keys, bool decode) {
  RejectTextAsCollection(keys, kExpectedKeys);
  // Copied: an iterator's keys may not live past the loop.
  std::vector<std::string> owned;
  for (py::handle key : keys) {
    std::string utf8;
    owned.emplace_back(KeyView(key, &utf8));
  }
  const std::vector<std::string_view> views(owned.begin(), owned.end());
  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses;
  RaiseIfError(store.Run([&](Store& engine) {
    return engine.MultiGet(views, &values, &statuses);
  }));
  py::list result(owned.size());
  for (size_t i = 0; i < owned.size(); ++i) {
    if (statuses[i].IsNotFound()) {
      result[i] = py::none();
      continue;
    }
    RaiseIfError(statuses[i]);
    result[i] = ValueToPython(values[i], decode);
  }
  return result;
}

// One walk over the store's keys at the snapshot taken when it began,
// fetched a chunk at a time. Holds the store, so its engine iterator never
// outlives the engine store; Close releases the snapshot, after which the
// next step raises ValueError.
//
// Python threads may share a walk: they take turns at Next, so each entry
// is yielded once. A thread that finds another's step under way waits for it
// with the interpreter lock released, as that step may be inside an engine
// fetch, which runs without the lock. A step entered again from its own
// thread (by a finalizer that runs inside it) raises ValueError instead of
// waiting for itself, as a running generator does. Lock order: the turn
// before the interpreter lock and the store's close guard; no thread waits
// for the turn while holding either.
class PyStoreIterator {
 public:
  enum class Yield { kKeys, kValues, kItems };

  PyStoreIterator(std::shared_ptr<PyStore> store, const std::string& prefix,
                  Yield yield, bool decode)
      : store_(std::move(store)), yield_(yield), decode_(decode) {
    RaiseIfError(store_->Run([&](Store& engine) {
      return engine.NewKeyIterator(prefix, &engine_iterator_);
    }));
  }

  ~PyStoreIterator() { DropEngineIterator(); }

  py::object Next() {
    // First, as in a forked child the turn may be held by a parent thread.
    store_->EnsureOpenerProcess();
    if (stepping_thread_.load() == std::this_thread::get_id()) {
      throw py::value_error("Store.Iterator already executing");
    }
    std::unique_lock<std::mutex> turn(turn_mutex_, std::try_to_lock);
    if (!turn.owns_lock()) {
      py::gil_scoped_release release;
      turn.lock();
    }
    const SteppingThread stepping(&stepping_thread_);
    return Step();
  }

 private:
  // Names the calling thread as the one stepping, while it lives.
  class SteppingThread {
   public:
    explicit SteppingThread(std::atomic<std::thread::id>* slot) : slot_(slot) {
      slot_->store(std::this_thread::get_id());
    }
    ~SteppingThread() { slot_->store(std::thread::id()); }
    SteppingThread(const SteppingThread&) = delete;
    SteppingThread& operator=(const SteppingThread&) = delete;

   private:
    std::atomic<std::thread::id>* const slot_;
  };

  // REQUIRES: the caller's turn (turn_mutex_ held).
  py::object Step() {
    if (store_->closed()) DropEngineIterator();
    store_->EnsureOpen();
    if (position_ == keys_.size()) Fetch();
    if (position_ == keys_.size()) throw py::stop_iteration();
    const size_t i = position_++;
    switch (yield_) {
      case Yield::kKeys:
        return KeyToPython(keys_[i]);
      case Yield::kValues:
        return ValueToPython(values_[i], decode_);
      case Yield::kItems:
        break;
    }
    return py::make_tuple(KeyToPython(keys_[i]),
                          ValueToPython(values_[i], decode_));
  }

  void Fetch() {
    keys_.clear();
    values_.clear();
    position_ = 0;
    if (engine_iterator_ == nullptr) return;  // the walk is over
    std::vector<std::string>* values =
        yield_ == Yield::kKeys ? nullptr : &values_;
    RaiseIfError(store_->Run([&](Store&) {
      return engine_iterator_->Next(kChunkSize, &keys_, values);
    }));
    // Let go of the snapshot as soon as the walk ends.
    if (keys_.empty()) DropEngineIterator();
  }

  // Destroys the engine walk, releasing its snapshot. In a child made by
  // fork() the walk belongs to the parent's copied store, whose locks may
  // have been held by parent threads at the fork: it is leaked untouched
  // there, as PyStore leaks that store.
  void DropEngineIterator() {
    if (!store_->InOpenerProcess()) {
      static_cast<void>(engine_iterator_.release());
    }
    engine_iterator_.reset();
  }

  const std::shared_ptr<PyStore> store_;
  const Yield yield_;
  const bool decode_;
  std::unique_ptr<KeyIterator> engine_iterator_;
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
  size_t position_ = 0;
  std::mutex turn_mutex_;
  std::atomic<std::thread::id> stepping_thread_{std::thread::id()};
};

using Yield = PyStoreIterator::Yield;

std::unique_ptr<PyStoreIterator> Walk(PyStore& store, const std::string& prefix,
                                      Yield yield, bool decode) {
  return std::make_unique<PyStoreIterator>(store.shared_from_this(), prefix,
                                           yield, decode);
}

constexpr const char* kKeysDoc = R"doc(Iterate over keys in byte order, lazily.

        The walk reads one snapshot taken when it starts. Keys that
        are valid UTF-8 are yielded as str, others as bytes. Closing
        the store ends the walk: its next step raises ValueError.
        Threads may share a walk: each key goes to one of them.

        Args:
            prefix: Only yield keys starting with this prefix

        Returns:
            Iterator of keys
        )doc";

constexpr const char* kValuesDoc =
    R"doc(Iterate over values in key order, lazily.

        Like keys(), from one snapshot; keys whose value is missing
        or expired are skipped, as get reports them.

        Args:
            prefix: Only yield values of keys starting with this prefix
            decode: If True, yield str instead of bytes

        Returns:
            Iterator of values
        )doc";

constexpr const char* kItemsDoc =
    R"doc(Iterate over (key, value) pairs in key order, lazily.

        Like keys(), from one snapshot; keys whose value is missing
        or expired are skipped, as get reports them.

        Args:
            prefix: Only yield pairs of keys starting with this prefix
            decode: If True, yield str values instead of bytes

        Returns:
            Iterator of (key, value) tuples
        )doc";

}  // namespace

void RegisterStoreRead(StoreClass& store_class) {
  py::class_<PyStoreIterator>(store_class, "Iterator",
                              "Lazy walk over a store (see Store.keys).")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &PyStoreIterator::Next);
  store_class
      .def("get_many", &GetMany, py::arg("keys"), py::arg("decode") = false,
           kGetManyDoc)
      .def(
          "keys",
          [](PyStore& store, const std::string& prefix) {
            return Walk(store, prefix, Yield::kKeys, false);
          },
          py::arg("prefix") = std::string(), kKeysDoc)
      .def(
          "values",
          [](PyStore& store, const std::string& prefix, bool decode) {
            return Walk(store, prefix, Yield::kValues, decode);
          },
          py::arg("prefix") = std::string(), py::arg("decode") = false,
          kValuesDoc)
      .def(
          "items",
          [](PyStore& store, const std::string& prefix, bool decode) {
            return Walk(store, prefix, Yield::kItems, decode);
          },
          py::arg("prefix") = std::string(), py::arg("decode") = false,
          kItemsDoc)
      .def("__iter__", [](PyStore& store) {
        return Walk(store, std::string(), Yield::kKeys, false);
      });
}

}  // namespace vantorel::python
