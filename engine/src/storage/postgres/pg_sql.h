// The SQL texts of one store: its schema (named by the store, quoted), a
// table per family (`key bytea primary key, value bytea not null`; bytea
// compares bytewise whatever the collation, so ORDER BY key is byte order)
// and the shared totals' table. Made once at open; identifiers are quoted
// by libpq, never spliced raw.

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_PG_SQL_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_PG_SQL_H_

#include <array>
#include <memory>
#include <string>

#include "storage/storage.h"

namespace vantorel::internal {

using SqlText = std::shared_ptr<const std::string>;

// The statements of one family's table.
struct FamilySql {
  std::string table;   // "schema"."family", quoted
  SqlText get;         // $1 key -> value
  SqlText multi_get;   // $1 bytea[] -> key, value
  SqlText put;         // $1 key, $2 value (insert or replace)
  SqlText remove;      // $1 key
  // Walks: $1 the bound, $2 the limit; "from" starts at $1 (key >= $1),
  // "after" continues past it (key > $1); "..._below" add key < $3.
  SqlText walk_from, walk_after, walk_from_below, walk_after_below;
};

struct StoreSql {
  // `schema` quoted already (PQescapeIdentifier).
  explicit StoreSql(const std::string& schema);

  const FamilySql& operator[](Family family) const {
    return families[static_cast<size_t>(family)];
  }

  std::string schema;
  std::array<FamilySql, kAllFamilyCount> families;
  std::string totals_table;
  // $1 int8[] totals, $2 int4 slot, $3 int8[] deltas: one statement
  // whatever the number of totals a commit moves.
  SqlText add_totals;
  SqlText read_total;   // $1 total -> int8 sum
  SqlText lock_totals;  // taken by a reset; every adder waits for it
  SqlText clear_total;  // $1 total
  SqlText set_total;    // $1 total, $2 value (slot 0)
};

// Puts the server's lock_timeout back for the rest of a transaction.
extern const char kDefaultLockTimeoutSql[];
// Sets the transaction's lock_timeout to $1 (text, e.g. "250ms").
const SqlText& SetLockTimeoutSql();
// Locks: $1 int8 lock key, waiting up to lock_timeout.
const SqlText& LockSql();
// Tries $1 int8[] in order, stopping at the first held elsewhere: returns
// how many were had (int8), and takes none after the first refused.
const SqlText& TryLocksSql();

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_PG_SQL_H_
