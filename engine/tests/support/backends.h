// The backends the engine's behaviour suites run on, as one fixture
// parameter: RocksDB, and PostgreSQL, whose instances run when
// VANTOREL_TEST_PG_URL names a server's database and skip otherwise (CTest
// sets it; by hand, start one with scripts/pg_test_cluster.py start /tmp
// and export the URL it prints).
//
// A suite on every backend:
//   using PutTest = test::OnEachBackend<PutFixture>;
//   TEST_P(PutTest, ...) { ... }
//   INSTANTIATE_TEST_SUITE_P(Backends, PutTest, test::EachBackend(),
//                            test::BackendName);
// and one with cases of its own, each on every backend:
//   class PutCaseTest : public test::OnEachBackendWith<PutFixture, Case> {};
//   TEST_P(PutCaseTest, ...) { ... TestCase() ... }
//   INSTANTIATE_TEST_SUITE_P(Cases, PutCaseTest,
//                            test::EachBackendWith(testing::ValuesIn(kCases)),
//                            test::CaseOnBackendName<Case>(name_of_case));

#ifndef VANTOREL_TESTS_SUPPORT_BACKENDS_H_
#define VANTOREL_TESTS_SUPPORT_BACKENDS_H_

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/test_util.h"

namespace vantorel::test {

enum class Backend { kRocksDb, kPostgres };

// RocksDB, then PostgreSQL, whatever the environment: CTest lists a
// binary's tests when it is built, without the variable it sets for runs.
std::vector<Backend> Backends();
// Whether tests on `backend` can run here: PostgreSQL's need
// VANTOREL_TEST_PG_URL.
bool BackendReachable(Backend backend);
inline auto EachBackend() { return testing::ValuesIn(Backends()); }
template <typename Generator>
auto EachBackendWith(Generator cases) {
  return testing::Combine(EachBackend(), cases);
}

// "RocksDb" or "Postgres", for test names.
const char* BackendLabel(Backend backend);
std::string BackendName(const testing::TestParamInfo<Backend>& info);

// The name of a (backend, case) instance: the case's name as `name_of`
// gives it for a TestParamInfo<Case>, then the backend's.
template <typename Case, typename NameOf>
auto CaseOnBackendName(NameOf name_of) {
  return [name_of](
             const testing::TestParamInfo<std::tuple<Backend, Case>>& info) {
    const testing::TestParamInfo<Case> of_case(std::get<1>(info.param),
                                               info.index);
    return std::string(name_of(of_case)) + "_" +
           BackendLabel(std::get<0>(info.param));
  };
}

// A location for a new store: `dir`/`name` for RocksDB, the URL of a store
// of a fresh name in VANTOREL_TEST_PG_URL's database for PostgreSQL.
std::string NewLocation(Backend backend, const ScratchDir& dir,
                        const std::string& name);

// `Fixture` (a StoreTest) run on each backend.
template <typename Fixture>
class OnEachBackend : public Fixture,
                      public testing::WithParamInterface<Backend> {
 protected:
  Backend backend() const override { return GetParam(); }
  void SetUp() override {
    if (!BackendReachable(backend())) GTEST_SKIP() << "no VANTOREL_TEST_PG_URL";
    Fixture::SetUp();
  }
};

// `Fixture` (a StoreTest) run on each backend with each case.
template <typename Fixture, typename Case>
class OnEachBackendWith
    : public Fixture,
      public testing::WithParamInterface<std::tuple<Backend, Case>> {
 protected:
  using Param = testing::WithParamInterface<std::tuple<Backend, Case>>;
  Backend backend() const override { return std::get<0>(Param::GetParam()); }
  static const Case& TestCase() { return std::get<1>(Param::GetParam()); }
  void SetUp() override {
    if (!BackendReachable(backend())) GTEST_SKIP() << "no VANTOREL_TEST_PG_URL";
    Fixture::SetUp();
  }
};

}  // namespace vantorel::test

#endif  // VANTOREL_TESTS_SUPPORT_BACKENDS_H_
