// A test fixture owning one store in a scratch directory, opened with
// recording sinks and a fake clock.

#ifndef VANTOREL_TESTS_SUPPORT_STORE_FIXTURE_H_
#define VANTOREL_TESTS_SUPPORT_STORE_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/backends.h"
#include "support/consistency.h"
#include "support/test_util.h"
#include "vantorel/store.h"

namespace vantorel::test {

class StoreTest : public testing::Test {
 protected:
  // The backend the store is on: RocksDB unless the fixture runs on each
  // (OnEachBackend, support/backends.h).
  virtual Backend backend() const { return Backend::kRocksDb; }

  // Where the store is: the same all through the test.
  const std::string& location() {
    if (location_.empty()) location_ = NewLocation(backend(), dir_, "db");
    return location_;
  }

  // (Re)opens the store with the current env_.options.
  void Open() {
    store_.reset();
    store_ = OpenStore(location(), env_.options);
  }

  void Put(const std::string& key, const std::string& value) {
    rocksdb::Status s = store_->Put(key, value);
    ASSERT_TRUE(s.ok()) << s.ToString();
  }

  // Consistency violations; orphans count as one only with gc on.
  std::vector<std::string> Problems(bool allow_dangling_keys = false) const {
    ConsistencyRules rules;
    rules.forbid_orphans = env_.options.enable_gc;
    rules.allow_dangling_keys = allow_dangling_keys;
    return CheckConsistency(*store_, rules);
  }

  ScratchDir dir_;
  Instrumented env_;
  std::unique_ptr<Store> store_;

 private:
  std::string location_;
};

}  // namespace vantorel::test

#endif  // VANTOREL_TESTS_SUPPORT_STORE_FIXTURE_H_
