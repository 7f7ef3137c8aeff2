// WriteBatch and the Store members that write many operations in one
// atomic engine Write.

#include <memory>
#include <string>

#include "py_expiry.h"
#include "register_errors.h"
#include "register_store.h"
#include "vantorel/write_batch.h"

namespace py = pybind11;

namespace vantorel::python {

namespace {

// The Python WriteBatch. Store.write shares the engine batch instead of
// copying it; a change staged while a write may still read it copies the
// batch first, so the write running without the interpreter lock never sees
// it change.
class PyWriteBatch {
 public:
  void Put(const std::string& key, const py::object& value,
           const py::object& ttl, const py::object& expire_at) {
    std::string utf8;
    const std::string_view bytes = ValueView(value, &utf8);
    Mutable().Put(key, bytes, ExpiryFromPython(ttl, expire_at));
  }
  void Delete(const std::string& key) { Mutable().Delete(key); }
  void Clear() { Mutable().Clear(); }
  size_t Count() const { return batch_->Count(); }
  // The staged operations as Python values, for a client that sends them
  // to a store server: (key, value or None for a delete, ttl_us,
  // expire_at_us), 0 meaning no expiry.
  py::list Operations() const {
    py::list operations;
    for (const WriteBatch::Operation& op : batch_->operations()) {
      const bool put = op.type == WriteBatch::OpType::kPut;
      operations.append(py::make_tuple(
          py::bytes(op.key),
          put ? py::object(py::bytes(op.value)) : py::object(py::none()),
          op.put_options.ttl.count(), op.put_options.expire_at_us));
    }
    return operations;
  }
  std::shared_ptr<const WriteBatch> Shared() const { return batch_; }

 private:
  WriteBatch& Mutable() {
    if (batch_.use_count() > 1) batch_ = std::make_shared<WriteBatch>(*batch_);
    return *batch_;
  }

  std::shared_ptr<WriteBatch> batch_ = std::make_shared<WriteBatch>();
};

void Write(PyStore& store, const WriteBatch& batch) {
  RaiseIfError(store.Run([&](Store& engine) { return engine.Write(batch); }));
}

void WriteShared(PyStore& store, const PyWriteBatch& batch) {
  const std::shared_ptr<const WriteBatch> shared = batch.Shared();
  Write(store, *shared);
}

constexpr const char* kExpectedPair = "items must be (key, value) pairs";

// `items` is a mapping or an iterable of (key, value) pairs, each stored
// with the expiry of `ttl` or `expire_at`; every item is checked and copied
// before anything is written.
void PutMany(PyStore& store, const py::object& items, const py::object& ttl,
             const py::object& expire_at) {
  store.EnsureOpen();
  const PutOptions expiry = ExpiryFromPython(ttl, expire_at);
  RejectTextAsCollection(
      items, "items must be a mapping or an iterable of (key, value) pairs");
  const py::object pairs =
      py::isinstance(items,
                     py::module_::import("collections.abc").attr("Mapping"))
          ? items.attr("items")()
          : items;
  WriteBatch batch;
  for (const py::handle item : pairs) {
    RejectTextAsCollection(item, kExpectedPair);
    const py::tuple pair =
        py::isinstance<py::tuple>(item)
            ? py::reinterpret_borrow<py::tuple>(item)
            : py::tuple(py::reinterpret_borrow<py::object>(item));
    if (pair.size() != 2) throw py::type_error(kExpectedPair);
    std::string key_utf8;
    std::string value_utf8;
    batch.Put(KeyView(pair[0], &key_utf8), ValueView(pair[1], &value_utf8),
              expiry);
  }
  Write(store, batch);
}

void DeleteMany(PyStore& store, const py::iterable& keys) {
  store.EnsureOpen();
  RejectTextAsCollection(keys, kExpectedKeys);
  WriteBatch batch;
  for (const py::handle key : keys) {
    std::string utf8;
    batch.Delete(KeyView(key, &utf8));
  }
  Write(store, batch);
}

// Yields a new WriteBatch from `with store.batch() as batch:` and writes it
// when the block ends without an exception.
class BatchBlock {
 public:
  explicit BatchBlock(std::shared_ptr<PyStore> store)
      : store_(std::move(store)) {}

  PyWriteBatch& Enter() {
    store_->EnsureOpen();
    return batch_;
  }
  // Returns false: an exception from the block propagates.
  bool Exit(const py::object& exc_type) {
    if (exc_type.is_none()) WriteShared(*store_, batch_);
    return false;
  }

 private:
  std::shared_ptr<PyStore> store_;
  PyWriteBatch batch_;
};

constexpr const char* kWriteBatchDoc =
    R"doc(Puts and deletes staged for one atomic Store.write.

    Keys and values are accepted as Store.put and Store.delete accept them
    and are copied when staged. A batch can be written any number of times.

    Example:
        batch = vantorel.WriteBatch()
        batch.put("a", b"same bytes")
        batch.put("b", b"same bytes")   # one object, two keys
        batch.delete("old")
        store.write(batch)
    )doc";

constexpr const char* kBatchPutDoc = R"doc(Stage storing value under key.

        Args:
            key: Key string
            value: Value as bytes or str
            ttl: Seconds until the key expires, counted from the write
                that applies the batch; as in Store.put
            expire_at: When the key expires, as in Store.put
        )doc";

constexpr const char* kWriteDoc = R"doc(Apply a WriteBatch atomically.

        The operations are applied in order, in one transaction: afterwards
        the store is as if each had been applied with put or delete, or,
        when anything fails, exactly as before. Equal values share one
        object; a key written twice keeps the later operation. The batch is
        left as it was.

        Args:
            batch: The WriteBatch to apply

        Raises:
            NotFoundError: If a delete names a key that is absent at that
                point of the batch
        )doc";

constexpr const char* kBatchDoc =
    R"doc(Stage writes in a block and apply them atomically.

        Returns a context manager yielding a new WriteBatch, written when
        the block ends normally; if the block raises, nothing is written.

        Example:
            with store.batch() as batch:
                batch.put("a", b"1")
                batch.delete("b")
        )doc";

constexpr const char* kPutManyDoc =
    R"doc(Store many key-value pairs in one atomic write.

        Args:
            items: A mapping, or an iterable of (key, value) pairs
            ttl: Seconds until every key expires, counted from the write,
                as in put
            expire_at: When every key expires, as in put

        Raises:
            TypeError: If items is a str, bytes or bytearray, or an item
                is not a (key, value) pair of accepted types; nothing is
                written
        )doc";

constexpr const char* kDeleteManyDoc =
    R"doc(Delete many keys in one atomic write.

        Args:
            keys: An iterable of keys

        Raises:
            NotFoundError: If a key is missing; nothing is deleted
            TypeError: If keys is a str, bytes or bytearray, or holds
                something that is not a key; nothing is deleted
        )doc";

}  // namespace

void RegisterBatches(py::module_& m) {
  py::class_<PyWriteBatch>(m, "WriteBatch", kWriteBatchDoc)
      .def(py::init<>())
      .def("put", &PyWriteBatch::Put, py::arg("key"), py::arg("value"),
           py::kw_only(), py::arg("ttl") = py::none(),
           py::arg("expire_at") = py::none(), kBatchPutDoc)
      .def("delete", &PyWriteBatch::Delete, py::arg("key"),
           "Stage deleting key.")
      .def("clear", &PyWriteBatch::Clear, "Remove every staged operation.")
      .def("__len__", &PyWriteBatch::Count)
      .def("_operations", &PyWriteBatch::Operations,
           "The staged operations: (key, value or None for a delete, "
           "ttl_us, expire_at_us), 0 for no expiry.");

  auto store_class = py::reinterpret_borrow<StoreClass>(m.attr("Store"));
  py::class_<BatchBlock>(store_class, "_BatchBlock")
      .def("__enter__", &BatchBlock::Enter,
           py::return_value_policy::reference_internal)
      .def("__exit__",
           [](BatchBlock& block, const py::object& exc_type, const py::object&,
              const py::object&) { return block.Exit(exc_type); });

  store_class.def("write", &WriteShared, py::arg("batch"), kWriteDoc)
      .def(
          "batch",
          [](PyStore& store) {
            store.EnsureOpen();
            return BatchBlock(store.shared_from_this());
          },
          kBatchDoc)
      .def("put_many", &PutMany, py::arg("items"), py::kw_only(),
           py::arg("ttl") = py::none(), py::arg("expire_at") = py::none(),
           kPutManyDoc)
      .def("delete_many", &DeleteMany, py::arg("keys"), kDeleteManyDoc);
}

}  // namespace vantorel::python
