/*
 * Cuts a byte stream into requests with a state machine that can pause at any byte, because the
 * state, the unfinished line and the unfinished argument are kept in members between calls to
 * Feed. An array request reads its count, then a length header, the data and a closing CRLF for
 * each argument. Input that does not begin with '*' is read as one inline line. A finished request
 * puts the machine back in kStart, and its arguments stay until the next Feed with data clears
 * them.
 */
#include "resp_parser.h"

#include <algorithm>
#include <cstring>

namespace vantorel::server {

namespace {

// A header line holds one number: anything longer is not a header.
constexpr size_t kMaxHeaderLine = 32;
// Growth of an argument follows the bytes that arrive, so that a large
// announced length costs nothing until it is sent.
constexpr size_t kMaxReserve = 64u << 10;

// Parses a decimal, optionally negative; false when malformed or beyond
// `bound` in magnitude.
bool ParseLength(const std::string& text, size_t bound, long long* out) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    i = 1;
  }
  // Empty text and a lone "-" have no digits.
  if (i == text.size()) return false;
  unsigned long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    // Checked after each digit, so long input stops early: with a bound of 100, "1234" fails at
    // 123. The exception lets -1 through even when the bound is 0.
    if (value > bound && !(negative && value == 1)) return false;
  }
  *out = negative ? -static_cast<long long>(value)
                  : static_cast<long long>(value);
  return true;
}

}  // namespace

RequestParser::Result RequestParser::Fail(const char* what) {
  error_ = std::string("Protocol error: ") + what;
  return Result::kError;
}

// An unfinished line stays in line_ for the next call: "1" in one piece and "2\r\n" in the next
// give "12". A bare "\n" ends a line as well.
bool RequestParser::TakeLine(std::string_view data, size_t* pos) {
  const char* start = data.data() + *pos;
  const size_t available = data.size() - *pos;
  const void* newline = std::memchr(start, '\n', available);
  const size_t take = newline != nullptr
                          ? static_cast<const char*>(newline) - start + 1
                          : available;
  line_.append(start, take);
  *pos += take;
  if (newline == nullptr) return false;
  line_.pop_back();
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

RequestParser::Result RequestParser::Feed(std::string_view data,
                                          size_t* consumed) {
  size_t pos = 0;
  Result result = Result::kNeedMore;
  while (pos < data.size() && result == Result::kNeedMore) {
    switch (state_) {
      case State::kStart:
        args_.clear();
        line_.clear();
        request_bytes_ = 0;
        if (data[pos] == '*') {
          ++pos;
          state_ = State::kArrayLen;
        } else {
          // The byte is not consumed here, since it is the first of the inline command.
          state_ = State::kInline;
        }
        break;
      case State::kArrayLen:
        if (TakeLine(data, &pos)) {
          result = OnArrayLen();
        } else if (line_.size() > kMaxHeaderLine) {
          // Without this, a client that never sends a line end could make line_ grow from one Feed
          // to the next.
          result = Fail("too big mbulk count string");
        }
        break;
      case State::kBulkHeader:
        if (TakeLine(data, &pos)) {
          result = OnBulkHeader();
        } else if (line_.size() > kMaxHeaderLine) {
          result = Fail("too big bulk count string");
        }
        break;
      case State::kBulkData: {
        const size_t take = std::min(bulk_remaining_, data.size() - pos);
        args_.back().append(data.data() + pos, take);
        pos += take;
        bulk_remaining_ -= take;
        if (bulk_remaining_ == 0) {
          state_ = State::kBulkEnd;
          // kBulkEnd collects the CRLF in line_, as its two bytes may arrive in separate pieces.
          line_.clear();
        }
        break;
      }
      case State::kBulkEnd:
        // The two bytes after an argument must be CRLF.
        line_.push_back(data[pos++]);
        if (line_.size() == 2) {
          if (line_ != "\r\n") {
            result = Fail("expected CRLF after bulk string");
          } else {
            result = FinishArg();
          }
        }
        break;
      case State::kInline:
        if (TakeLine(data, &pos)) {
          // TakeLine appends a whole line however long it is, so a completed one needs the check
          // too.
          if (line_.size() > limits_.max_inline_bytes) {
            result = Fail("too big inline request");
          } else {
            result = OnInline();
          }
        } else if (line_.size() > limits_.max_inline_bytes) {
          result = Fail("too big inline request");
        }
        break;
    }
  }
  *consumed = pos;
  return result;
}

RequestParser::Result RequestParser::OnArrayLen() {
  long long count = 0;
  if (!ParseLength(line_, limits_.max_array_len, &count)) {
    return Fail("invalid multibulk length");
  }
  line_.clear();
  // "*0" and "*-1" are skipped, and parsing goes on with the next byte.
  if (count <= 0) {
    state_ = State::kStart;
    return Result::kNeedMore;
  }
  args_expected_ = static_cast<size_t>(count);
  // The announced count may run to max_array_len before any argument arrives, so the space set
  // aside up front is capped.
  args_.reserve(std::min<size_t>(args_expected_, 1024));
  state_ = State::kBulkHeader;
  return Result::kNeedMore;
}

RequestParser::Result RequestParser::OnBulkHeader() {
  if (line_.empty() || line_[0] != '$') {
    return Fail(line_.empty() ? "expected '$', got end of line"
                              : "expected '$'");
  }
  long long length = 0;
  if (!ParseLength(line_.substr(1), limits_.max_bulk_bytes, &length) ||
      length < 0) {
    return Fail("invalid bulk length");
  }
  const size_t bytes = static_cast<size_t>(length);
  // request_bytes_ never exceeds the limit, so the subtraction cannot wrap. With the default
  // limits, two arguments of 512 MiB fill the 1 GiB exactly and a third that is not empty is
  // refused.
  if (bytes > limits_.max_request_bytes - request_bytes_) {
    return Fail("request too big");
  }
  request_bytes_ += bytes;
  line_.clear();
  args_.emplace_back();
  args_.back().reserve(std::min(bytes, kMaxReserve));
  bulk_remaining_ = bytes;
  // "$0" has no data, but its CRLF must still follow.
  state_ = bytes == 0 ? State::kBulkEnd : State::kBulkData;
  return Result::kNeedMore;
}

RequestParser::Result RequestParser::FinishArg() {
  line_.clear();
  if (args_.size() < args_expected_) {
    state_ = State::kBulkHeader;
    return Result::kNeedMore;
  }
  state_ = State::kStart;
  return Result::kRequest;
}

// Inline commands (what telnet sends) split at spaces and tabs; quotes are
// not interpreted, so an argument with a space needs the array form.
RequestParser::Result RequestParser::OnInline() {
  state_ = State::kStart;
  size_t i = 0;
  while (i < line_.size()) {
    while (i < line_.size() && (line_[i] == ' ' || line_[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line_.size() && line_[i] != ' ' && line_[i] != '\t') ++i;
    // Runs of blanks make no empty arguments: "GET  a " gives "GET" and "a".
    if (i > start) args_.emplace_back(line_, start, i - start);
  }
  line_.clear();
  if (args_.size() > limits_.max_array_len) return Fail("too many arguments in inline request");
  // A blank line leaves no arguments, so Feed simply carries on with the next request.
  return args_.empty() ? Result::kNeedMore : Result::kRequest;
}

}  // namespace vantorel::server
