// One writer per store directory in a process, however the path to it is
// spelled: a second writable handle on one database would overwrite the
// first one's files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "support/test_util.h"
#include "vantorel/store.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

struct Spelling {
  const char* name;
  // Another path to the directory `dir` names as `path`.
  std::function<std::string(const ScratchDir& dir, const std::string& path)>
      spell;
};

const Spelling kSpellings[] = {
    {"Same", [](const ScratchDir&, const std::string& path) { return path; }},
    {"Relative",
     [](const ScratchDir&, const std::string& path) {
       return fs::relative(path).string();
     }},
    {"SymbolicLink",
     [](const ScratchDir& dir, const std::string& path) {
       fs::create_directory_symlink(path, dir.Sub("link"));
       return dir.Sub("link");
     }},
    {"DoubleSlash",
     [](const ScratchDir& dir, const std::string&) {
       return dir.path() + "//db";
     }},
    {"TrailingSlash",
     [](const ScratchDir&, const std::string& path) { return path + "/"; }},
    {"DotComponent",
     [](const ScratchDir& dir, const std::string&) {
       return dir.path() + "/./db";
     }},
};

class WriterClaimTest : public testing::TestWithParam<Spelling> {};

TEST_P(WriterClaimTest, SecondWriterIsRefusedUntilTheFirstCloses) {
  ScratchDir dir;
  const std::string path = dir.Sub("db");
  auto first = test::OpenStore(path);
  const std::string other = GetParam().spell(dir, path);

  std::unique_ptr<Store> second;
  rocksdb::Status s = Store::Open(other, &second, Options());
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_EQ("store at " + other + " is already open for writing (by process " +
                std::to_string(getpid()) +
                "); open it with read_only=True to read it meanwhile",
            std::string(s.getState() == nullptr ? "" : s.getState()));
  EXPECT_EQ(FailureKind::kStoreInUse, KindOf(s));
  EXPECT_EQ(nullptr, second);
  ASSERT_TRUE(first->Put("k", "first").ok());

  first->Close();
  ASSERT_TRUE(Store::Open(other, &second, Options()).ok());
  EXPECT_EQ("first", test::GetString(*second, "k"));
}

INSTANTIATE_TEST_SUITE_P(Spellings, WriterClaimTest,
                         testing::ValuesIn(kSpellings),
                         [](const auto& info) { return info.param.name; });

// The claim is taken before the database opens and given up when the open
// fails, so that a later open is not refused.
TEST(WriterClaimTest, FailedOpenGivesTheClaimUp) {
  ScratchDir dir;
  const std::string path = dir.Sub("db");
  fs::create_directory(path);
  // A database whose manifest is missing: the open fails in the database.
  std::ofstream(path + "/CURRENT") << "MANIFEST-000099\n";
  std::unique_ptr<Store> store;
  ASSERT_FALSE(Store::Open(path, &store, Options()).ok());
  fs::remove(path + "/CURRENT");
  const rocksdb::Status s = Store::Open(path, &store, Options());
  EXPECT_TRUE(s.ok()) << s.ToString();
}

TEST(WriterClaimTest, MissingParentIsReportedAsTheDatabaseReportsIt) {
  ScratchDir dir;
  const std::string path = dir.Sub("missing/db");
  std::unique_ptr<Store> store;
  const rocksdb::Status s = Store::Open(path, &store, Options());
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  // The database's own words, as when it made the directory itself.
  EXPECT_EQ("IO error: No such file or directory: While mkdir if missing: " +
                path +
                ": No such file or directory",
            s.ToString());
  EXPECT_FALSE(fs::exists(dir.Sub("missing")));
}

}  // namespace
}  // namespace vantorel
