// Checks that a store's column families agree with each other.

#ifndef VANTOREL_TESTS_SUPPORT_CONSISTENCY_H_
#define VANTOREL_TESTS_SUPPORT_CONSISTENCY_H_

#include <string>
#include <vector>

#include "vantorel/store.h"

namespace vantorel::test {

struct ConsistencyRules {
  // With garbage collection on, no object may be left with a count of 0.
  bool forbid_orphans = true;
  // Maintenance (sweep, prune, eviction) removes objects and leaves the keys
  // that named them; such keys are then allowed.
  bool allow_dangling_keys = false;
};

// Reads the open store at one snapshot and returns one line per violation:
// every object's count equals the keys naming it; every key names an
// existing object; every object has its value, metadata (with the value's
// size), digest entry (its own, or a newer object's of the same content)
// and exactly one LRU entry at its access time; every
// digest and LRU entry names an object that owns it. Empty when consistent.
std::vector<std::string> CheckConsistency(const Store& store,
                                          const ConsistencyRules& rules = {});

}  // namespace vantorel::test

#endif  // VANTOREL_TESTS_SUPPORT_CONSISTENCY_H_
