// The tracked byte total (StoreState::tracked_bytes) moves only with
// committed transactions, so that retried and failed attempts, however
// many, leave no trace in it.

#ifndef VANTOREL_SRC_CACHE_TRACKED_BYTES_H_
#define VANTOREL_SRC_CACHE_TRACKED_BYTES_H_

#include <atomic>
#include <cstdint>

namespace vantorel::internal {

// Subtracts `bytes` from `*total` in one atomic step, flooring at zero.
void SubtractFloored(std::atomic<uint64_t>* total, uint64_t bytes);

// The objects whose reclamation the calling thread has committed, ever
// (TrackedBytesChange::Commit counts them). An operation that reclaims
// through calls it does not own (Sweep through ExpireKeys, whose key
// removals release objects) takes the difference around them: per thread,
// so concurrent callers' reclamations never enter it.
uint64_t ObjectsReclaimedOnThisThread();

// One transaction's change to a tracked byte total. The size of an object
// it creates counts at once, so the total never lags behind an object that
// exists, and is taken back unless Commit is called; the size of an object
// it reclaims comes off at Commit. A transaction that commits thus changes
// the total once; one that fails or is retried leaves it as it was.
// Not thread-safe: one per transaction attempt. The total must outlive it.
class TrackedBytesChange {
 public:
  explicit TrackedBytesChange(std::atomic<uint64_t>* total) : total_(total) {}
  ~TrackedBytesChange();

  TrackedBytesChange(const TrackedBytesChange&) = delete;
  TrackedBytesChange& operator=(const TrackedBytesChange&) = delete;

  // An object of `bytes` staged for creation.
  void Created(uint64_t bytes);
  // An object of `bytes` staged for reclamation.
  void Reclaimed(uint64_t bytes);
  // What the transaction changes the total by: created minus reclaimed.
  int64_t delta() const {
    return static_cast<int64_t>(created_) - static_cast<int64_t>(reclaimed_);
  }
  // The transaction committed: keeps the creations, applies the
  // reclamations. Later calls do nothing.
  void Commit();

 private:
  std::atomic<uint64_t>* const total_;
  uint64_t created_ = 0;
  uint64_t reclaimed_ = 0;
  uint64_t reclaimed_objects_ = 0;
  bool committed_ = false;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_CACHE_TRACKED_BYTES_H_
