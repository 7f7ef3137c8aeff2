// What a WriteBatch does, worked out before its transaction begins: its
// operations in batch order, each Put's value hashed outside every lock, and
// the keys and digests the transaction locks.

#ifndef VANTOREL_SRC_OPS_BATCH_PLAN_H_
#define VANTOREL_SRC_OPS_BATCH_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rocksdb/status.h"
#include "util/hash_pool.h"
#include "vantorel/options.h"
#include "vantorel/write_batch.h"

namespace vantorel::internal {

// One operation of the batch.
struct PlannedOp {
  std::string_view key;
  bool is_put = false;
  std::string_view value;  // a Put's value
  std::string digest;      // the digest a Put's content is found under
};

// Views into the WriteBatch it was made from, which must outlive it; the
// sets view the plan's own digests, so a plan is not copied or moved.
struct BatchPlan {
  BatchPlan() = default;
  BatchPlan(const BatchPlan&) = delete;
  BatchPlan& operator=(const BatchPlan&) = delete;

  std::vector<PlannedOp> ops;            // in batch order
  std::set<std::string_view> keys;       // byte order: the lock order
  std::set<std::string_view> digests;    // byte order: the lock order
  // The expiry each key has after the batch, in microseconds since the
  // Unix epoch: its last Put's, 0 for none or when its last operation
  // deletes it.
  std::map<std::string_view, uint64_t> key_expiries;
  bool sets_expiry = false;  // some key ends with an expiry
};

// NotFound "key not found: <key>": a Delete of a key that is not there at
// that point of the batch.
rocksdb::Status KeyNotFound(std::string_view key);

// Value bytes from which a batch is hashed on the pool's threads as well:
// below, waking them costs more than it saves.
constexpr size_t kParallelHashBytes = size_t{256} << 10;

// Fills `*plan` from `batch`, hashing each Put's value as Put would (equal
// values once), on the threads of `pool` too when the distinct values come
// to at least kParallelHashBytes (`pool` may be null), and resolving each
// Put's expiry, a ttl counting from `now_us`. The InvalidArgument of a
// Put's PutOptions, or KeyNotFound for a Delete of a key that the batch's
// previous operation on it deleted, in batch order; else the first hashing
// failure in batch order.
rocksdb::Status PlanBatch(const WriteBatch& batch, const Options& options,
                          uint64_t now_us, HashPool* pool, BatchPlan* plan);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_OPS_BATCH_PLAN_H_
