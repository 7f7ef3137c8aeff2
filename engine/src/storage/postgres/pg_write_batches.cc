/*
 * Cuts a list of buffered writes into runs and makes one SQL statement of each. Append finds the
 * cuts, RunStatement reduces a run to its shape and binds its keys and values, and ShapeStatement
 * picks the text: the family's own put or remove for a single write, a kept or newly built one for
 * more. TextFor numbers the parameters in the order RunStatement binds them, so the two must
 * change together.
 */
#include "storage/postgres/pg_write_batches.h"

#include <set>

namespace vantorel::internal {

namespace {

std::string Param(size_t number) { return "$" + std::to_string(number); }

}  // namespace

void WriteBatches::Append(const std::vector<PendingWrite>& writes,
                          std::vector<Statement>* out) {
  size_t begin = 0;
  std::set<std::pair<Family, std::string_view>> in_run;
  for (size_t i = 0; i < writes.size(); ++i) {
    const auto record =
        std::make_pair(writes[i].family, std::string_view(writes[i].key));
    // Writes to A, B, A, C are cut at the second A into {A, B} and {A, C}; 17 distinct records
    // give runs of 16 and 1. The cut is never at an empty run, since `in_run` is then empty too.
    if (i - begin == kMaxRun || in_run.count(record) != 0) {
      out->push_back(RunStatement(writes, begin, i));
      begin = i;
      in_run.clear();
    }
    in_run.insert(record);
  }
  if (begin < writes.size()) {
    out->push_back(RunStatement(writes, begin, writes.size()));
  }
}

Statement WriteBatches::RunStatement(const std::vector<PendingWrite>& writes,
                                     size_t begin, size_t end) {
  Shape shape;
  for (size_t i = begin; i < end; ++i) {
    shape.emplace_back(writes[i].family, writes[i].remove);
  }
  Statement statement = ShapeStatement(shape);
  for (size_t i = begin; i < end; ++i) {
    statement.Bytes(writes[i].key);
    if (!writes[i].remove) statement.Bytes(writes[i].value);
  }
  return statement;
}

Statement WriteBatches::ShapeStatement(const Shape& shape) {
  if (shape.size() == 1) {
    const FamilySql& family = (*sql_)[shape[0].first];
    return Statement(shape[0].second ? family.remove : family.put);
  }
  return texts_.For(shape, [&] { return TextFor(shape); });
}

// A put and then a removal give "WITH w0 AS (INSERT ... VALUES ($1, $2) ...) DELETE ... WHERE key
// = $3". The last write is the main statement, so a shape of one would leave WITH without a CTE;
// ShapeStatement handles that case itself.
std::string WriteBatches::TextFor(const Shape& shape) const {
  std::string text = "WITH ";
  size_t param = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    const std::string& table = (*sql_)[shape[i].first].table;
    std::string write;
    if (shape[i].second) {
      write = "DELETE FROM " + table + " WHERE key = " + Param(param++);
    } else {
      write = "INSERT INTO " + table + " (key, value) VALUES (" + Param(param) +
              ", " + Param(param + 1) +
              ") ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value";
      param += 2;
    }
    const bool last = i + 1 == shape.size();
    if (last) {
      text += " " + write;
    } else {
      text += (i > 0 ? ", w" : "w") + std::to_string(i) + " AS (" + write + ")";
    }
  }
  return text;
}

}  // namespace vantorel::internal
