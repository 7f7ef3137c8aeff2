/*
 * Checks glob matching against a table of pattern, text and expected result, then the literal
 * prefix taken from a pattern, then a pattern costly for naive backtracking.
 */
#include "glob.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorel::server {
namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool match;
};

class Globs : public testing::TestWithParam<GlobCase> {};

TEST_P(Globs, MatchAsRedis) {
  const GlobCase& c = GetParam();
  EXPECT_EQ(c.match, GlobMatch(c.pattern, c.text)) << c.pattern << " ~ " << c.text;
}

// In "*b*c" against "abxbc" the first star takes "a" and the second "xb"; "abxb" fails for want of
// a final "c". The C++ literal "a\\*" is the pattern a\*, whose star is literal.
INSTANTIATE_TEST_SUITE_P(
    Glob, Globs,
    testing::Values(GlobCase{"*", "", true}, GlobCase{"a*", "abc", true},
                    GlobCase{"a*", "bac", false}, GlobCase{"h?llo", "hello", true},
                    GlobCase{"h?llo", "hllo", false}, GlobCase{"h[ae]llo", "hallo", true},
                    GlobCase{"h[^e]llo", "hello", false}, GlobCase{"h[a-b]llo", "hbllo", true},
                    GlobCase{"a\\*", "a*", true}, GlobCase{"a\\*", "ab", false},
                    GlobCase{"*b*c", "abxbc", true}, GlobCase{"*b*c", "abxb", false}));

TEST(Glob, PrefixStopsAtFirstSpecial) {
  EXPECT_EQ("user:", GlobPrefix("user:*"));
  EXPECT_EQ("a", GlobPrefix("a?c"));
  // The backslash ends the prefix too, even though the star it escapes is literal.
  EXPECT_EQ("a", GlobPrefix("a\\*"));
  EXPECT_EQ("", GlobPrefix("*"));
  EXPECT_EQ("abc", GlobPrefix("abc"));
}

// Many stars against a long text end in time proportional to their product.
TEST(Glob, ManyStarsStayPolynomial) {
  const std::string text(5000, 'a');
  EXPECT_FALSE(GlobMatch("*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
}

}  // namespace
}  // namespace vantorel::server
