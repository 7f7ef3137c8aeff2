// Store members that read many values at once: get_many, and the lazy
// walks iter(store), keys(), values() and items().

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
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
        )doc";

py::list GetMany(PyStore& store, const py::iterable& keys, bool decode) {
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

  py::object Next() {
    if (store_->closed()) engine_iterator_.reset();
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

 private:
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
    if (keys_.empty()) engine_iterator_.reset();
  }

  const std::shared_ptr<PyStore> store_;
  const Yield yield_;
  const bool decode_;
  std::unique_ptr<KeyIterator> engine_iterator_;
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
  size_t position_ = 0;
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
