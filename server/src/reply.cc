/*
 * Appends encoded replies to the caller's buffer and sends nothing itself. Array, Map and Set
 * write just a header with a count, so the caller must follow it with exactly that many elements,
 * or pairs for Map.
 */
#include "reply.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vantorel::server {

void ReplyWriter::Header(char type, int64_t count) {
  // Fits any int64_t: 19 digits and a sign at most, so to_chars cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), count).ptr;
  out_->push_back(type);
  out_->append(digits, end);
  out_->append("\r\n");
}

void ReplyWriter::Simple(std::string_view text) {
  out_->push_back('+');
  out_->append(text);
  out_->append("\r\n");
}

void ReplyWriter::Error(std::string_view text) {
  out_->push_back('-');
  for (char c : text) out_->push_back(c == '\r' || c == '\n' ? ' ' : c);
  out_->append("\r\n");
}

void ReplyWriter::Integer(int64_t value) { Header(':', value); }

// The length goes first, so the bytes need no escaping and may hold line breaks: "foo" becomes
// "$3\r\nfoo\r\n".
void ReplyWriter::Bulk(std::string_view bytes) {
  Header('$', static_cast<int64_t>(bytes.size()));
  out_->append(bytes);
  out_->append("\r\n");
}

void ReplyWriter::Null() {
  if (protocol_ >= 3) {
    out_->append("_\r\n");
  } else {
    out_->append("$-1\r\n");
  }
}

void ReplyWriter::NullArray() {
  if (protocol_ >= 3) {
    out_->append("_\r\n");
  } else {
    out_->append("*-1\r\n");
  }
}

void ReplyWriter::Array(size_t count) {
  Header('*', static_cast<int64_t>(count));
}

void ReplyWriter::Map(size_t pairs) {
  if (protocol_ >= 3) {
    Header('%', static_cast<int64_t>(pairs));
  } else {
    // Two pairs become "*4", with keys and values taking turns.
    Header('*', static_cast<int64_t>(2 * pairs));
  }
}

void ReplyWriter::Set(size_t count) {
  Header(protocol_ >= 3 ? '~' : '*', static_cast<int64_t>(count));
}

void ReplyWriter::Double(double value) {
  char text[40];
  int length;
  if (std::isinf(value)) {
    length = std::snprintf(text, sizeof(text), "%s", value > 0 ? "inf" : "-inf");
  } else if (std::isnan(value)) {
    length = std::snprintf(text, sizeof(text), "nan");
  } else {
    // 17 significant digits let any double be read back exactly, at the price of 0.1 going out as
    // 0.10000000000000001.
    length = std::snprintf(text, sizeof(text), "%.17g", value);
  }
  const std::string_view digits(text, static_cast<size_t>(length));
  if (protocol_ >= 3) {
    out_->push_back(',');
    out_->append(digits);
    out_->append("\r\n");
  } else {
    Bulk(digits);
  }
}

}  // namespace vantorel::server
