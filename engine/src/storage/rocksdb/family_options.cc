#include "storage/rocksdb/family_options.h"

#include <algorithm>

#include "rocksdb/filter_policy.h"
#include "rocksdb/table.h"

namespace vantorel::internal {

namespace {

// Info logs kept: RocksDB renames LOG at every open and by default keeps a
// thousand old copies.
constexpr size_t kKeptInfoLogFiles = 5;

// How a family is read, which decides its filter and block layout.
enum class Lookups {
  kMayMiss,     // point reads of keys that may be absent (a new key, a new
                // digest): filters at every level answer the misses
  kAlwaysHit,   // point reads of ids just read from another family: the
                // last level's filter would only ever say "maybe"
  kScanned,     // read only in key order: no filter at all
};

rocksdb::BlockBasedTableOptions TableOptions(Lookups lookups,
                                             const Options& options,
                                             const SharedTableMemory& memory) {
  rocksdb::BlockBasedTableOptions table;
  table.block_cache = memory.block_cache;
  // Index and filter blocks stay with the open tables, outside the cache:
  // in a cache that data blocks fill (a store larger than the cache),
  // whole filter blocks were evicted and read back, and gets at a million
  // objects slowed several times over.
  if (lookups == Lookups::kScanned) return table;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(
      static_cast<double>(options.bloom_bits_per_key), false));
  table.whole_key_filtering = true;
  // A point read finds its key in the block by hash instead of a binary
  // search over the restart points.
  table.data_block_index_type =
      rocksdb::BlockBasedTableOptions::kDataBlockBinaryAndHash;
  return table;
}

rocksdb::ColumnFamilyOptions BaseOptions(Lookups lookups,
                                         rocksdb::CompressionType compression,
                                         const Options& options,
                                         const SharedTableMemory& memory) {
  rocksdb::ColumnFamilyOptions family;
  family.table_factory.reset(rocksdb::NewBlockBasedTableFactory(
      TableOptions(lookups, options, memory)));
  family.optimize_filters_for_hits = lookups == Lookups::kAlwaysHit;
  family.compression = compression;
  // Sizes each level from the last one: less rewriting as the store grows.
  family.level_compaction_dynamic_level_bytes = true;
  // Memtables grow in blocks of an eighth of this: under a small budget the
  // default 1 MiB blocks of every family written would exceed it at once.
  family.write_buffer_size = memory.write_buffers->buffer_size();
  return family;
}

}  // namespace

uint64_t WriteBufferBudgetBytes(uint64_t block_cache_bytes) {
  const uint64_t share = block_cache_bytes / kWriteBufferShareOfCache;
  return std::clamp(share, kMinWriteBufferBudgetBytes,
                    kMaxWriteBufferBudgetBytes);
}

SharedTableMemory MakeSharedTableMemory(const Options& options) {
  SharedTableMemory memory;
  memory.block_cache = rocksdb::NewLRUCache(options.block_cache_bytes);
  memory.write_buffers = std::make_shared<rocksdb::WriteBufferManager>(
      WriteBufferBudgetBytes(options.block_cache_bytes), memory.block_cache);
  return memory;
}

void TuneDatabaseOptions(const SharedTableMemory& memory,
                         rocksdb::DBOptions* db_options) {
  db_options->keep_log_file_num = kKeptInfoLogFiles;
  db_options->write_buffer_manager = memory.write_buffers;
  // Flushes and compactions share the machine with the callers' hashing.
  db_options->max_background_jobs = 2;
  db_options->bytes_per_sync = uint64_t{1} << 20;
}

rocksdb::ColumnFamilyOptions FamilyOptions(ColumnFamily family,
                                           const Options& options,
                                           const SharedTableMemory& memory) {
  switch (family) {
    case kObjectStore:
      // The values: the only family whose bytes compress, read once per
      // get through an id that user_kv or dedup_index just gave. ZSTD
      // stores the demo's tree in a tenth less than LZ4 or Snappy at the
      // same ingest rate (blocks that do not compress are stored as they
      // are, so random values cost no decompression). No blob files for
      // large values: read-only stores are secondary instances, which
      // cannot read them (RocksDB 7.8 crashes in the attempt).
      return BaseOptions(Lookups::kAlwaysHit, rocksdb::kZSTD, options,
                         memory);
    case kUserKv:
      // User keys to random ids; a put reads keys that are not there yet.
    case kDedupIndex:
      // Random digests to random ids; a new value's digest is a miss.
      return BaseOptions(Lookups::kMayMiss, rocksdb::kNoCompression, options,
                         memory);
    case kRefcount:
    case kObjectMeta:
      // Random ids to counts and metadata (mostly a digest): nothing to
      // compress, and every read names an object that exists.
      return BaseOptions(Lookups::kAlwaysHit, rocksdb::kNoCompression, options,
                         memory);
    case kLruIndex:
      // Written in time order and only ever scanned or blindly deleted.
      return BaseOptions(Lookups::kScanned, rocksdb::kNoCompression, options,
                         memory);
    case kDefaultFamily:
    case kFamilyCount:
      break;
  }
  // The default family holds nothing.
  return BaseOptions(Lookups::kScanned, rocksdb::kNoCompression, options,
                     memory);
}

rocksdb::ColumnFamilyOptions ExpiryFamilyOptions(
    ExpiryFamily family, const Options& options,
    const SharedTableMemory& memory) {
  // key_expiry is read by every get of a store with expiring keys, most of
  // them for keys without an expiry: filters answer those misses. The
  // index is written in time order and only scanned, as lru_index.
  return family == kKeyExpiry
             ? BaseOptions(Lookups::kMayMiss, rocksdb::kNoCompression, options,
                           memory)
             : BaseOptions(Lookups::kScanned, rocksdb::kNoCompression, options,
                           memory);
}

}  // namespace vantorel::internal
