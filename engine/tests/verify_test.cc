// Verify: silent on sound stores (orphans, normalized digests, keys left by
// maintenance), and each kind of damage planted through the database is
// reported under its kind and names the object.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "codec/format.h"
#include "support/backends.h"
#include "support/store_fixture.h"
#include "support/store_peek.h"
#include "support/test_util.h"
#include "vantorel/store.h"

namespace vantorel::test {
namespace {

using internal::ColumnFamily;

class VerifyFixture : public StoreTest {
 protected:
  // Done in the constructor so that it takes effect before a test calls Open with these options.
  VerifyFixture() { env_.options.trace_sink.reset(); }

  // Damage shows up in the report, not in the status: Verify is expected to return OK even for a
  // damaged store.
  VerifyReport Verify(bool deep) {
    VerifyReport report;
    const rocksdb::Status s = store_->Verify(deep, &report);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return report;
  }
};

using VerifyTest = test::OnEachBackend<VerifyFixture>;

// The problem kinds found, in order, then the dangling keys if any.
std::string Summary(const VerifyReport& report) {
  // A sound store gives an empty string. Dangling keys have their own counter outside
  // problem_counts, so they are appended last and can appear while the list of problems is empty.
  std::string out;
  for (const auto& [kind, count] : report.problem_counts) {
    out += (out.empty() ? "" : " ") + kind + "=" + std::to_string(count);
  }
  if (report.dangling_keys != 0) {
    out += (out.empty() ? "" : " ") + std::string("dangling_keys=") +
           std::to_string(report.dangling_keys);
  }
  return out;
}

TEST_P(VerifyTest, SoundStoreWithOrphansNormalizationAndMaintenance) {
  // Without garbage collection, deleting "gone" leaves its object behind as the orphan this test
  // needs.
  env_.options.enable_gc = false;
  env_.options.normalization_mode = NormalizationMode::ASCII;
  Open();
  Put("idle", "removed by prune");
  // Separates "idle" from the later values by 100 seconds, so that Prune with 50 removes its
  // object alone. The key itself stays and becomes the one dangling key expected below.
  env_.clock.AdvanceSeconds(100);
  Put("a", "Hello  World");
  Put("b", "hello world");  // the same object under ASCII normalization
  Put("gone", "an orphan once deleted");
  ASSERT_TRUE(store_->Delete("gone").ok());
  uint64_t pruned = 0;
  ASSERT_TRUE(store_->Prune(0, 50, &pruned).ok());
  ASSERT_EQ(1u, pruned);

  for (bool deep : {false, true}) {
    const VerifyReport report = Verify(deep);
    EXPECT_EQ("dangling_keys=1", Summary(report));
    EXPECT_TRUE(report.problems.empty());
    // The keys are idle, a and b. The objects are the one shared by a and b, and the orphan. Its
    // 22 bytes are added to the 12 of "Hello  World": the shared object keeps the bytes of the
    // first Put, not the 11 of "hello world".
    EXPECT_EQ(3u, report.keys_checked);
    EXPECT_EQ(2u, report.objects_checked);
    EXPECT_EQ(12u + 22u, report.bytes_checked);
  }
}

// A store's values may have been stored under any mode (and size limit):
// deep verification under other options must find the same sound store.
class VerifyAcrossModesTest
    : public test::OnEachBackendWith<VerifyFixture, NormalizationMode> {};

TEST_P(VerifyAcrossModesTest, DeepVerifyAcceptsDigestsOfEveryMode) {
  const NormalizationMode modes[] = {
      NormalizationMode::NONE, NormalizationMode::WHITESPACE,
      NormalizationMode::ASCII, NormalizationMode::UNICODE};
  for (NormalizationMode mode : modes) {
    env_.options.normalization_mode = mode;
    env_.options.normalization_max_bytes = 8;  // longer values hash raw
    Open();
    // The tag makes the values of each mode distinct, so no two modes share an object, and lets a
    // key be found later by the mode's number.
    const std::string tag = std::to_string(static_cast<int>(mode));
    Put("short " + tag, " \xc3\x89  e " + tag);  // 8 bytes: normalized
    Put("long " + tag, "  Hello   World, at length  " + tag);
  }
  // Verification now runs under a mode and a size limit that need not match those a value was
  // stored with.
  env_.options.normalization_mode = TestCase();
  env_.options.normalization_max_bytes = 0;
  Open();
  EXPECT_EQ("", Summary(Verify(/*deep=*/true)));

  // A changed value is still found.
  PutRaw(*store_, internal::kObjectStore, ObjectIdOf(*store_, "long 1"),
         "  hello   world, at length  X");
  // The replacement is as long as the original, so no size_mismatch joins in. The final X matters:
  // a change of letter case alone could disappear under a mode that folds case.
  EXPECT_EQ("digest_mismatch=1", Summary(Verify(/*deep=*/true)));
}

std::string ModeName(const testing::TestParamInfo<NormalizationMode>& info) {
  static const char* const kNames[] = {"None", "Whitespace", "Ascii",
                                       "Unicode"};
  // The table is indexed by enumerator value, so its order must follow the enum, and a new mode
  // needs a name here too.
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(
    ReadUnder, VerifyAcrossModesTest,
    test::EachBackendWith(testing::Values(NormalizationMode::NONE, NormalizationMode::WHITESPACE,
                    NormalizationMode::ASCII, NormalizationMode::UNICODE)),
    test::CaseOnBackendName<NormalizationMode>(
    ModeName));

TEST_P(VerifyTest, ClosedStoreAndNullReport) {
  // Each of the two calls breaks one precondition only, so the message shows which check rejected
  // it.
  Store never_opened{Options()};
  VerifyReport report;
  EXPECT_EQ("Invalid argument: db is closed",
            never_opened.Verify(false, &report).ToString());
  Open();
  EXPECT_EQ("Invalid argument: report is null",
            store_->Verify(false, nullptr).ToString());
}

TEST_P(VerifyTest, KeepsABoundedListOfExamples) {
  Open();
  Put("k", "v");
  const std::string id = ObjectIdOf(*store_, "k");
  // The time is part of the index key, so the same object gets 150 separate stale entries. The
  // count must cover them all although the list of examples stops at kMaxProblemExamples; the
  // entry that belongs to "k" is not counted.
  for (uint64_t time = 1; time <= 150; ++time) {
    PutRaw(*store_, internal::kLruIndex, internal::MakeLRUKey(time, id), "");
  }
  const VerifyReport report = Verify(false);
  EXPECT_EQ("stale_lru_entry=150", Summary(report));
  EXPECT_EQ(VerifyReport::kMaxProblemExamples, report.problems.size());
  EXPECT_EQ(id, report.problems.back().object_id);
}

// Damage planted in a store holding k1 and k2 (one object) and k3.
struct Damage {
  const char* name;
  std::function<void(const Store&)> plant;
  // Two cases plant the same changed bytes and differ only in this flag: with it the change is
  // reported, without it the report stays empty.
  bool deep;
  std::string expected;   // Summary() of the report
  const char* names_key;  // whose object the first example names, or ""
};

// Both fillers have full length, so the records planted with them are well formed and wrong only
// in naming something that does not exist.
const std::string kMissingId(internal::kObjectIdBytes, 'm');
const std::string kUnknownDigest(internal::kDigestBytes, 'd');

std::string IdOf(const Store& store, const char* key) {
  return ObjectIdOf(store, key);
}

// The digest k3's object is stored under.
std::string DigestOfK3(const Store& store) {
  // Reads the digest from the stored metadata instead of computing it, so a planted entry lands on
  // the very key the store uses for k3.
  internal::ObjectMeta meta;
  internal::ObjectMeta::Deserialize(
      FamilyContents(store, internal::kObjectMeta)[IdOf(store, "k3")], &meta);
  return meta.digest;
}

class VerifyDamageTest
    : public test::OnEachBackendWith<VerifyFixture, Damage> {};

TEST_P(VerifyDamageTest, ReportsTheDamageUnderItsKind) {
  Open();
  Put("k1", "shared value");
  Put("k2", "shared value");
  Put("k3", "value three");
  // Shows that the store is sound beforehand, so whatever is reported later comes from the planted
  // damage.
  ASSERT_EQ("", Summary(Verify(true)));
  TestCase().plant(*store_);
  const VerifyReport report = Verify(TestCase().deep);
  EXPECT_EQ(TestCase().expected, Summary(report));
  if (*TestCase().names_key != '\0') {
    ASSERT_FALSE(report.problems.empty());
    // The id can still be looked up after the damage, since no case overwrites the key records of
    // k1, k2 or k3.
    EXPECT_EQ(IdOf(*store_, TestCase().names_key),
              report.problems.front().object_id);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyDamageTest,
    test::EachBackendWith(testing::Values(
        Damage{"CountOffByOne",
               [](const Store& s) {
                 // k1 and k2 share one object, so its true count is 2 and 3 is one too many.
                 PutRaw(s, internal::kRefcount, IdOf(s, "k1"),
                        internal::EncodeRefcount(3));
               },
               false, "count_mismatch=1", "k1"},
        Damage{"DedupEntryNamesMissingObject",
               [](const Store& s) {
                 PutRaw(s, internal::kDedupIndex, kUnknownDigest, kMissingId);
               },
               false, "dedup_names_missing_object=1", ""},
        Damage{"DedupEntryNamesAnotherObject",
               [](const Store& s) {
                 // One write, two findings: the entry leads to an object with a different digest,
                 // and k3's object is left without an entry of its own.
                 PutRaw(s, internal::kDedupIndex, DigestOfK3(s), IdOf(s, "k1"));
               },
               false, "dedup_digest_mismatch=1 missing_dedup_entry=1", "k3"},
        Damage{"ValueBytesChangedFoundByDeep",
               [](const Store& s) {
                 // "value thr3e" has the same 11 bytes in length as "value three", so the recorded
                 // size still agrees and only the digest can reveal the change.
                 PutRaw(s, internal::kObjectStore, IdOf(s, "k3"),
                        "value thr3e");
               },
               true, "digest_mismatch=1", "k3"},
        Damage{"ValueBytesChangedUnseenWithoutDeep",
               [](const Store& s) {
                 PutRaw(s, internal::kObjectStore, IdOf(s, "k3"),
                        "value thr3e");
               },
               false, "", ""},
        Damage{"ValueOfAnotherSize",
               [](const Store& s) {
                 // Five bytes instead of 11: the size alone gives this away, so no deep run is
                 // needed.
                 PutRaw(s, internal::kObjectStore, IdOf(s, "k3"), "short");
               },
               false, "size_mismatch=1", "k3"},
        Damage{"KeyNamingMissingObject",
               [](const Store& s) {
                 // A key without an object is counted as dangling and not as a problem, so there
                 // is no example to name.
                 PutRaw(s, internal::kUserKv, "k4", kMissingId);
               },
               false, "dangling_keys=1", ""},
        Damage{"ValueWithoutCount",
               [](const Store& s) {
                 // Only the value is planted, with neither count nor metadata, and that gives a
                 // single finding for the object.
                 PutRaw(s, internal::kObjectStore, kMissingId, "stray");
               },
               false, "incomplete_object=1", ""},
        Damage{"MalformedCount",
               [](const Store& s) {
                 // Four characters that do not decode as a count: this is reported as undecodable,
                 // not as a count mismatch.
                 PutRaw(s, internal::kRefcount, IdOf(s, "k3"), "1234");
               },
               false, "undecodable_record=1", "k3"},
        Damage{"MalformedMetadata",
               [](const Store& s) {
                 // Unreadable metadata also leaves k3's dedup and LRU entries with nothing to
                 // match, so one bad record gives three findings. The test does not fix which of
                 // them comes first.
                 PutRaw(s, internal::kObjectMeta, IdOf(s, "k3"), "junk");
               },
               false,
               "dedup_digest_mismatch=1 stale_lru_entry=1 "
               "undecodable_record=1",
               ""})),
    test::CaseOnBackendName<Damage>(
    [](const testing::TestParamInfo<Damage>& info) { return info.param.name; }));

// A parameterized suite runs only once instantiated; this covers the VerifyTest cases, while the
// two suites above have their own.
INSTANTIATE_TEST_SUITE_P(Backends, VerifyTest, test::EachBackend(),
                         test::BackendName);

}  // namespace
}  // namespace vantorel::test
