/*
 * Pins the byte layouts of stored records and the uniqueness of object ids. Expected bytes are
 * spelled out by hand rather than built with the encoder, so a change that encodes and decodes
 * consistently but differs from existing data still fails. Malformed input is covered per codec:
 * metadata falls back to a bare digest, while a refcount reports corruption. The id tests draw
 * from several threads and from a forked child, where generator state could be shared or copied.
 */
#include "codec/format.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "codec/object_id.h"
#include "support/forked_child.h"

namespace vantorel::internal {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(ObjectMetaTest, SerializesFieldsLittleEndianAfterLengthPrefix) {
  ObjectMeta meta;
  meta.digest = std::string(32, '\xAB');
  meta.created_at_us = 1;
  meta.last_access_us = 2;
  meta.size_bytes = 3;
  // The prefix 0x20 is the digest's 32 bytes; with three 8-byte integers the record takes 4 + 32 +
  // 24 = 60 bytes.
  const std::string expected =
      Bytes({0x20, 0, 0, 0}) + meta.digest + Bytes({1, 0, 0, 0, 0, 0, 0, 0}) +
      Bytes({2, 0, 0, 0, 0, 0, 0, 0}) + Bytes({3, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(expected, meta.Serialize());
}

TEST(ObjectMetaTest, RoundTripsIncludingEmptyDigest) {
  for (const std::string digest : {std::string(), std::string(32, 'd')}) {
    ObjectMeta meta;
    meta.digest = digest;
    meta.created_at_us = 0x0102030405060708;
    meta.last_access_us = UINT64_MAX;
    meta.size_bytes = 42;
    const std::string encoded = meta.Serialize();
    // The fixed part is 4 bytes of length and 3 * 8 of integers, so an empty digest gives 28 bytes
    // and a full one 60.
    EXPECT_EQ(28 + digest.size(), encoded.size());
    ObjectMeta decoded;
    ASSERT_TRUE(ObjectMeta::Deserialize(encoded, &decoded));
    EXPECT_EQ(digest, decoded.digest);
    EXPECT_EQ(meta.created_at_us, decoded.created_at_us);
    EXPECT_EQ(meta.last_access_us, decoded.last_access_us);
    EXPECT_EQ(meta.size_bytes, decoded.size_bytes);
  }
}

TEST(ObjectMetaTest, MalformedValuesDecodeAsBareDigestWithoutTiming) {
  // One byte short of the 28 that even a record with an empty digest needs.
  const std::string short_value(27, 'x');
  std::string bad_prefix =
      ObjectMeta{std::string(32, 'd'), 1, 2, 3}.Serialize();
  bad_prefix[0] = 0x21;  // claims one byte more than there is
  for (const std::string& value : {short_value, bad_prefix}) {
    // Starts with old contents, so that a decode which left them in place would show.
    ObjectMeta decoded{"stale", 9, 9, 9};
    ASSERT_TRUE(ObjectMeta::Deserialize(value, &decoded));
    EXPECT_EQ(value, decoded.digest);
    EXPECT_FALSE(decoded.CarriesTiming());
  }
  EXPECT_FALSE(ObjectMeta::Deserialize("anything", nullptr));
}

TEST(LruKeyTest, TimeComesFirstBigEndianSoKeysSortByTime) {
  const std::string key = MakeLRUKey(0x0102030405060708, "id");
  EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 7, 8}) + "id", key);
  // Little-endian times would put 256 (00 01) before 255 (FF 00). The ids are in the opposite
  // order, so only the time can decide; the next check has equal times and falls back to the id.
  EXPECT_LT(MakeLRUKey(255, "z"), MakeLRUKey(256, "a"));
  EXPECT_LT(MakeLRUKey(7, "a"), MakeLRUKey(7, "b"));
}

TEST(RefcountCodecTest, OnlyEightByteValuesDecode) {
  uint64_t count = 99;
  ASSERT_TRUE(DecodeRefcount(std::string(8, '\0'), &count).ok());
  EXPECT_EQ(0u, count);
  ASSERT_TRUE(DecodeRefcount(EncodeRefcount(0x0102), &count).ok());
  EXPECT_EQ(0x0102u, count);
  EXPECT_EQ(Bytes({2, 1, 0, 0, 0, 0, 0, 0}), EncodeRefcount(0x0102));
  // An empty value is corruption, not a count of zero.
  for (size_t size : {0, 7, 9}) {
    rocksdb::Status s = DecodeRefcount(std::string(size, '\0'), &count);
    EXPECT_TRUE(s.IsCorruption());
    EXPECT_EQ("refcount value is not uint64_le", std::string(s.getState()));
  }
}

TEST(ObjectIdTest, IdsAreSixteenBytesAndDistinctWithinAndAcrossThreads) {
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  // Each thread appends to its own vector, and the outer one is never resized, so no lock is
  // needed and the references stay valid.
  for (auto& ids : per_thread) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 1000; ++i) ids.push_back(RandomObjectId128());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : per_thread) {
    for (const auto& id : ids) {
      EXPECT_EQ(kObjectIdBytes, id.size());
      all.insert(id);
    }
  }
  EXPECT_EQ(4000u, all.size());
}

TEST(ObjectIdTest, ForkedChildDrawsOtherIdsThanItsParent) {
  RandomObjectId128();  // the parent's generator exists before the fork
  const std::string child_ids = test::RunInForkedChild(
      [] { return RandomObjectId128() + RandomObjectId128(); });
  ASSERT_EQ(2 * kObjectIdBytes, child_ids.size()) << child_ids;
  const std::string parent_ids = RandomObjectId128() + RandomObjectId128();
  // Compared draw by draw: a child that went on from a copy of the parent's generator would repeat
  // its ids in the same order.
  EXPECT_NE(parent_ids.substr(0, kObjectIdBytes),
            child_ids.substr(0, kObjectIdBytes));
  EXPECT_NE(parent_ids.substr(kObjectIdBytes),
            child_ids.substr(kObjectIdBytes));
}

}  // namespace
}  // namespace vantorel::internal
