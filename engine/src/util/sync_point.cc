/*
 * Keeps a process-wide map from point names to callbacks and runs the matching one when engine
 * code reaches a point. Setting and clearing change the map and the any_set flag together under
 * one mutex, while ReachSyncPoint tests the flag first without it.
 */
#include "util/sync_point.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vantorel::internal {
namespace {

using Callback = std::function<void()>;

struct Registry {
  std::mutex mutex;
  // Shared so that a callback cleared while it runs stays alive until done.
  std::unordered_map<std::string, std::shared_ptr<const Callback>> callbacks;
  // True while the map holds a callback; written under the mutex, read without it as a shortcut.
  std::atomic<bool> any_set{false};
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed: exit order
  return *registry;
}

}  // namespace

void ReachSyncPoint(const char* name) {
  Registry& registry = TheRegistry();
  if (!registry.any_set.load(std::memory_order_relaxed)) return;
  std::shared_ptr<const Callback> callback;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.callbacks.find(name);
    if (found == registry.callbacks.end()) return;
    // The copied pointer lets the callback run after the mutex is released, so it may set or clear
    // points itself without deadlocking.
    callback = found->second;
  }
  (*callback)();
}

void SetSyncPoint(const std::string& name, std::function<void()> callback) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.callbacks[name] =
      std::make_shared<const Callback>(std::move(callback));
  registry.any_set.store(true, std::memory_order_relaxed);
}

void ClearSyncPoint(const std::string& name) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.callbacks.erase(name);
  registry.any_set.store(!registry.callbacks.empty(),
                         std::memory_order_relaxed);
}

void ClearSyncPoints() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.callbacks.clear();
  registry.any_set.store(false, std::memory_order_relaxed);
}

}  // namespace vantorel::internal
