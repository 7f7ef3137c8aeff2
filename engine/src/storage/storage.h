// The database a store's records live in, as the operations see it: families
// of records by role, pessimistic transactions, consistent snapshots and
// walks, and the database-wide calls. The operations are written once
// against this interface; storage/rocksdb/ (the embedded default) and
// storage/postgres/ implement it.
//
// Records are the bytes engine/FORMAT.md gives, whatever the backend: a
// backend stores keys and values as opaque byte strings and orders keys
// bytewise (memcmp, shorter first on a common prefix).
//
// Statuses. Every call returns rocksdb::Status and never throws. Besides
// OK and NotFound (an absent record), a call may return:
//   - a retryable status (IsRetryable in txn/transaction.h: TimedOut,
//     Busy, TryAgain, Aborted) when a lock could not be had in time, a
//     deadlock was broken, or the database refused to serialize the
//     transaction; the transaction's caller rolls back and tries again;
//   - IOError for a database that cannot be reached or failed; around
//     Commit, an IOError whose message says the outcome is unknown;
//   - Corruption for a record the database reports damaged;
//   - NotSupported for a call that has no meaning on the backend (each call
//     says where).
//
// Thread safety. A Database is thread-safe. A Transaction, a ReadView and a
// Cursor are used by one thread at a time and must not outlive the Database
// that made them; a Cursor must not outlive the view that made it.

#ifndef VANTOREL_SRC_STORAGE_STORAGE_H_
#define VANTOREL_SRC_STORAGE_STORAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/format.h"
#include "rocksdb/slice.h"
#include "rocksdb/status.h"
#include "vantorel/operation_control.h"

namespace vantorel::internal {

// The families of records, by role: the seven every store has (in
// ColumnFamily order) and the two of per-key expiry, which exist once a
// store's first key is given an expiry (Database::CreateExpiryFamilies).
enum class Family : size_t {
  kDefault = ColumnFamily::kDefaultFamily,
  kUserKv = ColumnFamily::kUserKv,
  kObjectStore = ColumnFamily::kObjectStore,
  kDedupIndex = ColumnFamily::kDedupIndex,
  kRefcount = ColumnFamily::kRefcount,
  kObjectMeta = ColumnFamily::kObjectMeta,
  kLruIndex = ColumnFamily::kLruIndex,
  kKeyExpiry = kFamilyCount + ExpiryFamily::kKeyExpiry,
  kExpiryIndex = kFamilyCount + ExpiryFamily::kExpiryIndex,
};
constexpr size_t kAllFamilyCount = kFamilyCount + kExpiryFamilyCount;

// The family's name in FORMAT.md ("user_kv", "key_expiry", ...).
const char* FamilyName(Family family);

// Where a walk of one family runs: keys in [lower, upper), in key order.
// An empty `upper` means no end. `chunk` is how many records a backend that
// fetches records in round trips should fetch at once (a hint; RocksDB
// ignores it).
struct WalkRange {
  std::string lower;
  std::string upper;
  size_t chunk = 1000;
};

// A position in a walk of one family, in key order.
// REQUIRES: key() and value() only while Valid(); their bytes stay valid
// until the next Seek or Next.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // Moves to the first record of the range whose key is not less than
  // max(`target`, range.lower).
  virtual void Seek(std::string_view target) = 0;
  virtual bool Valid() const = 0;
  virtual void Next() = 0;
  virtual rocksdb::Slice key() const = 0;
  virtual rocksdb::Slice value() const = 0;
  // OK, or why the walk stopped early (Valid() is then false).
  virtual rocksdb::Status status() const = 0;
};

// One point read of a batch (ReadView::GetBatch).
struct PointRead {
  Family family;
  std::string_view key;
  std::string* value;      // the value, when status is OK
  rocksdb::Status status;  // set by the call: as Get's
};

// Reads at one state of the database: a snapshot, the latest committed
// state, or a transaction's own (see each maker). Reads of a family that
// does not exist yet answer NotFound, and walks of one are empty.
class ReadView {
 public:
  virtual ~ReadView() = default;

  // The value of `key` in `family` into `*value`; NotFound when absent.
  virtual rocksdb::Status Get(Family family, std::string_view key,
                              rocksdb::PinnableSlice* value) = 0;
  rocksdb::Status Get(Family family, std::string_view key,
                      std::string* value);

  // Reads every key of `keys` in `family` at once: (*values)[i] and
  // (*statuses)[i] answer keys[i] as Get would. Both vectors are resized
  // to keys.size(). A backend that reads in round trips makes one.
  virtual void MultiGet(Family family, const std::vector<rocksdb::Slice>& keys,
                        std::vector<rocksdb::PinnableSlice>* values,
                        std::vector<rocksdb::Status>* statuses) = 0;

  // Reads each of `*reads` as Get would, setting its status. Where the
  // backend shares writers (Database::SharesWriters), the reads of Latest
  // see one state, all in one round trip; elsewhere they run in order, each
  // as Get (a caller that needs one state there takes a snapshot).
  virtual void GetBatch(std::vector<PointRead>* reads);

  // A walk of `family` over `range`, positioned nowhere until its first
  // Seek.
  virtual std::unique_ptr<Cursor> NewCursor(Family family,
                                            const WalkRange& range) = 0;
};

// One locked read of a batch (Transaction::GetForUpdateBatch).
struct LockedRead {
  Family family;
  std::string_view key;
  std::string* value;       // the value, when status is OK; null: lock only
  rocksdb::Status status;   // set by the call
  // False: a plain read (as Get) at its place in the batch, for a record
  // guarded by a lock taken before it there (a key's expiry, under the
  // key's lock). It takes no lock, and its value is not null.
  bool lock = true;
};

// A pessimistic transaction: records are locked when first read for update
// or written, and held until Commit or Rollback. Its plain reads see the
// latest committed state and the transaction's own writes; they take no
// lock. Locks are taken in the order of txn/transaction.h's table, which
// every caller keeps, so that a wait never closes a cycle; a backend whose
// database detects deadlocks anyway answers a retryable status.
//
// Every call after a failed one may fail too; the caller rolls back (or
// destroys the transaction, which rolls back what was not committed).
class Transaction : public ReadView {
 public:
  // Locks `key` in `family` whether or not it holds a record (an absent
  // record stays locked, so that no one creates it meanwhile), then reads
  // it as Get does. A lock held elsewhere is waited for up to the
  // transaction's lock timeout (none at 0): a retryable status after it.
  // A null `value` only takes the lock (OK, or NotFound, whichever the
  // backend finds cheaper: nothing is read).
  virtual rocksdb::Status GetForUpdate(Family family, std::string_view key,
                                       std::string* value) = 0;

  // GetForUpdate of each read in order (Get of one that does not lock),
  // stopping at the first whose status
  // is neither OK nor NotFound (the later ones are left untouched, their
  // status Incomplete). Returns the index of that read, or reads->size().
  // A backend that reads in round trips takes every lock and read in one.
  virtual size_t GetForUpdateBatch(std::vector<LockedRead>* reads) = 0;

  // Writes `value` under `key` in `family`, locking the record unless the
  // transaction holds it already (a retryable status if it cannot).
  virtual rocksdb::Status Put(Family family, std::string_view key,
                              std::string_view value) = 0;
  // Removes the record, locking it as Put does; OK when it was absent.
  virtual rocksdb::Status Delete(Family family, std::string_view key) = 0;

  // Put and Delete without locking: only for records no other transaction
  // can reach before this one commits (those of an object it creates under
  // a fresh id), or whose lock is implied by one the transaction holds
  // (a key's expiry records, under the key's lock).
  virtual rocksdb::Status PutUntracked(Family family, std::string_view key,
                                       std::string_view value) = 0;
  virtual rocksdb::Status DeleteUntracked(Family family,
                                          std::string_view key) = 0;

  // Save points: RollbackToSavePoint undoes what was written since the
  // latest SetSavePoint and releases the locks taken since then (which the
  // caller relies on to pass over a record it could not lock);
  // PopSavePoint forgets the latest one and keeps its writes.
  virtual void SetSavePoint() = 0;
  virtual rocksdb::Status RollbackToSavePoint() = 0;
  virtual rocksdb::Status PopSavePoint() = 0;

  // The lock wait of the calls that follow: 0 = never wait, > 0 the
  // milliseconds, < 0 the database's default.
  virtual void SetLockTimeout(int64_t lock_timeout_ms) = 0;

  // A hint that the transaction's later reads need not see its later
  // writes (RocksDB then stops indexing them, which a large batch's writes
  // would pay for); nothing on a backend that keeps no such index.
  virtual void DisableIndexing() {}

  // Adds `delta` to the shared total `total` when this transaction commits
  // (only on a backend whose SharesTotals() is true; NotSupported
  // elsewhere). Takes no lock that another commit waits on for long.
  virtual rocksdb::Status AddToTotal(size_t total, int64_t delta) = 0;

  // Makes every write durable and visible at once, and releases every lock.
  // A retryable status when the database refused the commit (nothing was
  // written); IOError "commit outcome unknown: ..." when the connection was
  // lost while committing.
  virtual rocksdb::Status Commit() = 0;
  // Undoes every write and releases every lock.
  virtual rocksdb::Status Rollback() = 0;
};

// What an open of a database asks for.
enum class OpenMode { kWrite, kReadOnly };

// The shared totals of a backend whose SharesTotals() is true.
enum SharedTotal : size_t {
  kTotalTrackedBytes = 0,  // value bytes of the objects, as tracked_bytes
  kTotalKeys = 1,          // user_kv records
  kSharedTotalCount,
};

// Cache counters since open; zero where the backend keeps none.
struct CacheCounters {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t filter_useful = 0;
  uint64_t filter_checked = 0;
};

// An open database. Destroying it closes it (see Close).
class Database {
 public:
  virtual ~Database() = default;

  // "rocksdb" or "postgresql": for messages and the backend's own checks.
  virtual const char* backend_name() const = 0;
  virtual OpenMode mode() const = 0;

  // True when other processes may write the same records at once (no
  // single-writer lock): what this process keeps in memory about the
  // records (access hints, the expiry filter and cache, index floors, the
  // tracked totals) would go stale, so the engine keeps none of it and
  // reads the shared totals instead.
  virtual bool SharesWriters() const = 0;
  // True when the backend keeps kSharedTotalCount totals that commits move
  // (Transaction::AddToTotal) and ReadTotal sums. Implies SharesWriters().
  virtual bool SharesTotals() const = 0;
  // The sum of `total` over every committed transaction; NotSupported
  // unless SharesTotals().
  virtual rocksdb::Status ReadTotal(size_t total, int64_t* value) = 0;
  // Sets `total` to `value` (a recount); NotSupported unless SharesTotals().
  virtual rocksdb::Status ResetTotal(size_t total, int64_t value) = 0;

  // A transaction with the given lock wait (as SetLockTimeout). Null only
  // on a read-only database.
  virtual std::unique_ptr<Transaction> BeginTransaction(
      int64_t lock_timeout_ms) = 0;

  // Reads of the latest committed state, each read on its own.
  virtual ReadView& Latest() = 0;

  // A view in which every read sees one state, taken now. On a read-only
  // RocksDB database (a secondary instance) reads see the state last caught
  // up to, which only Refresh changes: the caller holds Refresh off for the
  // view's life.
  virtual rocksdb::Status NewSnapshot(std::unique_ptr<ReadView>* view) = 0;

  // Whether `family` exists (the expiry families may not yet).
  virtual bool HasFamily(Family family) const = 0;
  // Creates both expiry families unless they exist (thread-safe).
  virtual rocksdb::Status CreateExpiryFamilies() = 0;

  // Writes what is buffered in memory to the database's files; OK and
  // nothing done where commits are durable already (PostgreSQL).
  virtual rocksdb::Status Flush() = 0;
  // Makes the log durable on disk (Close); OK where commits already are.
  virtual rocksdb::Status SyncLog() = 0;
  // Rewrites the families to reclaim space, stopping when `control` asks
  // (Incomplete "Compact interrupted"); what the backend's database needs,
  // or nothing.
  virtual rocksdb::Status Compact(const OperationControl* control) = 0;
  // A consistent copy of the database in the new directory `dir` (which
  // the caller has claimed and checked); NotSupported on PostgreSQL with a
  // message naming its own backup tools.
  virtual rocksdb::Status Checkpoint(const std::string& dir) = 0;

  // The estimated number of records of `family` (0 when unknown).
  virtual uint64_t EstimateRecords(Family family) = 0;
  // The estimated bytes of live data of `family` (0 when unknown).
  virtual uint64_t EstimateLiveBytes(Family family) = 0;
  virtual CacheCounters ReadCacheCounters() = 0;

  // A read-only database: catches up with what writers committed since.
  // OK and nothing done where every read already sees the latest state.
  virtual rocksdb::Status Refresh() = 0;

  // Releases the database (once; later calls are OK). REQUIRES: no
  // transaction, view or cursor of it is alive.
  virtual rocksdb::Status Close() = 0;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_STORAGE_H_
