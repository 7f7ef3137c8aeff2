/*
 * Reads one key, many keys or a key range from a family's table through a StatementRunner, so the
 * same code serves whatever connection that runner uses. ReadOne and ReadMany send one statement
 * and copy the values out of its result. A walk instead keeps the current chunk's result in the
 * cursor and asks for another only when Next leaves a full one. Failures come back as statuses:
 * per call, per key or from the cursor's status().
 */
#include "storage/postgres/pg_reads.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace vantorel::internal {

namespace {

std::string_view View(const rocksdb::Slice& slice) {
  return std::string_view(slice.data(), slice.size());
}

// Pages through a family in key order, one statement per chunk; the
// records of the chunk stay in its result, which key() and value() point
// into.
class ChunkedCursor : public Cursor {
 public:
  ChunkedCursor(StatementRunner* runner, const FamilySql& sql,
                const WalkRange& range)
      : runner_(runner),
        sql_(sql),
        range_(range),
        chunk_(static_cast<int64_t>(std::max<size_t>(range.chunk, 1))) {}

  void Seek(std::string_view target) override {
    // A target below the range starts at range_.lower instead. One at or past the upper bound
    // needs no check here: the statement's key < $3 returns no rows.
    const std::string start = std::max(std::string(target), range_.lower);
    Fetch(start, /*after=*/false);
  }
  bool Valid() const override { return row_ < rows_; }
  void Next() override {
    if (!Valid()) return;
    // A short chunk was the last one. With chunk_ 100, leaving row 99 of 100 fetches again, while
    // leaving the last of 40 rows ends the walk without a query.
    if (++row_ < rows_ || rows_ < chunk_) return;
    // Copied, because Fetch frees the result this key points into.
    const std::string last = Field(chunk_result_.get(), rows_ - 1, 0).ToString();
    Fetch(last, /*after=*/true);
  }
  rocksdb::Slice key() const override {
    return Field(chunk_result_.get(), row_, 0);
  }
  rocksdb::Slice value() const override {
    return Field(chunk_result_.get(), row_, 1);
  }
  rocksdb::Status status() const override { return status_; }

 private:
  void Fetch(const std::string& bound, bool after) {
    chunk_result_.reset();
    // Zero rows before the query make Valid() false if it fails, so a caller must look at status()
    // to tell a failure from the end.
    row_ = rows_ = 0;
    const bool below = !range_.upper.empty();
    const SqlText& text = after ? (below ? sql_.walk_after_below : sql_.walk_after)
                                : (below ? sql_.walk_from_below : sql_.walk_from);
    Statement statement(text);
    statement.Bytes(bound).Int64(chunk_);
    if (below) statement.Bytes(range_.upper);
    status_ = runner_->Query(statement, &chunk_result_);
    if (!status_.ok()) {
      chunk_result_.reset();
      return;
    }
    rows_ = PQntuples(chunk_result_.get());
  }

  StatementRunner* runner_;
  const FamilySql& sql_;
  const WalkRange range_;
  const int64_t chunk_;
  PgResult chunk_result_;
  int64_t row_ = 0;
  int64_t rows_ = 0;
  rocksdb::Status status_;
};

}  // namespace

rocksdb::Status ValueOf(const PGresult* result, rocksdb::PinnableSlice* value) {
  if (PQntuples(result) == 0) return rocksdb::Status::NotFound();
  value->PinSelf(Field(result, 0, 0));
  return rocksdb::Status::OK();
}

rocksdb::Status ReadOne(StatementRunner& runner, const FamilySql& sql,
                        std::string_view key, rocksdb::PinnableSlice* value) {
  Statement statement(sql.get);
  statement.Bytes(key);
  PgResult result;
  rocksdb::Status s = runner.Query(statement, &result);
  return s.ok() ? ValueOf(result.get(), value) : s;
}

void ReadMany(StatementRunner& runner, const FamilySql& sql,
              const std::vector<rocksdb::Slice>& keys,
              std::vector<rocksdb::PinnableSlice>* values,
              std::vector<rocksdb::Status>* statuses) {
  values->resize(keys.size());
  statuses->assign(keys.size(), rocksdb::Status::NotFound());
  for (rocksdb::PinnableSlice& value : *values) value.Reset();
  if (keys.empty()) return;
  Statement statement(sql.multi_get);
  statement.BytesArray(keys);
  PgResult result;
  const rocksdb::Status s = runner.Query(statement, &result);
  if (!s.ok()) {
    statuses->assign(keys.size(), s);
    return;
  }
  std::unordered_map<std::string_view, int> rows;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    // The map's views point into result, which outlives it. Rows come in no promised order, so
    // keys find theirs here, and a key asked for twice finds the same row both times.
    rows.emplace(View(Field(result.get(), row, 0)), row);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    auto found = rows.find(View(keys[i]));
    if (found == rows.end()) continue;
    (*values)[i].PinSelf(Field(result.get(), found->second, 1));
    (*statuses)[i] = rocksdb::Status::OK();
  }
}

std::unique_ptr<Cursor> NewChunkedCursor(StatementRunner* runner,
                                         const FamilySql& sql,
                                         const WalkRange& range) {
  return std::make_unique<ChunkedCursor>(runner, sql, range);
}

}  // namespace vantorel::internal
