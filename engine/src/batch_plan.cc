#include "batch_plan.h"

#include "content_digest.h"

namespace vantorel::internal {

rocksdb::Status KeyNotFound(std::string_view key) {
  return rocksdb::Status::NotFound("key not found: " + std::string(key));
}

rocksdb::Status PlanBatch(const WriteBatch& batch, const Options& options,
                          BatchPlan* plan) {
  // The operation that decides each key: its last one.
  std::map<std::string_view, const WriteBatch::Operation*> last;
  for (const WriteBatch::Operation& op : batch.operations()) {
    const auto [it, first] = last.try_emplace(op.key, &op);
    const bool is_delete = op.type == WriteBatch::OpType::kDelete;
    if (first) {
      plan->keys[op.key].must_exist = is_delete;
      continue;
    }
    if (is_delete && it->second->type == WriteBatch::OpType::kDelete) {
      return KeyNotFound(op.key);
    }
    it->second = &op;
  }
  for (const auto& [key, op] : last) {
    if (op->type != WriteBatch::OpType::kPut) continue;
    PlannedValue& value = plan->values[key];
    value.bytes = op->value;
    rocksdb::Status s = ContentDigest(options, op->value, &value.digest);
    if (!s.ok()) return s;
    plan->keys[key].value = &value;
  }
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
