#include "codec/normalize.h"

#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace vantorel::internal {
namespace {

// A compatibility replacement held as raw UTF-8 bytes, so that matching is a
// plain byte comparison at the current input position.
struct CompatibilityEntry {
  char source[4];
  size_t source_length;
  char replacement[4];
  size_t replacement_length;
};

// A replacement as a reader would list it: code point and ASCII text.
struct CodePointMapping {
  char32_t code_point;
  std::string_view replacement;
};

// Every compatibility replacement outside the fullwidth block, in table order.
constexpr CodePointMapping kListedMappings[] = {
    // Latin-1 superscripts and vulgar fractions.
    {0x00B2, "2"},
    {0x00B3, "3"},
    {0x00B9, "1"},
    {0x00BC, "1/4"},
    {0x00BD, "1/2"},
    {0x00BE, "3/4"},
    // Superscript digits (U+2071..U+2073 are not digits), signs and n.
    {0x2070, "0"},
    {0x2074, "4"},
    {0x2075, "5"},
    {0x2076, "6"},
    {0x2077, "7"},
    {0x2078, "8"},
    {0x2079, "9"},
    {0x207A, "+"},
    {0x207B, "-"},
    {0x207C, "="},
    {0x207D, "("},
    {0x207E, ")"},
    {0x207F, "n"},
    // Subscript digits and signs.
    {0x2080, "0"},
    {0x2081, "1"},
    {0x2082, "2"},
    {0x2083, "3"},
    {0x2084, "4"},
    {0x2085, "5"},
    {0x2086, "6"},
    {0x2087, "7"},
    {0x2088, "8"},
    {0x2089, "9"},
    {0x208A, "+"},
    {0x208B, "-"},
    {0x208C, "="},
    {0x208D, "("},
    {0x208E, ")"},
    // Latin ligatures.
    {0xFB00, "ff"},
    {0xFB01, "fi"},
    {0xFB02, "fl"},
    {0xFB03, "ffi"},
    {0xFB04, "ffl"},
    {0xFB05, "st"},
    {0xFB06, "st"},
};

// Fullwidth forms U+FF01..U+FF5E mirror ASCII 0x21..0x7E at a fixed offset;
// they close the table.
constexpr char32_t kFullwidthFirst = 0xFF01;
constexpr char32_t kFullwidthLast = 0xFF5E;
constexpr char32_t kFullwidthOffset = 0xFEE0;

constexpr size_t kListedCount = std::size(kListedMappings);
constexpr size_t kFullwidthCount = kFullwidthLast - kFullwidthFirst + 1;
constexpr size_t kCompatibilityEntryCount = kListedCount + kFullwidthCount;
static_assert(kListedCount == 41);
static_assert(kFullwidthCount == 94);
static_assert(kCompatibilityEntryCount == 135);

constexpr bool IsWhitespace(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Every source is a 2- or 3-byte UTF-8 sequence.
constexpr CompatibilityEntry MakeEntry(char32_t code_point,
                                       std::string_view replacement) {
  CompatibilityEntry entry{};
  if (code_point < 0x800) {
    entry.source[0] = static_cast<char>(0xC0 | (code_point >> 6));
    entry.source[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    entry.source_length = 2;
  } else {
    entry.source[0] = static_cast<char>(0xE0 | (code_point >> 12));
    entry.source[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    entry.source[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    entry.source_length = 3;
  }
  for (size_t k = 0; k < replacement.size(); ++k) {
    entry.replacement[k] = replacement[k];
  }
  entry.replacement_length = replacement.size();
  return entry;
}

constexpr std::array<CompatibilityEntry, kCompatibilityEntryCount>
BuildCompatibilityTable() {
  std::array<CompatibilityEntry, kCompatibilityEntryCount> table{};
  size_t next = 0;
  for (const CodePointMapping& mapping : kListedMappings) {
    table[next++] = MakeEntry(mapping.code_point, mapping.replacement);
  }
  // Fullwidth capitals fold to lower case as well, like their ASCII
  // counterparts do in this mode.
  for (char32_t cp = kFullwidthFirst; cp <= kFullwidthLast; ++cp) {
    const char ascii = AsciiLower(static_cast<char>(cp - kFullwidthOffset));
    table[next++] = MakeEntry(cp, std::string_view(&ascii, 1));
  }
  return table;
}

constexpr std::array<CompatibilityEntry, kCompatibilityEntryCount>
    kCompatibilityTable = BuildCompatibilityTable();

// First table entry whose source is a prefix of `rest`, or null.
const CompatibilityEntry* FindCompatibilityEntry(std::string_view rest) {
  for (const CompatibilityEntry& entry : kCompatibilityTable) {
    if (rest.substr(0, entry.source_length) ==
        std::string_view(entry.source, entry.source_length)) {
      return &entry;
    }
  }
  return nullptr;
}

// Lower-cases U+00C0..U+00DE given the second byte of its 0xC3 sequence.
// U+00D7 (multiplication sign) has no lower-case form and is left alone.
constexpr unsigned char Latin1Lower(unsigned char second) {
  if (second < 0x80 || second > 0x9E || second == 0x97) return second;
  return static_cast<unsigned char>(second + 0x20);
}

// Length of the UTF-8 sequence announced by `lead`; 1 for continuation bytes
// and bytes that cannot start a sequence.
constexpr size_t SequenceLength(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Applies the compatibility table or Latin-1 lower-casing to the character at
// the start of `rest` (lead byte >= 0x80). Returns the input bytes consumed,
// 0 when neither applies.
size_t AppendUnicodeFolded(std::string_view rest, std::string* out) {
  if (const CompatibilityEntry* entry = FindCompatibilityEntry(rest)) {
    out->append(entry->replacement, entry->replacement_length);
    return entry->source_length;
  }
  if (static_cast<unsigned char>(rest[0]) == 0xC3 && rest.size() >= 2) {
    const auto second = static_cast<unsigned char>(rest[1]);
    const unsigned char lowered = Latin1Lower(second);
    if (lowered != second) {
      out->push_back(rest[0]);
      out->push_back(static_cast<char>(lowered));
      return 2;
    }
  }
  return 0;
}

// Copies the sequence at the start of `rest` as it is, without validating its
// continuation bytes, and never past the end. Returns the bytes copied.
size_t AppendSequence(std::string_view rest, std::string* out) {
  const std::string_view sequence =
      rest.substr(0, SequenceLength(static_cast<unsigned char>(rest[0])));
  out->append(sequence);
  return sequence.size();
}

}  // namespace

std::string Normalize(std::string_view text, NormalizationMode mode) {
  if (mode == NormalizationMode::NONE) return std::string(text);
  const bool lower_ascii =
      mode == NormalizationMode::ASCII || mode == NormalizationMode::UNICODE;
  const bool fold_unicode = mode == NormalizationMode::UNICODE;

  std::string out;
  out.reserve(text.size());
  bool after_space = true;  // so leading whitespace is dropped
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (IsWhitespace(c)) {
      if (!after_space) out.push_back(' ');
      after_space = true;
      ++i;
      continue;
    }
    after_space = false;
    if (c < 0x80) {
      out.push_back(lower_ascii ? AsciiLower(text[i]) : text[i]);
      ++i;
      continue;
    }
    const std::string_view rest = text.substr(i);
    const size_t folded = fold_unicode ? AppendUnicodeFolded(rest, &out) : 0;
    i += folded != 0 ? folded : AppendSequence(rest, &out);
  }
  // A run of trailing whitespace left one space behind. Bytes swallowed by a
  // truncated final sequence are trimmed too if they are spaces.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace vantorel::internal
