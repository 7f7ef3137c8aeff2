/*
 * Builds the SQL texts for a store's tables and for its locks. StoreSql makes those that name
 * tables; the lock texts name none and are shared by the process. An SqlText is a shared pointer,
 * which lets statements share one text instead of copying it. Parameter numbers are fixed here, so
 * callers must add their values in the same order.
 */
#include "storage/postgres/pg_sql.h"

namespace vantorel::internal {

namespace {

SqlText Text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

std::string Quoted(const char* name) {
  // Family names are lower-case ASCII letters and '_': quoting is enough
  // ("default" is a reserved word).
  return std::string("\"") + name + "\"";
}

FamilySql MakeFamilySql(const std::string& schema, Family family) {
  FamilySql sql;
  const std::string& t = sql.table = schema + "." + Quoted(FamilyName(family));
  sql.get = Text("SELECT value FROM " + t + " WHERE key = $1");
  sql.multi_get = Text("SELECT key, value FROM " + t + " WHERE key = ANY($1)");
  sql.put = Text("INSERT INTO " + t +
                 " (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE "
                 "SET value = EXCLUDED.value");
  sql.remove = Text("DELETE FROM " + t + " WHERE key = $1");
  const std::string select = "SELECT key, value FROM " + t + " WHERE key ";
  // The upper bound is $3, after the limit, so all four walks take the bound and the limit as
  // their first two parameters.
  const std::string order = " ORDER BY key LIMIT $2";
  sql.walk_from = Text(select + ">= $1" + order);
  sql.walk_after = Text(select + "> $1" + order);
  sql.walk_from_below = Text(select + ">= $1 AND key < $3" + order);
  sql.walk_after_below = Text(select + "> $1 AND key < $3" + order);
  return sql;
}

}  // namespace

const char kDefaultLockTimeoutSql[] = "SET LOCAL lock_timeout TO DEFAULT";

const SqlText& SetLockTimeoutSql() {
  static const SqlText* const text =
      new SqlText(Text("SELECT set_config('lock_timeout', $1, true)"));
  return *text;
}

const SqlText& LockSql() {
  static const SqlText* const text =
      new SqlText(Text("SELECT pg_advisory_xact_lock($1)"));
  return *text;
}

const SqlText& TryLocksSql() {
  // Row 0 is a seed that counts as true, hence the - 1. If the second of three keys is refused, ok
  // reads true, true, false: the count is 2 and the answer 1. The third is not tried, and an empty
  // array gives 0.
  static const SqlText* const text = new SqlText(Text(
      "WITH RECURSIVE tried(i, ok) AS ("
      " SELECT 0, true"
      " UNION ALL"
      " SELECT tried.i + 1, pg_try_advisory_xact_lock(($1::int8[])[tried.i + 1])"
      " FROM tried WHERE tried.ok AND tried.i < cardinality($1::int8[]))"
      " SELECT (count(*) FILTER (WHERE ok) - 1)::int8 FROM tried"));
  return *text;
}

StoreSql::StoreSql(const std::string& quoted_schema) : schema(quoted_schema) {
  for (size_t i = 0; i < kAllFamilyCount; ++i) {
    families[i] = MakeFamilySql(schema, static_cast<Family>(i));
  }
  const std::string& t = totals_table = schema + ".\"shared_totals\"";
  // A total may appear only once per call: ON CONFLICT DO UPDATE refuses to change the same row
  // twice in one statement.
  add_totals = Text("INSERT INTO " + t +
                    " AS old (total, slot, value) SELECT u.total::int4, $2, "
                    "u.delta FROM unnest($1::int8[], $3::int8[]) AS u(total, "
                    "delta) ON CONFLICT (total, slot) DO UPDATE SET value = "
                    "old.value + EXCLUDED.value");
  // A total without rows reads as 0, not null.
  read_total =
      Text("SELECT coalesce(sum(value), 0)::int8 FROM " + t + " WHERE total = $1");
  // Holds off inserts but not plain SELECTs, so read_total still runs during a reset.
  lock_totals = Text("LOCK TABLE " + t + " IN EXCLUSIVE MODE");
  clear_total = Text("DELETE FROM " + t + " WHERE total = $1");
  set_total =
      Text("INSERT INTO " + t + " (total, slot, value) VALUES ($1, 0, $2)");
}

}  // namespace vantorel::internal
