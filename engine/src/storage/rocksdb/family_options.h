// The options under the records: how each column family is stored, chosen
// per family from what it holds and how it is read. None of this is format:
// a store written with any of these choices stays readable, every record, by
// a program that opens it with RocksDB's default ColumnFamilyOptions.

#ifndef VANTOREL_SRC_STORAGE_ROCKSDB_FAMILY_OPTIONS_H_
#define VANTOREL_SRC_STORAGE_ROCKSDB_FAMILY_OPTIONS_H_

#include <cstdint>
#include <memory>

#include "codec/format.h"
#include "rocksdb/cache.h"
#include "rocksdb/options.h"
#include "rocksdb/write_buffer_manager.h"
#include "vantorel/options.h"

namespace vantorel::internal {

// One budget for the memtables of all the families together, charged to
// the block cache, so that a store's memory is its block cache whatever the
// number of families (each would otherwise keep up to 2 x 64 MiB): a
// quarter of the cache, so that data blocks keep the rest, between 1 MiB
// and 64 MiB (at the default 256 MiB cache, 64 MiB).
constexpr uint64_t kWriteBufferShareOfCache = 4;
constexpr uint64_t kMinWriteBufferBudgetBytes = uint64_t{1} << 20;
constexpr uint64_t kMaxWriteBufferBudgetBytes = uint64_t{64} << 20;

// The memtables' budget for a block cache of `block_cache_bytes`.
uint64_t WriteBufferBudgetBytes(uint64_t block_cache_bytes);

// The shared pieces every family's options point to: the block cache and
// the write-buffer budget charged to it.
struct SharedTableMemory {
  std::shared_ptr<rocksdb::Cache> block_cache;
  std::shared_ptr<rocksdb::WriteBufferManager> write_buffers;
};

// Makes the block cache of `options.block_cache_bytes` and the write-buffer
// budget (WriteBufferBudgetBytes) charged to it.
SharedTableMemory MakeSharedTableMemory(const Options& options);

// The database-wide settings that suit a store on a small machine:
// background work, log retention. Sets `write_buffer_manager`.
void TuneDatabaseOptions(const SharedTableMemory& memory,
                         rocksdb::DBOptions* db_options);

// The options of `family`, built afresh (own table factory and filter
// policy) over the shared cache, each family's memtable at most the whole
// write-buffer budget.
rocksdb::ColumnFamilyOptions FamilyOptions(ColumnFamily family,
                                           const Options& options,
                                           const SharedTableMemory& memory);

// The options of an expiry family, as FamilyOptions builds them.
rocksdb::ColumnFamilyOptions ExpiryFamilyOptions(
    ExpiryFamily family, const Options& options,
    const SharedTableMemory& memory);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_ROCKSDB_FAMILY_OPTIONS_H_
