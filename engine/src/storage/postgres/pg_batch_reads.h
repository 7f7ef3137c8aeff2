// Point reads in several families at one state as one statement: a UNION
// ALL of each read's SELECT, every row tagged with its read's place. One
// statement reads at one state without a transaction around it.

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_PG_BATCH_READS_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_PG_BATCH_READS_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "storage/postgres/pg_sql.h"
#include "storage/postgres/pg_statement.h"
#include "storage/storage.h"

namespace vantorel::internal {

// The statements' texts, made on a sequence of families' first use and
// kept for the store's life (connections prepare a text by its address).
// Thread-safe.
class BatchReads {
 public:
  explicit BatchReads(const StoreSql* sql) : sql_(sql) {}

  // The statement reading $i in families[i-1], answering rows (place int8,
  // value bytea) for the records found; its keys are still to be added.
  // Past kMaxKept sequences the text is made for this one statement.
  Statement For(const std::vector<Family>& families);

  static constexpr size_t kMaxKept = 64;

 private:
  std::string TextFor(const std::vector<Family>& families) const;

  const StoreSql* const sql_;
  std::mutex mutex_;
  std::map<std::vector<Family>, SqlText> kept_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_PG_BATCH_READS_H_
