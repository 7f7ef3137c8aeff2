/*
 * Runs each reply kind through a ReplyWriter twice, once per protocol version, and compares the
 * exact bytes appended to the output string. Each table row carries a callback that writes the
 * reply and the two expected encodings.
 */
#include "reply.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vantorel::server {
namespace {

struct ReplyCase {
  const char* name;
  std::function<void(ReplyWriter&)> write;
  std::string resp2;
  std::string resp3;
};

class Replies : public testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, EncodesPerProtocol) {
  const ReplyCase& c = GetParam();
  for (int protocol : {2, 3}) {
    // A fresh string and writer for each protocol, so nothing from the RESP2 pass reaches the
    // RESP3 comparison.
    std::string out;
    ReplyWriter writer(&out, protocol);
    c.write(writer);
    EXPECT_EQ(protocol == 2 ? c.resp2 : c.resp3, out) << "RESP" << protocol;
  }
}

// The CR and LF inside the error text each become a space, hence two spaces before "x"; left in,
// they would end the reply line early. The bulk strings pass explicit lengths because a plain
// literal would stop at the NUL: 4 header bytes, 3 of data and 2 of CRLF make 9.
INSTANTIATE_TEST_SUITE_P(
    Reply, Replies,
    testing::Values(
        ReplyCase{"simple", [](ReplyWriter& w) { w.Simple("OK"); }, "+OK\r\n", "+OK\r\n"},
        ReplyCase{"error_one_line", [](ReplyWriter& w) { w.Error("NOTFOUND key\r\nx"); },
                  "-NOTFOUND key  x\r\n", "-NOTFOUND key  x\r\n"},
        ReplyCase{"integer", [](ReplyWriter& w) { w.Integer(-42); }, ":-42\r\n", ":-42\r\n"},
        ReplyCase{"bulk", [](ReplyWriter& w) { w.Bulk(std::string("a\0b", 3)); },
                  std::string("$3\r\na\0b\r\n", 9), std::string("$3\r\na\0b\r\n", 9)},
        ReplyCase{"null", [](ReplyWriter& w) { w.Null(); }, "$-1\r\n", "_\r\n"},
        ReplyCase{"null_array", [](ReplyWriter& w) { w.NullArray(); }, "*-1\r\n", "_\r\n"},
        ReplyCase{"map",
                  [](ReplyWriter& w) {
                    // Map counts pairs and writes just the header; the key and value follow as
                    // separate calls. One pair is "*2" in RESP2 but "%1" in RESP3.
                    w.Map(1);
                    w.Bulk("k");
                    w.Integer(1);
                  },
                  "*2\r\n$1\r\nk\r\n:1\r\n", "%1\r\n$1\r\nk\r\n:1\r\n"},
        ReplyCase{"set", [](ReplyWriter& w) { w.Set(0); }, "*0\r\n", "~0\r\n"},
        ReplyCase{"double", [](ReplyWriter& w) { w.Double(0.5); }, "$3\r\n0.5\r\n",
                  ",0.5\r\n"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantorel::server
