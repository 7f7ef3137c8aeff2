// The in-memory filter of keys that may carry an expiry.

#include "cache/expiry_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorel::internal {
namespace {

// An added key must be found every time, since a miss would pass off a key with an expiry as
// having none.
TEST(ExpiryFilterTest, KeepsEveryKeyAddedAndRejectsMostOthers) {
  ExpiryFilter filter(size_t{1} << 20);
  constexpr int kKeys = 20000;
  for (int i = 0; i < kKeys; ++i) filter.Add("expiring/" + std::to_string(i));
  int false_positives = 0;
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_TRUE(filter.MayHaveExpiry("expiring/" + std::to_string(i)));
    false_positives += filter.MayHaveExpiry("plain/" + std::to_string(i));
  }
  // No plain key was added, so each hit here is a false positive; at most 199 of 20000 may occur.
  EXPECT_LT(false_positives, kKeys / 100);
}

TEST(ExpiryFilterTest, ATinyFilterStillKeepsItsKeys) {
  ExpiryFilter filter(0);  // one word
  filter.Add("a");
  // The empty string counts as a key too.
  filter.Add("");
  EXPECT_TRUE(filter.MayHaveExpiry("a"));
  EXPECT_TRUE(filter.MayHaveExpiry(""));
}

}  // namespace
}  // namespace vantorel::internal
