// Point reads in several families at one state as one statement: a UNION
// ALL of each read's SELECT, every row tagged with its read's place. One
// statement reads at one state without a transaction around it.

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_PG_BATCH_READS_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_PG_BATCH_READS_H_

#include <string>
#include <vector>

#include "storage/postgres/pg_kept_texts.h"
#include "storage/postgres/pg_sql.h"
#include "storage/postgres/pg_statement.h"
#include "storage/storage.h"

namespace vantorel::internal {

// Thread-safe.
class BatchReads {
 public:
  explicit BatchReads(const StoreSql* sql) : sql_(sql) {}

  // The statement reading $i in families[i-1], answering rows (place int8,
  // value bytea) for the records found; its keys are still to be added.
  // Each sequence's text is kept (KeptTexts).
  Statement For(const std::vector<Family>& families);

  static constexpr size_t kMaxKept = KeptTexts<std::vector<Family>>::kMaxKept;

 private:
  std::string TextFor(const std::vector<Family>& families) const;

  const StoreSql* const sql_;
  KeptTexts<std::vector<Family>> texts_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_PG_BATCH_READS_H_
