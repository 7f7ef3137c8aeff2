// vantorel::Store: a content-deduplicated key-value store over one
// transactional database: RocksDB in a directory (the embedded default), or
// PostgreSQL.
//
// Every distinct value is stored once as an object under a random 16-byte id,
// found again through the SHA-256 digest of its (optionally normalized) text
// and shared by reference count. Keys and values are arbitrary bytes.
//
// No operation throws. Every status-returning operation first answers
// InvalidArgument "db is closed" on a store that is not open, then
// InvalidArgument "<param> is null" for a null out-parameter; out-parameters
// are written only on success unless stated otherwise.
//
// A store belongs to the process that opened it. In a child made by fork()
// from that process, directly or not, the copy of an open store answers
// every status-returning operation, its KeyIterators' Next included, with
// NotSupported "store was opened in another process; open it again in this
// one" and writes nothing; Close and the destructor leave the database
// alone (the copy is leaked), and EmitCacheMetrics reports nothing.
//
// Thread safety: all operations of an open store may run concurrently;
// writers are isolated by the database's row locks. Open, Close and the
// destructor must not overlap any other call on the same store.
//
// Keys may carry an expiry of their own (PutOptions, Touch). An expired key
// reads as absent everywhere (Get, MultiGet, Add, Take, Touch, GetExpiry,
// walks) until Sweep, SweepKeys or ExpireKeys removes it; the counts and
// ListKeys include it until then, as Delete and WriteBatch deletes find it.
// A store gets the records for it, two families of its own, with its first
// expiring key; a store that never sets one keeps its seven families. A
// read-only store opened before the writer set the store's first expiry
// sees no expiry until it is opened again.
//
// One process at a time opens a store for writing (Open); any number of
// processes may open it read-only (OpenReadOnly) meanwhile. On a read-only
// store every writing operation (Put, Add, Delete, Take, Write, Sweep,
// SweepKeys, ExpireKeys, Touch, Prune, EvictLRU, EnforceSizeLimit, Compact,
// Flush), and Checkpoint, returns NotSupported "store is open read-only"
// (KindOf gives FailureKind::kReadOnly, vantorel/failure.h) and touches
// nothing.
//
// A location of the form "postgresql://..." or "postgres://..." names a
// store in a PostgreSQL database (the URL's "store" parameter), which any
// number of processes on any number of machines may open for writing at
// once. There a store keeps nothing in memory that the other processes'
// writes would make false: no access hints (a Get reads its object's
// metadata for the access time), no expiry filter or cache (every read of a
// key of a store with expiring keys reads the key's expiry record), no index
// floors (ExpireKeys and EvictLRU scan their indexes from the start), and
// no note that eviction has reclaimed every orphan; GetTotalStoreBytes and
// CountKeysTracked read the database's shared totals, which every
// process's commits move and RecountBytes and the first CountKeysTracked of
// an open set.
//
// The long operations take an optional OperationControl, through which
// another thread can interrupt them: they then stop at their next step with
// Incomplete "<operation> interrupted" (FailureKind::kInterrupted), their
// counts holding what they did (vantorel/operation_control.h).

#ifndef VANTOREL_STORE_H_
#define VANTOREL_STORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rocksdb/status.h"
#include "vantorel/failure.h"
#include "vantorel/key_iterator.h"
#include "vantorel/operation_control.h"
#include "vantorel/options.h"
#include "vantorel/put_options.h"
#include "vantorel/verify_report.h"
#include "vantorel/write_batch.h"

namespace rocksdb {
class PinnableSlice;
}  // namespace rocksdb

namespace vantorel {

class Store;

namespace internal {
struct StoreState;
StoreState& StateOf(const Store& store);
}  // namespace internal

class Store {
 public:
  // Opens or creates the store at `path` with its seven column families and
  // installs it in `*out`; a store `*out` held before is closed and destroyed
  // after the new one is installed.
  // Returns InvalidArgument "out is null", InvalidArgument for the SEMANTIC
  // dedup mode or a path with a NUL byte (none of these touches the disk),
  // or the database's own error, in which case `*out` is untouched.
  // A directory that has entries but holds no store gives InvalidArgument
  // "<path> is not a vantorel store and is not empty", and a database of
  // other column families (another program's) InvalidArgument "<path> is a
  // RocksDB database but not a vantorel store"; either is left untouched.
  // A directory holding only what a first open that stopped early left
  // (the database's lock, info logs, identity, first manifest, or a
  // database without all the store's families yet) becomes a new store. In
  // a child made by fork() from a process that has opened a store, Open
  // fails at once with NotSupported "cannot open a store in a process forked
  // from one that has opened a store: ..." (the database's background
  // threads do not survive fork()); a process started afresh may open it.
  // A store already open for writing, by another process or in this one
  // (however either path is spelled: relative, through a symbolic link, with
  // "//" or a trailing "/"), gives IOError "store at <path> is already open for
  // writing (by process <pid>); open it with read_only=True to read it
  // meanwhile" (the pid part where the system shows the lock's holder; KindOf
  // gives FailureKind::kStoreInUse). With auto_evict and max_store_bytes set,
  // Open recounts the tracked byte total, and in a store with expiring keys it
  // reads which keys have an expiry (so that reads of the others look for none)
  // and keeps the expiries of as many as its cache holds (131,072 at the
  // default block cache; the cache also keeps those written or read since, so
  // that their gets read no expiry record); should either read fail, the new
  // store is closed and its error returned.
  static rocksdb::Status Open(const std::string& path,
                              std::unique_ptr<Store>* out,
                              const Options& options);

  // Opens the existing store at `path` for reading, whether or not another
  // process has it open for writing, and installs it in `*out` as Open does.
  // It reads the state the writer had made durable in its log at open, until
  // Refresh. The engine keeps the reader's info log in a directory of its
  // own under the system temp dir, removed at Close. Access times are not
  // recorded. Returns the argument errors of Open, NotFound "no vantorel
  // store at <path>" when `path` holds no store (nothing is created), Open's
  // InvalidArgument for another program's database and NotSupported in a
  // forked child, or the database's own error.
  static rocksdb::Status OpenReadOnly(const std::string& path,
                                      std::unique_ptr<Store>* out,
                                      const Options& options);

  // Builds a store that is not open: every operation answers as on a closed
  // store. Stores are normally made by Open.
  explicit Store(const Options& options);

  // Closes the store if it is open (flushing the write-ahead log), except in
  // a forked child (see the class comment).
  ~Store();

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Syncs the write-ahead log, flushes the memtables so that the database can
  // retire its logs, and releases the database. A failed sync is
  // counted ("vantorel.close.flush_error_total") and otherwise ignored. A
  // second Close does nothing.
  void Close();

  // Syncs the write-ahead log to storage. Returns the sync's failure.
  rocksdb::Status Flush();

  // On a read-only store, catches up with the latest state the writer has
  // written to its log; whole transactions only. Reads and scans running
  // meanwhile see the state before or after it, never a mix: it waits for
  // those under way. OK and nothing done on a store open for writing.
  rocksdb::Status Refresh();

  // Microseconds since the Unix epoch from options.clock, else the system
  // clock. Works on a closed store.
  uint64_t GetWallClockMicros() const;

  // Stores `value` under `key`, sharing the object of equal content. The key's
  // previous object loses a reference and, with enable_gc, is reclaimed in the
  // same transaction when no key names it any more. A value just stored is
  // readable: when the object of equal content has expired (default_ttl_
  // seconds), the value is stored as a new object, which then serves that
  // content; the expired object keeps the keys that named it (they read as
  // expired) until Sweep removes it. Lock conflicts are retried with backoff;
  // TimedOut "Put exceeded max_retries" when attempts run out.
  rocksdb::Status Put(std::string_view key, std::string_view value);

  // Put that gives the key the expiry of `put_options`, or none when it
  // sets none (a previous expiry of the key is removed either way). The
  // InvalidArgument of PutOptions comes before anything is written.
  rocksdb::Status Put(std::string_view key, std::string_view value,
                      const PutOptions& put_options);

  // Fills `*value_bytes_out` with the value of `key`. NotFound for a missing
  // key, "Key expired" for a key whose own expiry has passed, a removed
  // object, or (message "Object expired") an object older than
  // default_ttl_seconds. Records the access time at most once per
  // lru_update_interval_seconds when track_access_time is on.
  rocksdb::Status Get(std::string_view key, std::string* value_bytes_out) const;

  // Get that pins the value in `*value_out` instead of copying it, for
  // callers that copy the bytes once into their own buffer. The slice is
  // reset first; release it (Reset or destroy) before the store closes.
  // InvalidArgument "value_out is null".
  rocksdb::Status GetPinned(std::string_view key,
                            rocksdb::PinnableSlice* value_out) const;

  // Get for each of `keys`: `(*statuses)[i]` and `(*values)[i]` are what
  // Get would give for `keys[i]` (values of failed keys are empty), access
  // times included. Each stage (keys, with a TTL the metadata, values) is
  // one batched database read. Both vectors are resized to keys.size().
  // Returns OK once the reads ran, whatever the per-key statuses; otherwise
  // InvalidArgument "values is null" / "statuses is null".
  rocksdb::Status MultiGet(const std::vector<std::string_view>& keys,
                           std::vector<std::string>* values,
                           std::vector<rocksdb::Status>* statuses) const;

  // Removes `key`; its object loses a reference and, with enable_gc, is
  // reclaimed in the same transaction when it was the last. NotFound for a
  // missing key; TimedOut "Delete exceeded max_retries" when attempts run out.
  rocksdb::Status Delete(std::string_view key);

  // Stores `value` under `key` as Put does, but only when the key has no
  // value as Get decides (missing, its object removed, or expired): the
  // key's row lock orders racing callers, so of several Adds of one absent
  // key exactly one stores. `*added` says whether this call stored.
  // `present_value`, when not null, receives the value the key holds after
  // the call, read in the same transaction (an atomic "set default"): the
  // value it kept, or the one stored, which under a normalization mode is
  // the equal-content value already in the store, as Get then reads it.
  // InvalidArgument "added is null"; TimedOut "Add
  // exceeded max_retries" when attempts run out.
  rocksdb::Status Add(std::string_view key, std::string_view value,
                      bool* added, std::string* present_value = nullptr);

  // Add whose stored key gets the expiry of `put_options` (a key that keeps
  // its value keeps its expiry too). An expired key has no value.
  rocksdb::Status Add(std::string_view key, std::string_view value,
                      const PutOptions& put_options, bool* added,
                      std::string* present_value = nullptr);

  // Sets the expiry of `key` to that of `expiry` (none when it sets none)
  // without rewriting its value. NotFound where Get would answer NotFound
  // (a missing key, "Key expired", a removed or expired object), with
  // nothing changed; PutOptions' InvalidArgument; TimedOut "Touch exceeded
  // max_retries" when attempts run out.
  rocksdb::Status Touch(std::string_view key, const PutOptions& expiry);

  // The expiry time of `key` in microseconds since the Unix epoch, 0 for a
  // key without one. NotFound for a missing key and "Key expired" for an
  // expired one; the key's object is not looked at.
  rocksdb::Status GetExpiry(std::string_view key,
                            uint64_t* expire_at_us) const;

  // Reads the value of `key` into `*value` and removes the key in one
  // transaction, releasing its object as Delete does. NotFound, with nothing
  // removed, where Get would answer NotFound (a missing key, a removed or
  // an expired object). InvalidArgument "value is null"; TimedOut "Take
  // exceeded max_retries" when attempts run out.
  rocksdb::Status Take(std::string_view key, std::string* value);

  // Applies the operations of `batch` in order, atomically, in one
  // transaction: afterwards the store is as if each had been applied with
  // Put or Delete (a new object keeps the bytes of the first Put of its
  // content in batch order, and an expired object is replaced as Put
  // replaces it), or on any failure exactly as before. Equal contents within
  // the batch share one object; an object that no key names at the end of
  // the batch is not created at all. An empty batch does
  // nothing. NotFound "key not found: <key>" for a Delete of a key that is
  // absent at that point of the batch; lock conflicts are retried with
  // backoff; TimedOut "Write exceeded max_retries" when attempts run out.
  rocksdb::Status Write(const WriteBatch& batch);

  // Removes orphans (count 0) and, with a TTL, expired objects. Keys naming a
  // removed object stay and read as NotFound. `*deleted_count` receives the
  // number of committed removals of objects, those released with expired
  // keys included; per-object failures only lower it.
  // Expired keys are removed first (ExpireKeys), so that the objects only
  // they named are reclaimed in the same call (with enable_gc by the keys'
  // removal, else as orphans); the second form reports them in
  // `*expired_keys` (InvalidArgument "expired_keys is null"). A read error
  // of ExpireKeys is returned with no object removed.
  rocksdb::Status Sweep(uint64_t* deleted_count);
  rocksdb::Status Sweep(uint64_t* deleted_count, uint64_t* expired_keys,
                        OperationControl* control = nullptr);

  // Removes the keys whose own expiry has passed, in expiry order, up to
  // 256 of them per short transaction, each released from its object as
  // Delete does (reclaiming it with enable_gc when it was the last
  // reference) once its expiry is checked again under the key's lock: a key
  // given a later expiry meanwhile stays. It never waits for a lock: a key
  // whose records another writer holds is left for a later run, the rest
  // of its transaction going on. `*removed` receives the number of keys
  // removed, also when a read error ends the walk (its status is then
  // returned). OK and 0 on a store without expiring keys.
  rocksdb::Status ExpireKeys(uint64_t* removed,
                             OperationControl* control = nullptr);

  // ExpireKeys, then removes the keys whose object is gone (evicted, swept
  // or pruned: Get reads them as NotFound), scanning the keys at one
  // snapshot and removing them in short transactions; a key rewritten
  // meanwhile stays. Keys of
  // live objects, expired ones included (Sweep reclaims those), are kept.
  // `*removed` receives the number of keys removed (both kinds), also when
  // a read error ends the scan early (its status is then returned); a key
  // another writer holds is left for a later run, without waiting for it.
  rocksdb::Status SweepKeys(uint64_t* removed,
                            OperationControl* control = nullptr);

  // Removes objects created more than `max_age_seconds` ago or not accessed
  // for more than `max_idle_seconds`; 0 ignores a limit.
  rocksdb::Status Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds,
                        uint64_t* deleted_count,
                        OperationControl* control = nullptr);

  // Brings the tracked byte total down to at most `target_bytes`: first by
  // reclaiming unreferenced objects (a count of 0, left without enable_gc;
  // they are garbage, and a live value must not go for a target only they
  // stand in the way of), then by removing referenced objects, least
  // recently accessed first. `*evicted_count` counts both. Without
  // enable_gc each call that has bytes to shed scans the counts for
  // orphans; with it only the first does (no write leaves one).
  rocksdb::Status EvictLRU(uint64_t target_bytes, uint64_t* evicted_count,
                           OperationControl* control = nullptr);

  // Compacts every column family to its last level, so that the space of
  // deleted, evicted and swept records returns to the file system. Reads
  // and writes go on meanwhile; it can take long on a large store.
  // Returns the database's error. Interrupted, the families compacted so
  // far stay compacted and the one under way keeps its old files.
  rocksdb::Status Compact(OperationControl* control = nullptr);

  // Exact key count, scanned at one snapshot.
  rocksdb::Status CountKeys(uint64_t* out_key_count) const;
  // The exact key count of CountKeys (expired keys not yet removed
  // included), from a count the store keeps true through every commit that
  // creates or removes a key. The first call after Open, and on a read-only
  // store the first after each Refresh, scans the keys once as CountKeys
  // does (returning its error, after which the next call scans again);
  // later calls cost an atomic load. Writers go on during that scan; only
  // those that create or remove keys wait for it to take its snapshot. A
  // count read while writers commit may lack the commits still in flight.
  // Thread-safe.
  rocksdb::Status CountKeysTracked(uint64_t* out_key_count) const;
  // The database's estimate of the key count; NotSupported when unavailable.
  rocksdb::Status CountKeysApprox(uint64_t* out_key_count) const;
  // Exact number of objects with a non-zero count. Corruption "refcount value
  // is not uint64_le" on a damaged count.
  rocksdb::Status CountUniqueValues(uint64_t* out_unique_value_count) const;
  // The database's estimate of the number of objects, orphans included.
  rocksdb::Status CountUniqueValuesApprox(
      uint64_t* out_unique_value_count) const;

  // Value bytes of the objects created since open minus those reclaimed,
  // counted once per committed transaction: an object's size counts from
  // the moment its creation is staged, and is taken back if that
  // transaction does not commit; a reclaimed object's size comes off when
  // its reclamation commits. Retried or failed attempts leave no trace.
  // An atomic load; works on a closed store.
  uint64_t GetTotalStoreBytes() const;
  // The database's estimate of the live data size of values, metadata and
  // keys.
  rocksdb::Status GetTotalStoreBytesApprox(uint64_t* out_bytes) const;

  // The 16-byte object id `key` names. REQUIRES: out != nullptr.
  rocksdb::Status GetObjectId(std::string_view key, std::string* out) const;

  // Fills `*stats` from one snapshot.
  rocksdb::Status GetHealth(HealthStats* stats) const;

  // Keys in byte order that start with `prefix`, at most `limit` of them
  // (0 = no limit). `*out_keys` is cleared first; on a scan error it keeps
  // the keys gathered before the error.
  rocksdb::Status ListKeys(std::vector<std::string>* out_keys, uint64_t limit,
                           std::string_view prefix) const;

  // Starts a walk over the keys that start with `prefix`, at a snapshot
  // taken now; see KeyIterator. InvalidArgument "out is null".
  rocksdb::Status NewKeyIterator(std::string_view prefix,
                                 std::unique_ptr<KeyIterator>* out) const;

  // Writes an online, consistent copy of the store to the new directory
  // `dir` (hard-linking files where the file system allows) that opens as a
  // store with the same contents. Writers go on meanwhile. The copy is
  // staged in the directory `dir` + ".tmp" (trailing slashes of `dir` left
  // out), which this call makes (so it never deletes what others put
  // there) and removes, and renamed to `dir` when complete.
  // InvalidArgument naming `dir` when anything is there (a dangling
  // symbolic link included, with or without a trailing slash), or when
  // `dir` cannot be made there (a missing parent, a file on its path);
  // InvalidArgument "checkpoint staging path exists: <dir>.tmp ..." when
  // anything is at the staging path, which is left as it is; otherwise the
  // database's error, or IOError when the copy cannot be moved to `dir`.
  // Only a store open for writing copies itself: a read-only store's view of
  // the writer's files lags, so its copy could miss committed data, and it
  // returns NotSupported "store is open read-only" as the writing
  // operations do. Nothing is written before these checks.
  rocksdb::Status Checkpoint(const std::string& dir);

  // Checks every relation between the families at one snapshot, without
  // locks or writes, and fills `*report` (problem kinds: verify_report.h).
  // With `deep`, also hashes every value again and accepts it when it
  // matches its digest under any normalization mode: the mode a value was
  // stored under is not recorded, and stores written under different modes
  // share one digest space. Problems found are not an error: the status
  // is OK with them in the report; a failed read returns its status.
  // Interrupted, `*report` holds what was checked and found until then.
  rocksdb::Status Verify(bool deep, VerifyReport* report,
                         OperationControl* control = nullptr) const;

  // Sets the tracked byte total to the sum of the object sizes in the
  // metadata, read at one snapshot, and returns it in `*total`. Objects
  // created or reclaimed while it runs may be counted wrongly until the next
  // recount. Interrupted, the tracked total and `*total` are left as they
  // were.
  rocksdb::Status RecountBytes(uint64_t* total,
                               OperationControl* control = nullptr);

  // When max_store_bytes is not 0 and the tracked byte total exceeds it,
  // EvictLRU down to max_store_bytes * eviction_target_ratio; otherwise
  // evicts nothing. InvalidArgument naming eviction_target_ratio when it is
  // outside (0, 1]. Runs only when called, or after writes with auto_evict.
  rocksdb::Status EnforceSizeLimit(uint64_t* evicted_count,
                                   OperationControl* control = nullptr);

  // Reports block-cache hits and misses since the previous call and the
  // cumulative bloom-filter counts to the metrics sink.
  // Not thread-safe against itself.
  void EmitCacheMetrics();

 private:
  friend internal::StoreState& internal::StateOf(const Store& store);

  // With options.auto_evict: EnforceSizeLimit when the tracked byte total
  // exceeds max_store_bytes, unless another writer is running it already;
  // that writer then runs it again once its round ends, until no write has
  // found the store over its limit since its last round began. So once the
  // last write returns, an eviction that began after every write committed
  // has run. Failures are counted ("vantorel.auto_evict.error_total"), not
  // returned: the write that called it has committed.
  void EnforceSizeLimitAfterWrite();

  // Never null; holds the database while the store is open.
  std::unique_ptr<internal::StoreState> state_;
};

}  // namespace vantorel

#endif  // VANTOREL_STORE_H_
