// The round trips of a steady Get on PostgreSQL: the key with its expiry
// in one, the object with its metadata in the other, whatever the key's
// expiry and the options that make a Get read the metadata.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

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

INSTANTIATE_TEST_SUITE_P(Gets, PgRoundTripsTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<GetCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vantorel
