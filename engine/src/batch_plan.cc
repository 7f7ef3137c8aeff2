/*
 * Reduces a batch to one net change per key, then hashes only the values that survive, so an
 * overwritten value costs no hashing. One pass finds each key's last operation, and a second
 * collects the surviving puts. An error leaves the plan partly filled.
 */
#include "batch_plan.h"

#include <vector>

#include "content_digest.h"

namespace vantorel::internal {

rocksdb::Status KeyNotFound(std::string_view key) {
  return rocksdb::Status::NotFound("key not found: " + std::string(key));
}

namespace {

// Hashes `values`, on the pool's threads as well when they are many bytes.
rocksdb::Status HashValues(const Options& options, HashPool* pool,
                           const std::vector<PlannedValue*>& values) {
  // Each call writes only its own status and digest, so calls on different threads share no
  // element.
  std::vector<rocksdb::Status> statuses(values.size());
  const auto hash = [&](size_t i) {
    statuses[i] = ContentDigest(options, values[i]->bytes, &values[i]->digest);
  };
  size_t bytes = 0;
  for (const PlannedValue* value : values) bytes += value->bytes.size();
  if (pool != nullptr && bytes >= kParallelHashBytes) {
    pool->ForEach(values.size(), hash);
  } else {
    for (size_t i = 0; i < values.size(); ++i) hash(i);
  }
  for (const rocksdb::Status& s : statuses) {
    if (!s.ok()) return s;
  }
  return rocksdb::Status::OK();
}

}  // namespace

rocksdb::Status PlanBatch(const WriteBatch& batch, const Options& options,
                          HashPool* pool, BatchPlan* plan) {
  // The operation that decides each key: its last one.
  std::map<std::string_view, const WriteBatch::Operation*> last;
  for (const WriteBatch::Operation& op : batch.operations()) {
    const auto [it, first] = last.try_emplace(op.key, &op);
    const bool is_delete = op.type == WriteBatch::OpType::kDelete;
    if (first) {
      // Set by the key's first operation alone: Put then Delete leaves it false, so an absent key
      // is accepted.
      plan->keys[op.key].must_exist = is_delete;
      continue;
    }
    // `it->second` is still the key's preceding operation here, so Delete, Put, Delete passes.
    if (is_delete && it->second->type == WriteBatch::OpType::kDelete) {
      return KeyNotFound(op.key);
    }
    it->second = &op;
  }
  std::vector<PlannedValue*> values;
  for (const auto& [key, op] : last) {
    if (op->type != WriteBatch::OpType::kPut) continue;
    PlannedValue& value = plan->values[key];
    value.bytes = op->value;
    // Map nodes stay in place as later keys are inserted, so this pointer remains valid.
    plan->keys[key].value = &value;
    values.push_back(&value);
  }
  return HashValues(options, pool, values);
}

}  // namespace vantorel::internal
