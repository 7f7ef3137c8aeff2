// PostgreSQL URLs taken apart: the store, what libpq is given, and the
// redaction of passwords in everything shown.

#include <string>

#include "gtest/gtest.h"
#include "storage/postgres/postgres_url.h"
#include "vantorel/location.h"

namespace vantorel::internal {
namespace {

struct UrlCase {
  const char* id;
  const char* url;
  const char* store;
  const char* conninfo;
};

class PostgresUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(PostgresUrlTest, StoreIsTakenOutOfWhatLibpqIsGiven) {
  PostgresUrl parsed;
  ASSERT_TRUE(ParsePostgresUrl(GetParam().url, &parsed).ok());
  EXPECT_EQ(GetParam().store, parsed.store);
  EXPECT_EQ(GetParam().conninfo, parsed.conninfo);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PostgresUrlTest,
    ::testing::Values(
        UrlCase{"HostAndPort", "postgresql://u@db.example:5433/app?store=s",
                "s", "postgresql://u@db.example:5433/app"},
        UrlCase{"ShortScheme", "postgres://h/app?store=s", "s",
                "postgres://h/app"},
        UrlCase{"ManyHostsAndParams",
                "postgresql://u:pw@h1:5432,h2:5433/app?target_session_attrs="
                "read-write&store=s&connect_timeout=3",
                "s",
                "postgresql://u:pw@h1:5432,h2:5433/app?target_session_attrs="
                "read-write&connect_timeout=3"},
        UrlCase{"UnixSocket",
                "postgresql:///vantorel?host=/tmp/vt-pg-1&user=u&store=s", "s",
                "postgresql:///vantorel?host=/tmp/vt-pg-1&user=u"},
        UrlCase{"PercentEncodedName",
                "postgresql:///d?store=a%20%22b%22%C3%BC", "a \"b\"\xc3\xbc",
                "postgresql:///d"},
        // libpq decodes a parameter's name as well as its value.
        UrlCase{"PercentEncodedParamName", "postgresql:///d?st%6Fre=s&user=u",
                "s", "postgresql:///d?user=u"}),
    [](const auto& info) { return std::string(info.param.id); });

struct RefusedCase {
  const char* id;
  const char* url;
  const char* says;
};

class RefusedUrlTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedUrlTest, IsInvalidArgumentSayingWhy) {
  PostgresUrl parsed;
  const rocksdb::Status s = ParsePostgresUrl(GetParam().url, &parsed);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_NE(std::string::npos, s.ToString().find(GetParam().says))
      << s.ToString();
  EXPECT_EQ(std::string::npos, s.ToString().find("hunter2")) << s.ToString();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedUrlTest,
    ::testing::Values(
        RefusedCase{"NoStore", "postgresql://u:hunter2@h/d", "no store named"},
        RefusedCase{"EmptyStore", "postgresql://h/d?store=&password=hunter2",
                    "no store named"},
        RefusedCase{"TwoStores", "postgresql://h/d?store=a&store=b",
                    "more than one store"},
        RefusedCase{"BadEscape", "postgresql://h/d?store=a%2", "percent escape"},
        RefusedCase{"NulByte", "postgresql://h/d?store=a%00b", "NUL"},
        RefusedCase{"TooLong",
                    "postgresql://h/d?store="
                    "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl",
                    "64 bytes; PostgreSQL names are at most 63 bytes"}),
    [](const auto& info) { return std::string(info.param.id); });

TEST(PostgresUrlTest, SixtyThreeBytesIsTheLongestName) {
  const std::string name(63, 'n');
  PostgresUrl parsed;
  ASSERT_TRUE(ParsePostgresUrl("postgresql://h/d?store=" + name, &parsed).ok());
  EXPECT_EQ(name, parsed.store);
  // Multi-byte characters count by their bytes: 32 of two bytes are 64.
  std::string wide;
  for (int i = 0; i < 32; ++i) wide += "%C3%BC";
  EXPECT_TRUE(ParsePostgresUrl("postgresql://h/d?store=" + wide, &parsed)
                  .IsInvalidArgument());
}

struct RedactCase {
  const char* id;
  const char* location;
  const char* shown;
};

class RedactLocationTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactLocationTest, ShowsEverythingButThePassword) {
  EXPECT_EQ(GetParam().shown, RedactLocation(GetParam().location));
}

INSTANTIATE_TEST_SUITE_P(
    Locations, RedactLocationTest,
    ::testing::Values(
        RedactCase{"Directory", "/var/lib/store:x@y", "/var/lib/store:x@y"},
        RedactCase{"NoPassword", "postgresql://u@h/d?store=s",
                   "postgresql://u@h/d?store=s"},
        RedactCase{"UserinfoPassword", "postgresql://u:hunter2@h:1,h2/d?store=s",
                   "postgresql://u:***@h:1,h2/d?store=s"},
        RedactCase{"PasswordWithAt", "postgres://u:hun@ter2@h/d",
                   "postgres://u:***@h/d"},
        RedactCase{"PasswordWithSlash", "postgres://u:hun/ter2@h/d?store=s",
                   "postgres://u:***@h/d?store=s"},
        RedactCase{"ParamPassword",
                   "postgresql:///d?user=u&password=hunter2&store=s",
                   "postgresql:///d?user=u&password=***&store=s"},
        RedactCase{"EncodedParamName",
                   "postgresql:///d?pass%77ord=hunter2&store=s",
                   "postgresql:///d?pass%77ord=***&store=s"}),
    [](const auto& info) { return std::string(info.param.id); });

TEST(SanitizeTest, RemovesEverySecretAsWrittenAndDecoded) {
  PostgresUrl parsed;
  ASSERT_TRUE(
      ParsePostgresUrl("postgresql://u:p%40ss@h/d?store=s", &parsed).ok());
  EXPECT_EQ("failed for *** and ***",
            Sanitize("failed for p%40ss and p@ss", parsed.secrets));
}

}  // namespace
}  // namespace vantorel::internal
