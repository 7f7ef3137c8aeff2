// KindOf tells the failures callers must distinguish by the engine's mark,
// never by the message.

#include "vantorel/failure.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/test_util.h"
#include "util/failure_mark.h"
#include "vantorel/store.h"

namespace vantorel::test {
namespace {

TEST(FailureKindTest, EngineFailuresCarryTheirKind) {
  ScratchDir dir;
  auto writer = OpenStore(dir.Sub("db"));
  std::unique_ptr<Store> second;
  const rocksdb::Status in_use = Store::Open(dir.Sub("db"), &second, Options());
  std::unique_ptr<Store> reader;
  ASSERT_TRUE(Store::OpenReadOnly(dir.Sub("db"), &reader, Options()).ok());
  std::string value;
  const struct {
    const char* name;
    rocksdb::Status status;
    FailureKind kind;
  } cases[] = {
      {"write on a read-only store", reader->Put("k", "v"),
       FailureKind::kReadOnly},
      {"second writer", in_use, FailureKind::kStoreInUse},
      {"missing key", writer->Get("k", &value), FailureKind::kOther},
      {"closed store", Store(Options()).Put("k", "v"), FailureKind::kOther},
      {"success", writer->Put("k", "v"), FailureKind::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind, KindOf(c.status))
        << c.name << ": " << c.status.ToString();
  }
  EXPECT_EQ("Not implemented: store is open read-only",
            cases[0].status.ToString());
}

// The mark decides: other words keep the kind, the same words without the
// mark do not, and a mark on another code or a severity the database
// library sets on its own errors is no kind.
TEST(FailureKindTest, DecidedByTheMarkNotTheMessage) {
  using internal::WithKind;
  const rocksdb::Status reworded_read_only = WithKind(
      rocksdb::Status::NotSupported("writes are refused here"),
      FailureKind::kReadOnly);
  const rocksdb::Status reworded_in_use = WithKind(
      rocksdb::Status::IOError("someone else writes"),
      FailureKind::kStoreInUse);
  EXPECT_EQ(FailureKind::kReadOnly, KindOf(reworded_read_only));
  EXPECT_EQ(FailureKind::kStoreInUse, KindOf(reworded_in_use));
  EXPECT_EQ("Not implemented: writes are refused here",
            reworded_read_only.ToString());

  EXPECT_EQ(FailureKind::kOther,
            KindOf(rocksdb::Status::NotSupported("store is open read-only")));
  EXPECT_EQ(FailureKind::kOther,
            KindOf(rocksdb::Status::IOError(
                "store at x is already open for writing")));
  EXPECT_EQ(FailureKind::kOther,
            KindOf(WithKind(rocksdb::Status::IOError("x"),
                            FailureKind::kReadOnly)));
  EXPECT_EQ(FailureKind::kOther,
            KindOf(rocksdb::Status(rocksdb::Status::IOError("background"),
                                   rocksdb::Status::kUnrecoverableError)));
}

}  // namespace
}  // namespace vantorel::test
