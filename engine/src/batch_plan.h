// What a WriteBatch changes, worked out before its transaction begins: the
// net change of each key (the batch's last operation on it wins) and the
// digest of each value that is still to be stored, hashed outside every
// lock.

#ifndef VANTOREL_SRC_BATCH_PLAN_H_
#define VANTOREL_SRC_BATCH_PLAN_H_

#include <map>
#include <string>
#include <string_view>

#include "hash_pool.h"
#include "rocksdb/status.h"
#include "vantorel/options.h"
#include "vantorel/write_batch.h"

namespace vantorel::internal {

// A value the batch stores, with the digest its content is found under.
struct PlannedValue {
  std::string_view bytes;
  std::string digest;
};

// The net change of one key.
struct KeyChange {
  // The batch's first operation on the key is a Delete, so the key must be
  // in the store before the batch.
  bool must_exist = false;
  // The value of the last operation when it is a Put; null for a Delete.
  const PlannedValue* value = nullptr;
};

// Views into the WriteBatch it was made from, which must outlive it.
struct BatchPlan {
  // Keys in byte order: the order in which the batch locks them.
  std::map<std::string_view, KeyChange> keys;
  // The value of each key's last Put, keyed by key.
  std::map<std::string_view, PlannedValue> values;
};

// NotFound "key not found: <key>": a Delete of a key that is not there at
// that point of the batch.
rocksdb::Status KeyNotFound(std::string_view key);

// Value bytes from which a batch is hashed on the pool's threads as well:
// below, waking them costs more than it saves.
constexpr size_t kParallelHashBytes = size_t{256} << 10;

// Folds `batch` into `*plan` and hashes its values as Put would, on the
// threads of `pool` too when there are at least kParallelHashBytes of them
// (`pool` may be null). KeyNotFound for a Delete of a key that an earlier
// operation of the batch deleted; a hashing failure as it comes (the first
// value's, in key order).
rocksdb::Status PlanBatch(const WriteBatch& batch, const Options& options,
                          HashPool* pool, BatchPlan* plan);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_BATCH_PLAN_H_
