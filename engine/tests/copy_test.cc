// CopyStore: every family byte for byte between directories and PostgreSQL
// in both directions, and the refusals that change nothing.

#include "vantorel/copy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "state/store_state.h"
#include "storage/copy_records.h"
#include "storage/storage.h"
#include "support/pg_cluster.h"
#include "support/test_util.h"
#include "vantorel/store.h"
#include "vantorel/verify_report.h"

namespace vantorel {
namespace {

using internal::Family;
using Records = std::vector<std::pair<std::string, std::string>>;
// Every record of a store, by family name.
using Dump = std::map<std::string, Records>;

// Registration runs during static initialization, before main() calls RUN_ALL_TESTS(), so the
// environment's set-up precedes the first test. GoogleTest owns the returned object, which must
// not be deleted here.
const auto* const kCluster =
    ::testing::AddGlobalTestEnvironment(test::NewPgCluster());

// Reads all families through one snapshot of a read-only store, so the dump shows a single moment.
// A failed open is recorded as a test failure and yields an empty dump, so two dumps can compare
// equal in a test that has already failed.
Dump DumpStore(const std::string& location) {
  std::unique_ptr<Store> store;
  rocksdb::Status s = Store::OpenReadOnly(location, &store, Options());
  EXPECT_TRUE(s.ok()) << s.ToString();
  if (!s.ok()) return {};
  internal::Database& database = *internal::StateOf(*store).database;
  std::unique_ptr<internal::ReadView> snapshot;
  EXPECT_TRUE(database.NewSnapshot(&snapshot).ok());
  Dump dump;
  for (Family family : internal::FamiliesToCopy(database)) {
    // Indexing creates the entry even when the family has no records, so a family that exists but
    // is empty still differs from an absent one when dumps are compared.
    Records& records = dump[internal::FamilyName(family)];
    std::unique_ptr<internal::Cursor> cursor =
        snapshot->NewCursor(family, internal::WalkRange());
    for (cursor->Seek(""); cursor->Valid(); cursor->Next()) {
      records.emplace_back(cursor->key().ToString(),
                           cursor->value().ToString());
    }
    // An invalid cursor ends the loop whether it ran out of records or hit an error. Without this
    // check a read error could pass for a shorter family.
    EXPECT_TRUE(cursor->status().ok()) << cursor->status().ToString();
  }
  return dump;
}

bool HasExpiryFamilies(const std::string& location) {
  std::unique_ptr<Store> store;
  EXPECT_TRUE(Store::OpenReadOnly(location, &store, Options()).ok());
  // EXPECT_TRUE does not stop the function, so a failed open must be caught here before the store
  // is dereferenced.
  return store != nullptr &&
         internal::StateOf(*store).database->HasFamily(Family::kKeyExpiry);
}

// The status says whether the verification ran, while the report holds what it found. Callers must
// still check report.ok(), since this helper does not.
VerifyReport DeepVerify(const std::string& location) {
  std::unique_ptr<Store> store;
  VerifyReport report;
  rocksdb::Status s = Store::OpenReadOnly(location, &store, Options());
  EXPECT_TRUE(s.ok()) << s.ToString();
  if (s.ok()) {
    s = store->Verify(/*deep=*/true, &report);
    EXPECT_TRUE(s.ok()) << s.ToString();
  }
  return report;
}

CopyReport Copy(const std::string& source, const std::string& destination,
                const Options& options) {
  CopyReport report;
  rocksdb::Status s = CopyStore(source, destination, options, &report);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return report;
}

class CopyTest : public testing::Test {
 protected:
  // A store with what a copy must carry whole: objects shared by keys
  // (through normalization too), keys with expiries (one expired), an orphan
  // left by a delete without gc, keys whose objects eviction removed, and
  // more keys than one of the copy's transactions writes.
  void WriteSource() {
    env_.options.normalization_mode = NormalizationMode::WHITESPACE;
    // With gc on, the delete further down would not leave its orphan behind.
    env_.options.enable_gc = false;
    std::unique_ptr<Store> store = test::OpenStore(source_, env_.options);
    // Five distinct 300-byte values are written ten seconds of test clock before everything else,
    // which makes them the least recently used and so the first candidates for eviction.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(store->Put("old/" + std::to_string(i),
                             std::string(300, static_cast<char>('a' + i)))
                      .ok());
    }
    env_.clock.AdvanceSeconds(10);
    ASSERT_TRUE(store->Put("shared/1", "one  value").ok());
    ASSERT_TRUE(store->Put("shared/2", "one value").ok());  // same object
    PutOptions soon;
    soon.ttl = std::chrono::seconds(60);
    ASSERT_TRUE(store->Put("expiring", "for a minute", soon).ok());
    // An absolute time of one microsecond has long passed, so the key is expired from the moment
    // it is written.
    PutOptions past;
    past.expire_at_us = 1;
    ASSERT_TRUE(store->Put("expired", "already gone", past).ok());
    // More records than one transaction of the copy takes.
    for (int i = 0; i < 1100; ++i) {
      // The 1100 keys share just seven values: "0" is written 158 times and "1" to "6" 157 times
      // each, so the copy must carry high reference counts too.
      ASSERT_TRUE(
          store->Put("many/" + std::to_string(i), std::to_string(i % 7)).ok());
    }
    ASSERT_TRUE(store->Put("orphaned", "nobody's").ok());
    ASSERT_TRUE(store->Delete("orphaned").ok());
    uint64_t total = 0;
    ASSERT_TRUE(store->RecountBytes(&total).ok());
    uint64_t evicted = 0;
    // The limit is 600 bytes under the current total, the size of two of the old values, so
    // eviction has to remove something while most of the store stays.
    ASSERT_TRUE(store->EvictLRU(total - 600, &evicted).ok());
    ASSERT_GT(evicted, 0u);
    // The expected totals are taken last, because the eviction above changes the byte count.
    ASSERT_TRUE(store->RecountBytes(&source_bytes_).ok());
    ASSERT_TRUE(store->CountKeys(&source_keys_).ok());
  }

  test::ScratchDir dir_;
  test::Instrumented env_;
  // The initializer uses dir_, so this member must stay declared after it.
  const std::string source_ = dir_.Sub("source");
  uint64_t source_bytes_ = 0;
  uint64_t source_keys_ = 0;
};

TEST_F(CopyTest, RoundTripThroughPostgresKeepsEveryRecord) {
  // A failed ASSERT inside WriteSource() returns from that function alone. The wrapper ends the
  // test as well, instead of letting it go on with a half-written source.
  ASSERT_NO_FATAL_FAILURE(WriteSource());
  const Dump source = DumpStore(source_);
  // These checks guard the test's own premise: every family is present and some keys have lost
  // their objects. Otherwise equal dumps would prove less. Dangling keys do not make report.ok()
  // false.
  ASSERT_EQ(source.size(), internal::kAllFamilyCount);
  const VerifyReport source_report = DeepVerify(source_);
  ASSERT_TRUE(source_report.ok());
  ASSERT_GT(source_report.dangling_keys, 0u);

  const std::string postgres = test::PgStoreUrl(test::FreshStoreName());
  const CopyReport there = Copy(source_, postgres, env_.options);
  const std::string back = dir_.Sub("back");
  // The second copy reads from PostgreSQL, not from the original directory, so a record lost or
  // altered on either leg shows up in the final dump.
  const CopyReport again = Copy(postgres, back, env_.options);

  // records_copied counts the records of all families together, whereas keys_copied is compared
  // with the number of keys.
  size_t records = 0;
  for (const auto& [family, family_records] : source) {
    records += family_records.size();
  }
  EXPECT_EQ(there.records_copied, records);
  EXPECT_EQ(there.keys_copied, source_keys_);
  EXPECT_EQ(again.records_copied, records);
  for (const std::string& copy : {postgres, back}) {
    EXPECT_EQ(DumpStore(copy), source) << copy;
    const VerifyReport report = DeepVerify(copy);
    EXPECT_TRUE(report.ok()) << copy;
    EXPECT_EQ(report.dangling_keys, source_report.dangling_keys) << copy;
    EXPECT_EQ(report.keys_checked, source_report.keys_checked) << copy;
  }
}

TEST_F(CopyTest, PostgresDestinationHasTheTotalsOfTheRecords) {
  ASSERT_NO_FATAL_FAILURE(WriteSource());
  const std::string postgres = test::PgStoreUrl(test::FreshStoreName());
  Copy(source_, postgres, env_.options);
  std::unique_ptr<Store> copy = test::OpenStore(postgres, env_.options);
  // Both figures are asked of the copy and compared with what RecountBytes() and CountKeys() found
  // in the source.
  EXPECT_EQ(copy->GetTotalStoreBytes(), source_bytes_);
  uint64_t keys = 0;
  ASSERT_TRUE(copy->CountKeysTracked(&keys).ok());
  EXPECT_EQ(keys, source_keys_);
}

// The inner scope destroys the writing store before the copy opens the same directory.
TEST_F(CopyTest, DirectoryToDirectoryWithoutExpiryFamilies) {
  {
    std::unique_ptr<Store> store = test::OpenStore(source_, env_.options);
    ASSERT_TRUE(store->Put("k", "v").ok());
  }
  const std::string copy = dir_.Sub("copy");
  EXPECT_EQ(Copy(source_, copy, env_.options).keys_copied, 1u);
  EXPECT_EQ(DumpStore(copy), DumpStore(source_));
  EXPECT_FALSE(HasExpiryFamilies(copy));
  EXPECT_EQ(test::GetString(*test::OpenStore(copy), "k"), "v");
}

// PostgreSQL has the expiry tables always: a store there without expiries
// copied back to a directory gives it none.
TEST_F(CopyTest, NoExpiryFamiliesFromAStoreWithoutExpiries) {
  const std::string postgres = test::PgStoreUrl(test::FreshStoreName());
  ASSERT_TRUE(test::OpenStore(postgres)->Put("k", "v").ok());
  const std::string copy = dir_.Sub("copy");
  EXPECT_EQ(Copy(postgres, copy, env_.options).keys_copied, 1u);
  EXPECT_FALSE(HasExpiryFamilies(copy));
  EXPECT_EQ(test::GetString(*test::OpenStore(copy), "k"), "v");
}

// The refusals: each leaves both stores as they were.
struct Refusal {
  const char* name;
  // The destination given the source's location and a fresh directory.
  std::string (*destination)(const std::string& source,
                             const std::string& fresh);
  // Stays false for the same-directory case, where the extra key would go into the source itself.
  bool destination_has_a_key;
  std::string message;  // followed by the location it names
  bool names_source;
};

const Refusal kRefusals[] = {
    {"SameDirectory",
     [](const std::string& source, const std::string&) {
       // The trailing slash makes the two strings differ while both name one directory, so
       // comparing the text alone would miss it.
       return source + "/";
     },
     false, "source and destination are the same store: ", true},
    {"DestinationNotEmpty",
     [](const std::string&, const std::string& fresh) { return fresh; }, true,
     "destination store is not empty: ", false},
};

class CopyRefusalTest : public CopyTest,
                        public testing::WithParamInterface<Refusal> {};

TEST_P(CopyRefusalTest, ChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(WriteSource());
  const Refusal& refusal = GetParam();
  const std::string destination =
      refusal.destination(source_, dir_.Sub("destination"));
  if (refusal.destination_has_a_key) {
    ASSERT_TRUE(test::OpenStore(destination)->Put("there", "already").ok());
  }
  const Dump source = DumpStore(source_);
  // Taken after the extra key is written, so it is the state the refusal must preserve. In the
  // same-directory case it is a second dump of the source.
  const Dump before = DumpStore(destination);
  CopyReport report;
  // A marker value: finding 7 afterwards shows that a refused copy leaves the caller's report
  // untouched.
  report.records_copied = 7;
  const rocksdb::Status s =
      CopyStore(source_, destination, env_.options, &report);
  // The same-directory message ends with the source as it was passed, without the added slash. The
  // other ends with the destination.
  EXPECT_EQ(s.ToString(),
            "Invalid argument: " + (refusal.message + (refusal.names_source
                                                          ? source_
                                                          : destination)));
  EXPECT_EQ(report.records_copied, 7u);
  EXPECT_EQ(DumpStore(source_), source);
  EXPECT_EQ(DumpStore(destination), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyRefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(CopyTest, MissingSourceCreatesNoDestination) {
  const std::string destination = dir_.Sub("destination");
  CopyReport report;
  const rocksdb::Status s =
      CopyStore(dir_.Sub("missing"), destination, env_.options, &report);
  // The exact kind of error matters along with the absent directory: the missing source must be
  // reported before anything is created at the destination.
  EXPECT_TRUE(s.IsNotFound()) << s.ToString();
  EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(CopyTest, PostgresRefusalsShowNoPassword) {
  // The test cluster trusts its socket: a password is carried, not checked.
  const std::string full = test::WithParam(test::PgStoreUrl(test::FreshStoreName()),
                                         "password=hunter2");
  // The key makes this store non-empty, so it is refused as a destination in the first copy below
  // and can serve as the source in the later ones.
  ASSERT_TRUE(test::OpenStore(full)->Put("there", "already").ok());
  ASSERT_NO_FATAL_FAILURE(WriteSource());
  CopyReport report;
  const rocksdb::Status into = CopyStore(source_, full, env_.options, &report);
  EXPECT_TRUE(into.IsInvalidArgument()) << into.ToString();
  // Finding the expected text first shows that the intended refusal was reached, so the password's
  // absence is not merely due to some other error.
  EXPECT_NE(into.ToString().find("not empty"), std::string::npos)
      << into.ToString();
  EXPECT_EQ(into.ToString().find("hunter2"), std::string::npos)
      << into.ToString();
  // The second URL differs by a connection parameter that does not change which store is meant. As
  // the store already holds a key, the "same store" answer also shows that identity is checked
  // before emptiness.
  for (const std::string& destination :
       {full, full + "&application_name=again"}) {
    const rocksdb::Status same =
        CopyStore(full, destination, env_.options, &report);
    EXPECT_TRUE(same.IsInvalidArgument()) << same.ToString();
    EXPECT_NE(same.ToString().find("same store"), std::string::npos)
        << same.ToString();
    EXPECT_EQ(same.ToString().find("hunter2"), std::string::npos)
        << same.ToString();
  }
}

TEST(CopyStoreTest, NullReportIsAnArgumentError) {
  // Neither name was set up as a store, yet the answer concerns the report, so that argument is
  // checked before the source is looked for.
  const rocksdb::Status s = CopyStore("a", "b", Options(), nullptr);
  EXPECT_EQ(s.ToString(), "Invalid argument: report is null");
}

}  // namespace
}  // namespace vantorel
