// Write: the operations of a WriteBatch applied in one transaction, with the
// result of applying them one by one with Put and Delete.
//
// Before the transaction, PlanBatch hashes the values, outside every lock.
// Each attempt then locks, in the order of the table in transaction.h:
//   1. every key, in byte order          (retry point "retry.user_key_lock")
//   2. every digest, in byte order       ("retry.dedup_lock"); a content the
//                                        store lacks, or whose object the TTL
//                                        has expired, is created by the batch
//   3. every count the batch changes, in id order ("retry.refcount_lock");
//                                        with enable_gc all of them first,
//                                        since the replay needs them
//   4. with enable_gc, the reclamation of each object left unreferenced, in
//                                        id order ("retry.object_lock")
// With step 1 go the keys' expiry records, staged with the keys.
// Between steps 3 and 4 it replays the operations in batch order in memory,
// as Put and Delete would apply them one by one: which object each key ends
// up naming, which objects the batch creates and with whose bytes (those of
// the first Put of their content, as one by one), and which are left
// without a reference. It then stages the key writes, the existing objects'
// counts and reclamations, and last the new objects (whose digest entries
// must win over a reclamation's removal of the same entry), each once, and
// commits ("retry.commit"). RunWithRetries runs the attempts.
//
// One difference from one by one: an object the batch would create and leave
// without a reference is not created at all, so no orphan is left behind.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cache/tracked_bytes.h"
#include "codec/object_id.h"
#include "ops/batch_plan.h"
#include "records/access_time.h"
#include "records/key_expiry.h"
#include "records/object_ops.h"
#include "state/store_state.h"
#include "txn/transaction.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

using internal::Family;

namespace {

using internal::AttemptOutcome;

// An object the batch references, releases or creates, as the replay left it.
struct ObjectState {
  bool is_new = false;
  std::string_view digest;  // known for objects found by digest and new ones
  std::string_view value;   // a new object's bytes
  // The count, when known: new objects always, existing ones with enable_gc.
  std::optional<uint64_t> count;
  int64_t delta = 0;
  bool reclaimed = false;  // enable_gc: no reference left during the replay
};

class WriteAttempt {
 public:
  WriteAttempt(internal::StoreState* state, const internal::BatchPlan& plan,
               const internal::OperationTrace& trace)
      : state_(state),
        plan_(plan),
        trace_(trace),
        metrics_(trace.metrics()) {}

  // The objects the last attempt created.
  const std::vector<internal::CreatedObject>& created() const {
    return created_;
  }

  AttemptOutcome Run(internal::Transaction* txn, int32_t* write_count) {
    created_.clear();
    key_objects_.clear();
    digest_objects_.clear();
    objects_.clear();
    internal::TrackedBytesChange bytes(&state_->tracked_bytes);
    internal::StagedExpiries expiries;
    internal::KeyCountChange key_count(&state_->key_count);
    AttemptOutcome step = LockKeys(txn);
    if (step.ok()) step = LockDigests(txn);
    // Every record read from here on is read from the database, not from the
    // transaction's own writes, so they need no index.
    if (step.ok()) txn->DisableIndexing();
    if (step.ok() && state_->options.enable_gc) step = LockCounts(txn);
    std::map<std::string_view, std::string> key_results;
    if (step.ok()) step = Replay(&key_results);
    if (step.ok()) {
      step = StageKeys(txn, key_results, &key_count, write_count);
    }
    if (step.ok()) step = StageExpiries(txn, &expiries, write_count);
    if (step.ok()) step = StageExistingObjects(txn, &bytes, write_count);
    if (step.ok()) step = StageNewObjects(txn, &bytes, write_count);
    if (!step.ok()) return step;
    return internal::CommitAttempt(*state_, txn, trace_,
                                   "vantorel.write.commit_us",
                                   &bytes, &expiries, &key_count);
  }

 private:
  // Step 1: the object each key names now, or "" for an absent key.
  AttemptOutcome LockKeys(internal::Transaction* txn) {
    const std::vector<rocksdb::Slice> keys(plan_.keys.begin(),
                                           plan_.keys.end());
    std::vector<std::optional<std::string>> ids;
    AttemptOutcome locked = LockAndRead(txn, Family::kUserKv, keys,
                                        internal::kUserKeyLockEvent, &ids);
    if (!locked.ok()) return locked;
    size_t i = 0;
    for (std::string_view key : plan_.keys) {
      key_objects_[key] = std::move(ids[i++]).value_or(std::string());
    }
    return {};
  }

  // Step 2: the live object each content is found under, or "" when the
  // store lacks it or its object has expired.
  AttemptOutcome LockDigests(internal::Transaction* txn) {
    const std::vector<rocksdb::Slice> digests(plan_.digests.begin(),
                                              plan_.digests.end());
    std::vector<std::optional<std::string>> ids;
    AttemptOutcome locked = LockAndRead(txn, Family::kDedupIndex, digests,
                                        "retry.dedup_lock", &ids);
    if (!locked.ok()) return locked;
    size_t i = 0;
    for (std::string_view digest : plan_.digests) {
      std::optional<std::string>& id = ids[i++];
      std::string& object_id = digest_objects_[digest];
      if (!id.has_value() ||
          internal::HasExpired(*state_, internal::UnlockedReader(txn), *id)) {
        continue;
      }
      object_id = std::move(*id);
      objects_[object_id].digest = digest;
    }
    return {};
  }

  // Step 3 with enable_gc: the count of every existing object the batch may
  // change, so that the replay sees one lose its last reference.
  AttemptOutcome LockCounts(internal::Transaction* txn) {
    std::set<std::string_view> ids;
    for (const auto& [key, id] : key_objects_) {
      if (!id.empty()) ids.insert(id);
    }
    for (const auto& [digest, id] : digest_objects_) {
      if (!id.empty()) ids.insert(id);
    }
    const std::vector<rocksdb::Slice> id_slices(ids.begin(), ids.end());
    std::vector<std::optional<std::string>> counts;
    AttemptOutcome locked = LockAndRead(txn, Family::kRefcount, id_slices,
                                        internal::kRefcountLockEvent, &counts);
    if (!locked.ok()) return locked;
    size_t i = 0;
    for (std::string_view id : ids) {
      const std::optional<std::string>& encoded = counts[i++];
      // A missing count is an object maintenance removed: nothing to count.
      if (!encoded.has_value()) continue;
      uint64_t count = 0;
      rocksdb::Status s = internal::DecodeRefcount(*encoded, &count);
      if (!s.ok()) return internal::Final(s);
      objects_[std::string(id)].count = count;
    }
    return {};
  }

  // Locks and reads `keys` of `family` in the given (byte) order, in one
  // batch of locking reads. `(*records)[i]` is empty when keys[i] has no
  // record.
  AttemptOutcome LockAndRead(internal::Transaction* txn,
                             Family family,
                             const std::vector<rocksdb::Slice>& keys,
                             std::string_view retry_event,
                             std::vector<std::optional<std::string>>* records) {
    std::vector<std::string> values(keys.size());
    std::vector<internal::LockedRead> reads;
    reads.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      reads.push_back({family, keys[i].ToStringView(), &values[i], {}});
    }
    const size_t failed = txn->GetForUpdateBatch(&reads);
    if (failed < reads.size()) {
      return internal::AtRetryPoint(reads[failed].status, retry_event);
    }
    records->assign(keys.size(), std::nullopt);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (reads[i].status.ok()) (*records)[i] = std::move(values[i]);
    }
    return {};
  }

  // Applies the operations in batch order to the objects in memory, leaving
  // in `*key_results` the object each key names after the batch ("" for
  // none) and in objects_ each object's change. KeyNotFound for a Delete of
  // a key that is absent at its point of the batch.
  AttemptOutcome Replay(std::map<std::string_view, std::string>* key_results) {
    *key_results = key_objects_;
    for (const internal::PlannedOp& op : plan_.ops) {
      std::string& current = (*key_results)[op.key];
      if (!op.is_put) {
        if (current.empty()) {
          return internal::Final(internal::KeyNotFound(op.key));
        }
        Release(current);
        current.clear();
        continue;
      }
      std::string& target = digest_objects_[op.digest];
      if (target.empty()) {
        target = NewObject(op);
      } else {
        metrics_.Count("vantorel.put.dedup_hit_total");
      }
      if (target == current) {
        metrics_.Count("vantorel.put.noop_overwrite_total");
        continue;
      }
      ObjectState& joined = objects_[target];
      ++joined.delta;
      if (joined.count.has_value()) ++*joined.count;
      if (!current.empty()) Release(current);
      current = target;
    }
    return {};
  }

  // A fresh object for the content of `op`, with its bytes.
  std::string NewObject(const internal::PlannedOp& op) {
    metrics_.Count("vantorel.put.dedup_miss_total");
    metrics_.Count("vantorel.put.object_created_total");
    std::string id = internal::RandomObjectId128();
    ObjectState& object = objects_[id];
    object.is_new = true;
    object.digest = op.digest;
    object.value = op.value;
    object.count = 0;
    return id;
  }

  // Drops one reference to `id`; with enable_gc, an object left without one
  // is gone for the rest of the batch, as Put and Delete would reclaim it.
  void Release(const std::string& id) {
    ObjectState& object = objects_[id];
    --object.delta;
    if (!object.count.has_value() || *object.count == 0) return;
    if (--*object.count != 0 || !state_->options.enable_gc) return;
    object.reclaimed = true;
    const auto named = digest_objects_.find(object.digest);
    if (named != digest_objects_.end() && named->second == id) {
      named->second.clear();
    }
  }

  // Step 3, first half: each key whose object changed, and the keys created
  // and removed into `*key_count`. Every key is locked already (step 1).
  AttemptOutcome StageKeys(
      internal::Transaction* txn,
      const std::map<std::string_view, std::string>& key_results,
      internal::KeyCountChange* key_count, int32_t* write_count) {
    for (const auto& [key, id] : key_results) {
      const std::string& old_id = key_objects_[key];
      if (id == old_id) continue;
      if (old_id.empty()) key_count->Created();
      if (id.empty()) key_count->Removed();
      rocksdb::Status s =
          id.empty() ? txn->DeleteUntracked(Family::kUserKv, key)
                     : txn->PutUntracked(Family::kUserKv, key, id);
      if (!s.ok()) {
        return internal::AtRetryPoint(s, internal::kUserKeyLockEvent);
      }
      ++*write_count;
    }
    return {};
  }

  // Each key's expiry as the batch leaves it; under the keys' locks.
  AttemptOutcome StageExpiries(internal::Transaction* txn,
                               internal::StagedExpiries* expiries,
                               int32_t* write_count) {
    if (!state_->expiry_families.present() && !plan_.sets_expiry) {
      return {};
    }
    const std::vector<rocksdb::Slice> keys(plan_.keys.begin(),
                                           plan_.keys.end());
    std::vector<uint64_t> current;
    rocksdb::Status s = internal::ReadKeyExpiries(
        *state_, state_->database->Latest(), keys, &current);
    if (!s.ok()) return internal::Final(s);
    size_t i = 0;
    for (std::string_view key : plan_.keys) {
      AttemptOutcome staged =
          internal::StageKeyExpiry(txn, *state_, key, current[i++],
                                   plan_.key_expiries.at(key), expiries,
                                   write_count);
      if (!staged.ok()) return staged;
    }
    return {};
  }

  // Steps 3 and 4 for the objects that existed before: their counts, and
  // the reclamation of those left unreferenced, in id order.
  AttemptOutcome StageExistingObjects(internal::Transaction* txn,
                                      internal::TrackedBytesChange* bytes,
                                      int32_t* write_count) {
    for (const auto& [id, object] : objects_) {
      if (object.is_new || (object.delta == 0 && !object.reclaimed)) continue;
      AttemptOutcome step = internal::ApplyRefcountChange(
          txn, *state_, id, object.delta, trace_, bytes, write_count,
          state_->options.lock_timeout_ms);
      if (!step.ok()) return step;
    }
    return {};
  }

  // The new objects that keep a reference, each written once with its final
  // count. Staged last: a digest entry they write must outlive the removal
  // of the same entry by a reclamation of step 4.
  AttemptOutcome StageNewObjects(internal::Transaction* txn,
                                 internal::TrackedBytesChange* bytes,
                                 int32_t* write_count) {
    for (const auto& [id, object] : objects_) {
      if (!object.is_new || *object.count == 0) continue;
      internal::CreatedObject& created = created_.emplace_back();
      created.id = id;
      AttemptOutcome staged = internal::StageNewObject(
          txn, *state_, object.digest, object.value, *object.count, &created,
          bytes, write_count);
      if (!staged.ok()) return staged;
    }
    return {};
  }

  internal::StoreState* const state_;
  const internal::BatchPlan& plan_;
  const internal::OperationTrace& trace_;
  const internal::Metrics& metrics_;
  // Filled afresh by each attempt.
  std::vector<internal::CreatedObject> created_;
  std::map<std::string_view, std::string> key_objects_;     // before the batch
  std::map<std::string_view, std::string> digest_objects_;  // as replayed
  std::map<std::string, ObjectState> objects_;  // in id order: the lock order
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
  s = internal::PlanBatch(batch, options, state_->WallClockMicros(),
                          &internal::HashPool::Shared(), &plan);
  metrics.RecordSince("vantorel.write.plan_us", hash_start_us);
  if (!s.ok()) return trace.Finish(s, &stats);

  WriteAttempt attempt(state_.get(), plan, trace);
  s = internal::RunWithRetries(*state_->database, options,
      {"vantorel.write.retry_total", "Write exceeded max_retries"}, trace,
      [&](internal::Transaction* txn, int32_t* write_count) {
        return attempt.Run(txn, write_count);
      },
      &stats);
  if (s.ok()) {
    for (const internal::CreatedObject& created : attempt.created()) {
      internal::RememberCreated(*state_, created);
    }
  }
  s = trace.Finish(s, &stats);
  if (s.ok()) EnforceSizeLimitAfterWrite();
  return s;
}

}  // namespace vantorel
