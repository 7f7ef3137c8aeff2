/*
 * Masks the password in a PostgreSQL URL before the location is shown to Python. The scheme
 * decides: a location with neither known prefix comes back unchanged. Otherwise the rest is cut
 * into authority, path and query; the authority and the query are masked separately, since a
 * password can stand in either, and the path is copied as it is.
 */
#include "py_location.h"

#include <cctype>

#include "py_path.h"

namespace vantorel::python {

namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};
constexpr std::string_view kHidden = "***";

size_t SchemeLength(std::string_view location) {
  for (std::string_view scheme : kSchemes) {
    if (location.substr(0, scheme.size()) == scheme) return scheme.size();
  }
  return 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// libpq decodes a parameter's name before reading it, so "pass%77ord" is
// "password" too.
std::string PercentDecoded(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the '%'; "%7" at the end or "%zz" is copied literally.
    // "%77" gives 7 * 16 + 7 = 119, 'w'.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(text[i + 1]) * 16 +
                                   HexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The authority "user:password@hosts" with the password hidden.
std::string RedactedAuthority(std::string_view authority) {
  // Splitting at the last '@' keeps a password with a raw '@' whole: "u:p@q@host" becomes
  // "u:***@host". The colon is sought only before it, so the port in "user@host:5432" is not taken
  // for a password.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(authority);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(authority);
  return std::string(authority.substr(0, colon + 1)) + std::string(kHidden) +
         std::string(authority.substr(at));
}

// The query "a=b&password=c" with each password parameter's value hidden.
std::string RedactedQuery(std::string_view query) {
  std::string out;
  while (true) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos &&
        PercentDecoded(pair.substr(0, equals)) == "password") {
      // The name stays as written; decoding serves only the comparison.
      out += std::string(pair.substr(0, equals + 1)) + std::string(kHidden);
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) return out;
    out += '&';
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string RedactedLocation(const std::string& location) {
  const size_t scheme = SchemeLength(location);
  if (scheme == 0) return location;
  std::string_view rest = std::string_view(location).substr(scheme);
  // A query may follow the authority with no path between, so '?' ends it too.
  const size_t authority_end = rest.find_first_of("/?");
  std::string out = location.substr(0, scheme) +
                    RedactedAuthority(rest.substr(0, authority_end));
  if (authority_end == std::string_view::npos) return out;
  rest.remove_prefix(authority_end);
  const size_t question = rest.find('?');
  out += rest.substr(0, question);
  if (question == std::string_view::npos) return out;
  return out + "?" + RedactedQuery(rest.substr(question + 1));
}

pybind11::str LocationToPython(const std::string& location) {
  return PathToPython(RedactedLocation(location));
}

}  // namespace vantorel::python
