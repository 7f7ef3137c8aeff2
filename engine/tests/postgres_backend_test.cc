// What only the PostgreSQL backend does: its error mapping (deadlocks,
// killed connections, an unknown commit outcome), store names as schemas,
// stores side by side in one database, passwords kept out of statuses,
// and its database-wide calls.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "storage/open_database.h"
#include "storage/postgres/pg_batch_reads.h"
#include "storage/postgres/pg_write_batches.h"
#include "support/pg_cluster.h"
#include "txn/transaction.h"
#include "vantorel/operation_control.h"

namespace vantorel::internal {
namespace {

const auto* const kCluster =
    ::testing::AddGlobalTestEnvironment(test::NewPgCluster());

constexpr int64_t kLongWait = 30000;

std::unique_ptr<Database> OpenStore(const std::string& url) {
  std::unique_ptr<Database> db;
  const rocksdb::Status s =
      OpenPostgresDatabase(url, Options(), OpenMode::kWrite, &db);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return db;
}

std::string Read(Database& db, const std::string& key) {
  std::string value;
  rocksdb::Status s = db.Latest().Get(Family::kUserKv, key, &value);
  return s.ok() ? value : s.ToString();
}

rocksdb::Status PutCommit(Database& db, const std::string& key,
                          const std::string& value) {
  std::unique_ptr<Transaction> txn = db.BeginTransaction(kLongWait);
  rocksdb::Status s = txn->Put(Family::kUserKv, key, value);
  return s.ok() ? txn->Commit() : s;
}

// A store whose connections carry its name, for the tests that find them.
class PostgresBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test::FreshStoreName();
    url_ = test::WithParam(test::PgStoreUrl(store_),
                           "application_name=" + store_);
    db_ = OpenStore(url_);
    ASSERT_NE(nullptr, db_);
  }

  // Ends the store's server sessions that are inside a transaction (or
  // every one of them), as an administrator would, waiting until they are
  // gone.
  void TerminateSessions(bool only_in_transaction) {
    test::PgQuery(
        "SELECT count(pg_terminate_backend(pid, 30000)) FROM pg_stat_activity "
        "WHERE application_name = '" + store_ + "'" +
        (only_in_transaction ? " AND state LIKE 'idle in transaction%'" : ""));
  }

  std::string store_;
  std::string url_;
  std::unique_ptr<Database> db_;
};

TEST_F(PostgresBackendTest, DeadlockBetweenTwoTransactionsIsBusy) {
  std::unique_ptr<Transaction> first = db_->BeginTransaction(kLongWait);
  std::unique_ptr<Transaction> second = db_->BeginTransaction(kLongWait);
  std::string value;
  ASSERT_TRUE(first->GetForUpdate(Family::kUserKv, "a", &value).IsNotFound());
  ASSERT_TRUE(second->GetForUpdate(Family::kUserKv, "b", &value).IsNotFound());
  rocksdb::Status statuses[2];
  auto lock_other = [&](Transaction* txn, const char* key, int slot) {
    std::string ignored;
    statuses[slot] = txn->GetForUpdate(Family::kUserKv, key, &ignored);
    // The loser's rollback lets the winner through.
    if (statuses[slot].IsNotFound()) {
      statuses[slot] = txn->Commit();
    } else {
      txn->Rollback();
    }
  };
  std::thread one(lock_other, first.get(), "b", 0);
  std::thread two(lock_other, second.get(), "a", 1);
  one.join();
  two.join();
  const int busy = statuses[0].IsBusy() + statuses[1].IsBusy();
  const int ok = statuses[0].ok() + statuses[1].ok();
  EXPECT_EQ(1, busy) << statuses[0].ToString() << " / " << statuses[1].ToString();
  EXPECT_EQ(1, ok);
  EXPECT_TRUE(IsRetryable(statuses[0].ok() ? statuses[1] : statuses[0]));
}

TEST_F(PostgresBackendTest, KilledConnectionFailsItsTransactionNotTheNext) {
  std::unique_ptr<Transaction> txn = db_->BeginTransaction(kLongWait);
  std::string value;
  ASSERT_TRUE(txn->GetForUpdate(Family::kUserKv, "k", &value).IsNotFound());
  TerminateSessions(/*only_in_transaction=*/true);
  ASSERT_TRUE(txn->Put(Family::kUserKv, "k", "lost").ok());  // buffered
  const rocksdb::Status s = txn->Commit();
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_TRUE(txn->Rollback().ok());

  EXPECT_TRUE(db_->Latest().Get(Family::kUserKv, "k", &value).IsNotFound());
  ASSERT_TRUE(PutCommit(*db_, "k", "kept").ok());
  // Idle pooled connections killed too: the next checkout replaces them.
  TerminateSessions(/*only_in_transaction=*/false);
  EXPECT_EQ("kept", Read(*db_, "k"));
  ASSERT_TRUE(PutCommit(*db_, "k", "again").ok());
  EXPECT_EQ("again", Read(*db_, "k"));
}

TEST_F(PostgresBackendTest, ConnectionLostDuringCommitLeavesOutcomeUnknown) {
  if (!test::OwnsPgCluster()) GTEST_SKIP() << "changes server-wide settings";
  // A commit then waits for a synchronous standby that never comes, after
  // committing locally: killed there, its client cannot know.
  test::PgQuery("ALTER SYSTEM SET synchronous_standby_names = 'nobody'");
  test::PgQuery("SELECT pg_reload_conf()");
  std::unique_ptr<Transaction> txn = db_->BeginTransaction(kLongWait);
  ASSERT_TRUE(txn->Put(Family::kUserKv, "k", "v").ok());
  rocksdb::Status committed;
  std::thread committer([&] { committed = txn->Commit(); });
  for (int i = 0; i < 3000; ++i) {
    if (test::PgQuery("SELECT count(*) FROM pg_stat_activity WHERE "
                      "application_name = '" + store_ +
                      "' AND wait_event = 'SyncRep'") != "0") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  TerminateSessions(/*only_in_transaction=*/false);
  committer.join();
  test::PgQuery("ALTER SYSTEM RESET synchronous_standby_names");
  test::PgQuery("SELECT pg_reload_conf()");
  EXPECT_TRUE(committed.IsIOError()) << committed.ToString();
  EXPECT_NE(std::string::npos,
            committed.ToString().find("commit outcome unknown: "))
      << committed.ToString();
}

struct NameCase {
  const char* id;
  std::string name;
};

class StoreNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(StoreNameTest, NamesTheSchemaQuotedAndIntact) {
  // Unique first, so that the longest case stays unique once cut to 63.
  const std::string name = (test::FreshStoreName() + GetParam().name).substr(0, 63);
  std::unique_ptr<Database> db = OpenStore(test::PgStoreUrl(name));
  ASSERT_NE(nullptr, db);
  ASSERT_TRUE(PutCommit(*db, "k", GetParam().id).ok());
  EXPECT_EQ(GetParam().id, Read(*db, "k"));
  EXPECT_EQ("1", test::PgQuery("SELECT count(*) FROM pg_namespace WHERE "
                               "nspname = convert_from('\\x" +
                               [&] {
                                 std::string hex;
                                 for (unsigned char c : name) {
                                   const char* digits = "0123456789abcdef";
                                   hex += digits[c >> 4];
                                   hex += digits[c & 15];
                                 }
                                 return hex;
                               }() + "', 'UTF8')"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, StoreNameTest,
    ::testing::Values(NameCase{"Quotes", "it's \"quoted\"; DROP "},
                      NameCase{"Spaces", "with  spaces "},
                      NameCase{"Unicode", "\xc3\xbcnic\xc3\xb8" "de \xe2\x98\x83 "},
                      NameCase{"Longest", std::string(63, 'x')}),
    [](const auto& info) { return std::string(info.param.id); });

TEST(StoreNameLimitTest, SixtyFourBytesAreRefusedNotCut) {
  std::string name = test::FreshStoreName();
  name.resize(64, 'x');
  std::unique_ptr<Database> db;
  const rocksdb::Status s = OpenPostgresDatabase(
      test::PgStoreUrl(name), Options(), OpenMode::kWrite, &db);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_NE(std::string::npos, s.ToString().find("at most 63 bytes"));
  EXPECT_EQ("0", test::PgQuery("SELECT count(*) FROM pg_namespace WHERE "
                               "nspname = '" + name.substr(0, 63) + "'"));
}

TEST(StoreIsolationTest, StoresInOneDatabaseShareNoRecordsNorLocks) {
  std::unique_ptr<Database> one = OpenStore(test::PgStoreUrl(test::FreshStoreName()));
  std::unique_ptr<Database> two = OpenStore(test::PgStoreUrl(test::FreshStoreName()));
  ASSERT_TRUE(PutCommit(*one, "k", "one").ok());
  std::string value;
  EXPECT_TRUE(two->Latest().Get(Family::kUserKv, "k", &value).IsNotFound());
  std::unique_ptr<Transaction> holder = one->BeginTransaction(kLongWait);
  ASSERT_TRUE(holder->GetForUpdate(Family::kUserKv, "k", &value).ok());
  std::unique_ptr<Transaction> other = two->BeginTransaction(0);
  EXPECT_TRUE(other->GetForUpdate(Family::kUserKv, "k", &value).IsNotFound());
  ASSERT_TRUE(other->Put(Family::kUserKv, "k", "two").ok());
  ASSERT_TRUE(other->Commit().ok());
  EXPECT_EQ("one", Read(*one, "k"));
  EXPECT_EQ("two", Read(*two, "k"));
}

TEST(StoreOpenTest, ConcurrentFirstOpensAllSucceed) {
  const std::string url = test::PgStoreUrl(test::FreshStoreName());
  constexpr int kOpeners = 6;
  std::vector<rocksdb::Status> statuses(kOpeners);
  std::vector<std::thread> openers;
  for (int i = 0; i < kOpeners; ++i) {
    openers.emplace_back([&, i] {
      std::unique_ptr<Database> db;
      statuses[i] = OpenPostgresDatabase(url, Options(), OpenMode::kWrite, &db);
    });
  }
  for (std::thread& opener : openers) opener.join();
  for (const rocksdb::Status& s : statuses) EXPECT_TRUE(s.ok()) << s.ToString();
}

TEST(StoreOpenTest, SchemaOfOtherTablesIsNotAStore) {
  const std::string name = test::FreshStoreName();
  test::PgQuery("CREATE SCHEMA " + name + "; CREATE TABLE " + name +
                ".accounts (id int)");
  for (OpenMode mode : {OpenMode::kWrite, OpenMode::kReadOnly}) {
    std::unique_ptr<Database> db;
    const rocksdb::Status s =
        OpenPostgresDatabase(test::PgStoreUrl(name), Options(), mode, &db);
    EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
    EXPECT_NE(std::string::npos,
              s.ToString().find("is not a vantorel store and is not empty"));
  }
  EXPECT_EQ("1", test::PgQuery("SELECT count(*) FROM pg_tables WHERE "
                               "schemaname = '" + name + "'"));
}

struct RefusingCase {
  const char* id;
  const char* url;
};

class PasswordTest : public ::testing::TestWithParam<RefusingCase> {};

TEST_P(PasswordTest, NeverAppearsInTheStatus) {
  std::unique_ptr<Database> db;
  const rocksdb::Status s =
      OpenPostgresDatabase(GetParam().url, Options(), OpenMode::kWrite, &db);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_EQ(std::string::npos, s.ToString().find("s3cr3t")) << s.ToString();
  EXPECT_NE(std::string::npos, s.ToString().find("***")) << s.ToString();
}

INSTANTIATE_TEST_SUITE_P(
    RefusingServers, PasswordTest,
    ::testing::Values(
        RefusingCase{"ClosedPort",
                     "postgresql://u:s3cr3t@127.0.0.1:1/d?store=s&connect_"
                     "timeout=5"},
        RefusingCase{"MissingSocket",
                     "postgresql:///d?host=/nonexistent/dir&user=u&"
                     "password=s3cr3t&store=s"}),
    [](const auto& info) { return std::string(info.param.id); });

TEST_F(PostgresBackendTest, UntrackedWritesTakeNoLock) {
  std::unique_ptr<Transaction> txn = db_->BeginTransaction(kLongWait);
  ASSERT_TRUE(txn->PutUntracked(Family::kObjectStore, "put", "1").ok());
  ASSERT_TRUE(txn->DeleteUntracked(Family::kObjectStore, "deleted").ok());
  std::string value;
  EXPECT_TRUE(txn->Get(Family::kObjectStore, "put", &value).ok());
  std::unique_ptr<Transaction> other = db_->BeginTransaction(0);
  for (const char* key : {"put", "deleted"}) {
    EXPECT_TRUE(other->GetForUpdate(Family::kObjectStore, key, &value).IsNotFound())
        << key;
  }
  EXPECT_TRUE(other->Rollback().ok());
  EXPECT_TRUE(txn->Commit().ok());
}

// Every ordered pair of families, more sequences than the store keeps
// statements for: the kept ones and those made once answer alike.
TEST_F(PostgresBackendTest, GetBatchOfAnyFamiliesAnswersPastTheKeptStatements) {
  std::unique_ptr<Transaction> txn = db_->BeginTransaction(kLongWait);
  for (size_t f = 0; f < kAllFamilyCount; ++f) {
    const Family family = static_cast<Family>(f);
    ASSERT_TRUE(txn->Put(family, "k", FamilyName(family)).ok());
  }
  ASSERT_TRUE(txn->Commit().ok());
  ASSERT_GT(kAllFamilyCount * kAllFamilyCount, BatchReads::kMaxKept);
  for (size_t a = 0; a < kAllFamilyCount; ++a) {
    for (size_t b = 0; b < kAllFamilyCount; ++b) {
      const Family first = static_cast<Family>(a),
                   second = static_cast<Family>(b);
      std::string values[3];
      std::vector<PointRead> reads = {{first, "k", &values[0], {}},
                                      {second, "k", &values[1], {}},
                                      {second, "absent", &values[2], {}}};
      db_->Latest().GetBatch(&reads);
      ASSERT_TRUE(reads[0].status.ok()) << reads[0].status.ToString();
      ASSERT_TRUE(reads[1].status.ok()) << reads[1].status.ToString();
      EXPECT_TRUE(reads[2].status.IsNotFound()) << reads[2].status.ToString();
      EXPECT_EQ(FamilyName(first), values[0]);
      EXPECT_EQ(FamilyName(second), values[1]);
    }
  }
}

// A put in one family and a removal in another, for every ordered pair:
// more run shapes than the store keeps statements for.
TEST_F(PostgresBackendTest, WriteRunsOfAnyShapeApplyPastTheKeptStatements) {
  ASSERT_GT(kAllFamilyCount * kAllFamilyCount, WriteBatches::kMaxKept);
  for (size_t a = 0; a < kAllFamilyCount; ++a) {
    for (size_t b = 0; b < kAllFamilyCount; ++b) {
      const Family put = static_cast<Family>(a),
                   removed = static_cast<Family>(b);
      const std::string key = "k" + std::to_string(a) + "-" + std::to_string(b);
      std::unique_ptr<Transaction> txn = db_->BeginTransaction(kLongWait);
      ASSERT_TRUE(txn->PutUntracked(removed, key + "-gone", "x").ok());
      ASSERT_TRUE(txn->Commit().ok());
      txn = db_->BeginTransaction(kLongWait);
      ASSERT_TRUE(txn->PutUntracked(put, key, "v").ok());
      ASSERT_TRUE(txn->DeleteUntracked(removed, key + "-gone").ok());
      ASSERT_TRUE(txn->Commit().ok()) << key;
      std::string value;
      EXPECT_TRUE(db_->Latest().Get(put, key, &value).ok()) << key;
      EXPECT_TRUE(
          db_->Latest().Get(removed, key + "-gone", &value).IsNotFound())
          << key;
    }
  }
}

TEST_F(PostgresBackendTest, DatabaseWideCalls) {
  EXPECT_STREQ("postgresql", db_->backend_name());
  EXPECT_TRUE(db_->SharesWriters());
  EXPECT_TRUE(db_->SharesTotals());
  EXPECT_TRUE(db_->HasFamily(Family::kKeyExpiry));
  EXPECT_TRUE(db_->CreateExpiryFamilies().ok());
  EXPECT_TRUE(db_->Flush().ok());
  EXPECT_TRUE(db_->SyncLog().ok());
  EXPECT_TRUE(db_->Refresh().ok());
  const rocksdb::Status checkpoint = db_->Checkpoint("/tmp/unused");
  EXPECT_TRUE(checkpoint.IsNotSupported());
  EXPECT_NE(std::string::npos, checkpoint.ToString().find("pg_dump"));
  EXPECT_NE(std::string::npos, checkpoint.ToString().find("pg_basebackup"));

  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(PutCommit(*db_, "k" + std::to_string(i), "v").ok());
  }
  EXPECT_EQ(20u, db_->EstimateRecords(Family::kUserKv));
  EXPECT_GT(db_->EstimateLiveBytes(Family::kUserKv), 0u);
  EXPECT_TRUE(db_->Compact(nullptr).ok());
  EXPECT_EQ(20u, db_->EstimateRecords(Family::kUserKv)) << "analyzed";
  OperationControl control;
  control.Interrupt();
  EXPECT_TRUE(db_->Compact(&control).IsIncomplete());
  EXPECT_EQ(0u, db_->ReadCacheCounters().hits);
}

}  // namespace
}  // namespace vantorel::internal
