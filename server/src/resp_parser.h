// RequestParser: turns the bytes a client sends into requests (RESP arrays
// of bulk strings, or inline commands), fed a piece at a time. It does no
// I/O, so that it is tested and fuzzed alone.

#ifndef VANTOREL_SERVER_RESP_PARSER_H_
#define VANTOREL_SERVER_RESP_PARSER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::server {

// Bounds on what one request may announce; each is checked before anything
// is allocated for it.
struct ParserLimits {
  size_t max_bulk_bytes = 512u << 20;    // one argument
  size_t max_array_len = 1u << 20;       // arguments of one request
  size_t max_inline_bytes = 64u << 10;   // one inline command line
  size_t max_request_bytes = 1u << 30;   // all arguments of one request
};

class RequestParser {
 public:
  enum class Result { kNeedMore, kRequest, kError };

  explicit RequestParser(const ParserLimits& limits) : limits_(limits) {}

  // Consumes bytes from the front of `data` and sets `*consumed` to their
  // number. kNeedMore: all of `data` was taken and no request is complete.
  // kRequest: one request is complete (args()); the bytes after it are not
  // consumed. kError: the input is malformed or over a bound (error() says
  // how, as "Protocol error: ..."); the parser must not be fed again.
  // Empty requests (an empty line, "*0") are skipped, as Redis skips them.
  Result Feed(std::string_view data, size_t* consumed);

  // The arguments of the request Feed just completed; the caller may move
  // them out. Valid until the next Feed.
  std::vector<std::string>& args() { return args_; }
  const std::string& error() const { return error_; }
  // Whether bytes of an incomplete request have been consumed.
  bool in_request() const { return state_ != State::kStart; }

 private:
  enum class State { kStart, kArrayLen, kBulkHeader, kBulkData, kBulkEnd,
                     kInline };

  Result Fail(const char* what);
  // Appends bytes up to '\n' to line_; true once the line is complete
  // (line_ then excludes "\r\n").
  bool TakeLine(std::string_view data, size_t* pos);
  Result OnArrayLen();
  Result OnBulkHeader();
  Result OnInline();
  Result FinishArg();

  const ParserLimits limits_;
  State state_ = State::kStart;
  std::string line_;
  std::vector<std::string> args_;
  size_t args_expected_ = 0;
  size_t bulk_remaining_ = 0;
  size_t request_bytes_ = 0;
  std::string error_;
};

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_RESP_PARSER_H_
