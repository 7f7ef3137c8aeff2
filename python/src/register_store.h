// The Python class `Store` over PyStore. Its members are defined by area in
// register_store*.cpp, each file adding its group onto the one class object.

#ifndef VANTOREL_PYTHON_REGISTER_STORE_H_
#define VANTOREL_PYTHON_REGISTER_STORE_H_

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>

#include "py_store.h"

namespace vantorel::python {

using StoreClass = pybind11::class_<PyStore, std::shared_ptr<PyStore>>;

// Defines the class `Store` in `m`; Options must be defined already, for
// Store.open's default. Store's attribute order interleaves the areas, so
// each area file registers two groups, called here in that order.
void RegisterStore(pybind11::module_& m);

// The methods below raise ValueError on a closed store, make one engine call
// through PyStore::Run and map its status; keys arrive already converted to
// byte strings.

// The bytes of a value: a view of a bytes object's own buffer (immutable),
// or the UTF-8 of a str, stored in `*utf8`. Valid while `value` and
// `*utf8` live. Only bytes and str (subclasses included) are values;
// TypeError otherwise.
std::string_view ValueView(const pybind11::handle& value, std::string* utf8);
// The bytes of a key as put, get and delete take it: a view of a bytes
// object's own buffer, or str (as UTF-8) or bytearray copied into `*utf8`.
// TypeError otherwise.
std::string_view KeyView(const pybind11::handle& key, std::string* utf8);

// Raises TypeError "<expected>, not <type>" when `collection` is a str,
// bytes or bytearray: text where a collection of keys or pairs is expected,
// which iterating would take apart into characters or bytes.
void RejectTextAsCollection(const pybind11::handle& collection,
                            const char* expected);
// What a parameter of keys expects, for RejectTextAsCollection.
inline constexpr const char* kExpectedKeys = "keys must be an iterable of keys";

// put, get (two overloads), delete.
void RegisterStoreData(StoreClass& store_class);
// add, pop (two overloads), setdefault.
void RegisterStoreCache(StoreClass& store_class);
// __contains__, __setitem__, __getitem__, __delitem__, __len__, __bool__.
void RegisterStoreMapping(StoreClass& store_class);
// count_keys, count_unique_values, list_keys, sweep, prune, evict_lru,
// get_health.
void RegisterStoreMaintenance(StoreClass& store_class);
// flush, get_object_id.
void RegisterStoreFlushAndObjectId(StoreClass& store_class);
// checkpoint, verify, recount_bytes, enforce_size_limit.
void RegisterStoreOperations(StoreClass& store_class);

// touch, expire_time, expire.
void RegisterStoreExpiry(StoreClass& store_class);

// The class Store.Iterator, get_many, keys, values, items, __iter__.
void RegisterStoreRead(StoreClass& store_class);

// The class WriteBatch, defined in `m` after Store, and the Store members
// that write batches: write, batch, put_many, delete_many (update is
// vantorel._mapping's, over put_many).
void RegisterBatches(pybind11::module_& m);

}  // namespace vantorel::python

#endif  // VANTOREL_PYTHON_REGISTER_STORE_H_
