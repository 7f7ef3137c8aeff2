/*
 * Reads and changes a store's raw records through its storage interface. Reads walk a family with
 * a cursor or fetch one record from a view; writes are staged by a lambda that InOwnTransaction
 * runs and commits. MoveObject joins the two: it copies the families first, then stages the whole
 * rename in one transaction, so other readers see the object under the old id or the new one.
 */
#include "support/store_peek.h"

#include <gtest/gtest.h>

#include <memory>

namespace vantorel::test {

namespace {

// Runs `stage` in a transaction of its own and commits it.
template <typename Stage>
void InOwnTransaction(const Store& store, Stage stage) {
  std::unique_ptr<internal::Transaction> txn =
      DatabaseOf(store).BeginTransaction(1000);
  ASSERT_NE(txn, nullptr);
  stage(txn.get());
  const rocksdb::Status s = txn->Commit();
  ASSERT_TRUE(s.ok()) << s.ToString();
}

}  // namespace

std::map<std::string, std::string> FamilyContents(const Store& store,
                                                  internal::Family family,
                                                  internal::ReadView* view) {
  internal::ReadView& reads =
      view != nullptr ? *view : DatabaseOf(store).Latest();
  std::map<std::string, std::string> entries;
  std::unique_ptr<internal::Cursor> it =
      reads.NewCursor(family, internal::WalkRange());
  for (it->Seek({}); it->Valid(); it->Next()) {
    entries.emplace(it->key().ToString(), it->value().ToString());
  }
  // Valid() turns false on a read error as well as at the end, so without this check a partial map
  // would pass for the whole family.
  EXPECT_TRUE(it->status().ok()) << it->status().ToString();
  return entries;
}

size_t FamilySize(const Store& store, internal::ColumnFamily family) {
  return FamilyContents(store, family).size();
}

std::string ObjectIdOf(const Store& store, const std::string& key) {
  std::string id;
  return store.GetObjectId(key, &id).ok() ? id : std::string();
}

int64_t RefcountOf(const Store& store, const std::string& object_id) {
  std::string value;
  // Any failed read gives -1, not just a missing record, which keeps it apart from a stored count
  // of 0.
  if (!DatabaseOf(store)
           .Latest()
           .Get(internal::Family::kRefcount, object_id, &value)
           .ok()) {
    return -1;
  }
  uint64_t count = 0;
  EXPECT_TRUE(internal::DecodeRefcount(value, &count).ok());
  return static_cast<int64_t>(count);
}

void PutRaw(const Store& store, internal::Family family,
            const std::string& key, const std::string& value) {
  InOwnTransaction(store, [&](internal::Transaction* txn) {
    ASSERT_TRUE(txn->Put(family, key, value).ok());
  });
}

void DeleteRaw(const Store& store, internal::Family family,
               const std::string& key) {
  InOwnTransaction(store, [&](internal::Transaction* txn) {
    ASSERT_TRUE(txn->Delete(family, key).ok());
  });
}

void MoveObject(const Store& store, const std::string& old_id,
                const std::string& new_id) {
  using internal::ColumnFamily;
  // These copies are read outside the transaction below, so nothing else may write to the store
  // during the move.
  const auto values = FamilyContents(store, internal::kObjectStore);
  const auto metas = FamilyContents(store, internal::kObjectMeta);
  const auto counts = FamilyContents(store, internal::kRefcount);
  const auto keys = FamilyContents(store, internal::kUserKv);
  InOwnTransaction(store, [&](internal::Transaction* txn) {
    // These three families are keyed by the object id, so each record is deleted and put again
    // under the new one. at() throws when the object lacks one of them.
    for (const auto& [f, records] :
         {std::pair{internal::kObjectStore, &values},
          std::pair{internal::kObjectMeta, &metas},
          std::pair{internal::kRefcount, &counts}}) {
      ASSERT_TRUE(txn->Delete(RoleOf(f), old_id).ok());
      ASSERT_TRUE(txn->Put(RoleOf(f), new_id, records->at(old_id)).ok());
    }
    internal::ObjectMeta meta;
    internal::ObjectMeta::Deserialize(metas.at(old_id), &meta);
    const internal::Family lru = internal::Family::kLruIndex;
    // The id is part of the LRU key, so the entry has to be replaced too. Keeping last_access_us
    // leaves the object's access time as it was and matches the metadata, which is moved
    // unchanged.
    ASSERT_TRUE(
        txn->Delete(lru, internal::MakeLRUKey(meta.last_access_us, old_id))
            .ok());
    ASSERT_TRUE(
        txn->Put(lru, internal::MakeLRUKey(meta.last_access_us, new_id), "")
            .ok());
    // The digest is the key here and the id the value, so one Put redirects the entry with no
    // delete.
    ASSERT_TRUE(
        txn->Put(internal::Family::kDedupIndex, meta.digest, new_id).ok());
    // Each key that named the old id is redirected, so the count moved above still equals the
    // number of keys naming the object.
    for (const auto& [key, id] : keys) {
      if (id != old_id) continue;
      ASSERT_TRUE(txn->Put(internal::Family::kUserKv, key, new_id).ok());
    }
  });
}

}  // namespace vantorel::test
