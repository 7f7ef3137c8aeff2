// The read side shared by Get, MultiGet and key walks: batched reads, the
// expiry test and access-time tracking.

#ifndef VANTOREL_SRC_RECORDS_ACCESS_TIME_H_
#define VANTOREL_SRC_RECORDS_ACCESS_TIME_H_

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "codec/format.h"
#include "records/object_ops.h"
#include "state/store_state.h"
#include "util/telemetry.h"

namespace vantorel::internal {

// Reads records of the latest committed state, without locks.
ReadRecord LatestReader(Database& database);

// Reads through `txn` without a lock: what it has staged, else the latest
// committed state. For records that cannot change under the caller, such
// as the metadata of an object whose digest the caller has locked (its
// creation time never changes, and no reclamation can remove it meanwhile).
ReadRecord UnlockedReader(Transaction* txn);

// True when default_ttl_seconds is set and `meta` (carrying timing) is
// older than it at the store's clock. Times after now count as age 0.
bool IsExpired(const StoreState& state, const ObjectMeta& meta);

// IsExpired for the object `object_id`, its metadata read through `read`;
// false without a TTL (nothing is read then) and for an object without
// timed metadata.
bool HasExpired(const StoreState& state, const ReadRecord& read,
                std::string_view object_id);

// The values of the objects `ids` read through `view`, each as Get reads
// it: their metadata comes first, in one batched read, with a TTL (an
// expired object's status is then NotFound "Object expired") or, when
// `for_access`, where RecordAccess would read each object's metadata on
// its own (access times tracked, no access hints: SharesWriters); then the
// values, in one batched read. `(*metas)[i]` is object i's metadata when it
// was read and carries timing. Returns the number of expired objects.
size_t ReadObjects(const StoreState& state, ReadView& view,
                   const std::vector<rocksdb::Slice>& ids,
                   std::vector<rocksdb::PinnableSlice>* values,
                   std::vector<rocksdb::Status>* statuses,
                   std::vector<std::optional<ObjectMeta>>* metas,
                   bool for_access);

// Whether an object a key names can be read, as Get would find it.
enum class ObjectPresence {
  kLive,     // readable
  kExpired,  // present, but older than default_ttl_seconds
  kGone,     // reclaimed (by eviction, Sweep, Prune or a last release)
};

// The presence of each of `ids` read through `view`, from its metadata
// alone (one batched read, no value read): `(*presence)[i]` for ids[i]. An object
// whose metadata is missing is gone; reclamation removes every record of
// an object at once, and ids are never reused. Returns the first read error
// other than NotFound.
rocksdb::Status ReadPresence(const StoreState& state, ReadView& view,
                             const std::vector<rocksdb::Slice>& ids,
                             std::vector<ObjectPresence>* presence);

// With track_access_time, moves the object's access time to now when
// lru_update_interval_seconds have passed since the recorded one
// ("vantorel.lru.update_total"), else counts "vantorel.lru.skip_total".
// The recorded time comes from `meta` when given (already read, carrying
// timing), else from the store's access hints, else from the metadata.
// Objects without timed metadata, and every object of a read-only store,
// are left alone. Best effort: failures are not reported.
void RecordAccess(const StoreState& state, std::string_view object_id,
                  const ObjectMeta* meta, const Metrics& metrics);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_RECORDS_ACCESS_TIME_H_
