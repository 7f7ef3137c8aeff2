// The backends the suites run on are listed whatever the environment: CTest
// lists a binary's tests once it is built, without the URL it gives runs.

#include "support/backends.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vantorel::test {
namespace {

TEST(BackendsTest, PostgresIsListedEvenWithoutItsUrl) {
  const char* given = std::getenv("VANTOREL_TEST_PG_URL");
  const std::string kept = given == nullptr ? "" : given;
  unsetenv("VANTOREL_TEST_PG_URL");
  EXPECT_EQ(Backends(),
            (std::vector<Backend>{Backend::kRocksDb, Backend::kPostgres}));
  EXPECT_FALSE(BackendReachable(Backend::kPostgres));
  EXPECT_TRUE(BackendReachable(Backend::kRocksDb));
  if (given != nullptr) setenv("VANTOREL_TEST_PG_URL", kept.c_str(), 1);
}

}  // namespace
}  // namespace vantorel::test
