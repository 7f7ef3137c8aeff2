/*
 * Plans a batch in two stages: one pass over the operations, then hashing. The pass rejects
 * impossible deletes and bad expiries, so a batch refused there costs no hashing. Digests are then
 * copied to repeated values, and only after that are the lock sets built, because they view
 * strings held inside the plan.
 */
#include "ops/batch_plan.h"

#include <map>
#include <unordered_map>
#include <utility>

#include "codec/content_digest.h"
#include "records/key_expiry.h"

namespace vantorel::internal {

namespace {

// Hashes the values of `plan->ops[i]` for each i of `puts`, on the pool's
// threads as well when they are many bytes.
rocksdb::Status HashValues(const Options& options, HashPool* pool,
                           const std::vector<size_t>& puts, BatchPlan* plan) {
  // Each call writes only its own slot, so pool threads need no lock, and the scan below reports
  // the first failure in batch order whichever thread finishes first.
  std::vector<rocksdb::Status> statuses(puts.size());
  const auto hash = [&](size_t i) {
    PlannedOp& op = plan->ops[puts[i]];
    statuses[i] = ContentDigest(options, op.value, &op.digest);
  };
  size_t bytes = 0;
  for (size_t put : puts) bytes += plan->ops[put].value.size();
  if (pool != nullptr && bytes >= kParallelHashBytes) {
    pool->ForEach(puts.size(), hash);
  } else {
    for (size_t i = 0; i < puts.size(); ++i) hash(i);
  }
  for (const rocksdb::Status& s : statuses) {
    if (!s.ok()) return s;
  }
  return rocksdb::Status::OK();
}

}  // namespace

rocksdb::Status KeyNotFound(std::string_view key) {
  return rocksdb::Status::NotFound("key not found: " + std::string(key));
}

rocksdb::Status PlanBatch(const WriteBatch& batch, const Options& options,
                          uint64_t now_us, HashPool* pool, BatchPlan* plan) {
  std::map<std::string_view, bool> last_is_delete;
  // Each distinct value is hashed at the first Put that holds it; the
  // later ones copy that Put's digest.
  std::unordered_map<std::string_view, size_t> first_put_of_value;
  std::vector<size_t> first_puts;
  std::vector<std::pair<size_t, size_t>> repeats;  // (put, first put)
  plan->ops.reserve(batch.Count());
  for (const WriteBatch::Operation& op : batch.operations()) {
    const bool is_delete = op.type == WriteBatch::OpType::kDelete;
    const auto [last, first] = last_is_delete.try_emplace(op.key, is_delete);
    if (!first) {
      // Delete, Put, Delete of one key passes; Delete, Delete stops here. A key's first Delete
      // passes too, since whether the store holds the key is known only under its lock.
      if (is_delete && last->second) return KeyNotFound(op.key);
      last->second = is_delete;
    }
    uint64_t& expiry = plan->key_expiries[op.key];
    // Clears what an earlier operation left: a Put with a ttl followed by a Delete ends at 0.
    expiry = 0;
    if (!is_delete) {
      rocksdb::Status s = ResolveExpiry(op.put_options, now_us, &expiry);
      if (!s.ok()) return s;
    }
    const size_t index = plan->ops.size();
    PlannedOp& planned = plan->ops.emplace_back();
    planned.key = op.key;
    if (is_delete) continue;
    planned.is_put = true;
    planned.value = op.value;
    // Values A, B, A at indexes 0, 1, 2 give first_puts {0, 1} and repeats {(2, 0)}.
    const auto [known, fresh] =
        first_put_of_value.try_emplace(planned.value, index);
    if (fresh) {
      first_puts.push_back(index);
    } else {
      repeats.emplace_back(index, known->second);
    }
  }
  rocksdb::Status s = HashValues(options, pool, first_puts, plan);
  if (!s.ok()) return s;
  for (const auto& [put, first_put] : repeats) {
    plan->ops[put].digest = plan->ops[first_put].digest;
  }
  // Digests must be final here: changing or moving one later would leave its view in the set
  // dangling.
  for (const PlannedOp& op : plan->ops) {
    plan->keys.insert(op.key);
    if (op.is_put) plan->digests.insert(op.digest);
  }
  for (const auto& [key, expiry] : plan->key_expiries) {
    plan->sets_expiry |= expiry != 0;
  }
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
