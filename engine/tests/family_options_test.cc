// The per-family options are not format: a store they wrote reads, every
// record, with RocksDB's default options, and a store written before them
// reads under them.

#include "storage/rocksdb/family_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/format.h"
#include "rocksdb/db.h"
#include "state/store_state.h"
#include "support/rocks_peek.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "vantorel/store.h"
#include "vantorel/verify_report.h"

namespace vantorel {
namespace {

using internal::ColumnFamily;
using internal::kFamilyCount;
using internal::kFamilyNames;
using test::GetString;
using test::OpenStore;
using test::ScratchDir;

using FamilyRecords = std::map<std::string, std::string>;

// The value of key `i` in the old-options fixture (data/README.md).
std::string FixtureValue(int i) {
  const int j = (i % 3 == 2) ? i - 1 : i;
  const size_t size = (j % 5 == 0) ? 20000 + j : 50 + 37 * j;
  std::string v;
  for (size_t n = 0; v.size() < size; ++n) {
    v += "value " + std::to_string(j) + " line " + std::to_string(n) + "\n";
  }
  v.resize(size);
  return v;
}

std::string FixtureKey(int i) {
  char key[8];
  snprintf(key, sizeof key, "k%02d", i);
  return key;
}

// Values of every kind the families see: random and text, small and
// large, some shared.
std::map<std::string, std::string> MixedValues() {
  std::mt19937_64 random(18);
  std::map<std::string, std::string> values;
  const size_t sizes[] = {1, 100, 4000, 16383, 16384, 50000};
  for (int i = 0; i < 600; ++i) {
    std::string value(sizes[i % 6], '\0');
    for (char& c : value) {
      c = (i % 2 == 0) ? static_cast<char>(random()) : "abc \n"[random() % 5];
    }
    if (i % 7 == 3) value = values.begin()->second;
    values["key/" + std::to_string(i)] = value;
  }
  return values;
}

// Every record of every family, read through `db` and `handles`.
std::vector<FamilyRecords> AllRecords(
    rocksdb::DB* db, const std::vector<rocksdb::ColumnFamilyHandle*>& handles) {
  std::vector<FamilyRecords> records(handles.size());
  for (size_t f = 0; f < handles.size(); ++f) {
    std::unique_ptr<rocksdb::Iterator> it(
        db->NewIterator(rocksdb::ReadOptions(), handles[f]));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      records[f][it->key().ToString()] = it->value().ToString();
    }
    EXPECT_TRUE(it->status().ok()) << it->status().ToString();
  }
  return records;
}

std::vector<rocksdb::ColumnFamilyHandle*> HandlesOf(const Store& store) {
  return test::RocksOf(store).OpenHandles();
}

struct MemoryCase {
  const char* name;
  uint64_t block_cache_bytes;
  uint64_t write_buffer_budget;
};

class WriteBufferBudgetTest : public testing::TestWithParam<MemoryCase> {};

// The memtables are charged to the block cache: a budget beyond a quarter
// of it would leave data blocks no room, and one beyond all of it would
// make the store's memory more than its cache.
TEST_P(WriteBufferBudgetTest, IsAQuarterOfTheBlockCacheWithinBounds) {
  ScratchDir dir;
  Options options;
  options.block_cache_bytes = GetParam().block_cache_bytes;
  std::unique_ptr<Store> store = OpenStore(dir.Sub("db"), options);
  const internal::SharedTableMemory& memory =
      test::RocksOf(*store).table_memory();
  EXPECT_EQ(GetParam().write_buffer_budget,
            memory.write_buffers->buffer_size());
  EXPECT_EQ(GetParam().block_cache_bytes, memory.block_cache->GetCapacity());
  // Small writes to every family stay in the memtables: under a small
  // budget, memtables growing in 1 MiB blocks would flush at every write.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(
        store->Put("key" + std::to_string(i), std::string(100, 'a' + i % 26) +
                                                  std::to_string(i))
            .ok());
  }
  size_t tables = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Sub("db"))) {
    tables += entry.path().extension() == ".sst" ? 1 : 0;
  }
  EXPECT_EQ(0u, tables);
}

INSTANTIATE_TEST_SUITE_P(
    CacheSizes, WriteBufferBudgetTest,
    testing::Values(MemoryCase{"Small", uint64_t{8} << 20, uint64_t{2} << 20},
                    MemoryCase{"Default", uint64_t{256} << 20,
                               uint64_t{64} << 20},
                    MemoryCase{"Large", uint64_t{4} << 30, uint64_t{64} << 20},
                    MemoryCase{"Tiny", uint64_t{1} << 20, uint64_t{1} << 20}),
    [](const testing::TestParamInfo<MemoryCase>& info) {
      return std::string(info.param.name);
    });

TEST(FamilyOptionsTest, StoreReadsWithRocksDbDefaultOptions) {
  ScratchDir dir;
  const std::string path = dir.Sub("db");
  const std::map<std::string, std::string> values = MixedValues();
  std::vector<FamilyRecords> written;
  {
    std::unique_ptr<Store> store = OpenStore(path);
    for (const auto& [key, value] : values) {
      ASSERT_TRUE(store->Put(key, value).ok());
    }
    // Some records in tables, the rest in the memtables that Close flushes.
    ASSERT_TRUE(test::DbOf(*store)->Flush(rocksdb::FlushOptions(),
                                          HandlesOf(*store)).ok());
    ASSERT_TRUE(store->Delete("key/1").ok());
    ASSERT_TRUE(store->Put("key/2", "overwritten").ok());
    PutOptions expiring;
    expiring.ttl = std::chrono::hours(1);
    ASSERT_TRUE(store->Put("key/3", "expiring", expiring).ok());
    written = AllRecords(test::ReaderOf(*store), HandlesOf(*store));
  }
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  for (const char* name : kFamilyNames) {
    families.emplace_back(name, rocksdb::ColumnFamilyOptions());
  }
  for (const char* name : internal::kExpiryFamilyNames) {
    families.emplace_back(name, rocksdb::ColumnFamilyOptions());
  }
  rocksdb::DB* raw = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::Status s = rocksdb::DB::OpenForReadOnly(
      rocksdb::DBOptions(), path, families, &handles, &raw);
  ASSERT_TRUE(s.ok()) << s.ToString();
  std::unique_ptr<rocksdb::DB> db(raw);
  EXPECT_EQ(written, AllRecords(db.get(), handles));
  // And the values are the callers', reached through the keys.
  const FamilyRecords& keys = written[internal::kUserKv];
  ASSERT_EQ(values.size() - 1, keys.size());
  for (const auto& [key, id] : keys) {
    std::string value;
    ASSERT_TRUE(db->Get(rocksdb::ReadOptions(), handles[internal::kObjectStore],
                        id, &value).ok());
    const std::string expected = key == "key/2"   ? "overwritten"
                                 : key == "key/3" ? "expiring"
                                                  : values.at(key);
    EXPECT_EQ(expected, value) << key;
  }
  for (rocksdb::ColumnFamilyHandle* handle : handles) {
    db->DestroyColumnFamilyHandle(handle);
  }
}

TEST(FamilyOptionsTest, StoreWrittenBeforeReadsAndGrowsUnderThem) {
  ScratchDir dir;
  const std::string path = dir.Sub("db");
  std::filesystem::copy(VANTOREL_TEST_DATA_DIR "/old_options_store", path);
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<Store> store = OpenStore(path);
    for (int i = 0; i < 30; ++i) {
      EXPECT_EQ(i == 7 ? "NOT_FOUND" : FixtureValue(i),
                GetString(*store, FixtureKey(i)))
          << FixtureKey(i);
    }
    VerifyReport report;
    ASSERT_TRUE(store->Verify(/*deep=*/true, &report).ok());
    EXPECT_TRUE(report.ok());
    EXPECT_EQ(29u + round, report.keys_checked);
    // The values shared in the old store are shared by new keys too.
    if (round == 0) {
      ASSERT_TRUE(store->Put("new", FixtureValue(10)).ok());
      EXPECT_EQ(test::ObjectIdOf(*store, FixtureKey(10)),
                test::ObjectIdOf(*store, "new"));
    }
    EXPECT_EQ(FixtureValue(10), GetString(*store, "new"));
  }
  // Nothing set an expiry: the store keeps its seven families.
  std::vector<std::string> names;
  ASSERT_TRUE(rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path,
                                              &names).ok());
  EXPECT_EQ(kFamilyCount, names.size());
}

}  // namespace
}  // namespace vantorel
