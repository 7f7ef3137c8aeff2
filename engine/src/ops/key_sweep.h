// SweepKeys: removal of the keys whose object is gone. Eviction, Sweep and
// Prune reclaim objects but leave the keys that named them; in a cache of
// unique keys those would pile up for ever.

#ifndef VANTOREL_SRC_OPS_KEY_SWEEP_H_
#define VANTOREL_SRC_OPS_KEY_SWEEP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "state/store_state.h"

namespace vantorel::internal {

// A key as a scan saw it, with the object id it named.
struct ScannedKey {
  std::string key;
  std::string object_id;
};

// Deletes, in one transaction that never waits for a lock, each of
// `ghosts` (in byte order) that still names the object the scan saw: a key
// rewritten since names a new object and stays. Returns the number of keys
// deleted: 0 when the commit fails; a key another writer holds, or whose
// removal cannot be staged, is rolled back to its save point and left.
// REQUIRES: the objects of `ghosts` were gone at the scan (ids are never
// reused, so they stay gone).
uint64_t RemoveGhostKeys(StoreState& state,
                         const std::vector<ScannedKey>& ghosts);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_OPS_KEY_SWEEP_H_
