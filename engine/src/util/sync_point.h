// Named points in the engine's code where a test can run its own code, so
// that a race between two steps is held open on purpose instead of hoped
// for. A point with nothing set costs one relaxed atomic load.
//
// Names are string literals of the form "Operation:Step" ("Get:AfterKeyRead"),
// written once at the point and once in the test that sets it.

#ifndef VANTOREL_SRC_UTIL_SYNC_POINT_H_
#define VANTOREL_SRC_UTIL_SYNC_POINT_H_

#include <functional>
#include <string>

namespace vantorel::internal {

// Runs the callback set for `name`, if any, on the calling thread.
// Thread-safe; callbacks run without any lock of the registry held.
void ReachSyncPoint(const char* name);

// Tests only: sets (replacing) or clears the callback of one point.
// Thread-safe. A callback may run on any thread that reaches the point.
void SetSyncPoint(const std::string& name, std::function<void()> callback);
void ClearSyncPoint(const std::string& name);

// Tests only: clears every point, e.g. at a fixture's tear-down.
void ClearSyncPoints();

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_UTIL_SYNC_POINT_H_
