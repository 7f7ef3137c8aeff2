#include <chrono>
#include <thread>

#include "storage/open_database.h"
#include "support/pg_cluster.h"
#include "support/storage_backends.h"

namespace vantorel::test {

namespace {

const std::string kApplicationName = "application_name=";

class Postgres : public StorageBackend {
 public:
  std::string name() const override { return "Postgres"; }
  // Its connections are named after the store, for AwaitLockWaiter.
  std::string NewPlace() override {
    const std::string store = FreshStoreName();
    return WithParam(PgStoreUrl(store), kApplicationName + store);
  }
  rocksdb::Status Open(const std::string& place, internal::OpenMode mode,
                       std::unique_ptr<internal::Database>* out) override {
    return internal::OpenPostgresDatabase(place, Options(), mode, out);
  }
  bool AwaitLockWaiter(const std::string& place) override {
    const std::string application =
        place.substr(place.find(kApplicationName) + kApplicationName.size());
    // Watches the server's lock table until a wait shows (bounded, so a
    // fault fails the test instead of hanging it).
    for (int i = 0; i < 3000; ++i) {
      if (PgQuery("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a "
                  "USING (pid) WHERE l.locktype = 'advisory' AND NOT "
                  "l.granted AND a.application_name = '" +
                  application + "'") != "0") {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no transaction came to wait for a lock";
    return false;
  }
};

}  // namespace

StorageBackend* PostgresBackend() {
  static Postgres backend;
  return &backend;
}

}  // namespace vantorel::test
