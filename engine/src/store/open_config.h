// What opening a store for writing and opening it read-only share: the
// argument checks, the database and family configuration, and installing the
// opened database into the new store.

#ifndef VANTOREL_SRC_STORE_OPEN_CONFIG_H_
#define VANTOREL_SRC_STORE_OPEN_CONFIG_H_

#include <memory>
#include <string>
#include <vector>

#include "rocksdb/db.h"
#include "rocksdb/options.h"
#include "rocksdb/status.h"
#include "rocksdb/utilities/transaction_db.h"
#include "state/store_state.h"
#include "vantorel/options.h"
#include "vantorel/store.h"

namespace vantorel::internal {

// InvalidArgument "out is null", for the SEMANTIC dedup mode, for a path
// with a NUL byte, or with auto_evict for an eviction_target_ratio outside
// (0, 1]; OK otherwise. Touches nothing.
rocksdb::Status CheckOpenArguments(const std::string& path,
                                   const std::unique_ptr<Store>* out,
                                   const Options& options);

// The database options of a store; creates the statistics, block cache and
// write-buffer budget the store keeps in `*state`.
rocksdb::DBOptions DatabaseOptions(StoreState* state);

// The seven families, in ColumnFamily order, then with `with_expiry` the
// expiry families in ExpiryFamily order, each with its own options
// (family_options.h).
std::vector<rocksdb::ColumnFamilyDescriptor> FamilyDescriptors(
    const StoreState& state, bool with_expiry);

// Hands the opened `db` (and its `handles`, in the order of
// FamilyDescriptors) to `store`, then installs `store` in `*out`; the store
// `*out` held before is closed only once the new one is in place. `txn_db`
// is `db` as a TransactionDB, or null for a read-only store.
void Install(std::unique_ptr<Store> store, rocksdb::DB* db,
             rocksdb::TransactionDB* txn_db,
             const std::vector<rocksdb::ColumnFamilyHandle*>& handles,
             std::unique_ptr<Store>* out);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORE_OPEN_CONFIG_H_
