// What a WriteBatch does, worked out before its transaction begins: its
// operations in batch order, each Put's value hashed outside every lock, and
// the keys and digests the transaction locks.

#ifndef VANTOREL_SRC_BATCH_PLAN_H_
#define VANTOREL_SRC_BATCH_PLAN_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rocksdb/status.h"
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
};

// NotFound "key not found: <key>": a Delete of a key that is not there at
// that point of the batch.
rocksdb::Status KeyNotFound(std::string_view key);

// Fills `*plan` from `batch`, hashing each Put's value as Put would (equal
// values once). KeyNotFound for a Delete of a key that the batch's previous
// operation on it deleted; a hashing failure as it comes.
rocksdb::Status PlanBatch(const WriteBatch& batch, const Options& options,
                          BatchPlan* plan);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_BATCH_PLAN_H_
