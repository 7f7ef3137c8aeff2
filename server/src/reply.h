// ReplyWriter: encodes replies in the protocol version of one connection
// (RESP2, or RESP3 after HELLO 3) onto the end of an output buffer.

#ifndef VANTOREL_SERVER_REPLY_H_
#define VANTOREL_SERVER_REPLY_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::server {

class ReplyWriter {
 public:
  // Appends to `*out`, which must outlive the writer.
  ReplyWriter(std::string* out, int protocol) : out_(out), protocol_(protocol) {}

  int protocol() const { return protocol_; }
  void set_protocol(int protocol) { protocol_ = protocol; }

  void Simple(std::string_view text);
  // `text` is "KIND message"; line breaks in it (engine texts may quote
  // keys) become spaces, so that the reply stays one line.
  void Error(std::string_view text);
  void Integer(int64_t value);
  void Bulk(std::string_view bytes);
  void Null();          // nil bulk ($-1) or RESP3 null
  void NullArray();     // nil array (*-1) or RESP3 null
  void Array(size_t count);
  // RESP3 map of `pairs` entries; a flat array of 2 * pairs in RESP2.
  void Map(size_t pairs);
  // RESP3 set; an array in RESP2.
  void Set(size_t count);
  // RESP3 double; a bulk string in RESP2.
  void Double(double value);
  // Bytes already encoded (e.g. the replies of a transaction).
  void Raw(std::string_view encoded) { out_->append(encoded); }

 private:
  void Header(char type, int64_t count);

  std::string* out_;
  int protocol_;
};

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_REPLY_H_
