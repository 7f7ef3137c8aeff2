// A pessimistic READ COMMITTED transaction on a pooled connection.
//
// Locks. A record's lock is a transaction-level advisory lock on its key
// (LockKeys), taken by a statement of its own before the read that
// follows it (a statement reads at the state when it starts, so the read
// sees whatever the lock's last holder committed). With a lock timeout of
// 0 the locks are tried (pg_try_advisory_xact_lock): one refused is the
// retryable TimedOut and leaves the transaction usable; with a wait (a
// negative timeout waits kDefaultLockWaitMs, RocksDB's default: the
// server's own default waits forever), the transaction's lock_timeout
// bounds it and a lock not had in time fails
// the transaction (TimedOut, until rolled back, or back to a save point
// set before it). Save points are SQL save points: rolling back to one
// releases the locks taken since.
//
// Round trips. Writes are buffered and go out, in order, with the next
// statement that needs an answer (a read, a lock, the commit), which
// therefore sees them, each run of them as one statement (WriteBatches);
// BEGIN goes out with the first. A Put or Delete of a record not yet
// locked takes its lock at once.

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_PG_TRANSACTION_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_PG_TRANSACTION_H_

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "storage/postgres/pg_reads.h"
#include "storage/postgres/pg_store.h"
#include "storage/storage.h"

namespace vantorel::internal {

class PgTransaction : public Transaction, private StatementRunner {
 public:
  static constexpr int64_t kDefaultLockWaitMs = 1000;
  // How long a transaction begun with `lock_timeout_ms` waits for a lock,
  // in ms; -1 when it only tries (0).
  static int64_t LockWaitMs(int64_t lock_timeout_ms);

  PgTransaction(PgStore* store, int64_t lock_timeout_ms);
  ~PgTransaction() override;

  using ReadView::Get;
  rocksdb::Status Get(Family family, std::string_view key,
                      rocksdb::PinnableSlice* value) override;
  void MultiGet(Family family, const std::vector<rocksdb::Slice>& keys,
                std::vector<rocksdb::PinnableSlice>* values,
                std::vector<rocksdb::Status>* statuses) override;
  std::unique_ptr<Cursor> NewCursor(Family family,
                                    const WalkRange& range) override;

  rocksdb::Status GetForUpdate(Family family, std::string_view key,
                               std::string* value) override;
  size_t GetForUpdateBatch(std::vector<LockedRead>* reads) override;
  rocksdb::Status Put(Family family, std::string_view key,
                      std::string_view value) override;
  rocksdb::Status Delete(Family family, std::string_view key) override;
  rocksdb::Status PutUntracked(Family family, std::string_view key,
                               std::string_view value) override;
  rocksdb::Status DeleteUntracked(Family family, std::string_view key) override;

  void SetSavePoint() override;
  rocksdb::Status RollbackToSavePoint() override;
  rocksdb::Status PopSavePoint() override;
  void SetLockTimeout(int64_t lock_timeout_ms) override;
  rocksdb::Status AddToTotal(size_t total, int64_t delta) override;
  rocksdb::Status Commit() override;
  rocksdb::Status Rollback() override;

 private:
  using Totals = std::array<int64_t, kSharedTotalCount>;
  struct SavePoint {
    size_t held_count;      // locks held when it was set
    int64_t timeout_set;    // the lock_timeout in force then
    Totals totals;          // the totals' deltas then
    bool sent;              // false when set after a failure
  };

  // StatementRunner: a read of the transaction, after its buffered writes.
  rocksdb::Status Query(const Statement& statement, PgResult* result) override;

  // Sends the buffered statements, then `statements`; `*results` answers
  // `statements` (fewer when the connection was lost). The status is the
  // first failure of the round trip, which fails the transaction.
  rocksdb::Status RoundTrip(std::vector<Statement> statements,
                            std::vector<PgResult>* results);
  // Remembers the first failure the server reported (the transaction
  // cannot go on) or a lost connection.
  void Fail(const rocksdb::Status& s, bool connection_lost);
  // Queues what makes the lock timeout in force the transaction's.
  void QueueLockTimeout(std::vector<Statement>* statements);
  // Locks family[key] now unless held (Put and Delete).
  rocksdb::Status LockForWrite(Family family, std::string_view key);
  rocksdb::Status QueueWrite(PendingWrite write);
  // Turns the buffered writes into statements at the end of pending_:
  // before anything else is queued or sent.
  void FlushWrites();
  void Reset();
  bool Holds(int64_t lock_key) const { return held_.count(lock_key) != 0; }
  void Hold(int64_t lock_key);

  PgStore* const store_;
  int64_t lock_timeout_ms_;
  PooledConnection conn_;
  std::vector<Statement> pending_;
  std::vector<PendingWrite> writes_;  // after pending_
  // The lock_timeout in force, in ms (-1: the server's); at first the
  // session's.
  int64_t timeout_set_ = -1;
  std::unordered_set<int64_t> held_;
  std::vector<int64_t> held_order_;
  std::vector<SavePoint> save_points_;
  Totals totals_{};
  rocksdb::Status failure_;
  // How many save points were set when failure_ happened: rolling back to
  // the latest of them clears it (never for a lost connection: 0).
  size_t failure_depth_ = 0;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_PG_TRANSACTION_H_
