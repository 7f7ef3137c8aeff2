/*
 * Checks the exact bytes that Normalize returns in each of its four modes. A table of cases pairs
 * an input with its expected outputs, and two parameterized tests run over it: one compares the
 * results, the other normalizes them again and expects no change. A separate sweep covers
 * well-formed characters outside ASCII, with its own UTF-8 encoder and replacement table, so that
 * its expected values do not come from the code under test.
 */
#include "codec/normalize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::internal {
namespace {

using std::string_literals::operator""s;
using std::string_view_literals::operator""sv;

// Both table-driven tests loop over this list, so a mode missing here would go untested by them.
constexpr NormalizationMode kAllModes[] = {
    NormalizationMode::NONE, NormalizationMode::WHITESPACE,
    NormalizationMode::ASCII, NormalizationMode::UNICODE};

std::string ModeName(NormalizationMode mode) {
  switch (mode) {
    case NormalizationMode::NONE:
      return "NONE";
    case NormalizationMode::WHITESPACE:
      return "WHITESPACE";
    case NormalizationMode::ASCII:
      return "ASCII";
    case NormalizationMode::UNICODE:
      return "UNICODE";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new mode lacks a case.
  return "?";
}

// Encodes one code point in one to four bytes. U+00BD takes the second branch: 0xC0 | 2 and 0x80 |
// 0x3D give C2 BD. Surrogates are not rejected here, so callers must leave them out.
std::string Utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+FF28 gives 0xE0 | 0xF, 0x80 | 0x3C and 0x80 | 0x28, that is EF BC A8, the first character
    // of the FullwidthHello case.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// One input and its expected output in each normalizing mode; NONE must
// always give the input back. Hex escapes are split from following letters
// and digits so they do not run on.
struct NormalizeCase {
  // Also used as the suffix of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  // The views point into string literals, which live as long as the program. A plain literal would
  // end at its first NUL, so a case containing one needs the sv suffix.
  std::string_view input;
  std::string_view whitespace;
  std::string_view ascii;
  std::string_view unicode;
};

// GoogleTest finds this overload through the argument's namespace and shows the case's name
// instead of its raw contents.
void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }

// NONE has no field of its own in the case; its expected output is the input itself.
std::string_view Expected(const NormalizeCase& c, NormalizationMode mode) {
  switch (mode) {
    case NormalizationMode::NONE:
      return c.input;
    case NormalizationMode::WHITESPACE:
      return c.whitespace;
    case NormalizationMode::ASCII:
      return c.ascii;
    case NormalizationMode::UNICODE:
      return c.unicode;
  }
  return {};
}

// In the malformed cases a lead byte claims the bytes after it whatever they are. E2 claims three
// bytes, so in E2, space, A, B the space and the A are copied as they stand and only B is lowered.
// In C3 C3 89 the first C3 takes the second, which leaves 89 alone and no capital to fold.
constexpr NormalizeCase kCases[] = {
    // Whitespace rules.
    {"InnerRunsCollapsedEndsTrimmed", "  Hello   World  ", "Hello World",
     "hello world", "hello world"},
    {"TabCarriageReturnLineFeedRun", "a\t\r\nb", "a b", "a b", "a b"},
    {"AllSixWhitespaceBytes", "\t\n\v\f\r x\t\n\v\f\r y\t\n\v\f\r ", "x y",
     "x y", "x y"},
    {"WhitespaceOnly", " \t\n\v\f\r  ", "", "", ""},
    {"Empty", "", "", "", ""},
    {"NulAndOtherControlBytesKept",
     "\x00"
     "A\x08\x0E\x1F\x7F"
     "B"sv,
     "\x00"
     "A\x08\x0E\x1F\x7F"
     "B"sv,
     "\x00"
     "a\x08\x0E\x1F\x7F"
     "b"sv,
     "\x00"
     "a\x08\x0E\x1F\x7F"
     "b"sv},
    {"NoBreakAndIdeographicSpacesAreNotWhitespace",
     "a\xC2\xA0 \xE3\x80\x80"
     "B",
     "a\xC2\xA0 \xE3\x80\x80"
     "B",
     "a\xC2\xA0 \xE3\x80\x80"
     "b",
     "a\xC2\xA0 \xE3\x80\x80"
     "b"},
    // Letter case.
    {"AsciiLetterBoundaries", "@AZ[`az{", "@AZ[`az{", "@az[`az{", "@az[`az{"},
    {"LatinCapitalEAcute",
     "\xC3\x89"
     "COLE",
     "\xC3\x89"
     "COLE",
     "\xC3\x89"
     "cole",
     "\xC3\xA9"
     "cole"},
    {"MultiplicationSignAndSharpSUnchanged", "\xC3\x97\xC3\x9F",
     "\xC3\x97\xC3\x9F", "\xC3\x97\xC3\x9F", "\xC3\x97\xC3\x9F"},
    // Compatibility replacements.
    {"FullwidthHello",
     "\xEF\xBC\xA8\xEF\xBD\x85\xEF\xBD\x8C\xEF\xBD\x8C\xEF\xBD\x8F",
     "\xEF\xBC\xA8\xEF\xBD\x85\xEF\xBD\x8C\xEF\xBD\x8C\xEF\xBD\x8F",
     "\xEF\xBC\xA8\xEF\xBD\x85\xEF\xBD\x8C\xEF\xBD\x8C\xEF\xBD\x8F", "hello"},
    {"LigatureFi", "\xEF\xAC\x81", "\xEF\xAC\x81", "\xEF\xAC\x81", "fi"},
    {"VulgarHalfGrowsOutput", "\xC2\xBD", "\xC2\xBD", "\xC2\xBD", "1/2"},
    {"SuperscriptTwo", "X\xC2\xB2", "X\xC2\xB2", "x\xC2\xB2", "x2"},
    {"ReplacementsFollowWhitespaceRules", "  \xC2\xBD \t x\xC2\xB2 ",
     "\xC2\xBD x\xC2\xB2", "\xC2\xBD x\xC2\xB2", "1/2 x2"},
    // Malformed input is copied by lead-byte length, never repaired.
    {"LoneC3AtEnd", "A\xC3", "A\xC3", "a\xC3", "a\xC3"},
    {"C3SwallowsCapitalA",
     "\xC3\x41"
     "B",
     "\xC3\x41"
     "B",
     "\xC3\x41"
     "b",
     "\xC3\x41"
     "b"},
    {"C3SwallowsNextLeadByte", "\xC3\xC3\x89", "\xC3\xC3\x89", "\xC3\xC3\x89",
     "\xC3\xC3\x89"},
    {"StrayContinuationBytesAlone",
     "\x80"
     "A\xBF"
     "B",
     "\x80"
     "A\xBF"
     "B",
     "\x80"
     "a\xBF"
     "b",
     "\x80"
     "a\xBF"
     "b"},
    {"InvalidLeadBytesAlone",
     "\xF8\xFF"
     "A\xFC"
     "B\xFE"
     "C",
     "\xF8\xFF"
     "A\xFC"
     "B\xFE"
     "C",
     "\xF8\xFF"
     "a\xFC"
     "b\xFE"
     "c",
     "\xF8\xFF"
     "a\xFC"
     "b\xFE"
     "c"},
    {"ThreeByteLeadSwallowsSpaceAndCapital",
     "\xE2 A"
     "B",
     "\xE2 A"
     "B",
     "\xE2 A"
     "b",
     "\xE2 A"
     "b"},
    {"FourByteLeadSwallowsTabs",
     "\xF0\t\tA"
     "B",
     "\xF0\t\tA"
     "B",
     "\xF0\t\tA"
     "b",
     "\xF0\t\tA"
     "b"},
    {"TruncatedSubscriptAtEnd", "A\xE2\x82", "A\xE2\x82", "a\xE2\x82",
     "a\xE2\x82"},
    // The final trim removes swallowed spaces but not swallowed tabs.
    {"TrimReachesIntoTruncatedSequence", "a\xE2\t ", "a\xE2\t", "a\xE2\t",
     "a\xE2\t"},
};

class NormalizeTest : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTest, GivesExpectedOutputInEveryMode) {
  const NormalizeCase& c = GetParam();
  for (NormalizationMode mode : kAllModes) {
    EXPECT_EQ(Normalize(c.input, mode), Expected(c, mode)) << ModeName(mode);
  }
}

TEST_P(NormalizeTest, NormalizingTwiceEqualsOnce) {
  for (NormalizationMode mode : kAllModes) {
    const std::string once = Normalize(GetParam().input, mode);
    // The last table case shows why this is worth checking: its trimmed result ends in E2 and a
    // tab, and the second pass must again treat that tab as part of the sequence and keep it.
    EXPECT_EQ(Normalize(once, mode), once) << ModeName(mode);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NormalizeTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<NormalizeCase>& info) {
                           return std::string(info.param.name);
                         });

// Every compatibility replacement, keyed by code point.
std::map<char32_t, std::string> CompatibilityReplacements() {
  std::map<char32_t, std::string> table = {
      {0x00B2, "2"},   {0x00B3, "3"},   {0x00B9, "1"},   {0x00BC, "1/4"},
      {0x00BD, "1/2"}, {0x00BE, "3/4"}, {0xFB00, "ff"},  {0xFB01, "fi"},
      {0xFB02, "fl"},  {0xFB03, "ffi"}, {0xFB04, "ffl"}, {0xFB05, "st"},
      {0xFB06, "st"},
  };
  // The index is the offset from U+2070, and a NUL marks an offset without a replacement. The s
  // suffix keeps those NULs in the string, and the literal is split because \0 followed by 4 would
  // be read as one octal escape.
  const std::string superscripts =
      "0\0\0\0"
      "456789+-=()n"s;
  for (char32_t k = 0; k < superscripts.size(); ++k) {
    if (superscripts[k] != '\0') table[0x2070 + k] = superscripts.substr(k, 1);
  }
  const std::string subscripts = "0123456789+-=()";
  for (char32_t k = 0; k < subscripts.size(); ++k) {
    table[0x2080 + k] = subscripts.substr(k, 1);
  }
  for (char32_t cp = 0xFF01; cp <= 0xFF5E; ++cp) {
    // U+FF21 minus 0xFEE0 is 0x41, 'A'. It is then lowered, since UNICODE mode folds case as well
    // as width.
    char ascii = static_cast<char>(cp - 0xFEE0);
    if (ascii >= 'A' && ascii <= 'Z') ascii = static_cast<char>(ascii + 32);
    table[cp] = std::string(1, ascii);
  }
  return table;
}

// Sweeps every non-ASCII code point of the Basic Multilingual Plane, plus a
// few beyond it, between two capitals: only the 135 table entries and the 30
// Latin-1 capitals change, each consumes its whole sequence, and the other
// modes copy every character.
TEST(NormalizeSweepTest, OnlyTableEntriesAndLatin1CapitalsChange) {
  const std::map<char32_t, std::string> replacements =
      CompatibilityReplacements();
  // 13 single entries, 13 superscripts, 15 subscripts and 94 fullwidth forms.
  ASSERT_EQ(replacements.size(), 135u);

  std::vector<char32_t> code_points;
  for (char32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
    // Surrogates have no well-formed UTF-8 encoding.
    if (cp < 0xD800 || cp > 0xDFFF) code_points.push_back(cp);
  }
  // The first and last code points that take four bytes, and two between them. U+1D400, a
  // mathematical bold A, must be copied and not replaced by a letter.
  for (char32_t cp : {0x10000, 0x1D400, 0x1F600, 0x10FFFF}) {
    code_points.push_back(cp);
  }

  for (char32_t cp : code_points) {
    const std::string character = Utf8(cp);
    std::string folded = character;
    if (auto it = replacements.find(cp); it != replacements.end()) {
      folded = it->second;
    } else if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) {
      // Latin-1 capitals lie 0x20 below their small letters: U+00C9 becomes U+00E9. U+00D7 is the
      // multiplication sign and has no small form.
      folded = Utf8(cp + 0x20);
    }
    // If the character claimed a byte too many, the last A would be copied with it and stay a
    // capital in the two lowering modes.
    const std::string input = "A" + character + "A";
    // This also shows that spaces outside ASCII, such as U+3000, are neither collapsed nor
    // replaced.
    EXPECT_EQ(Normalize(input, NormalizationMode::WHITESPACE), input)
        << "U+" << std::hex << static_cast<uint32_t>(cp);
    EXPECT_EQ(Normalize(input, NormalizationMode::ASCII), "a" + character + "a")
        << "U+" << std::hex << static_cast<uint32_t>(cp);
    EXPECT_EQ(Normalize(input, NormalizationMode::UNICODE), "a" + folded + "a")
        << "U+" << std::hex << static_cast<uint32_t>(cp);
  }
}

}  // namespace
}  // namespace vantorel::internal
