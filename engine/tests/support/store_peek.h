// Raw reads and writes of a store's families for assertions, through the
// storage interface (whatever the backend).

#ifndef VANTOREL_TESTS_SUPPORT_STORE_PEEK_H_
#define VANTOREL_TESTS_SUPPORT_STORE_PEEK_H_

#include <cstdint>
#include <map>
#include <string>

#include "codec/format.h"
#include "state/store_state.h"
#include "storage/storage.h"
#include "vantorel/store.h"

namespace vantorel::test {

// The database of an open store.
inline internal::Database& DatabaseOf(const Store& store) {
  return *internal::StateOf(store).database;
}

// The role of a ColumnFamily.
inline internal::Family RoleOf(internal::ColumnFamily family) {
  return static_cast<internal::Family>(family);
}

// Every entry of one family, read through `view` (the latest state when
// null).
std::map<std::string, std::string> FamilyContents(
    const Store& store, internal::Family family,
    internal::ReadView* view = nullptr);
inline std::map<std::string, std::string> FamilyContents(
    const Store& store, internal::ColumnFamily family,
    internal::ReadView* view = nullptr) {
  return FamilyContents(store, RoleOf(family), view);
}

// Number of entries of one family.
size_t FamilySize(const Store& store, internal::ColumnFamily family);

// The object id `key` names; empty when the key is missing.
std::string ObjectIdOf(const Store& store, const std::string& key);

// The decoded count of `object_id`, or -1 when it has none.
int64_t RefcountOf(const Store& store, const std::string& object_id);

// Moves the object `old_id` to `new_id`, with every record and key naming
// it, to place it where a test needs it in id order (the lock order).
void MoveObject(const Store& store, const std::string& old_id,
                const std::string& new_id);

// Writes or removes one raw entry in a transaction of its own, bypassing
// the engine (to plant damage).
void PutRaw(const Store& store, internal::Family family,
            const std::string& key, const std::string& value);
inline void PutRaw(const Store& store, internal::ColumnFamily family,
                   const std::string& key, const std::string& value) {
  PutRaw(store, RoleOf(family), key, value);
}
void DeleteRaw(const Store& store, internal::Family family,
               const std::string& key);
inline void DeleteRaw(const Store& store, internal::ColumnFamily family,
                      const std::string& key) {
  DeleteRaw(store, RoleOf(family), key);
}

}  // namespace vantorel::test

#endif  // VANTOREL_TESTS_SUPPORT_STORE_PEEK_H_
