// MultiGet against Get, the access-time hints against a store without them,
// and KeyIterator walks.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/format.h"
#include "state/store_state.h"
#include "support/backends.h"
#include "support/store_fixture.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "vantorel/key_iterator.h"
#include "vantorel/store.h"
#include "vantorel/write_batch.h"

namespace vantorel {
namespace {

using test::GetString;
using test::ObjectIdOf;

// Holds the read paths of a store against a reference: MultiGet against Get for the same keys,
// runs with access hints enabled against the same runs with them disabled, and iterator walks
// against the keys written beforehand. The MultiGet and iterator tests run once per backend on the
// fixture's store, while the two hint comparisons open a fresh store for each run. AccessState
// turns what such a run left in the metadata and LRU families into a form two stores can be
// compared by. The last hint test drives an AccessHints table alone, without a store.
constexpr uint64_t kTtlSeconds = 60;

class MultiGetFixture : public test::StoreTest {};
using MultiGetTest = test::OnEachBackend<MultiGetFixture>;


// Keys: present, expired, missing, one whose object maintenance removed,
// and duplicates of each.
TEST_P(MultiGetTest, GivesWhatGetGivesKeyByKey) {
  env_.options.default_ttl_seconds = kTtlSeconds;
  Open();
  Put("old", "old value");
  // Only "old" is written before this step of 61 s, so it alone is past the 60 s expiry; the keys
  // below start their lives after it.
  env_.clock.AdvanceSeconds(kTtlSeconds + 1);
  Put("a", "value a");
  Put("b", std::string(5000, 'b'));
  Put("gone", "evicted");
  Put("shared", "value a");
  // Removes the object record but leaves the key, so "gone" still leads to an id with nothing
  // behind it. Its value is used by no other key, so no other answer changes.
  test::DeleteRaw(*store_, internal::kObjectStore, ObjectIdOf(*store_, "gone"));
  const std::vector<std::string_view> keys = {
      "a", "missing", "old", "b", "gone", "a", "shared", "old", "", "missing"};
  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses;
  // Drops what the Puts above recorded, so that the totals and the first trace line below come
  // from the MultiGet call.
  env_.metrics->Clear();
  env_.tracer->Clear();
  ASSERT_TRUE(store_->MultiGet(keys, &values, &statuses).ok());
  ASSERT_EQ(keys.size(), values.size());
  ASSERT_EQ(keys.size(), statuses.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string value;
    const rocksdb::Status expected = store_->Get(keys[i], &value);
    // The string form holds both the status code and its message, so a differing message fails
    // too.
    EXPECT_EQ(expected.ToString(), statuses[i].ToString()) << keys[i];
    EXPECT_EQ(expected.ok() ? value : "", values[i]) << keys[i];
  }
  EXPECT_EQ("Object expired", std::string(statuses[2].getState()));
  // Of the ten keys, "a" twice, "b" and "shared" are found. The other six are "missing" twice,
  // "old" twice, "gone" and the empty key. An expired key counts as not found as well, so the two
  // reads of "old" are in both the 6 and the 2.
  EXPECT_EQ(4, env_.metrics->CounterTotal("vantorel.multiget.ok_total"));
  EXPECT_EQ(6, env_.metrics->CounterTotal("vantorel.multiget.not_found_total"));
  EXPECT_EQ(2, env_.metrics->CounterTotal("vantorel.multiget.expired_total"));
  EXPECT_EQ("span vantorel.MultiGet", env_.tracer->Lines().front());
}

TEST_P(MultiGetTest, ArgumentErrorsAndEmptyList) {
  Open();
  // Starts out filled so that the empty call below has to clear it, not merely leave it alone.
  std::vector<std::string> values = {"stale"};
  std::vector<rocksdb::Status> statuses;
  EXPECT_EQ(
      "values is null",
      std::string(store_->MultiGet({"k"}, nullptr, &statuses).getState()));
  EXPECT_EQ("statuses is null",
            std::string(store_->MultiGet({"k"}, &values, nullptr).getState()));
  ASSERT_TRUE(store_->MultiGet({}, &values, &statuses).ok());
  EXPECT_TRUE(values.empty());
  store_->Close();
  EXPECT_EQ(
      "db is closed",
      std::string(store_->MultiGet({"k"}, &values, &statuses).getState()));
}

// What access tracking left behind, by key: the access time relative to
// the object's creation, and the LRU entries as (time, key) in order.
std::pair<std::map<std::string, uint64_t>,
          std::vector<std::pair<uint64_t, std::string>>>
AccessState(const Store& store, const std::vector<std::string>& keys) {
  // Ids differ from store to store, so LRU entries are translated back to keys. This needs a
  // distinct value for each key: two keys sharing one object would leave only the later name here.
  std::map<std::string, std::string> key_of_id;
  std::map<std::string, uint64_t> ages;
  const auto metas = test::FamilyContents(store, internal::kObjectMeta);
  for (const std::string& key : keys) {
    const std::string id = ObjectIdOf(store, key);
    key_of_id[id] = key;
    internal::ObjectMeta meta;
    internal::ObjectMeta::Deserialize(metas.at(id), &meta);
    ages[key] = meta.last_access_us - meta.created_at_us;
  }
  std::vector<std::pair<uint64_t, std::string>> lru_order;
  for (const auto& [lru_key, unused] :
       test::FamilyContents(store, internal::kLruIndex)) {
    uint64_t time_us = 0;
    for (size_t i = 0; i < internal::kLruTimeBytes; ++i) {
      // The time is stored with its high byte first: bytes 01 02 give 1 << 8 | 2 = 258. Without
      // the cast, a byte of 0x80 or more could be sign-extended where char is signed and overwrite
      // the higher bits.
      time_us = time_us << 8 | static_cast<uint8_t>(lru_key[i]);
    }
    // An LRU entry of an object outside `keys` gets an empty name here, so it still shows up in
    // the comparison.
    lru_order.emplace_back(time_us,
                           key_of_id[lru_key.substr(internal::kLruTimeBytes)]);
  }
  // Ties order by the random object ids: compare times and keys only.
  std::sort(lru_order.begin(), lru_order.end());
  return {ages, lru_order};
}

// The same reads, with the clock crossing the interval, on a store with
// hints and one without: equal results and equal access records.
TEST(AccessHintTest, NeverChangesAResultOrAnLruPosition) {
  constexpr uint64_t kInterval = 10;
  const std::vector<std::string> keys = {"a", "b", "c"};
  std::vector<std::string> results[2];
  decltype(AccessState(std::declval<Store&>(), keys)) access[2];
  for (int hinted = 0; hinted < 2; ++hinted) {
    test::ScratchDir dir;
    test::Instrumented env;
    env.options.lru_update_interval_seconds = kInterval;
    std::unique_ptr<Store> store = test::OpenStore(dir.Sub("db"), env.options);
    // Set before the first Put, so the whole run has the hints in one state.
    internal::StateOf(*store).access_hints.set_enabled(hinted == 1);
    for (const std::string& key : keys) {
      ASSERT_TRUE(store->Put(key, "value of " + key).ok());
      env.clock.AdvanceSeconds(1);
    }
    const std::pair<const char*, uint64_t> reads[] = {
        {"c", 1}, {"a", 3}, {"c", 9}, {"b", 1},  {"a", 7}, {"a", 1},
        {"c", 2}, {"b", 8}, {"b", 0}, {"a", 12}, {"c", 0}, {"b", 5}};
    // Gaps fall on both sides of the 10 s interval: "c" is read 1 s and 13 s into the sequence, 12
    // s apart, and "a" at 21 s and 22 s, 1 s apart. Since every MultiGet also asks for "b", that
    // key is read at each step, and twice in one call when it is `key` itself.
    for (const auto& [key, advance_s] : reads) {
      env.clock.AdvanceSeconds(advance_s);
      results[hinted].push_back(GetString(*store, key));
      std::vector<std::string> values;
      std::vector<rocksdb::Status> statuses;
      ASSERT_TRUE(store->MultiGet({key, "b"}, &values, &statuses).ok());
      results[hinted].push_back(values[0] + "|" + values[1]);
    }
    access[hinted] = AccessState(*store, keys);
    if (hinted == 1) {
      // Two runs that recorded no access would compare equal as well, so this shows that updates
      // did take place.
      EXPECT_GT(env.metrics->CounterTotal("vantorel.lru.update_total"), 3);
    }
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(access[0], access[1]);
}

// More objects than the hints started with (65,536 entries): the table
// grows to hold them all, and still changes nothing.
TEST(AccessHintTest, CoverAStoreLargerThanTheirStartingTable) {
  constexpr uint64_t kInterval = 100;
  constexpr size_t kObjects = 70'000;
  std::vector<std::string> keys;
  for (size_t i = 0; i < kObjects; ++i) keys.push_back("k" + std::to_string(i));
  std::vector<std::string> results[2];
  decltype(AccessState(std::declval<Store&>(), keys)) access[2];
  for (int hinted = 0; hinted < 2; ++hinted) {
    test::ScratchDir dir;
    test::Instrumented env;
    env.options.lru_update_interval_seconds = kInterval;
    std::unique_ptr<Store> store = test::OpenStore(dir.Sub("db"), env.options);
    internal::AccessHints& hints = internal::StateOf(*store).access_hints;
    hints.set_enabled(hinted == 1);
    WriteBatch batch;
    for (size_t i = 0; i < kObjects; ++i) {
      batch.Put(keys[i], "value " + keys[i]);
      // The second condition writes out the last batch even if kObjects stops being a multiple of
      // 1000.
      if (batch.operations().size() == 1000 || i + 1 == kObjects) {
        ASSERT_TRUE(store->Write(batch).ok());
        batch.Clear();
      }
    }
    // Every object read once, again before the interval is over, and a
    // part of them after it.
    const std::pair<uint64_t, size_t> passes[] = {
        {1, 1}, {kInterval / 2, 1}, {kInterval, 20}};
    // The clock moves only between passes, which therefore run 1 s, 51 s and 151 s after the
    // writes. The first two lie within the 100 s interval and give the 140,000 skips expected
    // below; the third lies beyond it and reads every 20th key, 3,500 in all.
    for (const auto& [advance_s, stride] : passes) {
      env.clock.AdvanceSeconds(advance_s);
      for (size_t i = 0; i < kObjects; i += stride) {
        results[hinted].push_back(GetString(*store, keys[i]));
      }
    }
    access[hinted] = AccessState(*store, keys);
    if (hinted == 0) continue;
    EXPECT_GT(hints.Capacity(), size_t{1} << 16);
    size_t found = 0;
    for (const std::string& key : keys) {
      found += hints.Find(ObjectIdOf(*store, key)).found ? 1 : 0;
    }
    // A few objects may lack a hint: 69,300 of the 70,000 are enough. The equality checks at the
    // end allow no such slack.
    EXPECT_GE(found, kObjects * 99 / 100);
    // The second pass read no metadata: every object was skipped.
    EXPECT_GE(env.metrics->CounterTotal("vantorel.lru.skip_total"),
              static_cast<int64_t>(2 * kObjects));
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(access[0], access[1]);
}

// The table grows with what it records, never past its bound, and keeps
// every entry while within it.
TEST(AccessHintTest, GrowWithinTheirMemoryBound) {
  constexpr size_t kStart = size_t{1} << 16;
  constexpr size_t kIds = 200'000;
  const uint64_t bounds[] = {0, uint64_t{4} << 20, uint64_t{1} << 30};
  // A fixed seed gives the same ids on every run.
  std::mt19937_64 random(7);
  std::vector<std::string> ids(kIds, std::string(internal::kObjectIdBytes, 0));
  for (std::string& id : ids) {
    for (char& c : id) c = static_cast<char>(random());
  }
  for (const uint64_t max_bytes : bounds) {
    internal::AccessHints hints(max_bytes);
    // Each lookup result is used at once, before another id can change the table.
    for (const std::string& id : ids) hints.RecordRead(id, 1, hints.Find(id));
    const size_t capacity = hints.Capacity();
    const uint64_t start_bytes = kStart * internal::AccessHints::kEntryBytes;
    // The starting table is allowed even where the bound is smaller, so a bound of 0 means no
    // growth, not an empty table.
    EXPECT_LE(capacity * internal::AccessHints::kEntryBytes,
              std::max(max_bytes, start_bytes))
        << max_bytes;
    size_t found = 0;
    for (const std::string& id : ids) found += hints.Find(id).found ? 1 : 0;
    if (max_bytes == 0) EXPECT_EQ(kStart, capacity);
    // Only the 1 GiB bound has to keep every id; under the smaller ones entries may be lost. The
    // capacity limit here is 8 * 200,000 = 1,600,000 entries.
    if (max_bytes == bounds[2]) {
      EXPECT_EQ(kIds, found);
      EXPECT_LE(capacity, 8 * kIds);  // grown only as far as needed
    }
  }
}

class KeyIteratorFixture : public test::StoreTest {
 protected:
  // Every key (and with `values`, "key=value") of a walk in chunks of
  // `limit`.
  std::vector<std::string> Walk(KeyIterator* it, size_t limit, bool values) {
    std::vector<std::string> seen;
    for (;;) {
      // Next appends to the vectors it is given, so each round needs fresh ones: an empty `keys`
      // after a successful call is what marks the end of the walk.
      std::vector<std::string> keys;
      std::vector<std::string> chunk_values;
      rocksdb::Status s =
          it->Next(limit, &keys, values ? &chunk_values : nullptr);
      EXPECT_TRUE(s.ok()) << s.ToString();
      if (!s.ok() || keys.empty()) return seen;
      // A limit of 0 counts as 1, so such a walk still moves forward, one key at a time.
      EXPECT_LE(keys.size(), std::max<size_t>(limit, 1));
      for (size_t i = 0; i < keys.size(); ++i) {
        seen.push_back(values ? keys[i] + "=" + chunk_values[i] : keys[i]);
      }
    }
  }

  // The walk's view is fixed here, not at its first Next: writes made between this call and Walk
  // stay unseen. An empty prefix takes in every key.
  std::unique_ptr<KeyIterator> Start(std::string_view prefix) {
    std::unique_ptr<KeyIterator> it;
    EXPECT_TRUE(store_->NewKeyIterator(prefix, &it).ok());
    return it;
  }
};

using KeyIteratorTest = test::OnEachBackend<KeyIteratorFixture>;

TEST_P(KeyIteratorTest, WalksItsSnapshotByPrefixInChunks) {
  Open();
  // The keys surround the prefix range: "p" sorts before "p/" and "q" after it, while "p/\xff"
  // tests the upper end, where a bound set too low would lose it.
  for (const std::string key : {"p/1", "p/2", "p/3", "q", "p", "o", "p/\xff"}) {
    Put(key, "v" + key);
  }
  std::unique_ptr<KeyIterator> all = Start("");
  std::unique_ptr<KeyIterator> prefixed = Start("p/");
  // Changes after the walks began stay unseen.
  Put("p/0", "new");
  Put("p/2", "changed");
  ASSERT_TRUE(store_->Delete("p/3").ok());
  // "p/2" still reads "vp/2", so values come from the snapshot as well as keys. Four keys in
  // chunks of 2 also end exactly on a chunk boundary.
  EXPECT_EQ((std::vector<std::string>{"p/1=vp/1", "p/2=vp/2", "p/3=vp/3",
                                      "p/\xff=vp/\xff"}),
            Walk(prefixed.get(), 2, true));
  EXPECT_EQ(
      (std::vector<std::string>{"o", "p", "p/1", "p/2", "p/3", "p/\xff", "q"}),
      Walk(all.get(), 0, false));
  // A walk started now sees "p/0" and no "p/3", which shows that the changes hidden from the
  // earlier walks had really been made.
  EXPECT_EQ((std::vector<std::string>{"p/0", "p/1", "p/2", "p/\xff"}),
            Walk(Start("p/").get(), 3, false));
  EXPECT_TRUE(Walk(Start("zz").get(), 5, false).empty());
}

TEST_P(KeyIteratorTest, ValuesSkipMissingAndExpiredObjects) {
  env_.options.default_ttl_seconds = kTtlSeconds;
  Open();
  Put("a-old", "x");
  env_.clock.AdvanceSeconds(kTtlSeconds + 1);
  // Each key is its own value, so no two share an object and removing those of the "-gone" keys
  // leaves "c" and "e" whole.
  for (const char* key : {"b-gone", "c", "d-gone", "e"}) Put(key, key);
  for (const char* key : {"b-gone", "d-gone"}) {
    test::DeleteRaw(*store_, internal::kObjectStore, ObjectIdOf(*store_, key));
  }
  // With a limit of 1, Next has to pass over skipped keys within a single call. Returning an empty
  // chunk for "a-old" would look like the end, and Walk would stop before "c".
  EXPECT_EQ((std::vector<std::string>{"c=c", "e=e"}),
            Walk(Start("").get(), 1, true));
}

TEST_P(KeyIteratorTest, CloseReleasesLiveIterators) {
  Open();
  Put("a", "1");
  Put("b", "2");
  std::unique_ptr<KeyIterator> it = Start("");
  std::vector<std::string> keys;
  ASSERT_TRUE(it->Next(1, &keys, nullptr).ok());
  // One iterator is closed in mid-walk and one before its first Next, as the two may hold
  // different state.
  std::unique_ptr<KeyIterator> never_used = Start("");
  store_->Close();
  rocksdb::Status s = it->Next(1, &keys, nullptr);
  EXPECT_TRUE(s.IsInvalidArgument());
  EXPECT_EQ("db is closed", std::string(s.getState()));
  // The failed Next left the output as the earlier call had filled it.
  EXPECT_EQ(std::vector<std::string>{"a"}, keys);
  // Both iterators outlive the Close, so their destructors must cope with a store that is already
  // closed.
  it.reset();
  never_used.reset();
  EXPECT_TRUE(store_->NewKeyIterator("", &it).IsInvalidArgument());
}

// The TEST_P bodies run only through these instantiations, once for each value EachBackend yields.
INSTANTIATE_TEST_SUITE_P(Backends, MultiGetTest, test::EachBackend(),
                         test::BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, KeyIteratorTest, test::EachBackend(),
                         test::BackendName);

}  // namespace
}  // namespace vantorel
