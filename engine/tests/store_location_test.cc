#include "store/store_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "support/test_util.h"

namespace vantorel::internal {
namespace {

struct LocationPair {
  const char* name;
  const char* a;
  const char* b;
  bool same;
};

constexpr LocationPair kUrlPairs[] = {
    {"Identical", "postgresql://h/db?store=s", "postgresql://h/db?store=s",
     true},
    {"SchemeAlias", "postgres://h/db?store=s", "postgresql://h/db?store=s",
     true},
    {"ParameterOrder", "postgresql://h/db?user=u&store=s",
     "postgresql://h/db?store=s&user=u", true},
    {"DefaultPort", "postgresql://h:5432/db?store=s",
     "postgresql://h/db?store=s", true},
    {"PasswordAndSettingsAside",
     "postgresql://u:secret@h/db?store=s&sslmode=require",
     "postgresql://u@h/db?connect_timeout=5&store=s", true},
    {"HostParameter", "postgresql:///db?host=/tmp/x&store=s",
     "postgresql://%2Ftmp%2Fx/db?store=s", true},
    {"OneCommonHost", "postgresql://a,b:6000/db?store=s",
     "postgresql://b:6000,c/db?store=s", true},
    {"DbnameParameter", "postgresql://h?dbname=db&store=s",
     "postgresql://h/db?store=s", true},
    {"OtherStore", "postgresql://h/db?store=s", "postgresql://h/db?store=t",
     false},
    {"OtherDatabase", "postgresql://h/db?store=s",
     "postgresql://h/other?store=s", false},
    {"OtherPort", "postgresql://h:6000/db?store=s",
     "postgresql://h/db?store=s", false},
    {"OtherHost", "postgresql://a/db?store=s", "postgresql://b/db?store=s",
     false},
    {"OtherUser", "postgresql://u@h/db?store=s",
     "postgresql://v@h/db?store=s", false},
    // libpq refuses the parameter: the URL names no store to copy onto.
    {"Unparsable", "postgresql://h/db?store=s&bogus=1",
     "postgresql://h/db?store=s&bogus=1", false},
    {"UrlAndDirectory", "postgresql://h/db?store=s", "/tmp", false},
};

class SameUrlTest : public testing::TestWithParam<LocationPair> {};

TEST_P(SameUrlTest, NamesOneStoreOnlyWhenServerDatabaseUserAndStoreMatch) {
  const LocationPair& pair = GetParam();
  EXPECT_EQ(SameStoreLocation(pair.a, pair.b), pair.same);
  EXPECT_EQ(SameStoreLocation(pair.b, pair.a), pair.same);
}

INSTANTIATE_TEST_SUITE_P(Pairs, SameUrlTest, testing::ValuesIn(kUrlPairs),
                         [](const testing::TestParamInfo<LocationPair>& info) {
                           return std::string(info.param.name);
                         });

TEST(SameDirectoryTest, SameDirectoryHoweverSpelled) {
  test::ScratchDir scratch;
  const std::string store = scratch.Sub("store");
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
  ASSERT_EQ(symlink(store.c_str(), scratch.Sub("link").c_str()), 0);
  EXPECT_TRUE(SameStoreLocation(store, store + "/"));
  EXPECT_TRUE(SameStoreLocation(store, scratch.path() + "//store"));
  EXPECT_TRUE(SameStoreLocation(store, scratch.Sub("link")));
  ASSERT_EQ(mkdir(scratch.Sub("other").c_str(), 0755), 0);
  EXPECT_FALSE(SameStoreLocation(store, scratch.Sub("other")));
  // A destination that does not exist yet is another store.
  EXPECT_FALSE(SameStoreLocation(store, scratch.Sub("new")));
}

}  // namespace
}  // namespace vantorel::internal
