#include "access_hints.h"

#include <cstring>

#include "format.h"

namespace vantorel::internal {

struct AccessHints::Slot {
  char id[kObjectIdBytes] = {};
  bool used = false;
  uint64_t last_access_us = 0;
  // Bumped by every change, so that a read recorded late loses to a write.
  uint64_t version = 0;

  bool Holds(std::string_view object_id) const {
    return used && object_id.size() == kObjectIdBytes &&
           std::memcmp(id, object_id.data(), kObjectIdBytes) == 0;
  }
  void Set(std::string_view object_id, uint64_t time_us) {
    std::memcpy(id, object_id.data(), kObjectIdBytes);
    used = true;
    last_access_us = time_us;
    ++version;
  }
  void Clear() {
    used = false;
    ++version;
  }
};

AccessHints::AccessHints() : slots_(new Slot[kSlotCount]) {}

AccessHints::~AccessHints() = default;

size_t AccessHints::SlotOf(std::string_view object_id) {
  // Object ids are random bytes: their first eight are hash enough.
  uint64_t bits = 0;
  std::memcpy(
      &bits, object_id.data(),
      object_id.size() < sizeof(bits) ? object_id.size() : sizeof(bits));
  return static_cast<size_t>(bits % kSlotCount);
}

AccessHints::Lookup AccessHints::Find(std::string_view object_id) const {
  Lookup seen;
  if (!enabled_ || object_id.size() != kObjectIdBytes) return seen;
  const size_t index = SlotOf(object_id);
  std::lock_guard<std::mutex> lock(ShardOf(index));
  const Slot& slot = slots_[index];
  seen.version = slot.version;
  if (slot.Holds(object_id)) {
    seen.found = true;
    seen.last_access_us = slot.last_access_us;
  }
  return seen;
}

void AccessHints::RecordRead(std::string_view object_id,
                             uint64_t last_access_us, const Lookup& seen) {
  if (!enabled_ || object_id.size() != kObjectIdBytes) return;
  const size_t index = SlotOf(object_id);
  std::lock_guard<std::mutex> lock(ShardOf(index));
  Slot& slot = slots_[index];
  if (slot.version == seen.version) slot.Set(object_id, last_access_us);
}

void AccessHints::RecordWrite(std::string_view object_id, uint64_t old_us,
                              uint64_t new_us) {
  if (!enabled_ || object_id.size() != kObjectIdBytes) return;
  const size_t index = SlotOf(object_id);
  std::lock_guard<std::mutex> lock(ShardOf(index));
  Slot& slot = slots_[index];
  if (!slot.Holds(object_id)) {
    // A read of the old time may be on its way to this slot: void it.
    ++slot.version;
  } else if (slot.last_access_us == old_us) {
    slot.Set(object_id, new_us);
  } else {
    // Another update committed in between: no time is known for certain.
    slot.Clear();
  }
}

void AccessHints::Forget(std::string_view object_id) {
  if (!enabled_ || object_id.size() != kObjectIdBytes) return;
  const size_t index = SlotOf(object_id);
  std::lock_guard<std::mutex> lock(ShardOf(index));
  Slot& slot = slots_[index];
  if (slot.Holds(object_id)) slot.Clear();
}

}  // namespace vantorel::internal
