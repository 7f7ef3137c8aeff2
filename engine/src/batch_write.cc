// Write: the operations of a WriteBatch applied in one transaction, with the
// result of applying them one by one with Put and Delete.
//
// Before the transaction, PlanBatch folds the operations per key and hashes
// the values, outside every lock. Each attempt then locks, in the order of
// the table in transaction.h:
//   1. every key, in byte order          (retry point "retry.user_key_lock")
//   2. every digest, in byte order       ("retry.dedup_lock"); a miss gets a
//                                        fresh object id
//   3. every count the batch changes, in id order ("retry.refcount_lock")
//   4. with enable_gc, the reclamation of each object left unreferenced, in
//                                        id order ("retry.object_lock")
// stages the writes and commits ("retry.commit"). Counts are summed in
// memory and each is written once; a new object's records are written once,
// with their final count. RunWithRetries runs the attempts.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access_time.h"
#include "batch_plan.h"
#include "object_id.h"
#include "object_ops.h"
#include "store_state.h"
#include "telemetry.h"
#include "transaction.h"
#include "vantorel/store.h"

namespace vantorel {

namespace {

using internal::AttemptOutcome;

// An object the batch references or releases.
struct ObjectChange {
  int64_t delta = 0;
  const internal::PlannedValue* new_value = nullptr;  // set for a new object
  bool creation_counted = false;
};

class WriteAttempt {
 public:
  WriteAttempt(internal::StoreState* state, const internal::BatchPlan& plan,
               const internal::OperationTrace& trace)
      : state_(state),
        families_(state->families),
        plan_(plan),
        trace_(trace),
        metrics_(trace.metrics()) {}

  // The objects the last attempt created.
  const std::vector<internal::CreatedObject>& created() const {
    return created_;
  }

  AttemptOutcome Run(rocksdb::Transaction* txn, int32_t* write_count) {
    created_.clear();
    key_objects_.clear();
    digest_objects_.clear();
    objects_.clear();
    AttemptOutcome step = LockKeys(txn);
    if (step.ok()) step = LockDigests(txn);
    // Every record read from here on is read from the database, not from the
    // transaction's own writes, so they need no index.
    if (step.ok()) txn->DisableIndexing();
    if (step.ok()) step = StageKeys(txn, write_count);
    if (step.ok()) step = StageCounts(txn, write_count);
    if (!step.ok()) return step;
    return internal::CommitAttempt(txn, trace_, "vantorel.write.commit_us");
  }

 private:
  // Step 1: the object each key names now, or "" for an absent key.
  AttemptOutcome LockKeys(rocksdb::Transaction* txn) {
    std::vector<rocksdb::Slice> keys;
    for (const auto& [key, change] : plan_.keys) keys.emplace_back(key);
    std::vector<std::optional<std::string>> ids;
    AttemptOutcome locked = LockAndRead(txn, families_.user_kv(), keys,
                                        "retry.user_key_lock", &ids);
    if (!locked.ok()) return locked;
    size_t i = 0;
    for (const auto& [key, change] : plan_.keys) {
      std::optional<std::string>& id = ids[i++];
      if (!id.has_value() && change.must_exist) {
        return internal::Final(internal::KeyNotFound(key));
      }
      key_objects_[key] = std::move(id).value_or(std::string());
    }
    return {};
  }

  // Step 2: the object each stored content is found under; a content the
  // store lacks gets a fresh id and is created in step 4.
  AttemptOutcome LockDigests(rocksdb::Transaction* txn) {
    std::map<std::string_view, const internal::PlannedValue*> by_digest;
    for (const auto& [key, value] : plan_.values) {
      by_digest.try_emplace(value.digest, &value);
    }
    std::vector<rocksdb::Slice> digests;
    for (const auto& [digest, value] : by_digest) digests.emplace_back(digest);
    std::vector<std::optional<std::string>> ids;
    AttemptOutcome locked = LockAndRead(txn, families_.dedup_index(), digests,
                                        "retry.dedup_lock", &ids);
    if (!locked.ok()) return locked;
    size_t i = 0;
    for (const auto& [digest, value] : by_digest) {
      std::optional<std::string>& id = ids[i++];
      std::string& object_id = digest_objects_[digest];
      if (id.has_value()) {
        object_id = std::move(*id);
        continue;
      }
      object_id = internal::RandomObjectId128();
      objects_[object_id].new_value = value;
    }
    return {};
  }

  // Locks `keys` of `family` in the given (byte) order, then reads them all
  // in one batched read: under the locks no other writer can change them.
  // `(*records)[i]` is empty when keys[i] has no record.
  AttemptOutcome LockAndRead(rocksdb::Transaction* txn,
                             rocksdb::ColumnFamilyHandle* family,
                             const std::vector<rocksdb::Slice>& keys,
                             std::string_view retry_event,
                             std::vector<std::optional<std::string>>* records) {
    for (const rocksdb::Slice& key : keys) {
      rocksdb::Status s = txn->GetForUpdate(rocksdb::ReadOptions(), family, key,
                                            static_cast<std::string*>(nullptr));
      if (!s.ok() && !s.IsNotFound()) {
        return internal::AtRetryPoint(s, retry_event);
      }
    }
    std::vector<rocksdb::PinnableSlice> values;
    std::vector<rocksdb::Status> statuses;
    internal::ReadBatch(*state_, rocksdb::ReadOptions(), family, keys, &values,
                        &statuses);
    records->assign(keys.size(), std::nullopt);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (statuses[i].ok()) {
        (*records)[i].emplace(values[i].data(), values[i].size());
      } else if (!statuses[i].IsNotFound()) {
        return internal::Final(statuses[i]);
      }
    }
    return {};
  }

  // Step 3, first half: stages each key's write and sums the change of
  // every object's count.
  AttemptOutcome StageKeys(rocksdb::Transaction* txn, int32_t* write_count) {
    for (const auto& [key, change] : plan_.keys) {
      const std::string& old_id = key_objects_[key];
      const std::string* new_id = change.value == nullptr
                                      ? nullptr
                                      : &digest_objects_[change.value->digest];
      if (new_id != nullptr) CountDedup(*new_id);
      if (new_id != nullptr && *new_id == old_id) {
        metrics_.Count("vantorel.put.noop_overwrite_total");
        continue;
      }
      // Every key is locked already (step 1).
      rocksdb::Status s =
          new_id != nullptr
              ? txn->PutUntracked(families_.user_kv(), key, *new_id)
              : txn->DeleteUntracked(families_.user_kv(), key);
      if (!s.ok()) return internal::Final(s);
      ++*write_count;
      if (new_id != nullptr) ++objects_[*new_id].delta;
      if (!old_id.empty()) --objects_[old_id].delta;
    }
    return {};
  }

  // The per-value counters Put keeps: a content the batch creates is a miss
  // the first time and a hit after that.
  void CountDedup(const std::string& object_id) {
    ObjectChange& object = objects_[object_id];
    if (object.new_value != nullptr && !object.creation_counted) {
      object.creation_counted = true;
      metrics_.Count("vantorel.put.dedup_miss_total");
      metrics_.Count("vantorel.put.object_created_total");
    } else {
      metrics_.Count("vantorel.put.dedup_hit_total");
    }
  }

  // Steps 3 and 4: locks and writes each count that changes, creates the new
  // objects with theirs, and reclaims the objects left unreferenced.
  AttemptOutcome StageCounts(rocksdb::Transaction* txn, int32_t* write_count) {
    for (const auto& [id, object] : objects_) {
      if (object.new_value != nullptr) {
        internal::CreatedObject& created = created_.emplace_back();
        created.id = id;
        rocksdb::Status s = internal::StageNewObject(
            txn, *state_, object.new_value->digest, object.new_value->bytes,
            static_cast<uint64_t>(object.delta), &created, write_count);
        if (!s.ok()) return internal::Final(s);
        continue;
      }
      if (object.delta == 0) continue;
      AttemptOutcome step = internal::ApplyRefcountChange(
          txn, *state_, id, object.delta, trace_, write_count);
      if (!step.ok()) return step;
    }
    return {};
  }

  internal::StoreState* const state_;
  const internal::Families& families_;
  const internal::BatchPlan& plan_;
  const internal::OperationTrace& trace_;
  const internal::Metrics& metrics_;
  // Filled afresh by each attempt.
  std::vector<internal::CreatedObject> created_;
  std::map<std::string_view, std::string> key_objects_;
  std::map<std::string_view, std::string> digest_objects_;
  std::map<std::string, ObjectChange> objects_;  // in id order: the lock order
};

}  // namespace

rocksdb::Status Store::Write(const WriteBatch& batch) {
  rocksdb::Status s = state_->CheckWritable();
  if (!s.ok() || batch.Count() == 0) return s;
  const Options& options = state_->options;
  const internal::Metrics metrics(options);
  metrics.Count("vantorel.write.calls");
  metrics.Record("vantorel.write.operations",
                 static_cast<int64_t>(batch.Count()));
  internal::OperationTrace trace(options, internal::kWriteNames, {});
  trace.SetAttribute("operations", static_cast<int64_t>(batch.Count()));

  internal::TxnStats stats;
  internal::BatchPlan plan;
  const uint64_t hash_start_us = internal::MonotonicMicros();
  s = internal::PlanBatch(batch, options, &state_->hash_pool, &plan);
  metrics.RecordSince("vantorel.write.plan_us", hash_start_us);
  if (!s.ok()) return trace.Finish(s, &stats);

  WriteAttempt attempt(state_.get(), plan, trace);
  s = internal::RunWithRetries(
      state_->txn_db, options,
      {"vantorel.write.retry_total", "Write exceeded max_retries"}, trace,
      [&](rocksdb::Transaction* txn, int32_t* write_count) {
        return attempt.Run(txn, write_count);
      },
      &stats);
  if (s.ok()) {
    for (const internal::CreatedObject& created : attempt.created()) {
      internal::RememberCreated(*state_, created);
    }
  }
  return trace.Finish(s, &stats);
}

}  // namespace vantorel
