#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "rocksdb/db.h"
#include "support/test_util.h"
#include "vantorel/store.h"

namespace vantorel {
namespace {

using test::GetString;
using test::OpenStore;
using test::ScratchDir;

std::vector<std::string> FamiliesOnDisk(const std::string& path) {
  std::vector<std::string> names;
  EXPECT_TRUE(
      rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path, &names).ok());
  return names;
}

const std::vector<std::string> kAllFamilies = {"default",
                                               "vantorel_user_kv",
                                               "vantorel_object_store",
                                               "vantorel_dedup_index",
                                               "vantorel_refcount",
                                               "vantorel_object_meta",
                                               "vantorel_lru_index"};

TEST(StoreLifecycleTest, OpenCreatesAllFamiliesAndReopenKeepsData) {
  ScratchDir dir;
  const std::string path = dir.Sub("db");
  {
    auto store = OpenStore(path);
    ASSERT_TRUE(store->Put("k", "v").ok());
  }
  EXPECT_EQ(kAllFamilies, FamiliesOnDisk(path));
  auto store = OpenStore(path);
  EXPECT_EQ("v", GetString(*store, "k"));
  // The byte total is not rebuilt from disk.
  EXPECT_EQ(0u, store->GetTotalStoreBytes());
}

TEST(StoreLifecycleTest, RefusedOpenTouchesNothing) {
  ScratchDir dir;
  const std::string path = dir.Sub("db");
  rocksdb::Status s = Store::Open(path, nullptr, Options());
  EXPECT_TRUE(s.IsInvalidArgument());
  EXPECT_EQ("out is null", std::string(s.getState()));

  Options semantic;
  semantic.dedup_mode = DedupMode::SEMANTIC;
  std::unique_ptr<Store> out;
  s = Store::Open(path, &out, semantic);
  EXPECT_TRUE(s.IsInvalidArgument());
  EXPECT_EQ(
      "Semantic dedup not enabled. Rebuild with VANTOREL_ENABLE_SEMANTIC=ON",
      std::string(s.getState()));
  EXPECT_EQ(nullptr, out);

  s = Store::Open(path + std::string(1, '\0') + "tail", &out, Options());
  EXPECT_TRUE(s.IsInvalidArgument());
  EXPECT_EQ("path contains a NUL byte", std::string(s.getState()));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StoreLifecycleTest, SecondOpenOfHeldDirectoryFailsAndFirstKeepsWorking) {
  ScratchDir dir;
  auto first = OpenStore(dir.Sub("db"));
  std::unique_ptr<Store> second;
  rocksdb::Status s = Store::Open(dir.Sub("db"), &second, Options());
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_EQ("store at " + dir.Sub("db") + " is already open for writing (by " +
                "process " + std::to_string(getpid()) +
                "); open it with read_only=True to read it meanwhile",
            std::string(s.getState()));
  EXPECT_EQ(nullptr, second);
  ASSERT_TRUE(first->Put("k", "still here").ok());
  EXPECT_EQ("still here", GetString(*first, "k"));
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(StoreLifecycleTest, FolderOfOtherFilesIsRefusedUntouchedEmptyOneIsUsed) {
  ScratchDir dir;
  const std::string folder = dir.Sub("docs");
  std::filesystem::create_directories(folder + "/notes");
  std::ofstream(folder + "/letter.txt") << "dear";
  const std::set<std::string> before = Entries(folder);
  std::unique_ptr<Store> out;
  for (auto open : {&Store::Open, &Store::OpenReadOnly}) {
    rocksdb::Status s = open(folder, &out, Options());
    EXPECT_TRUE(s.IsInvalidArgument() || s.IsNotFound()) << s.ToString();
    EXPECT_NE(std::string::npos, s.ToString().find(folder)) << s.ToString();
    EXPECT_EQ(before, Entries(folder));
    EXPECT_EQ(nullptr, out);
  }
  EXPECT_EQ(folder + " is not a vantorel store and is not empty",
            Store::Open(folder, &out, Options()).getState());

  std::filesystem::create_directories(dir.Sub("empty"));
  auto store = OpenStore(dir.Sub("empty"));
  ASSERT_TRUE(store->Put("k", "v").ok());
}

TEST(StoreLifecycleTest, OpenIntoOccupiedOutClosesThePreviousStore) {
  ScratchDir dir;
  test::Instrumented old_options;
  std::unique_ptr<Store> out = OpenStore(dir.Sub("a"), old_options.options);
  ASSERT_TRUE(Store::Open(dir.Sub("b"), &out, Options()).ok());
  EXPECT_EQ(1, old_options.metrics->CounterTotal("vantorel.close.ok_total"));
  // The old directory is released and can be opened again.
  EXPECT_NE(nullptr, OpenStore(dir.Sub("a")));
}

TEST(StoreLifecycleTest, DestroyingAnOpenStoreFlushesThenCloses) {
  ScratchDir dir;
  test::Instrumented inst;
  auto store = OpenStore(dir.Sub("db"), inst.options);
  store.reset();
  EXPECT_EQ((std::vector<std::string>{
                "vantorel.flush.calls", "vantorel.flush.latency_us",
                "vantorel.flush.ok_total", "vantorel.close.ok_total"}),
            inst.metrics->Names());
}

TEST(StoreLifecycleTest, ClosedStoreRefusesEveryOperation) {
  ScratchDir dir;
  test::Instrumented inst;
  auto store = OpenStore(dir.Sub("db"), inst.options);
  store->Close();
  inst.metrics->Clear();
  store->Close();
  EXPECT_TRUE(inst.metrics->Names().empty());

  uint64_t count = 0;
  std::string value;
  std::vector<std::string> keys;
  HealthStats health;
  const std::vector<rocksdb::Status> statuses = {
      store->Flush(),
      store->Put("k", "v"),
      store->Get("k", &value),
      store->Delete("k"),
      store->Sweep(&count),
      store->Prune(1, 1, &count),
      store->EvictLRU(0, &count),
      store->CountKeys(&count),
      store->CountKeysApprox(&count),
      store->CountKeysTracked(&count),
      store->CountUniqueValues(&count),
      store->CountUniqueValuesApprox(&count),
      store->GetTotalStoreBytesApprox(&count),
      store->GetObjectId("k", &value),
      store->GetHealth(&health),
      store->ListKeys(&keys, 0, ""),
      // Closed is tested before null out-parameters.
      store->Get("k", nullptr),
      store->CountKeys(nullptr),
  };
  for (const rocksdb::Status& s : statuses) {
    EXPECT_TRUE(s.IsInvalidArgument());
    EXPECT_EQ("db is closed", std::string(s.getState()));
  }
  EXPECT_TRUE(inst.metrics->Names().empty());
  EXPECT_TRUE(inst.tracer->Lines().empty());
}

TEST(StoreLifecycleTest, NeverOpenedStoreActsClosed) {
  test::FakeClock clock(1234);
  Options options;
  options.clock = &clock;
  Store store(options);
  EXPECT_EQ("db is closed", std::string(store.Put("k", "v").getState()));
  EXPECT_EQ(0u, store.GetTotalStoreBytes());
  EXPECT_EQ(1234u, store.GetWallClockMicros());
  store.EmitCacheMetrics();  // no statistics yet: nothing to report
}

TEST(StoreLifecycleTest, WallClockComesFromTheInjectedClock) {
  ScratchDir dir;
  test::FakeClock clock(42);
  Options options;
  options.clock = &clock;
  auto store = OpenStore(dir.Sub("db"), options);
  EXPECT_EQ(42u, store->GetWallClockMicros());
  clock.AdvanceMicros(8);
  store->Close();
  EXPECT_EQ(50u, store->GetWallClockMicros());
}

}  // namespace
}  // namespace vantorel
