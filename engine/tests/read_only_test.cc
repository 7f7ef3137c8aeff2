// Read-only stores: what they see of a writer's store and when, the writes
// they refuse, and the paths they refuse to open.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "state/store_state.h"
#include "support/rocks_peek.h"
#include "support/store_fixture.h"
#include "support/store_peek.h"
#include "util/sync_point.h"
#include "vantorel/key_iterator.h"

namespace vantorel {
namespace {

using test::GetString;

class ReadOnlyTest : public test::StoreTest {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { internal::ClearSyncPoints(); }

  std::unique_ptr<Store> OpenReader(const Options& options = Options()) {
    std::unique_ptr<Store> reader;
    rocksdb::Status s = Store::OpenReadOnly(dir_.Sub("db"), &reader, options);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return reader;
  }

  static uint64_t Keys(const Store& store) {
    uint64_t count = 0;
    EXPECT_TRUE(store.CountKeys(&count).ok());
    return count;
  }

  // Every record of the store, family by family.
  std::vector<std::map<std::string, std::string>> Records() const {
    std::vector<std::map<std::string, std::string>> records;
    for (int f = 0; f < internal::kFamilyCount; ++f) {
      records.push_back(test::FamilyContents(
          *store_, static_cast<internal::ColumnFamily>(f)));
    }
    return records;
  }
};

TEST_F(ReadOnlyTest, SeesTheWriterAsOfOpenOrLastRefreshAcrossItsRestarts) {
  Put("a", "1");
  auto reader = OpenReader();
  Put("b", "2");
  ASSERT_TRUE(store_->Delete("a").ok());
  EXPECT_EQ("1", GetString(*reader, "a"));
  EXPECT_EQ("NOT_FOUND", GetString(*reader, "b"));
  EXPECT_EQ(1u, Keys(*reader));

  ASSERT_TRUE(reader->Refresh().ok());
  EXPECT_EQ("NOT_FOUND", GetString(*reader, "a"));
  EXPECT_EQ("2", GetString(*reader, "b"));

  // The writer's close flushes its memtables and retires its log; a new
  // writer starts another.
  store_->Close();
  ASSERT_TRUE(reader->Refresh().ok());
  EXPECT_EQ("2", GetString(*reader, "b"));
  Open();
  Put("c", "2");
  ASSERT_TRUE(reader->Refresh().ok());
  EXPECT_EQ("2", GetString(*reader, "c"));
  std::vector<std::string> keys;
  ASSERT_TRUE(reader->ListKeys(&keys, 0, "").ok());
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), keys);
  uint64_t unique = 0;
  ASSERT_TRUE(reader->CountUniqueValues(&unique).ok());
  EXPECT_EQ(1u, unique);
  HealthStats health;
  ASSERT_TRUE(reader->GetHealth(&health).ok());
  EXPECT_EQ(2u, health.total_keys);
  std::string id;
  ASSERT_TRUE(reader->GetObjectId("c", &id).ok());
  EXPECT_EQ(test::ObjectIdOf(*store_, "c"), id);
  EXPECT_TRUE(test::CheckConsistency(*reader).empty());
}

// A reader has no snapshots: a walk and MultiGet read the state of the
// latest refresh, and a refresh between two chunks shows in the later one.
TEST_F(ReadOnlyTest, WalksAndMultiGetReadTheRefreshedState) {
  Put("a", "1");
  Put("b", "2");
  auto reader = OpenReader();
  std::unique_ptr<KeyIterator> walk;
  ASSERT_TRUE(reader->NewKeyIterator("", &walk).ok());
  std::vector<std::string> keys;
  std::vector<std::string> values;
  ASSERT_TRUE(walk->Next(1, &keys, &values).ok());
  Put("c", "3");
  ASSERT_TRUE(reader->Refresh().ok());
  ASSERT_TRUE(walk->Next(10, &keys, &values).ok());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), keys);
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), values);

  std::vector<std::string> found;
  std::vector<rocksdb::Status> statuses;
  ASSERT_TRUE(reader->MultiGet({"c", "z"}, &found, &statuses).ok());
  EXPECT_EQ("3", found[0]);
  EXPECT_TRUE(statuses[1].IsNotFound());
}

// Each Put commits its seven records as one write: a refresh after any
// number of them shows whole Puts only.
TEST_F(ReadOnlyTest, RefreshShowsWholeTransactionsOnly) {
  auto reader = OpenReader();
  for (int i = 0; i < 20; ++i) {
    Put("k" + std::to_string(i % 7), "v" + std::to_string(i % 3));
    if (i % 2 == 0) continue;
    ASSERT_TRUE(reader->Refresh().ok());
    EXPECT_EQ(Keys(*store_), Keys(*reader));
    EXPECT_EQ(std::vector<std::string>(), test::CheckConsistency(*reader));
  }
}

struct WritingOperation {
  const char* name;
  std::function<rocksdb::Status(Store*)> run;
};

class ReadOnlyRefusalTest
    : public ReadOnlyTest,
      public testing::WithParamInterface<WritingOperation> {};

TEST_P(ReadOnlyRefusalTest, IsNotSupportedAndWritesNothing) {
  env_.options.default_ttl_seconds = 1;
  Open();
  Put("a", "1");
  Put("b", "1");
  ASSERT_TRUE(store_->Delete("b").ok());  // leave work for every operation
  env_.clock.AdvanceSeconds(100);
  const auto before = Records();
  auto reader = OpenReader(env_.options);
  rocksdb::Status s = GetParam().run(reader.get());
  EXPECT_TRUE(s.IsNotSupported()) << s.ToString();
  EXPECT_EQ("store is open read-only", std::string(s.getState()));
  reader.reset();
  EXPECT_EQ(before, Records());
}

uint64_t unused_count = 0;
INSTANTIATE_TEST_SUITE_P(
    EveryWrite, ReadOnlyRefusalTest,
    testing::Values(
        WritingOperation{"Put", [](Store* s) { return s->Put("a", "2"); }},
        WritingOperation{"Delete", [](Store* s) { return s->Delete("a"); }},
        WritingOperation{"Add",
                         [](Store* s) {
                           bool added = false;
                           return s->Add("c", "2", &added);
                         }},
        WritingOperation{"Take",
                         [](Store* s) {
                           std::string value;
                           return s->Take("a", &value);
                         }},
        WritingOperation{"Sweep",
                         [](Store* s) { return s->Sweep(&unused_count); }},
        WritingOperation{
            "SweepKeys", [](Store* s) { return s->SweepKeys(&unused_count); }},
        WritingOperation{"Compact", [](Store* s) { return s->Compact(); }},
        WritingOperation{
            "Prune", [](Store* s) { return s->Prune(1, 1, &unused_count); }},
        WritingOperation{
            "EvictLRU", [](Store* s) { return s->EvictLRU(0, &unused_count); }},
        WritingOperation{"Flush", [](Store* s) { return s->Flush(); }},
        WritingOperation{"Write",
                         [](Store* s) {
                           WriteBatch batch;
                           batch.Put("b", "3");
                           batch.Delete("a");
                           return s->Write(batch);
                         }},
        WritingOperation{
            "EnforceSizeLimit",
            [](Store* s) { return s->EnforceSizeLimit(&unused_count); }}),
    [](const testing::TestParamInfo<WritingOperation>& info) {
      return std::string(info.param.name);
    });

TEST_F(ReadOnlyTest, GetRecordsNoAccessTime) {
  Put("a", "1");
  const auto before = Records();
  env_.options.track_access_time = true;
  env_.options.lru_update_interval_seconds = 0;
  auto reader = OpenReader(env_.options);
  env_.clock.AdvanceSeconds(100);
  env_.metrics->Clear();
  EXPECT_EQ("1", GetString(*reader, "a"));
  EXPECT_EQ(0, env_.metrics->CounterTotal("vantorel.lru.update_total"));
  EXPECT_EQ(before, Records());
}

TEST_F(ReadOnlyTest, RefreshAnswersOnEveryKindOfStore) {
  EXPECT_TRUE(store_->Refresh().ok());
  auto reader = OpenReader();
  reader->Close();
  rocksdb::Status s = reader->Refresh();
  EXPECT_EQ("db is closed", std::string(s.getState()));
}

// The reader's own files live outside the store directory, only while it is
// open.
TEST_F(ReadOnlyTest, KeepsItsScratchDirOutOfTheStoreAndRemovesIt) {
  store_->Close();
  const auto entries = [this] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Sub("db"))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = entries();
  auto reader = OpenReader();
  const std::string scratch = test::RocksOf(*reader).scratch_dir();
  EXPECT_TRUE(std::filesystem::is_directory(scratch));
  EXPECT_EQ(std::string::npos, scratch.find(dir_.Sub("db")));
  reader->Close();
  EXPECT_FALSE(std::filesystem::exists(scratch));
  EXPECT_EQ(before, entries());
}

TEST_F(ReadOnlyTest, PathWithoutAStoreIsNotFoundAndStaysAsItWas) {
  std::filesystem::create_directories(dir_.Sub("empty"));
  for (const std::string& path : {dir_.Sub("missing"), dir_.Sub("empty")}) {
    std::unique_ptr<Store> reader;
    rocksdb::Status s = Store::OpenReadOnly(path, &reader, Options());
    EXPECT_TRUE(s.IsNotFound()) << s.ToString();
    EXPECT_EQ("no vantorel store at " + path, std::string(s.getState()));
    EXPECT_EQ(nullptr, reader);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("missing")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Sub("empty")));
}

PutOptions Ttl(uint64_t seconds) {
  PutOptions options;
  options.ttl = std::chrono::seconds(seconds);
  return options;
}

// The families a reader opens with come from a listing of the writer's
// manifest, which fails while the writer replaces it. The listing is failed
// here by pointing CURRENT at a manifest that does not exist for
// `failing_listings` listings, each put right again once it has run.
struct FailedListing {
  const char* name;
  int failing_listings;
};

void PrintTo(const FailedListing& listing, std::ostream* out) {
  *out << listing.name;
}

class FailedListingTest : public ReadOnlyTest,
                          public testing::WithParamInterface<FailedListing> {};

TEST_P(FailedListingTest, IsRetriedOrReportedNeverTakenForNoExpiries) {
  ASSERT_TRUE(store_->Put("k", "v", Ttl(10)).ok());
  ASSERT_TRUE(store_->Flush().ok());
  env_.clock.AdvanceSeconds(11);
  const std::string current = dir_.Sub("db") + "/CURRENT";
  std::ostringstream saved;
  saved << std::ifstream(current).rdbuf();
  int listings = 0;
  internal::SetSyncPoint("CheckStoreFamilies:BeforeListing", [&] {
    if (listings++ < GetParam().failing_listings) {
      std::ofstream(current, std::ios::trunc) << "MANIFEST-999999\n";
    }
  });
  internal::SetSyncPoint("CheckStoreFamilies:AfterListing", [&] {
    std::ofstream(current, std::ios::trunc) << saved.str();
  });
  std::unique_ptr<Store> reader;
  const rocksdb::Status s =
      Store::OpenReadOnly(dir_.Sub("db"), &reader, env_.options);
  internal::ClearSyncPoints();
  if (!s.ok()) {
    // Reported: the listing kept failing.
    EXPECT_LT(1, listings);
    EXPECT_EQ(nullptr, reader);
    return;
  }
  EXPECT_LT(GetParam().failing_listings, listings);
  EXPECT_EQ("NOT_FOUND", GetString(*reader, "k"));
  uint64_t expire_at_us = 0;
  EXPECT_EQ("NotFound: Key expired",
            reader->GetExpiry("k", &expire_at_us).ToString());
}

INSTANTIATE_TEST_SUITE_P(Listings, FailedListingTest,
                         testing::Values(FailedListing{"FailsOnce", 1},
                                         FailedListing{"KeepsFailing", 1000}),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// A read of a reader, its answer as a string, and the sync point it passes
// after reading the key, before the rest of the key's records.
struct ReaderRead {
  const char* name;
  const char* point;
  std::function<std::string(const Store&, const std::string&)> read;
};

void PrintTo(const ReaderRead& read, std::ostream* out) { *out << read.name; }

std::string MultiGetString(const Store& store, const std::string& key) {
  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses;
  EXPECT_TRUE(store.MultiGet({key}, &values, &statuses).ok());
  if (statuses[0].IsNotFound()) return "NOT_FOUND";
  return statuses[0].ok() ? values[0] : statuses[0].ToString();
}

// What the writer does before the reader opens, what it changes before the
// refresh, and what the reader's read of "k" answers before the refresh.
struct WriterChange {
  const char* name;
  std::function<void(Store*)> before_reader;
  std::function<void(Store*)> change;
  const char* before;
};

void PrintTo(const WriterChange& change, std::ostream* out) {
  *out << change.name;
}

// Refreshes `reader` on a thread of its own once, when a read reaches
// `point`, and lets the read go on once the refresh has either ended or
// is waiting for the read to end.
class RefreshMidRead {
 public:
  RefreshMidRead(Store* reader, const char* point) : reader_(reader) {
    internal::SetSyncPoint("Refresh:WaitForReads", [this] { Signal(); });
    internal::SetSyncPoint(point, [this] {
      if (refresh_.joinable()) return;
      refresh_ = std::thread([this] {
        refreshed_ = reader_->Refresh();
        Signal();
      });
      std::unique_lock<std::mutex> lock(mutex_);
      // A bound only so that a refresh that hangs fails the test.
      EXPECT_TRUE(signalled_.wait_for(lock, std::chrono::seconds(20),
                                      [this] { return signals_ > 0; }));
    });
  }
  ~RefreshMidRead() { Join(); }

  rocksdb::Status Join() {
    internal::ClearSyncPoints();
    if (refresh_.joinable()) refresh_.join();
    return refreshed_;
  }

 private:
  void Signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++signals_;
    signalled_.notify_all();
  }

  Store* const reader_;
  std::thread refresh_;
  rocksdb::Status refreshed_ = rocksdb::Status::Incomplete("no refresh");
  std::mutex mutex_;
  std::condition_variable signalled_;
  int signals_ = 0;
};

class RefreshDuringReadTest
    : public ReadOnlyTest,
      public testing::WithParamInterface<std::tuple<ReaderRead, WriterChange>> {
};

TEST_P(RefreshDuringReadTest, ReadSeesTheStateBeforeOrAfterNeverAMix) {
  const auto& [read, change] = GetParam();
  env_.options.default_ttl_seconds = 3600;
  Open();
  change.before_reader(store_.get());
  env_.clock.AdvanceSeconds(11);  // past the expiries of the keys given one
  auto reader = OpenReader(env_.options);
  change.change(store_.get());
  const std::string after_write = GetString(*store_, "k");
  std::string answer;
  {
    RefreshMidRead refresh(reader.get(), read.point);
    answer = read.read(*reader, "k");
    EXPECT_TRUE(refresh.Join().ok());
  }
  EXPECT_EQ(after_write, read.read(*reader, "k"));
  EXPECT_TRUE(answer == change.before || answer == after_write)
      << answer << " is neither " << change.before << " nor " << after_write;
}

INSTANTIATE_TEST_SUITE_P(
    ReadsAndChanges, RefreshDuringReadTest,
    testing::Combine(
        testing::Values(ReaderRead{"Get", "Get:AfterKeyRead", GetString},
                        ReaderRead{"MultiGet", "MultiGet:AfterKeyRead",
                                   MultiGetString}),
        testing::Values(
            // The key moves to a new object, and its old one goes: a live
            // key must not read as a key whose object is gone.
            WriterChange{"LiveKeyRewritten",
                         [](Store* s) { ASSERT_TRUE(s->Put("k", "v").ok()); },
                         [](Store* s) { ASSERT_TRUE(s->Put("k", "v2").ok()); },
                         "v"},
            // An expired key loses its expiry to a new value: its old value
            // must not show.
            WriterChange{"ExpiredKeyRewritten",
                         [](Store* s) {
                           ASSERT_TRUE(s->Put("k", "old", Ttl(10)).ok());
                           ASSERT_TRUE(s->Put("keeper", "old").ok());
                         },
                         [](Store* s) { ASSERT_TRUE(s->Put("k", "new").ok()); },
                         "NOT_FOUND"})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace vantorel
