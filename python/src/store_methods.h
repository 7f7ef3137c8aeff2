// The data and maintenance members of the Python `Store`. Each checks that
// the store is open, makes one engine call through PyStore::Run and maps its
// status; keys arrive already converted to byte strings.

#ifndef VANTOREL_PYTHON_STORE_METHODS_H_
#define VANTOREL_PYTHON_STORE_METHODS_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "store.h"

namespace vantorel::python {

void Put(PyStore& store, const std::string& key, const pybind11::object& value);
// Raises NotFoundError for a missing key.
pybind11::object Get(PyStore& store, const std::string& key, bool decode);
// Returns `default_value` itself for a missing key.
pybind11::object GetOrDefault(PyStore& store, const std::string& key,
                              pybind11::object default_value, bool decode);
void Delete(PyStore& store, const std::string& key);
// True exactly when the engine reads the key; engine failures give false.
bool Contains(PyStore& store, const std::string& key);

uint64_t CountKeys(PyStore& store, bool approximate);
uint64_t CountUniqueValues(PyStore& store, bool approximate);
// The engine's key-count estimate.
uint64_t Length(PyStore& store);
pybind11::list ListKeys(PyStore& store, uint64_t limit,
                        const std::string& prefix);

uint64_t Sweep(PyStore& store);
uint64_t Prune(PyStore& store, uint64_t max_age_seconds,
               uint64_t max_idle_seconds);
uint64_t EvictLRU(PyStore& store, uint64_t target_bytes);
pybind11::dict GetHealth(PyStore& store);
void Flush(PyStore& store);
pybind11::bytes GetObjectId(PyStore& store, const std::string& key);

}  // namespace vantorel::python

#endif  // VANTOREL_PYTHON_STORE_METHODS_H_
