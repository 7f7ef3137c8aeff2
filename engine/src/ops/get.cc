// Get: read a value, refuse expired keys and objects, track access times.

#include <string>

#include "codec/format.h"
#include "ops/key_read.h"
#include "records/access_time.h"
#include "records/key_expiry.h"
#include "records/object_ops.h"
#include "state/refresh_guard.h"
#include "state/store_state.h"
#include "util/sync_point.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

using internal::Family;

rocksdb::Status Store::Get(std::string_view key,
                           std::string* value_bytes_out) const {
  rocksdb::Status s =
      internal::CheckCall(*state_, value_bytes_out, "value_bytes_out");
  if (!s.ok()) return s;
  // Reads straight into the caller's buffer unless the value is pinned.
  rocksdb::PinnableSlice value(value_bytes_out);
  s = GetPinned(key, &value);
  if (s.ok() && value.IsPinned()) {
    value_bytes_out->assign(value.data(), value.size());
  }
  return s;
}

rocksdb::Status Store::GetPinned(std::string_view key,
                                 rocksdb::PinnableSlice* value_out) const {
  rocksdb::Status s = internal::CheckCall(*state_, value_out, "value_out");
  if (!s.ok()) return s;
  const internal::StoreState& state = *state_;
  const Options& options = state.options;
  const internal::Metrics metrics(options);
  metrics.Count("vantorel.get.calls");
  internal::OperationTrace trace(options, internal::kGetNames, key);
  internal::ReadView& latest = state.database->Latest();
  const internal::RefreshGuard one_state(state);

  // Whatever the key's expiry needs arrives while user_kv is read.
  const internal::KeyMark mark = internal::MarkKey(state, key);
  std::string object_id;
  uint64_t start_us = internal::MonotonicMicros();
  s = latest.Get(Family::kUserKv, key, &object_id);
  metrics.RecordSince("vantorel.get.user_lookup_us", start_us);
  internal::ReachSyncPoint("Get:AfterKeyRead");
  uint64_t expire_at_us = 0;
  // Keys that never had an expiry read nothing more (MayHaveExpiry), nor
  // do others whose expiry is in the cache. A second point read for the
  // rest: one batched read over both families measured about twice as slow.
  if (s.ok()) {
    s = internal::ReadPairedExpiry(state, key, mark, &object_id,
                                   &expire_at_us);
  }
  if (!s.ok()) return trace.Finish(s);
  if (internal::KeyHasExpired(state, expire_at_us)) {
    metrics.Count("vantorel.get.key_expired_total");
    return trace.Finish(internal::KeyExpired());
  }

  internal::ObjectMeta meta;
  const bool timed =
      options.default_ttl_seconds != 0 &&
      internal::ReadTimedMeta(internal::LatestReader(*state.database),
                              Family::kObjectMeta, object_id, &meta);
  if (timed && internal::IsExpired(state, meta)) {
    metrics.Count("vantorel.get.expired_total");
    return trace.Finish(rocksdb::Status::NotFound("Object expired"));
  }

  start_us = internal::MonotonicMicros();
  value_out->Reset();
  s = latest.Get(Family::kObjectStore, object_id, value_out);
  metrics.RecordSince("vantorel.get.object_lookup_us", start_us);
  if (!s.ok()) return trace.Finish(s);

  metrics.Record("vantorel.get.value_bytes",
                 static_cast<int64_t>(value_out->size()));
  internal::RecordAccess(state, object_id, timed ? &meta : nullptr, metrics);
  return trace.Finish(s);
}

}  // namespace vantorel
