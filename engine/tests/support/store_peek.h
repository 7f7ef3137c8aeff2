// Raw reads of a store's column families for assertions.

#ifndef VANTOREL_TESTS_SUPPORT_STORE_PEEK_H_
#define VANTOREL_TESTS_SUPPORT_STORE_PEEK_H_

#include <cstdint>
#include <map>
#include <string>

#include "codec/format.h"
#include "rocksdb/options.h"
#include "rocksdb/utilities/transaction_db.h"
#include "state/store_state.h"
#include "vantorel/store.h"

namespace vantorel::test {

// The open database of a store open for writing, and one of its families.
inline rocksdb::TransactionDB* DbOf(const Store& store) {
  return internal::StateOf(store).txn_db;
}
// The database a store reads through, read-only stores' included.
inline rocksdb::DB* ReaderOf(const Store& store) {
  return internal::StateOf(store).db.get();
}
inline rocksdb::ColumnFamilyHandle* FamilyOf(const Store& store,
                                             internal::ColumnFamily family) {
  return internal::StateOf(store).families[family];
}

// Every entry of one family, at `read_options` (latest state by default).
std::map<std::string, std::string> FamilyContents(
    const Store& store, internal::ColumnFamily family,
    const rocksdb::ReadOptions& read_options = rocksdb::ReadOptions());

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

// Writes one raw entry, bypassing the engine (to plant damage).
void PutRaw(const Store& store, internal::ColumnFamily family,
            const std::string& key, const std::string& value);

}  // namespace vantorel::test

#endif  // VANTOREL_TESTS_SUPPORT_STORE_PEEK_H_
