// The RocksDB database behind a store, for the tests of RocksDB's own
// behaviour (files, options, flushes, lock tables).

#ifndef VANTOREL_TESTS_SUPPORT_ROCKS_PEEK_H_
#define VANTOREL_TESTS_SUPPORT_ROCKS_PEEK_H_

#include "rocksdb/utilities/transaction_db.h"
#include "state/store_state.h"
#include "storage/rocksdb/rocks_database.h"
#include "vantorel/store.h"

namespace vantorel::test {

// The RocksDB database of an open store. REQUIRES: a RocksDB store.
inline internal::RocksDatabase& RocksOf(const Store& store) {
  return *internal::AsRocks(internal::StateOf(store).database.get());
}
// The database as a TransactionDB (null read-only).
inline rocksdb::TransactionDB* DbOf(const Store& store) {
  return RocksOf(store).txn_db();
}
// The database the store reads through, read-only stores' included.
inline rocksdb::DB* ReaderOf(const Store& store) { return RocksOf(store).db(); }
// The handle of a family (null for an expiry family not made yet).
inline rocksdb::ColumnFamilyHandle* HandleOf(const Store& store,
                                             internal::Family family) {
  return RocksOf(store).handle(family);
}
inline rocksdb::ColumnFamilyHandle* FamilyOf(const Store& store,
                                             internal::ColumnFamily family) {
  return HandleOf(store, static_cast<internal::Family>(family));
}

}  // namespace vantorel::test

#endif  // VANTOREL_TESTS_SUPPORT_ROCKS_PEEK_H_
