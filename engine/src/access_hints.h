// A bounded in-memory record of the access times this process has read from
// or written to object metadata, so that a Get can skip the metadata read
// while the update interval has not passed.

#ifndef VANTOREL_SRC_ACCESS_HINTS_H_
#define VANTOREL_SRC_ACCESS_HINTS_H_

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace vantorel::internal {

// A direct-mapped table of (object id -> last_access_us) slots. An entry
// always equals the object's committed metadata time: a read is recorded
// only if its slot did not change since the lookup that preceded the read,
// and a committed update only over the exact time it replaced; anything
// else empties the slot. A missing entry just means "read the metadata".
// Thread-safe: one mutex per shard of slots.
class AccessHints {
 public:
  // What Find saw: the recorded time, if any, and the slot's version, to be
  // handed back to RecordRead.
  struct Lookup {
    bool found = false;
    uint64_t last_access_us = 0;
    uint64_t version = 0;
  };

  AccessHints();
  ~AccessHints();

  AccessHints(const AccessHints&) = delete;
  AccessHints& operator=(const AccessHints&) = delete;

  Lookup Find(std::string_view object_id) const;

  // Records `last_access_us` as read from the metadata after `seen`, unless
  // the slot changed in between.
  void RecordRead(std::string_view object_id, uint64_t last_access_us,
                  const Lookup& seen);

  // After a committed update of the object's time from `old_us` to `new_us`.
  void RecordWrite(std::string_view object_id, uint64_t old_us,
                   uint64_t new_us);

  // Empties the object's slot if it holds the object.
  void Forget(std::string_view object_id);

  // Off: Find never finds and nothing is recorded (for tests comparing a
  // store with and without hints).
  void set_enabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }

 private:
  struct Slot;
  static constexpr size_t kSlotCount = size_t{1} << 16;
  static constexpr size_t kShardCount = 64;

  static size_t SlotOf(std::string_view object_id);
  std::mutex& ShardOf(size_t slot) const { return shards_[slot % kShardCount]; }

  bool enabled_ = true;
  std::unique_ptr<Slot[]> slots_;
  mutable std::array<std::mutex, kShardCount> shards_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_ACCESS_HINTS_H_
