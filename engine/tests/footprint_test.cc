// An application opens its store at every start, so reopening must not leave
// a growing trail of write-ahead logs, info logs or tables behind.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/consistency.h"
#include "support/test_util.h"

namespace vantorel::test {
namespace {

constexpr int kCycles = 100;
constexpr int kWritesPerSession = 3;
constexpr int kKeys = 8;
// The log of the last session, flushed and empty.
constexpr int kMaxWriteAheadLogs = 1;
// LOG and the few old copies the store keeps.
constexpr int kMaxInfoLogs = 6;
// Fixed files, logs and a few tables per family; far below one per reopen.
constexpr int kMaxFiles = 48;

struct Census {
  int files = 0;
  int write_ahead_logs = 0;
  int info_logs = 0;
  uintmax_t bytes = 0;
};

Census TakeCensus(const std::string& path) {
  Census census;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    ++census.files;
    census.bytes += entry.file_size();
    if (entry.path().extension() == ".log") ++census.write_ahead_logs;
    if (entry.path().filename().string().rfind("LOG", 0) == 0) {
      ++census.info_logs;
    }
  }
  return census;
}

// Sessions that write nothing flush nothing: the database keeps their empty
// logs until a later session's flush retires them, so every session here
// writes, as an application's usually do.
TEST(FootprintTest, HundredReopensKeepTheDirectoryBounded) {
  ScratchDir scratch;
  const std::string path = scratch.Sub("store");
  std::map<std::string, std::string> expected;
  int writes = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    std::unique_ptr<Store> store = OpenStore(path);
    ASSERT_NE(nullptr, store);
    for (int w = 0; w < kWritesPerSession; ++w, ++writes) {
      // Values repeat across keys, so objects are shared and reclaimed too.
      const std::string key = "key-" + std::to_string(writes % kKeys);
      expected[key] = "value-" + std::to_string(writes % 5);
      ASSERT_TRUE(store->Put(key, expected[key]).ok());
    }
  }

  const Census census = TakeCensus(path);
  SCOPED_TRACE(testing::Message()
               << census.files << " files, " << census.bytes << " bytes");
  EXPECT_LE(census.write_ahead_logs, kMaxWriteAheadLogs);
  EXPECT_LE(census.info_logs, kMaxInfoLogs);
  EXPECT_LE(census.files, kMaxFiles);

  // Whatever the closes cleaned up, the last value of every key survived.
  std::unique_ptr<Store> store = OpenStore(path);
  ASSERT_NE(nullptr, store);
  EXPECT_EQ(std::vector<std::string>(), CheckConsistency(*store));
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(value, GetString(*store, key)) << key;
  }
}

}  // namespace
}  // namespace vantorel::test
