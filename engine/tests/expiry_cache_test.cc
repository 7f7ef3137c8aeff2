// The in-memory cache of key expiries: its entries stay true to the
// committed records whatever order reads and writes reach it in.

#include "cache/expiry_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vantorel::internal {
namespace {

// Plays reads and writes of a few hundred keys (nine to a bucket, so
// entries are also pushed out) in random interleavings against the
// committed records they stand for: a read takes its key's stamp, reads the
// key's other records (the record it must pair with is the one of that
// moment), then Find, the record read, and RecordRead; a write is staged,
// committed (the record changes, and the key's lock is free again), then
// ended with or without Commit. Every entry found must equal the record,
// but while a write of its key is between its commit and its end, and
// always when the Find was settled; and an expiry the stamps vouch for must
// be the one of the moment the read began.
class ExpiryCacheModel {
 public:
  explicit ExpiryCacheModel(uint32_t seed) : rng_(seed), cache_(1) {
    for (int i = 0; i < kKeys; ++i) {
      // Some too long to be held, whose writes still move the stamps.
      const size_t length = i % 10 == 0 ? ExpiryCache::kMaxKeyBytes + 1 : 0;
      keys_.push_back("k" + std::to_string(i) + std::string(length, 'x'));
    }
  }

  void Step() {
    switch (Draw(7)) {
      case 0: StartRead(); break;
      case 1: FindInRead(AnyRead()); break;
      case 2: ReadRecord(); break;
      case 3: FinishRead(AnyRead()); break;
      case 4: StageWrite(); break;
      case 5: CommitWrite(); break;
      default: EndWrite(); break;
    }
  }

  void Drain() {
    while (!reads_.empty()) {
      FindInRead(0);
      FinishRead(0);
    }
    while (!writes_.empty()) EndWrite();
  }

  void ExpectEntriesTrue() {
    for (const std::string& key : keys_) {
      const ExpiryCache::Lookup seen = cache_.Find(key);
      if (seen.found) {
        EXPECT_EQ(records_[key], seen.expire_at_us) << key;
      }
    }
  }

 private:
  static constexpr int kKeys = 600;

  struct Read {
    std::string key;
    uint64_t stamp;      // taken first
    uint64_t at_start;   // the record when the stamp was taken
    std::optional<ExpiryCache::Lookup> seen;
    std::optional<uint64_t> record;

    // Whether the stamps vouch for what the read found or reads next.
    bool Paired() const {
      return seen && seen->stamp == stamp && seen->settled();
    }
  };
  struct Write {
    std::string key;
    std::unique_ptr<StagedExpiries> staged;
    uint64_t wanted;
    bool committed;
  };

  size_t Draw(size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }
  const std::string& AnyKey() { return keys_[Draw(keys_.size())]; }

  void StartRead() {
    const std::string& key = AnyKey();
    reads_.push_back({key, cache_.Stamp(key), records_[key], std::nullopt,
                      std::nullopt});
  }
  // The position of a read under way, or none.
  size_t AnyRead() { return reads_.empty() ? 0 : Draw(reads_.size()); }

  void FindInRead(size_t i) {
    if (i >= reads_.size()) return;
    Read& read = reads_[i];
    if (read.seen) return;
    read.seen = cache_.Find(read.key);
    if (read.seen->found && (Settled(read.key) || read.seen->settled())) {
      EXPECT_EQ(records_[read.key], read.seen->expire_at_us) << read.key;
    }
    if (read.seen->found && read.Paired()) {
      EXPECT_EQ(read.at_start, read.seen->expire_at_us) << read.key;
    }
    // A read that found its expiry is done.
    if (read.seen->found) {
      reads_.erase(reads_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  void ReadRecord() {
    if (reads_.empty()) return;
    Read& read = reads_[Draw(reads_.size())];
    if (read.seen && !read.record) read.record = records_[read.key];
  }
  void FinishRead(size_t i) {
    if (i >= reads_.size()) return;
    Read& read = reads_[i];
    if (!read.seen) return;
    if (!read.record) read.record = records_[read.key];
    const bool unchanged =
        cache_.RecordRead(read.key, *read.record, *read.seen);
    if (unchanged && read.Paired()) {
      EXPECT_EQ(read.at_start, *read.record) << read.key;
    }
    reads_.erase(reads_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // No write of `key` is between its commit and its end.
  bool Settled(const std::string& key) const {
    for (const Write& write : writes_) {
      if (write.key == key && write.committed) return false;
    }
    return true;
  }
  void StageWrite() {
    const std::string& key = AnyKey();
    for (const Write& write : writes_) {
      if (write.key == key && !write.committed) return;  // lock held
    }
    Write write{key, std::make_unique<StagedExpiries>(), Draw(4), false};
    write.staged->Staged(&cache_, &floor_, key, write.wanted);  // 0 removes it
    writes_.push_back(std::move(write));
  }
  void CommitWrite() {
    if (writes_.empty()) return;
    Write& write = writes_[Draw(writes_.size())];
    if (write.committed) return;
    records_[write.key] = write.wanted;
    write.committed = true;
  }
  void EndWrite() {
    if (writes_.empty()) return;
    const size_t i = Draw(writes_.size());
    // An uncommitted write is abandoned.
    if (writes_[i].committed) writes_[i].staged->Commit();
    writes_.erase(writes_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  std::mt19937 rng_;
  ExpiryCache cache_;
  IndexFloor floor_;
  std::vector<std::string> keys_;
  std::map<std::string, uint64_t> records_;
  std::vector<Read> reads_;
  std::vector<Write> writes_;
};

TEST(ExpiryCacheTest, EntriesStayTrueToTheRecordsInAnyInterleaving) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    ExpiryCacheModel model(seed);
    for (int step = 0; step < 20000; ++step) model.Step();
    model.Drain();
    model.ExpectEntriesTrue();
    if (testing::Test::HasFailure()) return;
  }
}

TEST(ExpiryCacheTest, AReadOfTheOldRecordLosesToTheWriteThatRaced) {
  ExpiryCache cache(1);
  cache.RecordRead("k", 5, cache.Find("k"));
  // A Get misses once the write is staged, reads the old record, and
  // records it before the write commits and records its own.
  StagedExpiries staged;
  IndexFloor floor;
  staged.Staged(&cache, &floor, "k", 9);
  const ExpiryCache::Lookup seen = cache.Find("k");
  EXPECT_FALSE(seen.found);
  cache.RecordRead("k", 5, seen);
  staged.Commit();
  EXPECT_EQ(9u, cache.Find("k").expire_at_us);
  // Recorded after the commit, the same read is dropped.
  StagedExpiries again;
  again.Staged(&cache, &floor, "k", 0);
  const ExpiryCache::Lookup late = cache.Find("k");
  again.Commit();
  cache.RecordRead("k", 9, late);
  const ExpiryCache::Lookup now = cache.Find("k");
  EXPECT_TRUE(now.found);
  EXPECT_EQ(0u, now.expire_at_us);
}

TEST(ExpiryCacheTest, HoldsNoKeyLongerThanItsBound) {
  ExpiryCache cache(1);
  const std::string longest(ExpiryCache::kMaxKeyBytes, 'x');
  const std::string longer = longest + "x";
  cache.RecordRead(longest, 7, cache.Find(longest));
  cache.RecordRead(longer, 7, cache.Find(longer));
  EXPECT_TRUE(cache.Find(longest).found);
  EXPECT_FALSE(cache.Find(longer).found);
  StagedExpiries staged;
  IndexFloor floor;
  staged.Staged(&cache, &floor, longer, 3);
  staged.Commit();
  EXPECT_FALSE(cache.Find(longer).found);
}

}  // namespace
}  // namespace vantorel::internal
