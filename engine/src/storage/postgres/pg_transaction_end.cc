// How a PostgreSQL transaction ends: save points, the totals' deltas, the
// commit and its outcome, the rollback.

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "storage/postgres/pg_errors.h"
#include "storage/postgres/pg_transaction.h"

namespace vantorel::internal {

namespace {

constexpr char kSavePoint[] = "SAVEPOINT vt";
constexpr char kRollbackTo[] = "ROLLBACK TO SAVEPOINT vt";
constexpr char kRelease[] = "RELEASE SAVEPOINT vt";

// What a round trip ending in COMMIT (the last of `count` statements) did.
// An error answered before the COMMIT means it never ran; a connection
// lost with no error before it leaves its outcome unknown.
rocksdb::Status CommitOutcome(size_t count,
                              const std::vector<PgResult>& results,
                              const rocksdb::Status& lost,
                              const std::vector<std::string>& secrets) {
  const size_t commit_at = count - 1;
  for (size_t i = 0; i < results.size() && i < commit_at; ++i) {
    rocksdb::Status s = StatusOfResult(results[i].get(), secrets);
    if (!s.ok()) return s;
  }
  if (results.size() <= commit_at) {
    return rocksdb::Status::IOError(std::string("commit outcome unknown: ") +
                                    lost.getState());
  }
  const PGresult* commit = results[commit_at].get();
  rocksdb::Status s = StatusOfResult(commit, secrets);
  if (!s.ok() && !lost.ok()) {
    return rocksdb::Status::IOError(std::string("commit outcome unknown: ") +
                                    s.getState());
  }
  if (!s.ok()) return s;
  if (std::strcmp(PQcmdStatus(const_cast<PGresult*>(commit)), "COMMIT") != 0) {
    return rocksdb::Status::IOError("PostgreSQL rolled the transaction back");
  }
  return rocksdb::Status::OK();
}

// The totals' nonzero deltas, added to `slot`'s rows in one statement.
Statement AddTotals(const StoreSql& sql,
                    const std::array<int64_t, kSharedTotalCount>& deltas,
                    int slot) {
  std::vector<int64_t> moved, by;
  for (size_t total = 0; total < deltas.size(); ++total) {
    if (deltas[total] == 0) continue;
    moved.push_back(static_cast<int64_t>(total));
    by.push_back(deltas[total]);
  }
  Statement statement(sql.add_totals);
  statement.Int64Array(moved).Int32(slot).Int64Array(by);
  return statement;
}

}  // namespace

void PgTransaction::SetSavePoint() {
  const bool sent = failure_.ok();
  FlushWrites();
  if (sent) pending_.emplace_back(kSavePoint);
  save_points_.push_back({held_order_.size(), timeout_set_, totals_, sent});
}

rocksdb::Status PgTransaction::RollbackToSavePoint() {
  if (save_points_.empty()) return rocksdb::Status::NotFound("no save point");
  const size_t depth = save_points_.size();
  const SavePoint point = save_points_.back();
  save_points_.pop_back();
  while (held_order_.size() > point.held_count) {
    held_.erase(held_order_.back());
    held_order_.pop_back();
  }
  timeout_set_ = point.timeout_set;
  totals_ = point.totals;
  if (!point.sent) return rocksdb::Status::OK();
  // Queued even while failed, so that the server's save points stay in
  // step with ours; the first statement sent after a failure is this.
  FlushWrites();
  pending_.emplace_back(kRollbackTo);
  pending_.emplace_back(kRelease);
  if (!failure_.ok() && failure_depth_ == depth) failure_ = rocksdb::Status::OK();
  return rocksdb::Status::OK();
}

rocksdb::Status PgTransaction::PopSavePoint() {
  if (save_points_.empty()) return rocksdb::Status::NotFound("no save point");
  const size_t depth = save_points_.size();
  const SavePoint point = save_points_.back();
  save_points_.pop_back();
  if (!point.sent) return rocksdb::Status::OK();
  FlushWrites();
  // A failed save point cannot be released as it stands; rolled back
  // first, its failure passes to the one below.
  if (!failure_.ok()) pending_.emplace_back(kRollbackTo);
  pending_.emplace_back(kRelease);
  if (!failure_.ok() && failure_depth_ == depth) failure_depth_ = depth - 1;
  return rocksdb::Status::OK();
}

rocksdb::Status PgTransaction::AddToTotal(size_t total, int64_t delta) {
  if (total >= kSharedTotalCount) {
    return rocksdb::Status::InvalidArgument("no shared total " +
                                            std::to_string(total));
  }
  totals_[total] += delta;
  return rocksdb::Status::OK();
}

rocksdb::Status PgTransaction::Commit() {
  if (!failure_.ok()) {
    const rocksdb::Status failed = failure_;
    Rollback();
    return failed;
  }
  bool adds = false;
  for (int64_t delta : totals_) adds |= delta != 0;
  FlushWrites();
  // Only BEGIN queued: nothing was read or written.
  if (!conn_ && pending_.size() == 1 && !adds) {
    Reset();
    return rocksdb::Status::OK();
  }
  if (!conn_) {
    rocksdb::Status s = store_->pool.Checkout(&conn_);
    if (!s.ok()) {
      Reset();
      return s;
    }
  }
  std::vector<Statement> statements = std::move(pending_);
  pending_.clear();
  if (adds) {
    // A slot's row is held only by commits under way: wait for them
    // whatever the transaction's lock wait.
    if (timeout_set_ != -1) statements.emplace_back(kDefaultLockTimeoutSql);
    statements.push_back(AddTotals(store_->sql, totals_, conn_->total_slot()));
  }
  statements.emplace_back("COMMIT");
  std::vector<PgResult> results;
  const rocksdb::Status lost = conn_->Run(statements, &results);
  const rocksdb::Status outcome =
      CommitOutcome(statements.size(), results, lost, conn_->secrets());
  Reset();
  return outcome;
}

rocksdb::Status PgTransaction::Rollback() {
  pending_.clear();
  writes_.clear();
  Reset();
  return rocksdb::Status::OK();
}

}  // namespace vantorel::internal
