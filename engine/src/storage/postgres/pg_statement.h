// One SQL statement with its parameters, sent in binary, and the result
// it gets back.

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_PG_STATEMENT_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_PG_STATEMENT_H_

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rocksdb/slice.h"

namespace vantorel::internal {

struct PgResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

// A statement's text (shared: the texts are made once per store) and its
// parameters, each owned, each sent in binary with its type given.
class Statement {
 public:
  explicit Statement(std::shared_ptr<const std::string> sql)
      : sql_(std::move(sql)) {}
  explicit Statement(std::string sql)
      : sql_(std::make_shared<const std::string>(std::move(sql))) {}

  Statement& Bytes(std::string_view bytes);
  Statement& Int64(int64_t value);
  Statement& Int32(int32_t value);
  Statement& Text(std::string_view text);
  Statement& BytesArray(const std::vector<rocksdb::Slice>& items);
  Statement& Int64Array(const std::vector<int64_t>& items);

  const std::string& sql() const { return *sql_; }
  // Sends it on `conn` (in pipeline mode), asking for binary results.
  bool Send(PGconn* conn) const;

 private:
  std::shared_ptr<const std::string> sql_;
  std::vector<Oid> types_;
  std::vector<std::string> values_;
};

// A binary result's field as bytes.
inline rocksdb::Slice Field(const PGresult* result, int row, int column) {
  return rocksdb::Slice(PQgetvalue(result, row, column),
                        static_cast<size_t>(PQgetlength(result, row, column)));
}

// A binary int8 (or bool, as 0/1) field.
int64_t Int64Field(const PGresult* result, int row, int column);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_PG_STATEMENT_H_
