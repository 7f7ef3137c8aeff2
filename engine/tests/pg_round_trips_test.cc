// The round trips of a steady Get on PostgreSQL: the key with its expiry
// in one, the object with its metadata in the other, whatever the key's
// expiry and the options that make a Get read the metadata. And a
// MultiGet's, which do not grow with its keys.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "storage/postgres/pg_connection.h"
#include "support/backends.h"
#include "support/store_fixture.h"
#include "support/test_util.h"
#include "vantorel/store.h"

namespace vantorel {
namespace {

constexpr uint64_t kMostRoundTrips = 2;

PutOptions Ttl(uint64_t seconds) {
  PutOptions options;
  options.ttl = std::chrono::seconds(seconds);
  return options;
}

struct GetCase {
  const char* name;
  std::function<void(Options*)> configure;
  // Stores "key" (and whatever else the case needs).
  std::function<void(Store*)> fill;
};

void PrintTo(const GetCase& get_case, std::ostream* out) {
  *out << get_case.name;
}

void KeepDefaults(Options*) {}

const GetCase kCases[] = {
    {"KeyWithoutExpiry", KeepDefaults,
     [](Store* store) { ASSERT_TRUE(store->Put("key", "value").ok()); }},
    {"KeyWithExpiry", KeepDefaults,
     [](Store* store) {
       ASSERT_TRUE(store->Put("key", "value", Ttl(3600)).ok());
     }},
    {"OtherKeyWithExpiry", KeepDefaults,
     [](Store* store) {
       ASSERT_TRUE(store->Put("other", "value", Ttl(3600)).ok());
       ASSERT_TRUE(store->Put("key", "value").ok());
     }},
    {"DefaultTtl",
     [](Options* options) { options->default_ttl_seconds = 3600; },
     [](Store* store) { ASSERT_TRUE(store->Put("key", "value").ok()); }},
    {"NoAccessTimes",
     [](Options* options) { options->track_access_time = false; },
     [](Store* store) { ASSERT_TRUE(store->Put("key", "value").ok()); }},
};

class PgRoundTripsTest : public test::StoreTest,
                         public testing::WithParamInterface<GetCase> {
 protected:
  test::Backend backend() const override { return test::Backend::kPostgres; }
  void SetUp() override {
    if (!test::BackendReachable(backend())) {
      GTEST_SKIP() << "no VANTOREL_TEST_PG_URL";
    }
    GetParam().configure(&env_.options);
    Open();
  }
};

TEST_P(PgRoundTripsTest, SteadyGetTakesAtMostTwo) {
  GetParam().fill(store_.get());
  std::string value;
  ASSERT_TRUE(store_->Get("key", &value).ok());
  const uint64_t before = internal::PgRoundTrips();
  const rocksdb::Status s = store_->Get("key", &value);
  const uint64_t trips = internal::PgRoundTrips() - before;
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ("value", value);
  EXPECT_LE(trips, kMostRoundTrips);
}

// The round trips of a second MultiGet of the first `count` keys "key0"...
uint64_t MultiGetRoundTrips(const Store& store, size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) names.push_back("key" + std::to_string(i));
  const std::vector<std::string_view> keys(names.begin(), names.end());
  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses;
  EXPECT_TRUE(store.MultiGet(keys, &values, &statuses).ok());
  const uint64_t before = internal::PgRoundTrips();
  EXPECT_TRUE(store.MultiGet(keys, &values, &statuses).ok());
  const uint64_t trips = internal::PgRoundTrips() - before;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(statuses[i].ok()) << names[i] << ": " << statuses[i].ToString();
    EXPECT_EQ("value" + std::to_string(i), values[i]);
  }
  return trips;
}

TEST_P(PgRoundTripsTest, MultiGetTakesAsManyForTwoKeysAsForTwenty) {
  GetParam().fill(store_.get());
  for (size_t i = 0; i < 20; ++i) {
    const std::string suffix = std::to_string(i);
    ASSERT_TRUE(store_->Put("key" + suffix, "value" + suffix).ok());
  }
  EXPECT_EQ(MultiGetRoundTrips(*store_, 2), MultiGetRoundTrips(*store_, 20));
}

INSTANTIATE_TEST_SUITE_P(Gets, PgRoundTripsTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<GetCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vantorel
