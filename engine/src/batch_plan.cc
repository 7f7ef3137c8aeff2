#include "batch_plan.h"

#include <map>
#include <unordered_map>

#include "content_digest.h"

namespace vantorel::internal {

rocksdb::Status KeyNotFound(std::string_view key) {
  return rocksdb::Status::NotFound("key not found: " + std::string(key));
}

rocksdb::Status PlanBatch(const WriteBatch& batch, const Options& options,
                          BatchPlan* plan) {
  std::map<std::string_view, bool> last_is_delete;
  std::unordered_map<std::string_view, const std::string*> digest_of_value;
  plan->ops.reserve(batch.Count());
  for (const WriteBatch::Operation& op : batch.operations()) {
    const bool is_delete = op.type == WriteBatch::OpType::kDelete;
    const auto [last, first] = last_is_delete.try_emplace(op.key, is_delete);
    if (!first) {
      if (is_delete && last->second) return KeyNotFound(op.key);
      last->second = is_delete;
    }
    PlannedOp& planned = plan->ops.emplace_back();
    planned.key = op.key;
    if (is_delete) continue;
    planned.is_put = true;
    planned.value = op.value;
    const auto [known, fresh] =
        digest_of_value.try_emplace(planned.value, &planned.digest);
    if (!fresh) {
      planned.digest = *known->second;
      continue;
    }
    rocksdb::Status s = ContentDigest(options, op.value, &planned.digest);
    if (!s.ok()) return s;
  }
  for (const PlannedOp& op : plan->ops) {
    plan->keys.insert(op.key);
    if (op.is_put) plan->digests.insert(op.digest);
  }
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
