#include "scan_cursor.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vantorel::server {
namespace {

class ScanCursorsTest : public testing::Test {
 protected:
  void SetUp() override {
    char scratch[] = "/tmp/vantorel-scan-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(scratch));
    dir_ = scratch;
    ASSERT_TRUE(Store::Open(dir_ + "/db", &store_, Options()).ok());
  }
  void TearDown() override {
    cursors_.Clear();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
  ScanCursors cursors_;
};

// A walk reads at the snapshot of its first step: keys deleted or added
// between steps change nothing, so every key there at the start comes
// exactly once.
TEST_F(ScanCursorsTest, WalkSeesItsFirstSnapshotOnce) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store_->Put("k" + std::to_string(1000 + i), "v").ok());
  std::vector<std::string> seen;
  uint64_t cursor = 0;
  int step = 0;
  do {
    ASSERT_TRUE(cursors_.Step(*store_, cursor, "", 7, &seen, &cursor).ok());
    ASSERT_TRUE(store_->Delete("k" + std::to_string(1099 - step)).ok());
    ASSERT_TRUE(store_->Put("k0" + std::to_string(step), "new").ok());
    ++step;
  } while (cursor != 0);
  EXPECT_EQ(100u, seen.size());
  EXPECT_EQ(100u, std::set<std::string>(seen.begin(), seen.end()).size());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// The table holds kCapacity walks; a newer one pushes out the least
// recently used, whose cursor then answers "invalid cursor".
TEST_F(ScanCursorsTest, OldestWalkIsPushedOutWhenFull) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->Put("k" + std::to_string(i), "v").ok());
  std::vector<uint64_t> open;
  for (size_t i = 0; i <= ScanCursors::kCapacity; ++i) {
    std::vector<std::string> keys;
    uint64_t next = 0;
    ASSERT_TRUE(cursors_.Step(*store_, 0, "", 1, &keys, &next).ok());
    ASSERT_NE(0u, next);
    open.push_back(next);
  }
  std::vector<std::string> keys;
  uint64_t next = 0;
  EXPECT_TRUE(cursors_.Step(*store_, open.front(), "", 1, &keys, &next).IsInvalidArgument());
  EXPECT_TRUE(cursors_.Step(*store_, open.back(), "", 1, &keys, &next).ok());
  EXPECT_TRUE(cursors_.Step(*store_, 12345, "", 1, &keys, &next).IsInvalidArgument());
}

}  // namespace
}  // namespace vantorel::server
