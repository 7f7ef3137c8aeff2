// What a store directory may hold before a store opens there: another
// program's database is refused without a byte changed, and the files of a
// first open that stopped early are taken up as a new store.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rocksdb/comparator.h"
#include "rocksdb/db.h"
#include "support/test_util.h"
#include "vantorel/store.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using test::GetString;
using test::ScratchDir;

// Every entry under `dir` with its bytes ("<dir>/" for a directory).
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).string();
    if (entry.is_directory()) {
      entries[name + "/"] = "";
      continue;
    }
    std::ifstream file(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    entries[name] = bytes.str();
  }
  return entries;
}

// Makes a database of the database library alone at `path` with the default
// family and `families`, holding one record in each.
void MakeDatabase(const std::string& path,
                  const std::vector<std::string>& families,
                  const rocksdb::Comparator* comparator) {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.create_missing_column_families = true;
  options.comparator = comparator;
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors = {
      {rocksdb::kDefaultColumnFamilyName, options}};
  for (const std::string& name : families) {
    descriptors.emplace_back(name, options);
  }
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(
      rocksdb::DB::Open(options, path, descriptors, &handles, &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  for (rocksdb::ColumnFamilyHandle* handle : handles) {
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), handle, "k", "v").ok());
    ASSERT_TRUE(db->DestroyColumnFamilyHandle(handle).ok());
  }
  ASSERT_TRUE(db->Close().ok());
}

const std::vector<std::string> kStoreFamilies = {
    "vantorel_user_kv",  "vantorel_object_store", "vantorel_dedup_index",
    "vantorel_refcount", "vantorel_object_meta",  "vantorel_lru_index"};

struct ForeignDatabase {
  std::string name;
  std::vector<std::string> families;  // beside the default family
  const rocksdb::Comparator* comparator;
};

void PrintTo(const ForeignDatabase& database, std::ostream* out) {
  *out << database.name;
}

class ForeignDatabaseTest : public testing::TestWithParam<ForeignDatabase> {};

TEST_P(ForeignDatabaseTest, IsRefusedWithEveryByteLeftAsItWas) {
  ScratchDir dir;
  const std::string path = dir.Sub("other");
  MakeDatabase(path, GetParam().families, GetParam().comparator);
  const std::map<std::string, std::string> before = Snapshot(path);
  for (auto open : {&Store::Open, &Store::OpenReadOnly}) {
    std::unique_ptr<Store> out;
    const rocksdb::Status s = open(path, &out, Options());
    EXPECT_EQ("Invalid argument: " + path +
                  " is a RocksDB database but not a vantorel store",
              s.ToString());
    EXPECT_EQ(nullptr, out);
  }
  EXPECT_EQ(before, Snapshot(path));
}

INSTANTIATE_TEST_SUITE_P(
    Databases, ForeignDatabaseTest,
    testing::Values(
        ForeignDatabase{"DefaultFamilyOnly", {}, rocksdb::BytewiseComparator()},
        ForeignDatabase{
            "OtherComparator", {}, rocksdb::ReverseBytewiseComparator()},
        ForeignDatabase{
            "OtherFamily", {"cf_a"}, rocksdb::BytewiseComparator()},
        ForeignDatabase{"StoreFamiliesAndAnother",
                        [] {
                          std::vector<std::string> names = kStoreFamilies;
                          names.push_back("cf_a");
                          return names;
                        }(),
                        rocksdb::BytewiseComparator()}),
    [](const auto& info) { return info.param.name; });

struct InterruptedOpen {
  std::string name;
  // Builds what the interrupted open left at the directory path given.
  std::function<void(const std::string&)> leave;
};

void PrintTo(const InterruptedOpen& open, std::ostream* out) {
  *out << open.name;
}

// Files with the names a first open gives them, their bytes made up: the
// open that takes them up writes each afresh.
std::function<void(const std::string&)> Files(std::vector<std::string> names) {
  return [names](const std::string& path) {
    fs::create_directories(path);
    for (const std::string& name : names) {
      std::ofstream(path + "/" + name) << "left by an interrupted open";
    }
  };
}

// A database with the default family and `families`, its options files
// removed as when the open that made it stopped before writing one.
std::function<void(const std::string&)> Database(
    std::vector<std::string> families, bool keep_options_file) {
  return [families, keep_options_file](const std::string& path) {
    MakeDatabase(path, families, rocksdb::BytewiseComparator());
    for (const auto& entry : fs::directory_iterator(path)) {
      const std::string name = entry.path().filename().string();
      if (!keep_options_file && name.rfind("OPTIONS-", 0) == 0) {
        fs::remove(entry.path());
      }
    }
  };
}

class InterruptedFirstOpenTest
    : public testing::TestWithParam<InterruptedOpen> {};

TEST_P(InterruptedFirstOpenTest, IsTakenUpAsANewStore) {
  ScratchDir dir;
  const std::string path = dir.Sub("db");
  GetParam().leave(path);
  {
    auto store = test::OpenStore(path);
    ASSERT_NE(nullptr, store);
    ASSERT_TRUE(store->Put("key", "value").ok());
  }
  auto store = test::OpenStore(path);
  EXPECT_EQ("value", GetString(*store, "key"));
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, InterruptedFirstOpenTest,
    testing::Values(
        // Stopped while writing the identity.
        InterruptedOpen{"LockAndInfoLog",
                        Files({"LOG", "LOCK", "000000.dbtmp"})},
        // Stopped before CURRENT named the first manifest, after an
        // earlier attempt had stopped too.
        InterruptedOpen{"FirstManifest",
                        Files({"LOG", "LOG.old.1765812345678901", "LOCK",
                               "IDENTITY", "MANIFEST-000001",
                               "000001.dbtmp"})},
        // Stopped after CURRENT, before the first family of the store.
        InterruptedOpen{"DatabaseWithoutFamilies", Database({}, false)},
        // Stopped between two families of the store.
        InterruptedOpen{"SomeFamilies",
                        Database({"vantorel_user_kv", "vantorel_object_store"},
                                 true)}),
    [](const auto& info) { return info.param.name; });

TEST(InterruptedFirstOpenTest, AnythingElseBesideTheLeftoversIsRefused) {
  ScratchDir dir;
  for (const std::string& other : {std::string("notes.txt"),
                                   std::string("LOG.old.draft"),
                                   std::string("MANIFEST-000002")}) {
    const std::string path = dir.Sub(other);
    Files({"LOG", "LOCK", other})(path);
    const std::map<std::string, std::string> before = Snapshot(path);
    std::unique_ptr<Store> out;
    EXPECT_EQ(
        "Invalid argument: " + path + " is not a vantorel store and is not empty",
        Store::Open(path, &out, Options()).ToString());
    EXPECT_EQ(before, Snapshot(path));
  }
  // A leftover's name on a directory is not a leftover.
  const std::string path = dir.Sub("dirs");
  fs::create_directories(path + "/LOG");
  std::unique_ptr<Store> out;
  EXPECT_TRUE(Store::Open(path, &out, Options()).IsInvalidArgument());
}

}  // namespace
}  // namespace vantorel
