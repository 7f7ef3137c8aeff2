// Redis's glob patterns (KEYS, SCAN MATCH): * ? [abc] [^a-z] and \ escapes.

#ifndef VANTOREL_SERVER_GLOB_H_
#define VANTOREL_SERVER_GLOB_H_

#include <string>
#include <string_view>

namespace vantorel::server {

// Whether `text` matches `pattern`, byte by byte.
bool GlobMatch(std::string_view pattern, std::string_view text);

// The literal bytes every match starts with: the pattern up to its first
// special character, so that a walk reads only the keys with that prefix.
std::string GlobPrefix(std::string_view pattern);

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_GLOB_H_
