// A key's object id read together with the key's expiry, as of one state of
// the key. Get, MultiGet and GetExpiry read user_kv without a snapshot (one
// taken per read would cost every read the database's mutex twice), so a
// write of the key can land between that read and the read of its expiry;
// the expiry cache's stamps (expiry_cache.h) tell when none can have, and a
// read they cannot vouch for reads both records again at one snapshot.
//
// The order: MarkKey, then the caller's read of user_kv, then
// ReadPairedExpiry. Keys without an expiry (MayHaveExpiry false) and keys
// whose expiry the cache holds pay nothing more than the stamp's load and
// the cache lookup; a key read from its record pays nothing more either,
// unless a write of a key of its bucket is under way or ran meanwhile.

#ifndef VANTOREL_SRC_OPS_KEY_READ_H_
#define VANTOREL_SRC_OPS_KEY_READ_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rocksdb/slice.h"
#include "rocksdb/status.h"
#include "state/store_state.h"

namespace vantorel::internal {

// What a read knew of a key's expiry records before it read the key.
struct KeyMark {
  bool stamped = false;  // the store's expiry cache was there
  uint64_t stamp = 0;    // the stamp of the key's bucket in it
};

// Starts loading the memory the key's expiry read will need and takes the
// key's mark. Call it before reading the key's user_kv record.
KeyMark MarkKey(const StoreState& state, std::string_view key);

// MarkKey for each of `keys`, their memory all on its way first.
std::vector<KeyMark> MarkKeys(const StoreState& state,
                              const std::vector<rocksdb::Slice>& keys);

// The expiry of `key` (0 = none) as of the state `*object_id` was read at,
// that read of user_kv having followed `mark`. When a write of the key may
// have come between, the key's object id and expiry are read again, both at
// one snapshot: `*object_id` may then change, and NotFound says the key was
// removed meanwhile. Corruption for an undecodable expiry record, or a
// read's error. REQUIRES: on a read-only store, the caller holds a
// RefreshGuard from before its read of user_kv. Thread-safe.
rocksdb::Status ReadPairedExpiry(const StoreState& state, std::string_view key,
                                 const KeyMark& mark, std::string* object_id,
                                 uint64_t* expire_at_us);

// On a database with shared writers (no expiry cache, SharesWriters): the
// object id of `key` and its expiry (0 = none), both read at one state in
// one batch (one round trip on PostgreSQL). NotFound for an absent key,
// Corruption for an undecodable expiry record, or a read's error.
// Thread-safe.
rocksdb::Status ReadKeyWithExpiry(const StoreState& state, std::string_view key,
                                  std::string* object_id,
                                  uint64_t* expire_at_us);

// ReadPairedExpiry for each key i of `keys` whose `(*statuses)[i]` is OK,
// its object id `(*ids)[i]` read after `marks[i]`: `(*expiries)[i]` is its
// expiry (0 for the other keys). Keys read again at a snapshot (all at one)
// get their new id and status there. Returns the first error of reading
// the expiries, after which `*expiries` is incomplete. REQUIRES: as
// ReadPairedExpiry.
rocksdb::Status ReadPairedExpiries(const StoreState& state,
                                   const std::vector<rocksdb::Slice>& keys,
                                   const std::vector<KeyMark>& marks,
                                   std::vector<rocksdb::PinnableSlice>* ids,
                                   std::vector<rocksdb::Status>* statuses,
                                   std::vector<uint64_t>* expiries);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_OPS_KEY_READ_H_
