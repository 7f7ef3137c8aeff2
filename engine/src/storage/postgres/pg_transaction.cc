/*
 * Runs one transaction over a connection taken only at its first round trip. writes_ gathers the
 * writes and pending_ the statements not yet sent, BEGIN first; RoundTrip sends both ahead of the
 * caller's statements, so a read sees the transaction's own earlier writes. Advisory locks guard
 * the keys, and held_ remembers those taken so that later calls skip them. The first failure stays
 * in failure_, and while it stands further round trips and writes are refused.
 */
#include "storage/postgres/pg_transaction.h"

#include <iterator>
#include <string>

#include "storage/postgres/pg_errors.h"

namespace vantorel::internal {

namespace {

// Under READ COMMITTED each statement sees what was committed before it began, so a read sent
// after a lock sees what the lock's last holder committed.
constexpr char kBegin[] = "BEGIN ISOLATION LEVEL READ COMMITTED";

// False for a statement the server skipped after an earlier failure, or one whose answer did not
// arrive.
bool Answered(const std::vector<PgResult>& results, size_t index) {
  return index < results.size() &&
         PQresultStatus(results[index].get()) != PGRES_PIPELINE_ABORTED;
}

}  // namespace

PgTransaction::PgTransaction(PgStore* store, int64_t lock_timeout_ms)
    : store_(store), lock_timeout_ms_(lock_timeout_ms) {
  Reset();
}

PgTransaction::~PgTransaction() { Rollback(); }

void PgTransaction::Reset() {
  // A connection left inside a failed transaction is made reusable.
  if (conn_ && !conn_->Idle() && conn_->Healthy()) conn_->RunAlone("ROLLBACK");
  // Return keeps only a connection outside a transaction, hence the ROLLBACK before this.
  conn_.Release();
  // BEGIN waits here for the first round trip, so starting a transaction costs none.
  pending_.clear();
  pending_.emplace_back(kBegin);
  writes_.clear();
  // The wait taken to be in force on the connection at BEGIN; QueueLockTimeout compares with it.
  timeout_set_ = store_->pool.settings().lock_wait_ms;
  held_.clear();
  held_order_.clear();
  save_points_.clear();
  totals_.fill(0);
  failure_ = rocksdb::Status::OK();
  failure_depth_ = 0;
}

void PgTransaction::Fail(const rocksdb::Status& s, bool connection_lost) {
  if (!failure_.ok()) return;
  failure_ = s;
  // How many savepoints were open at the failure: with two open it is 2. A lost connection takes
  // them all with it, so it is 0 at any depth.
  failure_depth_ = connection_lost ? 0 : save_points_.size();
}

void PgTransaction::Hold(int64_t lock_key) {
  if (held_.insert(lock_key).second) held_order_.push_back(lock_key);
}

rocksdb::Status PgTransaction::RoundTrip(std::vector<Statement> statements,
                                         std::vector<PgResult>* results) {
  results->clear();
  if (!failure_.ok()) return failure_;
  // Order matters: buffered writes join pending_ behind BEGIN, and both go before the statements
  // given.
  FlushWrites();
  std::vector<Statement> all = std::move(pending_);
  pending_.clear();
  // Answers before this index belong to queued statements and are kept from the caller. With just
  // BEGIN pending, queued is 1, so the caller's first statement is answered by answered[1], which
  // becomes results[0].
  const size_t queued = all.size();
  all.insert(all.end(), std::make_move_iterator(statements.begin()),
             std::make_move_iterator(statements.end()));
  std::vector<PgResult> answered;
  auto run = [&](Connection& conn) {
    // run may be called twice, so the answers of a broken first try are dropped; for the same
    // reason all is not consumed by the call.
    answered.clear();
    return conn.Run(all, &answered);
  };
  rocksdb::Status lost;
  if (conn_) {
    // The transaction already lives on this connection, so it can't go again elsewhere.
    lost = run(*conn_);
  } else {
    // The first round trip holds no COMMIT: it may go again on a new
    // connection when a pooled one turns out closed.
    lost = store_->pool.CheckoutAndRun(&conn_, run);
    if (!conn_) {
      Fail(lost, /*connection_lost=*/true);
      return lost;
    }
  }
  rocksdb::Status first;
  // Looked through even when the run failed: a statement's error is reported in preference to the
  // lost connection.
  for (const PgResult& result : answered) {
    first = StatusOfResult(result.get(), conn_->secrets());
    if (!first.ok()) break;
  }
  // Passed on despite a failure, because GetForUpdateBatch still uses the answers that came before
  // it.
  for (size_t i = queued; i < answered.size(); ++i) {
    results->push_back(std::move(answered[i]));
  }
  if (!first.ok()) {
    Fail(first, /*connection_lost=*/!lost.ok());
    return first;
  }
  if (!lost.ok()) Fail(lost, /*connection_lost=*/true);
  return lost;
}

rocksdb::Status PgTransaction::Query(const Statement& statement,
                                     PgResult* result) {
  std::vector<Statement> statements{statement};
  std::vector<PgResult> results;
  rocksdb::Status s = RoundTrip(std::move(statements), &results);
  if (s.ok()) *result = std::move(results[0]);
  return s;
}

rocksdb::Status PgTransaction::Get(Family family, std::string_view key,
                                   rocksdb::PinnableSlice* value) {
  return ReadOne(*this, store_->sql[family], key, value);
}

void PgTransaction::MultiGet(Family family,
                             const std::vector<rocksdb::Slice>& keys,
                             std::vector<rocksdb::PinnableSlice>* values,
                             std::vector<rocksdb::Status>* statuses) {
  ReadMany(*this, store_->sql[family], keys, values, statuses);
}

std::unique_ptr<Cursor> PgTransaction::NewCursor(Family family,
                                                 const WalkRange& range) {
  return NewChunkedCursor(this, store_->sql[family], range);
}

int64_t PgTransaction::LockWaitMs(int64_t lock_timeout_ms) {
  // -1 means try without waiting. 0 gives -1, 250 gives 250 and -5 gives kDefaultLockWaitMs.
  if (lock_timeout_ms == 0) return -1;
  return lock_timeout_ms < 0 ? kDefaultLockWaitMs : lock_timeout_ms;
}

void PgTransaction::QueueLockTimeout(std::vector<Statement>* statements) {
  const int64_t wait = LockWaitMs(lock_timeout_ms_);
  // Nothing is sent when locks are only tried or the right wait is already set; after 250, a
  // second lock with 250 adds no statement.
  if (wait == -1 || wait == timeout_set_) return;
  statements->push_back(std::move(
      Statement(SetLockTimeoutSql()).Text(std::to_string(wait) + "ms")));
  timeout_set_ = wait;
}

rocksdb::Status PgTransaction::GetForUpdate(Family family, std::string_view key,
                                            std::string* value) {
  std::vector<LockedRead> reads{{family, key, value, {}}};
  GetForUpdateBatch(&reads);
  return reads[0].status;
}

size_t PgTransaction::GetForUpdateBatch(std::vector<LockedRead>* reads) {
  const size_t n = reads->size();
  // Reads behind the one that stops the batch keep Incomplete; the return value counts the leading
  // reads that finished.
  for (LockedRead& read : *reads) read.status = rocksdb::Status::Incomplete();
  if (n == 0) return 0;
  std::vector<int64_t> keys(n);
  for (size_t i = 0; i < n; ++i) {
    const LockedRead& read = (*reads)[i];
    // All keys are made before anything is sent, so a failure here takes no lock and is reported
    // on the first read.
    rocksdb::Status s = store_->locks.Of(read.family, read.key, &keys[i]);
    if (s.ok()) s = failure_;
    if (!s.ok()) {
      (*reads)[0].status = s;
      return 0;
    }
  }
  // Without a wait every lock is tried in one statement that stops at the
  // first refused, then every read; with one, each lock is a statement
  // before its read.
  const bool trying = lock_timeout_ms_ == 0;
  constexpr size_t kNone = SIZE_MAX;
  std::vector<Statement> statements;
  // A null value only locks: no read.
  std::vector<size_t> lock_at(n, kNone), read_at(n, kNone);
  bool tries = false;  // the statement trying the locks is the first
  auto read_statement = [&](size_t i) {
    return std::move(Statement(store_->sql[(*reads)[i].family].get)
                         .Bytes((*reads)[i].key));
  };
  if (trying) {
    std::vector<int64_t> tried;
    for (size_t i = 0; i < n; ++i) {
      // A key given twice is tried twice; PostgreSQL grants a session a lock it already has.
      if (!(*reads)[i].lock || Holds(keys[i])) continue;
      // The place in the array tried, not a statement index as in the waiting case.
      lock_at[i] = tried.size();
      tried.push_back(keys[i]);
    }
    tries = !tried.empty();
    if (tries) {
      statements.push_back(std::move(Statement(TryLocksSql()).Int64Array(tried)));
    }
    for (size_t i = 0; i < n; ++i) {
      if ((*reads)[i].value == nullptr) continue;
      read_at[i] = statements.size();
      // Sent even though a lock may be refused; the loop over the answers stops before using such
      // a read's result.
      statements.push_back(read_statement(i));
    }
  } else {
    QueueLockTimeout(&statements);
    for (size_t i = 0; i < n; ++i) {
      if ((*reads)[i].lock && !Holds(keys[i])) {
        lock_at[i] = statements.size();
        statements.push_back(std::move(Statement(LockSql()).Int64(keys[i])));
      }
      if ((*reads)[i].value == nullptr) continue;
      read_at[i] = statements.size();
      statements.push_back(read_statement(i));
    }
  }
  std::vector<PgResult> results;
  const rocksdb::Status trip = RoundTrip(std::move(statements), &results);
  auto status_at = [&](size_t index) {
    if (!Answered(results, index)) {
      return trip.ok() ? rocksdb::Status::IOError("PostgreSQL gave no result")
                       : trip;
    }
    return StatusOfResult(results[index].get(), store_->pool.settings().secrets);
  };
  // How many of the tried locks were had.
  const rocksdb::Status tried_status = tries ? status_at(0) : trip;
  const int64_t had =
      tries && tried_status.ok() ? Int64Field(results[0].get(), 0, 0) : 0;
  for (size_t i = 0; i < n; ++i) {
    LockedRead& read = (*reads)[i];
    if (lock_at[i] != kNone) {
      rocksdb::Status s;
      if (!trying) {
        s = status_at(lock_at[i]);
      } else if (!tried_status.ok()) {
        s = tried_status;
      } else if (static_cast<int64_t>(lock_at[i]) >= had) {
        // The locks had are a prefix of those tried: with had 2, places 0 and 1 are held and place
        // 2 was refused.
        s = LockNotAvailable();
      }
      if (!s.ok()) {
        read.status = s;
        return i;
      }
      Hold(keys[i]);
    }
    if (read_at[i] == kNone) {
      read.status = rocksdb::Status::OK();
      continue;
    }
    rocksdb::Status s = status_at(read_at[i]);
    if (s.ok()) {
      const PGresult* result = results[read_at[i]].get();
      if (PQntuples(result) == 0) {
        s = rocksdb::Status::NotFound();
      } else if (read.value != nullptr) {
        const rocksdb::Slice field = Field(result, 0, 0);
        read.value->assign(field.data(), field.size());
      }
    }
    read.status = s;
    if (!s.ok() && !s.IsNotFound()) return i;
  }
  return n;
}

rocksdb::Status PgTransaction::LockForWrite(Family family,
                                            std::string_view key) {
  int64_t lock_key = 0;
  rocksdb::Status s = store_->locks.Of(family, key, &lock_key);
  if (!s.ok() || Holds(lock_key)) return s;
  const bool trying = lock_timeout_ms_ == 0;
  std::vector<Statement> statements;
  QueueLockTimeout(&statements);
  if (trying) {
    statements.push_back(
        std::move(Statement(TryLocksSql()).Int64Array({lock_key})));
  } else {
    statements.push_back(std::move(Statement(LockSql()).Int64(lock_key)));
  }
  std::vector<PgResult> results;
  s = RoundTrip(std::move(statements), &results);
  if (!s.ok()) return s;
  // A refused try is an answer, not a server error, so failure_ stays clear and the transaction
  // can go on.
  if (trying && Int64Field(results.back().get(), 0, 0) < 1) {
    return LockNotAvailable();
  }
  Hold(lock_key);
  return rocksdb::Status::OK();
}

rocksdb::Status PgTransaction::QueueWrite(PendingWrite write) {
  if (!failure_.ok()) return failure_;
  // Nothing reaches the server yet; an error in the write shows at a later round trip.
  writes_.push_back(std::move(write));
  return rocksdb::Status::OK();
}

void PgTransaction::FlushWrites() {
  store_->write_batches.Append(writes_, &pending_);
  writes_.clear();
}

rocksdb::Status PgTransaction::Put(Family family, std::string_view key,
                                   std::string_view value) {
  rocksdb::Status s = failure_.ok() ? LockForWrite(family, key) : failure_;
  return s.ok() ? PutUntracked(family, key, value) : s;
}

rocksdb::Status PgTransaction::Delete(Family family, std::string_view key) {
  rocksdb::Status s = failure_.ok() ? LockForWrite(family, key) : failure_;
  return s.ok() ? DeleteUntracked(family, key) : s;
}

rocksdb::Status PgTransaction::PutUntracked(Family family,
                                            std::string_view key,
                                            std::string_view value) {
  return QueueWrite(
      {family, /*remove=*/false, std::string(key), std::string(value)});
}

rocksdb::Status PgTransaction::DeleteUntracked(Family family,
                                               std::string_view key) {
  return QueueWrite({family, /*remove=*/true, std::string(key), {}});
}

void PgTransaction::SetLockTimeout(int64_t lock_timeout_ms) {
  // Applies from the next lock on; QueueLockTimeout sends the change when it is needed.
  lock_timeout_ms_ = lock_timeout_ms;
}

}  // namespace vantorel::internal
