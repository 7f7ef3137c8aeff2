// Get: read a value, refuse expired keys and objects, track access times.

#include <string>
#include <vector>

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

namespace {

using internal::ObjectMeta;
using internal::StoreState;

// The key's object id and expiry, paired (ops/key_read.h): where writers
// share the database, both in one batch.
rocksdb::Status ReadKey(const StoreState& state, std::string_view key,
                        std::string* object_id, uint64_t* expire_at_us,
                        const internal::Metrics& metrics) {
  const uint64_t start_us = internal::MonotonicMicros();
  if (state.database->SharesWriters()) {
    const rocksdb::Status s =
        internal::ReadKeyWithExpiry(state, key, object_id, expire_at_us);
    metrics.RecordSince("vantorel.get.user_lookup_us", start_us);
    internal::ReachSyncPoint("Get:AfterKeyRead");
    return s;
  }
  // Whatever the key's expiry needs arrives while user_kv is read.
  const internal::KeyMark mark = internal::MarkKey(state, key);
  rocksdb::Status s =
      state.database->Latest().Get(Family::kUserKv, key, object_id);
  metrics.RecordSince("vantorel.get.user_lookup_us", start_us);
  internal::ReachSyncPoint("Get:AfterKeyRead");
  // Keys that never had an expiry read nothing more (MayHaveExpiry), nor
  // do others whose expiry is in the cache. A second point read for the
  // rest: one batched read over both families measured about twice as slow.
  if (s.ok()) {
    s = internal::ReadPairedExpiry(state, key, mark, object_id, expire_at_us);
  }
  return s;
}

// How the object's reads went.
struct ObjectRead {
  rocksdb::Status status;  // of the value's read
  bool expired = false;    // by its timed metadata: the value is not given
  bool timed = false;      // the metadata was read and carries timing
  bool untimed = false;    // the metadata was read and carries none
};

// The metadata (when a default ttl may expire the object), then the value.
ObjectRead ReadObject(const StoreState& state, const std::string& object_id,
                      ObjectMeta* meta, rocksdb::PinnableSlice* value_out,
                      const internal::Metrics& metrics) {
  ObjectRead read;
  read.timed = state.options.default_ttl_seconds != 0 &&
               internal::ReadTimedMeta(internal::LatestReader(*state.database),
                                       Family::kObjectMeta, object_id, meta);
  read.expired = read.timed && internal::IsExpired(state, *meta);
  if (read.expired) return read;
  const uint64_t start_us = internal::MonotonicMicros();
  read.status =
      state.database->Latest().Get(Family::kObjectStore, object_id, value_out);
  metrics.RecordSince("vantorel.get.object_lookup_us", start_us);
  return read;
}

// ReadObject in one batch, the metadata read too when the access time is
// tracked: no access hints are kept where writers share the database, so
// RecordAccess would read it on its own.
ObjectRead ReadObjectWithMeta(const StoreState& state,
                              const std::string& object_id, ObjectMeta* meta,
                              rocksdb::PinnableSlice* value_out,
                              const internal::Metrics& metrics) {
  const Options& options = state.options;
  const bool want_meta =
      options.default_ttl_seconds != 0 ||
      (options.track_access_time && !state.read_only());
  std::string encoded;
  std::vector<internal::PointRead> reads{
      {Family::kObjectStore, object_id, value_out->GetSelf(), {}}};
  if (want_meta) {
    reads.push_back({Family::kObjectMeta, object_id, &encoded, {}});
  }
  const uint64_t start_us = internal::MonotonicMicros();
  state.database->Latest().GetBatch(&reads);
  metrics.RecordSince("vantorel.get.object_lookup_us", start_us);
  ObjectRead read;
  if (want_meta && reads[1].status.ok()) {
    ObjectMeta::Deserialize(encoded, meta);
    read.timed = meta->CarriesTiming();
    read.untimed = !read.timed;
  } else {
    read.untimed = want_meta;
  }
  read.expired = read.timed && options.default_ttl_seconds != 0 &&
                 internal::IsExpired(state, *meta);
  read.status = reads[0].status;
  if (read.status.ok()) value_out->PinSelf();
  return read;
}

}  // namespace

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
  const internal::RefreshGuard one_state(state);

  std::string object_id;
  uint64_t expire_at_us = 0;
  s = ReadKey(state, key, &object_id, &expire_at_us, metrics);
  if (!s.ok()) return trace.Finish(s);
  if (internal::KeyHasExpired(state, expire_at_us)) {
    metrics.Count("vantorel.get.key_expired_total");
    return trace.Finish(internal::KeyExpired());
  }

  internal::ObjectMeta meta;
  value_out->Reset();
  const ObjectRead read =
      state.database->SharesWriters()
          ? ReadObjectWithMeta(state, object_id, &meta, value_out, metrics)
          : ReadObject(state, object_id, &meta, value_out, metrics);
  if (read.expired) {
    metrics.Count("vantorel.get.expired_total");
    return trace.Finish(rocksdb::Status::NotFound("Object expired"));
  }
  if (!read.status.ok()) return trace.Finish(read.status);

  metrics.Record("vantorel.get.value_bytes",
                 static_cast<int64_t>(value_out->size()));
  if (!read.untimed) {
    internal::RecordAccess(state, object_id, read.timed ? &meta : nullptr,
                           metrics);
  }
  return trace.Finish(s);
}

}  // namespace vantorel
