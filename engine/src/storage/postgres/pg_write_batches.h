// A transaction's buffered writes as few statements: each run of writes
// to distinct records goes as one statement, its writes data-modifying
// CTEs (which PostgreSQL runs once each, whether read or not). A run ends
// before a record it already writes, so that the order of two writes of
// one record is kept.

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_PG_WRITE_BATCHES_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_PG_WRITE_BATCHES_H_

#include <string>
#include <utility>
#include <vector>

#include "storage/postgres/pg_kept_texts.h"
#include "storage/postgres/pg_sql.h"
#include "storage/postgres/pg_statement.h"
#include "storage/storage.h"

namespace vantorel::internal {

// One write a transaction has buffered: a put (insert or replace) or a
// removal.
struct PendingWrite {
  Family family;
  bool remove;
  std::string key;
  std::string value;  // a put's
};

// Thread-safe: each run shape's text is kept (KeptTexts).
class WriteBatches {
 public:
  explicit WriteBatches(const StoreSql* sql) : sql_(sql) {}

  // Appends to `*out` the statements that make `writes`, in order.
  void Append(const std::vector<PendingWrite>& writes,
              std::vector<Statement>* out);

  // What a run writes where: each write's family and whether it removes.
  using Shape = std::vector<std::pair<Family, bool>>;

  static constexpr size_t kMaxRun = 16;
  static constexpr size_t kMaxKept = KeptTexts<Shape>::kMaxKept;

 private:
  // The statement of writes[begin, end), with its parameters.
  Statement RunStatement(const std::vector<PendingWrite>& writes, size_t begin,
                         size_t end);
  Statement ShapeStatement(const Shape& shape);
  std::string TextFor(const Shape& shape) const;

  const StoreSql* const sql_;
  KeptTexts<Shape> texts_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_PG_WRITE_BATCHES_H_
