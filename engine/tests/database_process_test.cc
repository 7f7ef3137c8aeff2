// Stores and fork(): a child of a process that has opened a store cannot
// run the database's background work, so it is refused a store at once
// instead of hanging at its first flush.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/forked_child.h"
#include "support/test_util.h"
#include "vantorel/store.h"

namespace vantorel {
namespace {

using test::ScratchDir;

constexpr const char* kForkedOpenRefusal =
    "Not implemented: cannot open a store in a process forked from one that "
    "has opened a store: the database's background threads do not survive "
    "fork(); open it in a freshly started process (in Python, one started "
    "with the \"spawn\" or \"forkserver\" multiprocessing method)";

TEST(DatabaseProcessTest, ChildOfAStoreOpeningProcessIsRefusedAtOnce) {
  ScratchDir dir;
  auto parent = test::OpenStore(dir.Sub("parent"));
  ASSERT_TRUE(parent->Put("k", "parent").ok());
  parent->Close();
  const std::string statuses = test::RunInForkedChild([&] {
    std::unique_ptr<Store> store;
    rocksdb::Status s = Store::Open(dir.Sub("child"), &store, Options());
    // Closing a store with something to flush is where the child would
    // hang.
    if (s.ok()) s = store->Put("k", "child");
    std::string answers = s.ToString() + "\n";
    answers +=
        Store::OpenReadOnly(dir.Sub("parent"), &store, Options()).ToString();
    return answers;
  });
  EXPECT_EQ(std::string(kForkedOpenRefusal) + "\n" + kForkedOpenRefusal,
            statuses);
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("child")));
  // The parent opens stores as before.
  auto again = test::OpenStore(dir.Sub("parent"));
  EXPECT_EQ("parent", test::GetString(*again, "k"));
}

}  // namespace
}  // namespace vantorel
