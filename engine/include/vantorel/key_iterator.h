// vantorel::KeyIterator: a walk over a store's keys in byte order, a chunk
// at a time, at the one snapshot taken when the walk began.

#ifndef VANTOREL_KEY_ITERATOR_H_
#define VANTOREL_KEY_ITERATOR_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rocksdb/status.h"

namespace vantorel {

class Store;

namespace internal {
struct StoreState;
class ReadView;
}  // namespace internal

// Made by Store::NewKeyIterator. Holds a database snapshot, never a lock:
// writers are not blocked and the walk sees none of their changes. No
// database iterator lives between calls. Store::Close releases the snapshot
// of every live iterator; their Next then answers InvalidArgument
// "db is closed". A read-only store cannot read at a snapshot: there each
// Next reads the state of the latest Refresh before it, holding Refresh off
// while it reads.
// REQUIRES: destroyed before its Store (closing the store first is not
// needed). Not thread-safe: one caller at a time, not overlapping Close.
class KeyIterator {
 public:
  ~KeyIterator();

  KeyIterator(const KeyIterator&) = delete;
  KeyIterator& operator=(const KeyIterator&) = delete;

  // Appends the next keys that start with the prefix to `*keys`, at most
  // `limit` of them (0 is taken as 1), skipping expired keys and keys whose
  // object is gone (evicted, swept, pruned) or expired, which Get reports
  // as NotFound. With
  // `values` non-null, appends each key's value beside it; without, each
  // object's metadata is read to tell. No access time is recorded. Appends
  // nothing exactly when the walk is over. Returns InvalidArgument
  // "keys is null", "db is closed", or a read's error (after which the
  // walk may be retried from where it stood).
  rocksdb::Status Next(size_t limit, std::vector<std::string>* keys,
                       std::vector<std::string>* values);

 private:
  friend class Store;

  KeyIterator(internal::StoreState* state, std::string_view prefix);

  // Reads up to `limit` keys from `resume_key_` on; sets `*exhausted` when
  // the prefix ran out before.
  rocksdb::Status ReadKeys(size_t limit, std::vector<std::string>* keys,
                           std::vector<std::string>* ids, bool* exhausted);
  // Fills `*values` for `keys`, dropping missing and expired ones.
  rocksdb::Status ReadValues(std::vector<std::string>* keys,
                             const std::vector<std::string>& ids,
                             std::vector<std::string>* values) const;
  // Drops the keys whose own expiry has passed, with their ids.
  rocksdb::Status DropExpired(std::vector<std::string>* keys,
                              std::vector<std::string>* ids) const;

  // Drops the keys whose object `ids` names is gone or expired.
  rocksdb::Status DropUnreadable(std::vector<std::string>* keys,
                                 const std::vector<std::string>& ids) const;

  internal::StoreState* const state_;
  const std::string prefix_;
  // The walk's snapshot (on a read-only store, see the class comment);
  // null once released.
  std::unique_ptr<internal::ReadView> snapshot_;
  std::string resume_key_;  // last key returned; empty before the first
  bool started_ = false;
  bool exhausted_ = false;
};

}  // namespace vantorel

#endif  // VANTOREL_KEY_ITERATOR_H_
