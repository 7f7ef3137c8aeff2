/*
 * Encodes parameters in PostgreSQL's binary format and sends them through libpq. Each adder
 * appends one type and one value, so types_ and values_ stay the same length and the order of
 * calls gives $1, $2 and so on. SendPrepare registers the text with those types, after which Send
 * can go by the prepared name; Int64Field decodes an integer that comes back.
 */
#include "storage/postgres/pg_statement.h"

namespace vantorel::internal {

namespace {

// The types' OIDs (pg_type.dat): fixed since the first releases.
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kInt4 = 23;
constexpr Oid kText = 25;
constexpr Oid kByteaArray = 1001;
constexpr Oid kInt8Array = 1016;

// Network byte order, highest byte first: 258 in 4 bytes becomes 00 00 01 02.
void AppendBigEndian(uint64_t value, int bytes, std::string* out) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

// The binary array header of a one-dimensional array without nulls.
std::string ArrayHeader(Oid element, size_t count) {
  // Five 4-byte fields, 20 bytes in all; the elements follow, each with its own 4-byte length.
  std::string out;
  AppendBigEndian(1, 4, &out);  // dimensions
  AppendBigEndian(0, 4, &out);  // no nulls
  AppendBigEndian(element, 4, &out);
  AppendBigEndian(count, 4, &out);
  AppendBigEndian(1, 4, &out);  // lower bound
  return out;
}

}  // namespace

Statement& Statement::Bytes(std::string_view bytes) {
  types_.push_back(kBytea);
  values_.emplace_back(bytes);
  return *this;
}

Statement& Statement::Int64(int64_t value) {
  types_.push_back(kInt8);
  values_.emplace_back();
  AppendBigEndian(static_cast<uint64_t>(value), 8, &values_.back());
  return *this;
}

Statement& Statement::Int32(int32_t value) {
  types_.push_back(kInt4);
  values_.emplace_back();
  AppendBigEndian(static_cast<uint32_t>(value), 4, &values_.back());
  return *this;
}

Statement& Statement::Text(std::string_view text) {
  types_.push_back(kText);
  values_.emplace_back(text);
  return *this;
}

Statement& Statement::BytesArray(const std::vector<rocksdb::Slice>& items) {
  std::string value = ArrayHeader(kBytea, items.size());
  for (const rocksdb::Slice& item : items) {
    // For the item "ab" this writes 00 00 00 02 and then the two bytes.
    AppendBigEndian(item.size(), 4, &value);
    value.append(item.data(), item.size());
  }
  types_.push_back(kByteaArray);
  values_.push_back(std::move(value));
  return *this;
}

Statement& Statement::Int64Array(const std::vector<int64_t>& items) {
  std::string value = ArrayHeader(kInt8, items.size());
  for (int64_t item : items) {
    AppendBigEndian(8, 4, &value);
    AppendBigEndian(static_cast<uint64_t>(item), 8, &value);
  }
  types_.push_back(kInt8Array);
  values_.push_back(std::move(value));
  return *this;
}

bool Statement::SendPrepare(PGconn* conn, const char* name) const {
  return PQsendPrepare(conn, name, sql_->c_str(), static_cast<int>(types_.size()),
                       types_.data()) == 1;
}

bool Statement::Send(PGconn* conn, const char* prepared) const {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats(values_.size(), 1);
  values.reserve(values_.size());
  lengths.reserve(values_.size());
  for (const std::string& value : values_) {
    // Points into values_, which must stay unchanged until the send returns. data() is not null
    // even for an empty string, so an empty value does not turn into SQL NULL.
    values.push_back(value.data());
    lengths.push_back(static_cast<int>(value.size()));
  }
  const int count = static_cast<int>(values_.size());
  if (prepared != nullptr) {
    // No types here: the server has them from SendPrepare, so the statement must have the types it
    // was prepared with.
    return PQsendQueryPrepared(conn, prepared, count, values.data(),
                               lengths.data(), formats.data(),
                               /*resultFormat=*/1) == 1;
  }
  return PQsendQueryParams(conn, sql_->c_str(), count, types_.data(),
                           values.data(), lengths.data(), formats.data(),
                           /*resultFormat=*/1) == 1;
}

int64_t Int64Field(const PGresult* result, int row, int column) {
  const rocksdb::Slice field = Field(result, row, column);
  // Bytes 01 02 give 1 * 256 + 2 = 258. An empty field gives 0, and a negative needs all 8 bytes,
  // since shorter ones are not sign-extended.
  uint64_t value = 0;
  for (size_t i = 0; i < field.size(); ++i) {
    value = (value << 8) | static_cast<unsigned char>(field[i]);
  }
  return static_cast<int64_t>(value);
}

}  // namespace vantorel::internal
