#include "support/backends.h"

#include <cstdlib>

#include "support/pg_cluster.h"

namespace vantorel::test {

namespace {

// The server's database the PostgreSQL instances use; null when unset.
const char* PgDatabase() { return std::getenv("VANTOREL_TEST_PG_URL"); }

}  // namespace

std::vector<Backend> Backends() {
  return {Backend::kRocksDb, Backend::kPostgres};
}

bool BackendReachable(Backend backend) {
  return backend == Backend::kRocksDb || PgDatabase() != nullptr;
}

const char* BackendLabel(Backend backend) {
  return backend == Backend::kRocksDb ? "RocksDb" : "Postgres";
}

std::string BackendName(const testing::TestParamInfo<Backend>& info) {
  return BackendLabel(info.param);
}

std::string NewLocation(Backend backend, const ScratchDir& dir,
                        const std::string& name) {
  if (backend == Backend::kRocksDb) return dir.Sub(name);
  // Store names are letters, digits and underscores: nothing to encode.
  return WithParam(PgDatabase(), "store=" + FreshStoreName());
}

}  // namespace vantorel::test
