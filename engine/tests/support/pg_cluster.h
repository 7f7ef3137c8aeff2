// The PostgreSQL server the tests of one binary use: the one
// VANTOREL_TEST_PG_URL names (its database's URL, without a store), or a
// throwaway cluster (scripts/pg_test_cluster.py) started before the first
// test and removed after the last.
//
// A binary that uses it registers the environment once:
//   const auto* const kCluster =
//       ::testing::AddGlobalTestEnvironment(vantorel::test::NewPgCluster());

#ifndef VANTOREL_TESTS_SUPPORT_PG_CLUSTER_H_
#define VANTOREL_TESTS_SUPPORT_PG_CLUSTER_H_

#include <string>

#include "gtest/gtest.h"

namespace vantorel::test {

::testing::Environment* NewPgCluster();

// Whether the cluster is this binary's own (so a test may change its
// server-wide settings).
bool OwnsPgCluster();

// The database's URL without a store: "postgresql:///vantorel?host=...".
const std::string& PgDatabaseUrl();

// `url` with `param` ("name=value") added to its query.
std::string WithParam(const std::string& url, const std::string& param);

// The URL of the store `store` (percent-encoded here).
std::string PgStoreUrl(const std::string& store);

// A store name no other test of any process uses.
std::string FreshStoreName();

// Runs `sql` on a connection of its own to the database and returns the
// first field of the first row ("" when none), failing the test on error.
std::string PgQuery(const std::string& sql);

}  // namespace vantorel::test

#endif  // VANTOREL_TESTS_SUPPORT_PG_CLUSTER_H_
