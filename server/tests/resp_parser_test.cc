/*
 * Feeds RequestParser complete and malformed input cut into pieces of each size from one byte to
 * the whole, expecting the same outcome however the bytes arrive. FeedInPieces drives the parser
 * under small limits and gathers requests until the input ends or an error stops it. The last two
 * tests call Feed directly to check memory use and where it stops.
 */
#include "resp_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel::server {
namespace {

using Args = std::vector<std::string>;

// Small enough for short inputs to cross each bound. The request limit of 150 exceeds the bulk
// limit of 100, so a request can be too big while each of its arguments is allowed.
ParserLimits SmallLimits() {
  ParserLimits limits;
  limits.max_bulk_bytes = 100;
  limits.max_array_len = 8;
  limits.max_inline_bytes = 32;
  limits.max_request_bytes = 150;
  return limits;
}

// Feeds `input` in pieces of `piece` bytes; returns the requests, and the
// error when one ended the input.
struct Outcome {
  // Requests completed before an error stay here; an empty `error` means none occurred.
  std::vector<Args> requests;
  std::string error;
};

// `piece` must be at least 1: with 0 the chunk would be empty, `pos` would not advance and the
// loop would not end.
Outcome FeedInPieces(const std::string& input, size_t piece) {
  RequestParser parser(SmallLimits());
  Outcome outcome;
  size_t pos = 0;
  while (pos < input.size()) {
    std::string_view chunk(input.data() + pos, std::min(piece, input.size() - pos));
    // One chunk can hold several requests, and Feed returns after each, so the rest is offered
    // again until the chunk is used up.
    while (!chunk.empty()) {
      size_t consumed = 0;
      const auto result = parser.Feed(chunk, &consumed);
      EXPECT_LE(consumed, chunk.size());
      chunk.remove_prefix(consumed);
      pos += consumed;
      if (result == RequestParser::Result::kRequest) {
        outcome.requests.push_back(parser.args());
      } else if (result == RequestParser::Result::kError) {
        outcome.error = parser.error();
        return outcome;
      } else {
        EXPECT_TRUE(chunk.empty()) << "need more must take every byte";
      }
    }
  }
  return outcome;
}

struct FrameCase {
  const char* name;
  std::string input;
  std::vector<Args> requests;
};

class CompleteFrames : public testing::TestWithParam<FrameCase> {};

// Whatever the split, the same requests come out.
TEST_P(CompleteFrames, SameRequestsAtEverySplit) {
  const FrameCase& c = GetParam();
  // Size 1 puts a break between all neighbouring bytes, including inside CRLF and length digits;
  // the last size delivers the input in a single call.
  for (size_t piece = 1; piece <= c.input.size(); ++piece) {
    const Outcome outcome = FeedInPieces(c.input, piece);
    EXPECT_EQ("", outcome.error) << "piece " << piece;
    EXPECT_EQ(c.requests, outcome.requests) << "piece " << piece;
  }
}

// The binary argument contains CRLF, NUL and '*', so it comes through whole only if its length,
// not its content, decides where it ends. In "skipped_empty" the blank line, "*0" and "*-1" yield
// no request, leaving just "x". "at_bounds" uses exactly 8 arguments and a 100-byte bulk; its 107
// argument bytes stay under 150.
INSTANTIATE_TEST_SUITE_P(
    Parser, CompleteFrames,
    testing::Values(
        FrameCase{"array", "*1\r\n$4\r\nPING\r\n", {{"PING"}}},
        FrameCase{"empty_argument", "*2\r\n$3\r\nGET\r\n$0\r\n\r\n", {{"GET", ""}}},
        FrameCase{"binary_argument", std::string("*2\r\n$3\r\nGET\r\n$4\r\n\r\n\0*\r\n", 23),
                  {{"GET", std::string("\r\n\0*", 4)}}},
        FrameCase{"pipelined", "*1\r\n$4\r\nPING\r\n*2\r\n$4\r\nECHO\r\n$1\r\nx\r\n",
                  {{"PING"}, {"ECHO", "x"}}},
        FrameCase{"inline", "PING\r\nSET a  b\n", {{"PING"}, {"SET", "a", "b"}}},
        FrameCase{"skipped_empty", "\r\n*0\r\n*-1\r\n*1\r\n$1\r\nx\r\n", {{"x"}}},
        FrameCase{"at_bounds",
                  "*8\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n$1\r\nd\r\n$1\r\ne\r\n"
                  "$1\r\nf\r\n$1\r\ng\r\n$100\r\n" + std::string(100, 'z') + "\r\n",
                  {{"a", "b", "c", "d", "e", "f", "g", std::string(100, 'z')}}}),
    [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

struct BadCase {
  const char* name;
  std::string input;
  const char* error;
};

class MalformedFrames : public testing::TestWithParam<BadCase> {};

// Compares the error text alone; requests parsed before the error are not examined.
TEST_P(MalformedFrames, ErrorAtEverySplit) {
  const BadCase& c = GetParam();
  for (size_t piece = 1; piece <= c.input.size(); ++piece) {
    EXPECT_EQ(c.error, FeedInPieces(c.input, piece).error) << "piece " << piece;
  }
}

// "request_over_bound" announces 100 + 51 = 151 bytes against a limit of 150, and must fail at the
// second header, before any of those 51 bytes come. "header_too_long" and "inline_too_long" have
// no line ending, so the parser must give up without waiting for one. "bulk_huge" has more digits
// than a 64-bit integer can hold. The inline case has 9 arguments against 8, in a line of 18 bytes
// that is within the 32 allowed.
INSTANTIATE_TEST_SUITE_P(
    Parser, MalformedFrames,
    testing::Values(
        BadCase{"array_len_not_number", "*x\r\n", "Protocol error: invalid multibulk length"},
        BadCase{"array_over_bound", "*9\r\n", "Protocol error: invalid multibulk length"},
        BadCase{"billion_elements", "*1000000000\r\n",
                "Protocol error: invalid multibulk length"},
        BadCase{"header_too_long", "*" + std::string(40, '1'),
                "Protocol error: too big mbulk count string"},
        BadCase{"not_bulk", "*1\r\n:3\r\n", "Protocol error: expected '$'"},
        BadCase{"negative_bulk", "*1\r\n$-1\r\n", "Protocol error: invalid bulk length"},
        BadCase{"bulk_over_bound", "*1\r\n$101\r\n", "Protocol error: invalid bulk length"},
        BadCase{"bulk_huge", "*1\r\n$99999999999999999999999\r\n",
                "Protocol error: invalid bulk length"},
        BadCase{"request_over_bound", "*2\r\n$100\r\n" + std::string(100, 'a') +
                                          "\r\n$51\r\n",
                "Protocol error: request too big"},
        BadCase{"no_crlf_after_bulk", "*1\r\n$3\r\nabcde", "Protocol error: expected CRLF after bulk string"},
        BadCase{"inline_too_long", std::string(40, 'a'), "Protocol error: too big inline request"},
        BadCase{"inline_too_many_args", "a b c d e f g h i\n",
                "Protocol error: too many arguments in inline request"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

// The parser holds the bytes of an argument as they arrive, not what the
// header announced.
TEST(Parser, AnnouncedLengthIsNotAllocatedUpFront) {
  ParserLimits limits;  // 512 MiB arguments
  RequestParser parser(limits);
  const std::string header = "*1\r\n$536870912\r\nab";
  size_t consumed = 0;
  ASSERT_EQ(RequestParser::Result::kNeedMore, parser.Feed(header, &consumed));
  EXPECT_EQ(header.size(), consumed);
  EXPECT_TRUE(parser.in_request());
  // The unfinished argument is already the last entry of args(). It holds 2 bytes, so 1 MiB leaves
  // ample room for string growth yet is far below the announced 512 MiB.
  EXPECT_LT(parser.args().back().capacity(), size_t{1} << 20);
}

TEST(Parser, StopsAfterOneRequest) {
  RequestParser parser(SmallLimits());
  const std::string input = "*1\r\n$4\r\nPING\r\nPING\r\n";
  size_t consumed = 0;
  ASSERT_EQ(RequestParser::Result::kRequest, parser.Feed(input, &consumed));
  // The first request takes 4 + 4 + 6 = 14 bytes. The trailing inline "PING" is left unconsumed
  // for the caller to feed again, and in_request() stays false because none of it has been read.
  EXPECT_EQ(14u, consumed);
  EXPECT_FALSE(parser.in_request());
}

}  // namespace
}  // namespace vantorel::server
