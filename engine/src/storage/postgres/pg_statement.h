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

// A statement's text and its parameters, each owned, each sent in binary
// with its type given.
class Statement {
 public:
  // A text made once (per store, or for the process) and always given the
  // same parameter types: connections prepare it once and reuse the plan.
  explicit Statement(std::shared_ptr<const std::string> sql)
      : sql_(std::move(sql)), reusable_(true) {}
  // A text of the moment, parsed each time.
  explicit Statement(std::string sql)
      : sql_(std::make_shared<const std::string>(std::move(sql))) {}

  Statement& Bytes(std::string_view bytes);
  Statement& Int64(int64_t value);
  Statement& Int32(int32_t value);
  Statement& Text(std::string_view text);
  Statement& BytesArray(const std::vector<rocksdb::Slice>& items);
  Statement& Int64Array(const std::vector<int64_t>& items);

  const std::string& sql() const { return *sql_; }
  bool reusable() const { return reusable_; }
  // Sends it on `conn` (in pipeline mode), asking for binary results: as
  // the prepared statement `prepared` unless null.
  bool Send(PGconn* conn, const char* prepared) const;
  // Sends the preparation of its text as `name`.
  bool SendPrepare(PGconn* conn, const char* name) const;

 private:
  std::shared_ptr<const std::string> sql_;
  bool reusable_ = false;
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
