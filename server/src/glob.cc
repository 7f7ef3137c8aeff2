#include "glob.h"

namespace vantorel::server {

namespace {

// Matches the class that starts after '[' at `*p`; leaves `*p` on its ']'
// (or at the end of an unterminated class, as Redis does).
bool MatchClass(std::string_view pattern, size_t* p, unsigned char c) {
  size_t i = *p;
  const bool negate = i < pattern.size() && pattern[i] == '^';
  if (negate) ++i;
  bool match = false;
  while (i < pattern.size() && pattern[i] != ']') {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      ++i;
      if (static_cast<unsigned char>(pattern[i]) == c) match = true;
    } else if (i + 2 < pattern.size() && pattern[i + 1] == '-' &&
               pattern[i + 2] != ']') {
      unsigned char lo = pattern[i], hi = pattern[i + 2];
      if (lo > hi) std::swap(lo, hi);
      if (c >= lo && c <= hi) match = true;
      i += 2;
    } else if (static_cast<unsigned char>(pattern[i]) == c) {
      match = true;
    }
    ++i;
  }
  *p = i;
  return negate ? !match : match;
}

// Matches one pattern element (not '*') at `*p` against `c` and moves `*p`
// past it.
bool MatchOne(std::string_view pattern, size_t* p, unsigned char c) {
  switch (pattern[*p]) {
    case '?':
      ++*p;
      return true;
    case '[': {
      ++*p;
      const bool match = MatchClass(pattern, p, c);
      if (*p < pattern.size()) ++*p;  // the ']'
      return match;
    }
    case '\\':
      if (*p + 1 < pattern.size()) ++*p;
      [[fallthrough]];
    default:
      return static_cast<unsigned char>(pattern[(*p)++]) == c;
  }
}

}  // namespace

// Backtracks only to the last star, so that the time stays within
// pattern length times text length whatever the pattern.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  constexpr size_t kNone = std::string_view::npos;
  size_t p = 0, t = 0, star_p = kNone, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = p++;
      star_t = t;
      continue;
    }
    size_t next = p;
    if (p < pattern.size() &&
        MatchOne(pattern, &next, static_cast<unsigned char>(text[t]))) {
      p = next;
      ++t;
    } else if (star_p != kNone) {
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string GlobPrefix(std::string_view pattern) {
  std::string prefix;
  for (char c : pattern) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') break;
    prefix.push_back(c);
  }
  return prefix;
}

}  // namespace vantorel::server
