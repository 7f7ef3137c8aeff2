// KeyIterator: chunked walks over user keys at one snapshot.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/format.h"
#include "records/access_time.h"
#include "records/key_expiry.h"
#include "state/refresh_guard.h"
#include "state/store_state.h"
#include "vantorel/key_iterator.h"
#include "vantorel/store.h"

namespace vantorel {

namespace {

// Keeps the keys whose `keep` entry is set, in order.
void KeepWhere(const std::vector<bool>& keep, std::vector<std::string>* keys) {
  // Compacts in place: `kept` never passes `i`, so a move only overwrites a slot already dealt
  // with. With keep {1, 0, 1}, entry 2 moves to slot 1 and the resize leaves two.
  size_t kept = 0;
  for (size_t i = 0; i < keys->size(); ++i) {
    if (!keep[i]) continue;
    // The test avoids moving a string onto itself, which could lose its contents.
    if (kept != i) (*keys)[kept] = std::move((*keys)[i]);
    ++kept;
  }
  keys->resize(kept);
}

}  // namespace

KeyIterator::KeyIterator(internal::StoreState* state, std::string_view prefix)
    : state_(state), prefix_(prefix) {
  // A snapshot that cannot be taken leaves the walk answering as closed.
  if (state_->database->NewSnapshot(&snapshot_).ok()) {
    // The address of the member is registered, not that of the view, so the iterator must stay in
    // place until its destructor releases the same address.
    state_->live_snapshots.Add(&snapshot_);
  }
}

KeyIterator::~KeyIterator() {
  // In a forked child the snapshot is the parent's database's: left alone.
  if (state_->InOpenerProcess()) {
    state_->live_snapshots.Release(&snapshot_);
  } else {
    // Gives up the pointer without running the view's destructor.
    static_cast<void>(snapshot_.release());
  }
}

// Each chunk is read, thinned, and only then appended to the outputs. The position is stored after
// every step has succeeded, so a call that failed can be repeated from the same chunk. A call may
// return fewer than `limit` keys with more to come: if 7 of 10 are dropped, it returns the other
// 3. OK with nothing added means that the walk is over.
rocksdb::Status KeyIterator::Next(size_t limit, std::vector<std::string>* keys,
                                  std::vector<std::string>* values) {
  rocksdb::Status s = internal::CheckCall(*state_, keys, "keys");
  if (s.ok() && snapshot_ == nullptr) {
    s = rocksdb::Status::InvalidArgument("db is closed");
  }
  if (!s.ok()) return s;
  // A limit of 0 would read an empty chunk, which is taken for the end of the walk below.
  if (limit == 0) limit = 1;
  // A read-only store's secondary instance cannot read at a snapshot: each
  // call holds Refresh off instead, so that it reads one state.
  const internal::RefreshGuard refresh_guard(*state_);
  // A whole chunk may be skipped: read on until something is kept or the
  // keys run out.
  while (!exhausted_) {
    std::vector<std::string> chunk;
    std::vector<std::string> ids;
    bool exhausted = false;
    s = ReadKeys(limit, &chunk, &ids, &exhausted);
    if (!s.ok()) return s;
    if (chunk.empty()) {
      exhausted_ = true;
      break;
    }
    // Kept before the filters run, because the last key read may itself be dropped and the walk
    // must still resume after it.
    std::string last_key = chunk.back();
    s = DropExpired(&chunk, &ids);
    if (!s.ok()) return s;
    std::vector<std::string> chunk_values;
    s = values != nullptr ? ReadValues(&chunk, ids, &chunk_values)
                          : DropUnreadable(&chunk, ids);
    if (!s.ok()) return s;
    exhausted_ = exhausted;
    started_ = true;
    resume_key_ = std::move(last_key);
    // Nothing was kept: the loop goes on from the new position, or ends if this was the last
    // chunk.
    if (chunk.empty()) continue;
    for (std::string& key : chunk) keys->push_back(std::move(key));
    if (values != nullptr) {
      for (std::string& value : chunk_values) {
        values->push_back(std::move(value));
      }
    }
    break;
  }
  return rocksdb::Status::OK();
}

// `*exhausted` is set when fewer than `limit` keys were found. With limit 3 and 2 matches left it
// is true at once; with exactly 3 left it is false, and the next chunk comes back empty, which
// Next also takes for the end.
rocksdb::Status KeyIterator::ReadKeys(size_t limit,
                                      std::vector<std::string>* keys,
                                      std::vector<std::string>* ids,
                                      bool* exhausted) {
  internal::WalkRange range;
  range.lower = prefix_;
  // The loop moves past the last key it takes before it tests the size, so a first chunk of
  // `limit` keys steps the cursor over limit + 1 entries.
  range.chunk = limit + 1;
  std::unique_ptr<internal::Cursor> it =
      snapshot_->NewCursor(internal::Family::kUserKv, range);
  if (started_) {
    it->Seek(resume_key_);
    // The key resumed from was dealt with by the chunk before. It may be gone if a read-only store
    // was refreshed between calls; the cursor then already stands on the next key, and another
    // step would skip that one.
    if (it->Valid() && it->key() == resume_key_) it->Next();
  } else {
    it->Seek(prefix_);
  }
  for (; it->Valid() && keys->size() < limit; it->Next()) {
    // Keys that share a prefix lie together in key order, so the first one without it ends the
    // walk.
    if (!it->key().starts_with(prefix_)) break;
    keys->push_back(it->key().ToString());
    ids->push_back(it->value().ToString());
  }
  // A cursor that fails stops the loop just as the end of the keys does, so its status is checked
  // before a short chunk may count as the end.
  if (!it->status().ok()) return it->status();
  *exhausted = keys->size() < limit;
  return rocksdb::Status::OK();
}

// Adds one value per key kept, in the same order, so that the two lists stay aligned. `ids` is not
// thinned along with the keys and no longer matches them afterwards.
rocksdb::Status KeyIterator::ReadValues(
    std::vector<std::string>* keys, const std::vector<std::string>& ids,
    std::vector<std::string>* values) const {
  const std::vector<rocksdb::Slice> id_slices(ids.begin(), ids.end());
  std::vector<rocksdb::PinnableSlice> records;
  std::vector<rocksdb::Status> statuses;
  std::vector<std::optional<internal::ObjectMeta>> metas;
  internal::ReadObjects(*state_, *snapshot_, id_slices, &records,
                        &statuses, &metas, /*for_access=*/false);
  std::vector<bool> keep(keys->size(), false);
  for (size_t i = 0; i < keys->size(); ++i) {
    if (statuses[i].IsNotFound()) continue;  // missing or expired
    // Any other error gives up the whole chunk; Next has handed out nothing of it yet.
    if (!statuses[i].ok()) return statuses[i];
    keep[i] = true;
    values->emplace_back(records[i].data(), records[i].size());
  }
  KeepWhere(keep, keys);
  return rocksdb::Status::OK();
}

// Both lists are thinned by the same mask, since the next step looks up ids[i] on behalf of
// keys[i].
rocksdb::Status KeyIterator::DropExpired(std::vector<std::string>* keys,
                                         std::vector<std::string>* ids) const {
  if (!state_->expiry_families.present()) {
    return rocksdb::Status::OK();
  }
  const std::vector<rocksdb::Slice> key_slices(keys->begin(), keys->end());
  std::vector<uint64_t> expiries;
  rocksdb::Status s = internal::ReadKeyExpiries(*state_, *snapshot_,
                                                key_slices, &expiries);
  if (!s.ok()) return s;
  std::vector<bool> keep(keys->size(), false);
  for (size_t i = 0; i < keys->size(); ++i) {
    keep[i] = !internal::KeyHasExpired(*state_, expiries[i]);
  }
  KeepWhere(keep, keys);
  KeepWhere(keep, ids);
  return rocksdb::Status::OK();
}

// Takes the place of ReadValues when the caller wants no values: it asks only whether each object
// is present.
rocksdb::Status KeyIterator::DropUnreadable(
    std::vector<std::string>* keys, const std::vector<std::string>& ids) const {
  const std::vector<rocksdb::Slice> id_slices(ids.begin(), ids.end());
  std::vector<internal::ObjectPresence> presence;
  rocksdb::Status s = internal::ReadPresence(*state_, *snapshot_,
                                             id_slices, &presence);
  if (!s.ok()) return s;
  std::vector<bool> keep(keys->size(), false);
  for (size_t i = 0; i < keys->size(); ++i) {
    // Every state other than kLive drops the key from the walk; the key's record itself is not
    // touched.
    keep[i] = presence[i] == internal::ObjectPresence::kLive;
  }
  KeepWhere(keep, keys);
  return rocksdb::Status::OK();
}

rocksdb::Status Store::NewKeyIterator(std::string_view prefix,
                                      std::unique_ptr<KeyIterator>* out) const {
  rocksdb::Status s = internal::CheckCall(*state_, out, "out");
  if (!s.ok()) return s;
  // The iterator keeps a plain pointer to the state and uses it even in its destructor, so the
  // state must outlive it. A snapshot that could not be taken is not reported here but by the
  // first Next.
  out->reset(new KeyIterator(state_.get(), prefix));
  return rocksdb::Status::OK();
}

}  // namespace vantorel
