// Online checkpoints: a copy taken while writers run opens as a sound store
// holding exactly the transactions committed before it; nothing the store
// did not make is replaced, and a reader takes no copy.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>

#include "codec/format.h"
#include "state/store_state.h"
#include "support/rocks_peek.h"
#include "support/row_lock.h"
#include "support/store_fixture.h"
#include "support/test_util.h"
#include "util/sync_point.h"
#include "vantorel/store.h"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;

// Every entry under `dir`, links not followed, with the bytes of each file
// and the target of each link.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).string();
    if (entry.is_symlink()) {
      entries[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      std::ifstream file(entry.path(), std::ios::binary);
      entries[name] = std::string(std::istreambuf_iterator<char>(file), {});
    } else {
      entries[name] = "directory";
    }
  }
  return entries;
}

class CheckpointTest : public StoreTest {
 protected:
  CheckpointTest() { env_.options.trace_sink.reset(); }
};

TEST_F(CheckpointTest, TakenWhileAnotherThreadWritesOpensSound) {
  Open();
  Put("before", "committed before the checkpoint");
  // Staged but uncommitted while the checkpoint runs: must not be copied.
  RowLock pending(*store_, internal::kUserKv, "pending");
  ASSERT_TRUE(pending.held());
  ASSERT_TRUE(
      pending.txn()
          ->Put(internal::Family::kUserKv, "pending", "uncommitted")
          .ok());

  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Overwrites and deletes move counts and reclaim objects meanwhile.
      const std::string key = "key" + std::to_string(i % 50);
      const rocksdb::Status s =
          i % 7 == 0 ? store_->Delete(key)
                     : store_->Put(key, "value " + std::to_string(i % 13));
      EXPECT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
      ++writes;
    }
  });
  while (writes < 200) std::this_thread::yield();
  const rocksdb::Status s = store_->Checkpoint(dir_.Sub("copy"));
  stop = true;
  writer.join();
  ASSERT_TRUE(s.ok()) << s.ToString();
  pending.Release();

  auto copy = OpenStore(dir_.Sub("copy"), env_.options);
  VerifyReport report;
  ASSERT_TRUE(copy->Verify(/*deep=*/true, &report).ok());
  EXPECT_TRUE(report.ok()) << report.problems.front().kind;
  EXPECT_EQ(0u, report.dangling_keys);
  EXPECT_GE(report.keys_checked, 1u);
  EXPECT_EQ("committed before the checkpoint", GetString(*copy, "before"));
  EXPECT_EQ("NOT_FOUND", GetString(*copy, "pending"));
  EXPECT_EQ(std::vector<std::string>{}, CheckConsistency(*copy));
}

TEST_F(CheckpointTest, RefusesAnExistingDirectoryAndAClosedStore) {
  Store never_opened{Options()};
  EXPECT_EQ("Invalid argument: db is closed",
            never_opened.Checkpoint(dir_.Sub("copy")).ToString());
  Open();
  ASSERT_TRUE(store_->Checkpoint(dir_.Sub("copy")).ok());
  EXPECT_EQ(
      "Invalid argument: checkpoint directory exists: " + dir_.Sub("copy"),
      store_->Checkpoint(dir_.Sub("copy")).ToString());
  EXPECT_TRUE(store_->Checkpoint("").IsInvalidArgument());
  // The copy would be renamed over a link, losing it.
  fs::create_symlink(dir_.Sub("nowhere"), dir_.Sub("link"));
  EXPECT_EQ(
      "Invalid argument: checkpoint directory exists: " + dir_.Sub("link"),
      store_->Checkpoint(dir_.Sub("link")).ToString());
}

// What a user may have at DEST.tmp: made at the path given, beside the
// user's directory "mine" in the folder given.
struct StagingPathCase {
  std::string name;
  std::function<void(const std::string&, const std::string&)> make;
};

void PrintTo(const StagingPathCase& c, std::ostream* out) { *out << c.name; }

class CheckpointStagingTest
    : public CheckpointTest,
      public testing::WithParamInterface<StagingPathCase> {};

TEST_P(CheckpointStagingTest, AnythingAtTheStagingPathIsRefusedAndKept) {
  Open();
  Put("k", "v");
  const std::string backups = dir_.Sub("backups");
  fs::create_directories(backups + "/mine");
  std::ofstream(backups + "/mine/notes.txt") << "not the store's";
  GetParam().make(backups, backups + "/copy.tmp");
  const auto before = Tree(backups);
  // Trailing slashes do not change where the copy is staged.
  for (const std::string& dest : {backups + "/copy", backups + "/copy//"}) {
    EXPECT_EQ("Invalid argument: checkpoint staging path exists: " + backups +
                  "/copy.tmp (the copy is staged there; move it away)",
              store_->Checkpoint(dest).ToString());
  }
  EXPECT_EQ(before, Tree(backups));
}

INSTANTIATE_TEST_SUITE_P(
    UserFiles, CheckpointStagingTest,
    testing::Values(
        StagingPathCase{"Directory",
                        [](const std::string&, const std::string& path) {
                          fs::create_directories(path);
                          std::ofstream(path + "/draft") << "draft";
                        }},
        StagingPathCase{"File",
                        [](const std::string&, const std::string& path) {
                          std::ofstream(path) << "draft";
                        }},
        StagingPathCase{"LinkToADirectory",
                        [](const std::string& dir, const std::string& path) {
                          fs::create_directory_symlink(dir + "/mine", path);
                        }},
        StagingPathCase{"DanglingLink",
                        [](const std::string& dir, const std::string& path) {
                          fs::create_symlink(dir + "/nowhere", path);
                        }}),
    [](const auto& info) { return info.param.name; });

// The store's table files: a checkpoint flushes the memtables into one.
size_t TableFiles(const std::string& db) {
  size_t tables = 0;
  for (const auto& entry : fs::directory_iterator(db)) {
    tables += entry.path().extension() == ".sst" ? 1 : 0;
  }
  return tables;
}

// Destinations refused before the database flushes or stages anything:
// made beside the user's file "file" and dangling link "link".
struct DestinationCase {
  const char* name;
  const char* dest;      // under the scratch folder
  const char* expected;  // the status, with <dest> for the full path
};

class CheckpointDestinationTest
    : public CheckpointTest,
      public testing::WithParamInterface<DestinationCase> {};

TEST_P(CheckpointDestinationTest, IsRefusedBeforeAnythingIsWritten) {
  Open();
  Put("k", "v");  // in the memtable only
  const std::string dir = dir_.Sub("dests");
  fs::create_directories(dir);
  std::ofstream(dir + "/file") << "the user's";
  fs::create_symlink(dir + "/nowhere", dir + "/link");
  const auto before = Tree(dir);
  const size_t tables = TableFiles(dir_.Sub("db"));
  const std::string dest = dir + "/" + GetParam().dest;
  std::string expected = GetParam().expected;
  expected.replace(expected.find("<dest>"), 6, dest);
  EXPECT_EQ(expected, store_->Checkpoint(dest).ToString());
  EXPECT_EQ(before, Tree(dir));
  EXPECT_EQ(tables, TableFiles(dir_.Sub("db")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckpointDestinationTest,
    testing::Values(
        DestinationCase{"FileWithASlash", "file/",
                        "Invalid argument: checkpoint directory exists: "
                        "<dest>"},
        DestinationCase{"DanglingLinkWithSlashes", "link//",
                        "Invalid argument: checkpoint directory exists: "
                        "<dest>"},
        DestinationCase{"UnderAFile", "file/copy",
                        "Invalid argument: checkpoint directory cannot be "
                        "made at <dest>: Not a directory"},
        DestinationCase{"MissingParent", "missing/copy",
                        "Invalid argument: checkpoint directory cannot be "
                        "made at <dest>: No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// Another process makes the staging path while the checkpoint runs: the
// checkpoint must not delete what it puts there.
TEST_F(CheckpointTest, WhatAppearsAtTheStagingPathMeanwhileIsKept) {
  Open();
  Put("k", "v");
  const std::string staging = dir_.Sub("copy.tmp");
  bool made = false;
  internal::SetSyncPoint("Checkpoint:AfterStagingClaimed", [&] {
    std::error_code error;
    made = fs::create_directory(staging, error);
    if (made) std::ofstream(staging + "/draft") << "theirs";
  });
  const rocksdb::Status s = store_->Checkpoint(dir_.Sub("copy"));
  internal::ClearSyncPoints();
  EXPECT_TRUE(!made || fs::exists(staging + "/draft"));
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ("v", GetString(*OpenStore(dir_.Sub("copy"), env_.options), "k"));
  EXPECT_FALSE(fs::exists(staging));
}

// A reader's view of the writer's files lags: the writer may retire the
// log and files the reader still names, so a copy through the reader could
// miss committed data. A reader refuses before writing anything.
struct WriterStep {
  std::string name;
  std::function<void(Store*)> run;
};

void PrintTo(const WriterStep& step, std::ostream* out) { *out << step.name; }

class ReaderCheckpointTest : public CheckpointTest,
                             public testing::WithParamInterface<WriterStep> {};

TEST_P(ReaderCheckpointTest, IsRefusedAsAWrite) {
  Open();
  Put("a", "committed before the reader opened");
  std::unique_ptr<Store> reader;
  ASSERT_TRUE(Store::OpenReadOnly(dir_.Sub("db"), &reader, Options()).ok());
  GetParam().run(store_.get());
  EXPECT_EQ("Not implemented: store is open read-only",
            reader->Checkpoint(dir_.Sub("copy")).ToString());
  EXPECT_FALSE(fs::exists(dir_.Sub("copy")));
  EXPECT_FALSE(fs::exists(dir_.Sub("copy.tmp")));
  EXPECT_EQ("committed before the reader opened", GetString(*reader, "a"));
}

INSTANTIATE_TEST_SUITE_P(
    WriterSteps, ReaderCheckpointTest,
    testing::Values(WriterStep{"FlushesItsMemtables",
                               [](Store* writer) {
                                 ASSERT_TRUE(
                                     test::DbOf(*writer)->Flush({}).ok());
                               }},
                    WriterStep{"Closes",
                               [](Store* writer) { writer->Close(); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantorel::test
