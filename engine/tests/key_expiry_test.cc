// Per-key expiry: what each write does to a key's expiry, reads of expired
// keys, ExpireKeys releasing objects, the families appearing with the first
// expiry, readers and checkpoints of such stores, and verify of the records.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/format.h"
#include "records/key_expiry.h"
#include "rocksdb/db.h"
#include "state/store_state.h"
#include "support/backends.h"
#include "support/rocks_peek.h"
#include "support/row_lock.h"
#include "support/store_fixture.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "util/sync_point.h"
#include "util/sync_point.h"
#include "vantorel/key_iterator.h"
#include "vantorel/store.h"

namespace vantorel::test {
namespace {

// Tests per-key expiry from the public calls down to the stored records and their index, on a fake
// clock that moves only when a test advances it. One table holds write sequences with the reads
// expected 5 and 15 seconds later, another holds damage written straight into the records with the
// problem kinds Verify must report. Races are either staged, with row locks and sync points that
// fix the order, or run on real threads and judged by the state left at the end. Tests that count
// column families run on RocksDB alone, while the TEST_P ones run on each backend. Many end with
// VerifyProblems, which checks that records and index still agree.
constexpr uint64_t kSecond = 1'000'000;

// The expiry counts from the clock at the time of the write, whereas `At` names a fixed moment in
// microseconds.
PutOptions Ttl(uint64_t seconds) {
  PutOptions options;
  options.ttl = std::chrono::seconds(seconds);
  return options;
}

PutOptions At(uint64_t expire_at_us) {
  PutOptions options;
  options.expire_at_us = expire_at_us;
  return options;
}

class KeyExpiryFixture : public StoreTest {
 protected:
  // Set in the constructor so that it is in place before Open. The fixture leaves Open to the
  // tests because some of them change `enable_gc` or `lock_timeout_ms` first.
  KeyExpiryFixture() { env_.options.trace_sink.reset(); }

  uint64_t Now() { return env_.clock.WallClockMicros(); }

  // The expiry GetExpiry reports, in seconds from `start`, "none", or the
  // status text.
  std::string ExpiryOf(const std::string& key, uint64_t start) {
    uint64_t expire_at_us = 0;
    const rocksdb::Status s = store_->GetExpiry(key, &expire_at_us);
    if (!s.ok()) return s.ToString();
    if (expire_at_us == 0) return "none";
    // Signed arithmetic keeps an expiry before `start` negative instead of wrapping around. The
    // division drops fractions, so an expiry 10.9 s after `start` reads as "10".
    return std::to_string((static_cast<int64_t>(expire_at_us) -
                           static_cast<int64_t>(start)) /
                          static_cast<int64_t>(kSecond));
  }

  uint64_t ExpireKeys() {
    // Starts at a count that no test expects, so a call that succeeds without writing `removed`
    // fails the caller's comparison.
    uint64_t removed = 99;
    const rocksdb::Status s = store_->ExpireKeys(&removed);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return removed;
  }

  // Returns the kinds without their counts, in the order the report holds them. The damage tests
  // compare the whole list, so an additional kind fails them as much as a missing one.
  std::vector<std::string> VerifyProblems() {
    VerifyReport report;
    EXPECT_TRUE(store_->Verify(true, &report).ok());
    std::vector<std::string> kinds;
    for (const auto& [kind, count] : report.problem_counts) {
      kinds.push_back(kind);
    }
    return kinds;
  }

  // RocksDB reads the names from the files at the store's location, so this works with the store
  // open or closed, but only on the RocksDB backend. The list includes the default family.
  std::vector<std::string> ColumnFamilies() {
    std::vector<std::string> names;
    EXPECT_TRUE(rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(),
                                                location(), &names)
                    .ok());
    return names;
  }

  bool HasExpiryFamilies() {
    const std::vector<std::string> names = ColumnFamilies();
    // Looks for one of the two families. Tests that need to know about both compare the number of
    // families instead.
    return std::find(names.begin(), names.end(), "vantorel_key_expiry") !=
           names.end();
  }
};

using KeyExpiryTest = test::OnEachBackend<KeyExpiryFixture>;

// One sequence of writes at the start time, then what Get and GetExpiry
// say 5 s and 15 s later.
struct ExpiryCase {
  const char* name;
  std::function<void(Store*, uint64_t start)> write;
  const char* get_at_5;
  // In the form ExpiryOf returns: seconds from the start, "none", or the text of a failed status.
  const char* expiry_at_5;
  // Expected twice, before and after ExpireKeys has run.
  const char* get_at_15;
};

class ExpiryCaseTest
    : public test::OnEachBackendWith<KeyExpiryFixture, ExpiryCase> {};

// With Ttl(10), for example, the read at 5 s gives "v" and an expiry of "10", and the read at 15 s
// gives NOT_FOUND. The clock stands still during the writes, so ttls count exactly from `start`.
TEST_P(ExpiryCaseTest, ReadsAsTheLastWriteSaid) {
  Open();
  const uint64_t start = Now();
  TestCase().write(store_.get(), start);
  env_.clock.AdvanceSeconds(5);
  EXPECT_EQ(TestCase().get_at_5, GetString(*store_, "k"));
  EXPECT_EQ(TestCase().expiry_at_5, ExpiryOf("k", start));
  env_.clock.AdvanceSeconds(10);
  EXPECT_EQ(TestCase().get_at_15, GetString(*store_, "k"));
  ExpireKeys();
  // The same read again: physically removing expired keys must not change what a reader sees, and
  // must not touch a key that is still live.
  EXPECT_EQ(TestCase().get_at_15, GetString(*store_, "k"));
  EXPECT_TRUE(VerifyProblems().empty());
  EXPECT_TRUE(Problems().empty());
}

void Ok(const rocksdb::Status& s) { ASSERT_TRUE(s.ok()) << s.ToString(); }

// GetExpiry's text for a key that is still stored but past its expiry. GetString gives NOT_FOUND
// for such a key, so only the status text shows the reason.
const char* const kExpired = "NotFound: Key expired";

INSTANTIATE_TEST_SUITE_P(
    Writes, ExpiryCaseTest,
    test::EachBackendWith(testing::Values(
        ExpiryCase{"NoExpiry",
                   [](Store* s, uint64_t) { Ok(s->Put("k", "v")); }, "v",
                   "none", "v"},
        ExpiryCase{"Ttl",
                   [](Store* s, uint64_t) { Ok(s->Put("k", "v", Ttl(10))); },
                   "v", "10", "NOT_FOUND"},
        ExpiryCase{"ExpireAtPast",
                   [](Store* s, uint64_t t) {
                     // An expiry one second in the past is accepted, and the key reads as expired
                     // from the start.
                     Ok(s->Put("k", "v", At(t - kSecond)));
                   },
                   "NOT_FOUND", kExpired, "NOT_FOUND"},
        ExpiryCase{"ExpireAtFuture",
                   [](Store* s, uint64_t t) {
                     Ok(s->Put("k", "v", At(t + 10 * kSecond)));
                   },
                   "v", "10", "NOT_FOUND"},
        ExpiryCase{"TouchLonger",
                   [](Store* s, uint64_t) {
                     Ok(s->Put("k", "v", Ttl(10)));
                     // Touch replaces the old expiry. The key now lasts until 20 s, so it is still
                     // readable at 15 s, when the first ttl would have ended it.
                     Ok(s->Touch("k", Ttl(20)));
                   },
                   "v", "20", "v"},
        ExpiryCase{"TouchShorter",
                   [](Store* s, uint64_t) {
                     Ok(s->Put("k", "v", Ttl(10)));
                     // The replacement may also be earlier: 3 s has passed at the first read,
                     // although the original 10 s has not.
                     Ok(s->Touch("k", Ttl(3)));
                   },
                   "NOT_FOUND", kExpired, "NOT_FOUND"},
        ExpiryCase{"TouchRemoves",
                   [](Store* s, uint64_t) {
                     Ok(s->Put("k", "v", Ttl(10)));
                     // Options without an expiry make Touch clear the one the key had.
                     Ok(s->Touch("k", PutOptions()));
                   },
                   "v", "none", "v"},
        ExpiryCase{"OverwriteSameValueWithoutExpiry",
                   [](Store* s, uint64_t) {
                     Ok(s->Put("k", "v", Ttl(10)));
                     // The value does not change here, but the write must still clear the expiry.
                     // Treating it as a no-op would let the key vanish at 10 s.
                     Ok(s->Put("k", "v"));
                   },
                   "v", "none", "v"},
        ExpiryCase{"OverwriteOtherValueWithoutExpiry",
                   [](Store* s, uint64_t) {
                     Ok(s->Put("k", "old", Ttl(10)));
                     Ok(s->Put("k", "v"));
                   },
                   "v", "none", "v"},
        ExpiryCase{"OverwriteWithShorterTtl",
                   [](Store* s, uint64_t) {
                     Ok(s->Put("k", "v", Ttl(10)));
                     Ok(s->Put("k", "v", Ttl(3)));
                   },
                   "NOT_FOUND", kExpired, "NOT_FOUND"},
        ExpiryCase{"DeleteThenPut",
                   [](Store* s, uint64_t) {
                     Ok(s->Put("k", "v", Ttl(10)));
                     Ok(s->Delete("k"));
                     // The new key must not inherit the expiry of the deleted one, which would
                     // make it unreadable at 15 s.
                     Ok(s->Put("k", "v"));
                   },
                   "v", "none", "v"},
        ExpiryCase{"BatchLastPutWins",
                   [](Store* s, uint64_t) {
                     WriteBatch batch;
                     batch.Put("k", "v", Ttl(3));
                     // If the first put's 3 s survived, the read at 5 s would already give
                     // NOT_FOUND.
                     batch.Put("k", "v", Ttl(10));
                     Ok(s->Write(batch));
                   },
                   "v", "10", "NOT_FOUND"},
        ExpiryCase{"BatchDeleteDropsExpiry",
                   [](Store* s, uint64_t) {
                     Ok(s->Put("k", "v", Ttl(10)));
                     WriteBatch batch;
                     // Delete and put in one batch must act in order: the key exists again at the
                     // end, without its earlier expiry.
                     batch.Delete("k");
                     batch.Put("k", "v");
                     Ok(s->Write(batch));
                   },
                   "v", "none", "v"},
        ExpiryCase{"AddWithTtl",
                   [](Store* s, uint64_t) {
                     bool added = false;
                     Ok(s->Add("k", "v", Ttl(10), &added));
                     ASSERT_TRUE(added);
                   },
                   "v", "10", "NOT_FOUND"})),
    test::CaseOnBackendName<ExpiryCase>(
    [](const testing::TestParamInfo<ExpiryCase>& info) {
      return info.param.name;
    }));

TEST_P(KeyExpiryTest, RejectsBothKindsOfExpiryAndNegativeTtls) {
  Open();
  PutOptions both = Ttl(1);
  both.expire_at_us = Now();
  PutOptions negative;
  negative.ttl = std::chrono::microseconds(-1);
  WriteBatch batch;
  // Putting the bad options into the batch reports nothing; the error comes from Write below.
  batch.Put("k", "v", both);
  for (const PutOptions& bad : {both, negative}) {
    EXPECT_TRUE(store_->Put("k", "v", bad).IsInvalidArgument());
    EXPECT_TRUE(store_->Touch("k", bad).IsInvalidArgument());
  }
  // The exact text is compared, so the refusal must come from the check on exclusive options and
  // not from some other invalid argument.
  EXPECT_EQ("Invalid argument: ttl and expire_at are exclusive",
            store_->Write(batch).ToString());
  EXPECT_EQ("NOT_FOUND", GetString(*store_, "k"));
  // A PostgreSQL store's schema holds every family from the start.
  if (backend() == test::Backend::kRocksDb) EXPECT_FALSE(HasExpiryFamilies());
}

TEST_P(KeyExpiryTest, ExpiredKeysReadAsAbsentUntilRemoved) {
  Open();
  // "a" and "b" share one object, so removing the expired "b" must lower that object's refcount
  // and leave "a" readable. "c" has an object of its own.
  Put("a", "shared");
  ASSERT_TRUE(store_->Put("b", "shared", Ttl(10)).ok());
  ASSERT_TRUE(store_->Put("c", "own", Ttl(10)).ok());
  env_.clock.AdvanceSeconds(11);

  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses;
  // The call as a whole succeeds; expired keys show only in their own statuses, at the same
  // positions as the keys.
  ASSERT_TRUE(store_->MultiGet({"a", "b", "c"}, &values, &statuses).ok());
  EXPECT_TRUE(statuses[0].ok());
  EXPECT_EQ(kExpired, statuses[1].ToString());
  EXPECT_EQ(kExpired, statuses[2].ToString());

  std::unique_ptr<KeyIterator> it;
  ASSERT_TRUE(store_->NewKeyIterator("", &it).ok());
  std::vector<std::string> keys;
  // Room for ten keys, yet only "a" comes back, as the iterator passes over the two expired ones.
  ASSERT_TRUE(it->Next(10, &keys, &values).ok());
  EXPECT_EQ(std::vector<std::string>{"a"}, keys);

  std::string taken;
  EXPECT_EQ(kExpired, store_->Take("c", &taken).ToString());
  // An expired key cannot be brought back with a later expiry, even though its record is still
  // stored.
  EXPECT_EQ(kExpired, store_->Touch("c", Ttl(100)).ToString());
  uint64_t count = 0;
  ASSERT_TRUE(store_->CountKeys(&count).ok());
  EXPECT_EQ(3u, count);  // counted until removed

  bool added = false;
  // Add treats the expired "c" as absent and writes it. No expiry was given, so the old one must
  // go, or ExpireKeys below would remove the fresh key along with "b".
  ASSERT_TRUE(store_->Add("c", "fresh", &added).ok());
  EXPECT_TRUE(added);
  EXPECT_EQ("fresh", GetString(*store_, "c"));
  EXPECT_EQ("none", ExpiryOf("c", 0));

  EXPECT_EQ(1u, ExpireKeys());  // b
  ASSERT_TRUE(store_->CountKeys(&count).ok());
  EXPECT_EQ(2u, count);
  // Only "a" still refers to the shared object after "b" was removed.
  EXPECT_EQ(1, RefcountOf(*store_, ObjectIdOf(*store_, "a")));
  EXPECT_TRUE(VerifyProblems().empty());
}

// The parameter is `enable_gc`: the counts Sweep returns must be the same whether or not removing
// a key reclaims its object at once.
class SharedObjectTest
    : public test::OnEachBackendWith<KeyExpiryFixture, bool> {};

TEST_P(SharedObjectTest, ObjectStaysUntilItsLastKeyExpires) {
  env_.options.enable_gc = TestCase();
  Open();
  ASSERT_TRUE(store_->Put("short", "v", Ttl(10)).ok());
  ASSERT_TRUE(store_->Put("long", "v", Ttl(20)).ok());
  const std::string id = ObjectIdOf(*store_, "long");
  // At 15 s "short" (10 s) has expired and "long" (20 s) has not, so one key goes and the object
  // they share stays with a refcount of 1.
  env_.clock.AdvanceSeconds(15);
  uint64_t objects = 99;
  uint64_t keys = 99;
  ASSERT_TRUE(store_->Sweep(&objects, &keys).ok());
  EXPECT_EQ(1u, keys);
  EXPECT_EQ(0u, objects);
  EXPECT_EQ("v", GetString(*store_, "long"));
  EXPECT_EQ(1, RefcountOf(*store_, id));

  // Now at 25 s, past the expiry of "long" too, so the last reference goes and the object with it.
  env_.clock.AdvanceSeconds(10);
  ASSERT_TRUE(store_->Sweep(&objects, &keys).ok());
  EXPECT_EQ(1u, keys);
  // With gc the key's removal reclaims the object; without, Sweep does:
  // counted either way.
  EXPECT_EQ(1u, objects);
  // RefcountOf gives -1 here, where the object is gone, which differs from an object still stored
  // with a count of zero.
  EXPECT_EQ(-1, RefcountOf(*store_, id));
  uint64_t unique = 99;
  ASSERT_TRUE(store_->CountUniqueValues(&unique).ok());
  EXPECT_EQ(0u, unique);
  EXPECT_EQ(0u, store_->GetTotalStoreBytes());
  EXPECT_TRUE(VerifyProblems().empty());
  EXPECT_TRUE(Problems().empty());
}

INSTANTIATE_TEST_SUITE_P(Gc, SharedObjectTest, test::EachBackendWith(testing::Bool()),
                         test::CaseOnBackendName<bool>(
    [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "GcOn" : "GcOff";
                         }));

TEST_P(KeyExpiryTest, SweepKeysRemovesExpiredAndGhostKeys) {
  Open();
  ASSERT_TRUE(store_->Put("expiring", "a", Ttl(10)).ok());
  Put("kept", "b");
  env_.clock.AdvanceSeconds(11);
  uint64_t removed = 0;
  ASSERT_TRUE(store_->SweepKeys(&removed).ok());
  // The expired key is counted although its object was neither evicted nor pruned, and "kept" has
  // no expiry and stays.
  EXPECT_EQ(1u, removed);
  EXPECT_EQ("b", GetString(*store_, "kept"));
  EXPECT_TRUE(VerifyProblems().empty());
}

TEST_P(KeyExpiryTest, ExpireKeysKeepsAKeyGivenALaterExpiryUnderItsLock) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v", Ttl(10)).ok());
  env_.clock.AdvanceSeconds(11);
  // Another writer gives the key a later expiry once ExpireKeys has read
  // the key's old index entry, and before it locks the key.
  RowLock writer(*store_, internal::kUserKv, "k");
  ASSERT_TRUE(writer.held());
  int32_t writes = 0;
  internal::StoreState& state = internal::StateOf(*store_);
  internal::StagedExpiries staged;
  // The new expiry is written inside the open transaction, so ExpireKeys still reads the old index
  // entry until the commit in the hook.
  ASSERT_TRUE(internal::SetKeyExpiry(writer.txn(), state, "k",
                                     Now() + 100 * kSecond, &staged, &writes)
                  .ok());
  // Fires when ExpireKeys has read its chunk of index entries but has not locked the key.
  // Committing here makes the entry it holds out of date and also releases the row lock it needs
  // next.
  internal::SetSyncPoint("ExpireKeys:ChunkRead", [&] {
    // The hook removes itself first, so the writer's transaction is committed only once.
    internal::ClearSyncPoint("ExpireKeys:ChunkRead");
    ASSERT_TRUE(writer.Commit().ok());
    // Follows the transaction's commit, so that what was staged is applied only for a write that
    // took place.
    staged.Commit();
  });
  uint64_t removed = 99;
  ASSERT_TRUE(store_->ExpireKeys(&removed).ok());
  internal::ClearSyncPoints();
  // Shows that ExpireKeys did take up the key. Removing nothing therefore comes from looking at
  // the expiry again, not from never having reached the key.
  EXPECT_EQ(1, env_.metrics->CounterTotal("vantorel.expire_key.calls"));
  EXPECT_EQ(0u, removed);
  EXPECT_EQ("v", GetString(*store_, "k"));
  // The clock has not moved since the writer set the expiry, so it still lies exactly 100 s ahead.
  EXPECT_EQ("100", ExpiryOf("k", Now()));
  EXPECT_TRUE(VerifyProblems().empty());
}

TEST_P(KeyExpiryTest, ExpireKeysLeavesALockedKeyForALaterRun) {
  // A short wait, so the run that meets the locked key gives up quickly.
  env_.options.lock_timeout_ms = 10;
  Open();
  ASSERT_TRUE(store_->Put("k", "v", Ttl(10)).ok());
  env_.clock.AdvanceSeconds(11);
  {
    // The lock lasts until the end of this block, where `writer` is destroyed without a commit and
    // the key is left as it was.
    RowLock writer(*store_, internal::kUserKv, "k");
    // The helper also expects an OK status, so a key that cannot be locked is passed over and does
    // not fail the run.
    EXPECT_EQ(0u, ExpireKeys());
  }
  EXPECT_EQ(1u, ExpireKeys());
  EXPECT_TRUE(VerifyProblems().empty());
}

TEST_F(KeyExpiryFixture, FamiliesAppearWithTheFirstExpiryAndStayAcrossReopens) {
  Open();
  Put("plain", "v");
  // Clearing the expiry of a key that has none needs no record, and so must not create the
  // families either.
  ASSERT_TRUE(store_->Touch("plain", PutOptions()).ok());
  // Calls that ask for an expiry but store none.
  EXPECT_TRUE(store_->Touch("missing", Ttl(5)).IsNotFound());
  bool added = true;
  // The key is present, so Add writes nothing and its ttl is never stored.
  ASSERT_TRUE(store_->Add("plain", "other", Ttl(5), &added).ok());
  EXPECT_FALSE(added);
  WriteBatch refused;
  refused.Put("k", "v", Ttl(5));
  // Deleting an absent key refuses the whole batch, including the put with a ttl before it.
  refused.Delete("absent");
  EXPECT_TRUE(store_->Write(refused).IsNotFound());
  store_->Close();
  EXPECT_EQ(7u, ColumnFamilies().size());  // a store without expiries

  Open();
  ASSERT_TRUE(store_->Put("k", "v", Ttl(10)).ok());
  EXPECT_TRUE(HasExpiryFamilies());
  store_->Close();
  // The seven families from before plus the two for expiry. They are created together, on the
  // first write that stores an expiry.
  EXPECT_EQ(9u, ColumnFamilies().size());

  Open();
  EXPECT_EQ("10", ExpiryOf("k", Now()));
  env_.clock.AdvanceSeconds(11);
  EXPECT_EQ("NOT_FOUND", GetString(*store_, "k"));
  uint64_t compacted_keys = 0;
  // Compacting before ExpireKeys must leave the expired key and its index entry in place, since
  // the next call still has to find and remove one key.
  ASSERT_TRUE(store_->Compact().ok());
  EXPECT_EQ(1u, ExpireKeys());
  ASSERT_TRUE(store_->CountKeys(&compacted_keys).ok());
  // Only "plain" is left.
  EXPECT_EQ(1u, compacted_keys);
}

// The second family's creation fails (another family of its name is in
// the way): the first stays, and once the way is clear the next expiry
// creates only the second.
TEST_F(KeyExpiryFixture, FirstFamilyLeftByAFailedCreationIsUsedLater) {
  Open();
  rocksdb::DB* db = DbOf(*store_);
  rocksdb::ColumnFamilyHandle* in_the_way = nullptr;
  int creations = 0;
  internal::SetSyncPoint("ExpiryFamilies:BeforeCreate", [&] {
    // The hook runs before each creation. It lets the first go through and acts on the second, so
    // the store is left with one of its two families.
    if (++creations != 2) return;
    // Takes the second family's name through the database itself, so that the store's own creation
    // fails with RocksDB's invalid argument for a name in use.
    ASSERT_TRUE(db->CreateColumnFamily(rocksdb::ColumnFamilyOptions(),
                                       internal::kExpiryFamilyNames[1],
                                       &in_the_way)
                    .ok());
  });
  EXPECT_TRUE(store_->Put("k", "v", Ttl(10)).IsInvalidArgument());
  internal::ClearSyncPoints();
  ASSERT_NE(nullptr, in_the_way);
  // Dropping the family frees its name, and destroying the handle releases it. Both must happen
  // before the next Put, which creates the family again, and before the database closes.
  ASSERT_TRUE(db->DropColumnFamily(in_the_way).ok());
  ASSERT_TRUE(db->DestroyColumnFamilyHandle(in_the_way).ok());

  // This write finds the first family present and must create only the second. Trying to create
  // both again would fail on the name of the first.
  const rocksdb::Status s = store_->Put("k", "v", Ttl(10));
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ("10", ExpiryOf("k", Now()));
  store_->Close();
  // Nine families, as after an undisturbed first expiry: the failed attempt left no extra one
  // behind.
  EXPECT_EQ(9u, ColumnFamilies().size());
  Open();
  EXPECT_EQ("10", ExpiryOf("k", Now()));
}

// Four writers may all find the families missing at the same time. Each Put must still succeed,
// including those that lose the race to create them, and the store must end with the usual nine
// families.
TEST_F(KeyExpiryFixture, ConcurrentFirstExpiriesCreateTheFamiliesOnce) {
  Open();
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([this, i] {
      const std::string key = "k" + std::to_string(i);
      EXPECT_TRUE(store_->Put(key, key, Ttl(10)).ok());
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ("10", ExpiryOf("k" + std::to_string(i), Now()));
  }
  store_->Close();
  EXPECT_EQ(9u, ColumnFamilies().size());
}

// Gets that race Touch, Put and Delete of the same keys fill the store's
// expiry cache with what they read; once the writes end, what GetExpiry
// says (from the cache) must be the record itself.
TEST_P(KeyExpiryTest, ConcurrentWritesAndGetsLeaveCachedExpiriesTrue) {
  Open();
  constexpr int kKeys = 8;
  const auto key_of = [](int i) { return "k" + std::to_string(i % kKeys); };
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(store_->Put(key_of(i), "v", Ttl(100)).ok());
  }
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        // Three and eight have no common factor, so each writer reaches all eight keys. A key
        // always meets the same two calls, one from each writer: k0 gets Touch from the first and
        // a plain Put from the second, k1 gets Delete and a Put with a ttl.
        const std::string key = key_of(i * 3 + t);
        rocksdb::Status s;
        switch ((i + t) % 4) {
          // The ttl grows with `i`, so successive expiries differ and a stale cached one can be
          // told from the last one written. The clock stands still, so no key expires during the
          // test.
          case 0: s = store_->Touch(key, Ttl(100 + i)); break;
          case 1: s = store_->Put(key, "v", Ttl(200 + i)); break;
          case 2: s = store_->Put(key, "v"); break;
          default: s = store_->Delete(key); break;
        }
        // Results are ignored because some calls may fail in the race, such as a Delete of a key
        // that is already gone. Marking the status keeps RocksDB builds that check for unread
        // statuses from aborting.
        s.PermitUncheckedError();
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      std::string value;
      uint64_t expire_at_us = 0;
      for (int i = 0; writing; ++i) {
        store_->Get(key_of(i), &value).PermitUncheckedError();
        // Reads a different key from the Get above, so both ways of reading an expiry run against
        // the writers.
        store_->GetExpiry(key_of(i + 1), &expire_at_us)
            .PermitUncheckedError();
      }
    });
  }
  // The writers are joined before the flag is cleared, so the readers overlap the writes to their
  // end. Joining the readers first would wait forever.
  threads[0].join();
  threads[1].join();
  writing = false;
  threads[2].join();
  threads[3].join();
  internal::StoreState& state = internal::StateOf(*store_);
  for (int i = 0; i < kKeys; ++i) {
    std::string record;
    uint64_t recorded = 0;
    // Reads the record from the database directly, past any cached expiry, to have something
    // independent to compare with.
    const rocksdb::Status read = state.database->Latest().Get(
        internal::Family::kKeyExpiry, key_of(i), &record);
    // With no record `recorded` stays 0, which is also what GetExpiry reports for a key without an
    // expiry.
    if (read.ok()) {
      ASSERT_TRUE(internal::DecodeExpiryTime(record, &recorded).ok());
    }
    uint64_t reported = 0;
    const rocksdb::Status s = store_->GetExpiry(key_of(i), &reported);
    // For a key that was deleted GetExpiry fails and `reported` must still be 0.
    EXPECT_EQ(s.ok() ? recorded : 0, reported) << key_of(i);
  }
  EXPECT_TRUE(VerifyProblems().empty());
}

TEST_F(KeyExpiryFixture, ReadersAndCheckpointsSeeExpiries) {
  Open();
  ASSERT_TRUE(store_->Put("k", "v", Ttl(10)).ok());
  Put("plain", "p");
  // Flushed so that the read-only store opened below finds the writes.
  ASSERT_TRUE(store_->Flush().ok());
  ASSERT_TRUE(store_->Checkpoint(dir_.Sub("copy")).ok());

  std::unique_ptr<Store> reader;
  ASSERT_TRUE(Store::OpenReadOnly(location(), &reader, env_.options).ok());
  std::unique_ptr<Store> copy = OpenStore(dir_.Sub("copy"), env_.options);
  for (Store* store : {reader.get(), copy.get()}) {
    uint64_t expire_at_us = 0;
    ASSERT_TRUE(store->GetExpiry("k", &expire_at_us).ok());
    // Both stores hold the exact expiry, not one counted again from the time they were opened.
    EXPECT_EQ(Now() + 10 * kSecond, expire_at_us);
    EXPECT_EQ("v", GetString(*store, "k"));
  }
  // One step of the fake clock expires the key in both stores, as both were opened with the
  // options of this environment.
  env_.clock.AdvanceSeconds(11);
  for (Store* store : {reader.get(), copy.get()}) {
    EXPECT_EQ("NOT_FOUND", GetString(*store, "k"));
    EXPECT_EQ("p", GetString(*store, "plain"));
  }
  uint64_t removed = 0;
  // A read-only store hides the expired key but cannot remove it. The checkpoint is a writable
  // store of its own, so there the removal works.
  EXPECT_TRUE(reader->ExpireKeys(&removed).IsNotSupported());
  ASSERT_TRUE(copy->ExpireKeys(&removed).ok());
  EXPECT_EQ(1u, removed);
}

// Damage planted in the expiry records, and the problem verify reports.
struct ExpiryDamage {
  const char* name;
  // Plants the damage through a transaction of the store's database.
  std::function<void(internal::Transaction*, uint64_t expire_at_us)> plant;
  // The full list VerifyProblems must return, in its order.
  std::vector<std::string> kinds;
};

class ExpiryDamageTest
    : public test::OnEachBackendWith<KeyExpiryFixture, ExpiryDamage> {};

TEST_P(ExpiryDamageTest, VerifyReportsIt) {
  Open();
  const uint64_t expire_at_us = Now() + 10 * kSecond;
  ASSERT_TRUE(store_->Put("k", "v", At(expire_at_us)).ok());
  // Nothing is wrong before the damage, so the kinds found below come from the planted change
  // alone.
  ASSERT_TRUE(VerifyProblems().empty());
  std::unique_ptr<internal::Transaction> txn =
      test::DatabaseOf(*store_).BeginTransaction(-1);
  // Writes below the store's own calls, since those keep record and index in step and could not
  // produce such damage. Verify sees the change only after the commit.
  TestCase().plant(txn.get(), expire_at_us);
  ASSERT_TRUE(txn->Commit().ok());
  EXPECT_EQ(TestCase().kinds, VerifyProblems());
}

INSTANTIATE_TEST_SUITE_P(
    Damage, ExpiryDamageTest,
    test::EachBackendWith(testing::Values(
        ExpiryDamage{"IndexEntryMissing",
                     [](internal::Transaction* txn, uint64_t at) {
                       // The key and its record stay, and only the index entry made from the same
                       // time and key is taken away.
                       ASSERT_TRUE(txn->Delete(internal::Family::kExpiryIndex,
                                               internal::MakeExpiryIndexKey(
                                                   at, "k"))
                                       .ok());
                     },
                     {"missing_expiry_index_entry"}},
        ExpiryDamage{"RecordForAbsentKey",
                     [](internal::Transaction* txn, uint64_t at) {
                       ASSERT_TRUE(txn->Put(internal::Family::kKeyExpiry,
                                            "gone",
                                            internal::EncodeExpiryTime(at))
                                       .ok());
                       // The index entry is added as well, so record and index agree and the
                       // absent key is the only problem. The record alone would also lack its
                       // index entry.
                       ASSERT_TRUE(txn->Put(internal::Family::kExpiryIndex,
                                            internal::MakeExpiryIndexKey(
                                                at, "gone"),
                                            "")
                                       .ok());
                     },
                     {"expiry_for_missing_key"}},
        ExpiryDamage{"IndexEntryAtAnotherTime",
                     [](internal::Transaction* txn, uint64_t at) {
                       // Adds a second entry one microsecond after the true one. The record still
                       // matches its own entry, so only the additional one is reported.
                       ASSERT_TRUE(txn->Put(internal::Family::kExpiryIndex,
                                            internal::MakeExpiryIndexKey(
                                                at + 1, "k"),
                                            "")
                                       .ok());
                     },
                     {"stale_expiry_index_entry"}},
        ExpiryDamage{"UndecodableRecord",
                     [](internal::Transaction* txn, uint64_t) {
                       // Overwrites the record of "k" with a byte that does not decode as an
                       // expiry time, and leaves the index entry as it was.
                       ASSERT_TRUE(
                           txn->Put(internal::Family::kKeyExpiry, "k", "x")
                               .ok());
                     },
                     // Its index entry no longer matches either.
                     {"stale_expiry_index_entry", "undecodable_record"}})),
    test::CaseOnBackendName<ExpiryDamage>(
    [](const testing::TestParamInfo<ExpiryDamage>& info) {
      return info.param.name;
    }));

INSTANTIATE_TEST_SUITE_P(Backends, KeyExpiryTest, test::EachBackend(),
                         test::BackendName);

}  // namespace
}  // namespace vantorel::test
