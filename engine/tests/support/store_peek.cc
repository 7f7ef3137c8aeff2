#include "support/store_peek.h"

#include <gtest/gtest.h>

#include <memory>

namespace vantorel::test {

std::map<std::string, std::string> FamilyContents(
    const Store& store, internal::ColumnFamily family,
    const rocksdb::ReadOptions& read_options) {
  std::map<std::string, std::string> entries;
  std::unique_ptr<rocksdb::Iterator> it(test::ReaderOf(store)->NewIterator(
      read_options, test::FamilyOf(store, family)));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    entries.emplace(it->key().ToString(), it->value().ToString());
  }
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
  if (!test::ReaderOf(store)
           ->Get(rocksdb::ReadOptions(),
                 test::FamilyOf(store, internal::kRefcount), object_id, &value)
           .ok()) {
    return -1;
  }
  uint64_t count = 0;
  EXPECT_TRUE(internal::DecodeRefcount(value, &count).ok());
  return static_cast<int64_t>(count);
}

void PutRaw(const Store& store, internal::ColumnFamily family,
            const std::string& key, const std::string& value) {
  ASSERT_TRUE(test::DbOf(store)
                  ->Put(rocksdb::WriteOptions(), test::FamilyOf(store, family),
                        key, value)
                  .ok());
}

void MoveObject(const Store& store, const std::string& old_id,
                const std::string& new_id) {
  using internal::ColumnFamily;
  auto family = [&store](ColumnFamily f) { return FamilyOf(store, f); };
  rocksdb::WriteBatch batch;
  for (ColumnFamily f :
       {internal::kObjectStore, internal::kObjectMeta, internal::kRefcount}) {
    ASSERT_TRUE(batch.Delete(family(f), old_id).ok());
    ASSERT_TRUE(
        batch.Put(family(f), new_id, FamilyContents(store, f).at(old_id)).ok());
  }
  internal::ObjectMeta meta;
  internal::ObjectMeta::Deserialize(
      FamilyContents(store, internal::kObjectMeta).at(old_id), &meta);
  rocksdb::ColumnFamilyHandle* lru = family(internal::kLruIndex);
  const std::string old_lru_key =
      internal::MakeLRUKey(meta.last_access_us, old_id);
  ASSERT_TRUE(batch.Delete(lru, old_lru_key).ok());
  ASSERT_TRUE(
      batch.Put(lru, internal::MakeLRUKey(meta.last_access_us, new_id), "")
          .ok());
  ASSERT_TRUE(
      batch.Put(family(internal::kDedupIndex), meta.digest, new_id).ok());
  for (const auto& [key, id] : FamilyContents(store, internal::kUserKv)) {
    if (id != old_id) continue;
    ASSERT_TRUE(batch.Put(family(internal::kUserKv), key, new_id).ok());
  }
  ASSERT_TRUE(DbOf(store)->Write(rocksdb::WriteOptions(), &batch).ok());
}

}  // namespace vantorel::test
