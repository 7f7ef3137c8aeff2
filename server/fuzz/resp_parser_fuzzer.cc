// Feeds arbitrary bytes to the request parser, split where the first byte
// says, with small bounds so that they are reached. Checks that the parser
// takes every byte when it needs more, never more than it was given, and
// that no request exceeds the bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "resp_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vantorel::server::ParserLimits limits;
  limits.max_bulk_bytes = 64;
  limits.max_array_len = 16;
  limits.max_inline_bytes = 64;
  limits.max_request_bytes = 256;
  vantorel::server::RequestParser parser(limits);
  const size_t piece = 1 + data[0] % 17;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!input.empty()) {
    std::string_view chunk = input.substr(0, piece);
    input.remove_prefix(chunk.size());
    while (!chunk.empty()) {
      size_t consumed = 0;
      const auto result = parser.Feed(chunk, &consumed);
      if (consumed > chunk.size()) std::abort();
      chunk.remove_prefix(consumed);
      if (result == vantorel::server::RequestParser::Result::kError) return 0;
      if (result == vantorel::server::RequestParser::Result::kNeedMore) {
        if (!chunk.empty()) std::abort();
        continue;
      }
      size_t total = 0;
      if (parser.args().empty() || parser.args().size() > limits.max_array_len) std::abort();
      for (const auto& arg : parser.args()) {
        if (arg.size() > limits.max_bulk_bytes && arg.size() > limits.max_inline_bytes) std::abort();
        total += arg.size();
      }
      if (total > limits.max_request_bytes && total > limits.max_inline_bytes) std::abort();
    }
  }
  return 0;
}
