// Reads of a key's object id with its expiry: Get, MultiGet and GetExpiry
// answer as of one state of the key, even when a write of the key lands
// between their read of the key and their read of its expiry.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/backends.h"
#include "support/store_fixture.h"
#include "support/test_util.h"
#include "util/sync_point.h"
#include "vantorel/store.h"
#include "vantorel/write_batch.h"

namespace vantorel {
namespace {

using test::GetString;

PutOptions Ttl(uint64_t seconds) {
  PutOptions options;
  options.ttl = std::chrono::seconds(seconds);
  return options;
}

// A read of one key, its answer as a string, and the sync point it passes
// between reading the key and reading the key's expiry.
struct Reader {
  const char* name;
  const char* point;
  std::function<std::string(const Store&, const std::string&)> read;
};

std::string MultiGetString(const Store& store, const std::string& key) {
  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses;
  const rocksdb::Status s = store.MultiGet({key}, &values, &statuses);
  if (!s.ok()) return s.ToString();
  if (statuses[0].IsNotFound()) return "NOT_FOUND";
  return statuses[0].ok() ? values[0] : statuses[0].ToString();
}

std::string ExpiryString(const Store& store, const std::string& key) {
  uint64_t expire_at_us = 0;
  const rocksdb::Status s = store.GetExpiry(key, &expire_at_us);
  if (s.IsNotFound()) return "NOT_FOUND";
  if (!s.ok()) return s.ToString();
  return expire_at_us == 0 ? "none" : std::to_string(expire_at_us);
}

void PrintTo(const Reader& reader, std::ostream* out) { *out << reader.name; }

const Reader kReaders[] = {
    {"Get", "Get:AfterKeyRead", GetString},
    {"MultiGet", "MultiGet:AfterKeyRead", MultiGetString},
    {"GetExpiry", "GetExpiry:AfterKeyRead", ExpiryString},
};

// A write that leaves `key` without an expiry, value "new" unless it
// removes the key.
struct Rewrite {
  const char* name;
  std::function<rocksdb::Status(Store*, const std::string&)> write;
};

void PrintTo(const Rewrite& rewrite, std::ostream* out) {
  *out << rewrite.name;
}

const Rewrite kRewrites[] = {
    {"Put", [](Store* s, const std::string& k) { return s->Put(k, "new"); }},
    {"Write",
     [](Store* s, const std::string& k) {
       WriteBatch batch;
       batch.Put(k, "new");
       return s->Write(batch);
     }},
    {"Add",
     [](Store* s, const std::string& k) {
       bool added = false;
       rocksdb::Status status = s->Add(k, "new", &added);
       if (status.ok() && !added) status = rocksdb::Status::Aborted("kept");
       return status;
     }},
    {"Delete", [](Store* s, const std::string& k) { return s->Delete(k); }},
};

// Keys the expiry cache holds, and keys too long for it, whose expiry is
// read from its record.
const std::string kKeys[] = {"k", std::string(100, 'k')};

using KeyReadCase = std::tuple<Reader, Rewrite, std::string>;

class KeyReadTest
    : public test::OnEachBackendWith<test::StoreTest, KeyReadCase> {
 protected:
  void TearDown() override { internal::ClearSyncPoints(); }
};

// The key has expired; another key keeps its object, so its old value is
// still there to be read. What the read may answer: the key as it was
// (expired) or as the rewrite left it, never the old value.
TEST_P(KeyReadTest, RewriteBetweenTheKeyAndItsExpiryIsNeverAMix) {
  const auto& [reader, rewrite, key] = TestCase();
  Open();
  ASSERT_TRUE(store_->Put(key, "old", Ttl(10)).ok());
  Put("keeper", "old");
  env_.clock.AdvanceSeconds(11);
  int rewrites = 0;
  internal::SetSyncPoint(reader.point, [&, rewrite = rewrite, key = key] {
    if (rewrites++ == 0) EXPECT_TRUE(rewrite.write(store_.get(), key).ok());
  });
  const std::string answer = reader.read(*store_, key);
  internal::ClearSyncPoints();
  EXPECT_EQ(1, rewrites);
  const std::string after = reader.read(*store_, key);
  EXPECT_TRUE(answer == "NOT_FOUND" || answer == after)
      << answer << " is neither the expired key nor " << after;
}

INSTANTIATE_TEST_SUITE_P(
    ReadersAndRewrites, KeyReadTest,
    test::EachBackendWith(testing::Combine(testing::ValuesIn(kReaders),
                                           testing::ValuesIn(kRewrites),
                                           testing::ValuesIn(kKeys))),
    test::CaseOnBackendName<KeyReadCase>(
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             std::get<1>(info.param).name +
             (std::get<2>(info.param).size() > 1 ? "LongKey" : "CachedKey");
    }));

}  // namespace
}  // namespace vantorel
