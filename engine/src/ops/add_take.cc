// Add and Take: a Put that applies only to a key without a value, and a
// Delete that hands back the value it removes.
//
// Both are the put and delete loops of keyed_write.h with a guard that runs
// once the key's row lock is held: racing Adds of one key queue on that
// lock, and the first to commit is the one the others then see. The guard
// reads the key's object as Get would, without locks: an object's value
// never changes, and maintenance removing it meanwhile orders that removal
// after this call.

#include <string>

#include "records/access_time.h"
#include "records/key_expiry.h"
#include "records/object_ops.h"
#include "rocksdb/slice.h"
#include "state/store_state.h"
#include "txn/keyed_write.h"
#include "txn/transaction.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

using internal::Family;

namespace {

const internal::PutNames kAddSteps = {
    internal::kAddNames,
    "vantorel.add.calls",
    "vantorel.add.value_bytes",
    "vantorel.add.dedup_hit_total",
    "vantorel.add.dedup_miss_total",
    "vantorel.add.object_created_total",
    "vantorel.add.noop_overwrite_total",
    "vantorel.add.commit_us",
    {"vantorel.add.retry_total", "Add exceeded max_retries"},
};

const internal::DeleteNames kTakeSteps = {
    internal::kTakeNames,
    "vantorel.take.calls",
    "vantorel.take.commit_us",
    {"vantorel.take.retry_total", "Take exceeded max_retries"},
};

}  // namespace

namespace internal {

rocksdb::Status ReadLiveValue(internal::Transaction* txn,
                              const StoreState& state,
                              std::string_view key, std::string_view object_id,
                              std::string* value) {
  const ReadRecord read = UnlockedReader(txn);
  uint64_t expire_at_us = 0;
  rocksdb::Status s = ReadKeyExpiry(state, read, key, &expire_at_us);
  if (!s.ok()) return s;
  if (KeyHasExpired(state, expire_at_us)) {
    return KeyExpired();
  }
  if (HasExpired(state, read, object_id)) {
    return rocksdb::Status::NotFound("Object expired");
  }
  if (value == nullptr) {
    // Reclamation removes every record of an object at once: its small
    // metadata tells whether it is there, without reading the value.
    std::string meta;
    return read(Family::kObjectMeta, object_id, &meta);
  }
  rocksdb::PinnableSlice pinned;
  s = txn->Get(Family::kObjectStore,
               object_id, &pinned);
  if (s.ok()) value->assign(pinned.data(), pinned.size());
  return s;
}

}  // namespace internal

rocksdb::Status Store::Add(std::string_view key, std::string_view value,
                           bool* added, std::string* present_value) {
  return Add(key, value, PutOptions(), added, present_value);
}

rocksdb::Status Store::Add(std::string_view key, std::string_view value,
                           const PutOptions& put_options, bool* added,
                           std::string* present_value) {
  internal::StoreState& state = *state_;
  rocksdb::Status s = internal::CheckWriteCall(state, added, "added");
  if (!s.ok()) return s;

  // Filled by the guard of the attempt that found the key's value.
  std::string present;
  std::string present_id;
  auto keep_present = [&](internal::Transaction* txn, std::string_view id,
                          bool* proceed) -> internal::AttemptOutcome {
    rocksdb::Status live = internal::ReadLiveValue(
        txn, state, key, id, present_value != nullptr ? &present : nullptr);
    if (live.IsNotFound()) {
      *proceed = true;
      return {};
    }
    if (!live.ok()) return internal::Final(live);
    *proceed = false;
    present_id.assign(id);
    return {};
  };

  bool written = false;
  // A stored key may name another spelling of `value`, under normalization.
  s = internal::RunPut(state, key, value, put_options, kAddSteps, keep_present,
                       &written, present_value);
  if (!s.ok()) return s;
  *added = written;
  if (written) EnforceSizeLimitAfterWrite();
  if (!written) {
    const internal::Metrics metrics(state.options);
    metrics.Count("vantorel.add.present_total");
    if (present_value != nullptr) {
      *present_value = std::move(present);
      // Handing back the value is a read of it.
      internal::RecordAccess(state, present_id, nullptr, metrics);
    }
  }
  return s;
}

rocksdb::Status Store::Take(std::string_view key, std::string* value) {
  internal::StoreState& state = *state_;
  rocksdb::Status s = internal::CheckWriteCall(state, value, "value");
  if (!s.ok()) return s;

  std::string taken;
  auto read_value = [&](internal::Transaction* txn, std::string_view id,
                        bool* proceed) -> internal::AttemptOutcome {
    rocksdb::Status live = internal::ReadLiveValue(txn, state, key, id, &taken);
    *proceed = live.ok();
    return internal::Final(live);
  };
  s = internal::RunDelete(state, key, kTakeSteps, read_value);
  if (s.ok()) *value = std::move(taken);
  return s;
}

}  // namespace vantorel
