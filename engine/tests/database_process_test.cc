// Stores and fork(): a child of a process that has opened a store cannot
// run the database's background work, so it is refused a store at once
// instead of hanging at its first flush; a store it inherited refuses every
// call; and it ends when it exits.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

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


// The files of the store's directory with their sizes, the info log left
// out (the database may write to it at any time).
std::map<std::string, uintmax_t> Files(const std::string& path) {
  std::map<std::string, uintmax_t> files;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("LOG", 0) != 0) files[name] = entry.file_size();
  }
  return files;
}

struct InheritedCall {
  const char* name;
  std::function<rocksdb::Status(Store& store, KeyIterator& walk)> call;
};

std::string kCheckpointDir;
uint64_t count = 0;
bool added = false;
std::string text;
std::vector<std::string> texts;

const InheritedCall kInheritedCalls[] = {
    {"Put", [](Store& s, KeyIterator&) { return s.Put("k", "child"); }},
    {"PutWithExpiry",
     [](Store& s, KeyIterator&) {
       PutOptions expiry;
       expiry.ttl = std::chrono::seconds(60);
       return s.Put("k", "child", expiry);
     }},
    {"Write",
     [](Store& s, KeyIterator&) {
       WriteBatch batch;
       batch.Put("k", "child");
       return s.Write(batch);
     }},
    {"Add", [](Store& s, KeyIterator&) { return s.Add("n", "v", &added); }},
    {"Delete", [](Store& s, KeyIterator&) { return s.Delete("k"); }},
    {"Take", [](Store& s, KeyIterator&) { return s.Take("k", &text); }},
    {"Touch",
     [](Store& s, KeyIterator&) { return s.Touch("k", PutOptions()); }},
    {"Get", [](Store& s, KeyIterator&) { return s.Get("k", &text); }},
    {"GetExpiry",
     [](Store& s, KeyIterator&) { return s.GetExpiry("k", &count); }},
    {"GetObjectId",
     [](Store& s, KeyIterator&) { return s.GetObjectId("k", &text); }},
    {"Sweep", [](Store& s, KeyIterator&) { return s.Sweep(&count); }},
    {"ExpireKeys", [](Store& s, KeyIterator&) { return s.ExpireKeys(&count); }},
    {"Prune", [](Store& s, KeyIterator&) { return s.Prune(0, 0, &count); }},
    {"EvictLRU", [](Store& s, KeyIterator&) { return s.EvictLRU(0, &count); }},
    {"EnforceSizeLimit",
     [](Store& s, KeyIterator&) { return s.EnforceSizeLimit(&count); }},
    {"Compact", [](Store& s, KeyIterator&) { return s.Compact(); }},
    {"Flush", [](Store& s, KeyIterator&) { return s.Flush(); }},
    {"Refresh", [](Store& s, KeyIterator&) { return s.Refresh(); }},
    {"CountKeys", [](Store& s, KeyIterator&) { return s.CountKeys(&count); }},
    {"RecountBytes",
     [](Store& s, KeyIterator&) { return s.RecountBytes(&count); }},
    {"ListKeys",
     [](Store& s, KeyIterator&) { return s.ListKeys(&texts, 10, ""); }},
    {"Checkpoint",
     [](Store& s, KeyIterator&) { return s.Checkpoint(kCheckpointDir); }},
    {"NextOfAWalkMadeBefore",
     [](Store&, KeyIterator& walk) { return walk.Next(10, &texts, nullptr); }},
};

class InheritedStoreTest : public testing::TestWithParam<InheritedCall> {};

// The child's call must fail at once, write nothing (its writes would go
// into the parent's log through the shared file offset), and the child's
// destruction of the store and of a walk must not touch the database.
TEST_P(InheritedStoreTest, RefusesInTheChildAndWritesNothing) {
  ScratchDir dir;
  kCheckpointDir = dir.Sub("checkpoint");
  const std::string path = dir.Sub("db");
  auto store = test::OpenStore(path);
  ASSERT_TRUE(store->Put("k", "parent").ok());
  // Large enough to start the hashing threads.
  WriteBatch large;
  for (int i = 0; i < 64; ++i) {
    large.Put("large" + std::to_string(i),
              std::string(8 << 10, 'v') + std::to_string(i));
  }
  ASSERT_TRUE(store->Write(large).ok());
  ASSERT_TRUE(store->Flush().ok());
  std::unique_ptr<KeyIterator> walk;
  ASSERT_TRUE(store->NewKeyIterator("", &walk).ok());
  const auto before = Files(path);

  const std::string answer = test::RunInForkedChild(
      [&] {
        const rocksdb::Status s = GetParam().call(*store, *walk);
        walk.reset();
        store.reset();
        return s.ToString();
      },
      std::chrono::seconds(10));
  EXPECT_EQ(
      "Not implemented: store was opened in another process; open it again "
      "in this one",
      answer);
  EXPECT_EQ(before, Files(path));
  EXPECT_FALSE(std::filesystem::exists(kCheckpointDir));
  EXPECT_EQ("parent", test::GetString(*store, "k"));
  walk.reset();
  store.reset();
  // The store opens again, whole.
  EXPECT_EQ("parent", test::GetString(*test::OpenStore(path), "k"));
}

INSTANTIATE_TEST_SUITE_P(Calls, InheritedStoreTest,
                         testing::ValuesIn(kInheritedCalls),
                         [](const auto& info) { return info.param.name; });

// What the parent has of the database when it forks.
enum class ParentHolds {
  kWriterOpen,
  kWriterClosed,
  kReaderOpen,
  kReaderClosed
};

std::string exit_marker;
void MarkExit() { std::ofstream(exit_marker) << "ran"; }

class ForkedExitTest : public testing::TestWithParam<ParentHolds> {};

// The library's process-wide timer and thread pools are destroyed at exit;
// a child's copies wait there for threads that stayed in the parent. A
// child must end when it calls exit(), with its status, running the exit
// handlers it registered and flushing its C streams.
TEST_P(ForkedExitTest, ChildEndsWhenItExitsNormally) {
  ScratchDir dir;
  const std::string path = dir.Sub("db");
  test::OpenStore(path)->Put("k", "v");
  std::unique_ptr<Store> store;
  const bool reader = GetParam() == ParentHolds::kReaderOpen ||
                      GetParam() == ParentHolds::kReaderClosed;
  ASSERT_TRUE((reader ? Store::OpenReadOnly(path, &store, Options())
                      : Store::Open(path, &store, Options()))
                  .ok());
  if (GetParam() == ParentHolds::kWriterClosed ||
      GetParam() == ParentHolds::kReaderClosed) {
    store->Close();
  }
  exit_marker = dir.Sub("exit-handler-ran");
  const std::string buffered = dir.Sub("buffered");
  const std::string answer = test::RunInForkedChild(
      [&] {
        std::atexit(&MarkExit);
        std::FILE* file = std::fopen(buffered.c_str(), "w");
        std::fputs("flushed at exit", file);
        std::exit(7);
        return std::string();
      },
      std::chrono::seconds(10));
  EXPECT_EQ("child ended with wait status " + std::to_string(7 << 8), answer);
  EXPECT_TRUE(std::filesystem::exists(exit_marker));
  std::string written;
  std::getline(std::ifstream(buffered), written);
  EXPECT_EQ("flushed at exit", written);
}

INSTANTIATE_TEST_SUITE_P(
    ParentStates, ForkedExitTest,
    testing::Values(ParentHolds::kWriterOpen, ParentHolds::kWriterClosed,
                    ParentHolds::kReaderOpen, ParentHolds::kReaderClosed),
    [](const auto& info) {
      switch (info.param) {
        case ParentHolds::kWriterOpen:
          return "WriterOpen";
        case ParentHolds::kWriterClosed:
          return "WriterClosed";
        case ParentHolds::kReaderOpen:
          return "ReaderOpen";
        case ParentHolds::kReaderClosed:
          return "ReaderClosed";
      }
      return "";
    });

}  // namespace
}  // namespace vantorel
