/*
 * Runs transaction bodies with retries and publishes their effects. RunWithRetries gives each
 * attempt a new transaction and repeats while the body's outcome carries a retry event, backing
 * off with a growing, jittered delay. CommitAttempt supplies such an outcome for the commit step:
 * shared totals are staged in the same transaction, and the in-memory byte and expiry changes are
 * applied after the commit has succeeded, so a failed attempt leaves them alone.
 */
#include "txn/transaction.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <random>

namespace vantorel::internal {

namespace {

// Each thread seeds its own generator, so draws need no lock and colliding threads are unlikely to
// sleep for equal times.
uint64_t NextBackoffDraw() {
  thread_local std::mt19937_64 backoff_rng(std::random_device{}());
  return backoff_rng();
}

// Sleeps `micros`, resuming after signals; any other failure ends the sleep.
void SleepMicros(uint64_t micros) {
  // 1500000 microseconds become 1 second and 500000000 nanoseconds; tv_nsec has to stay below one
  // second or nanosleep refuses it.
  timespec request{static_cast<time_t>(micros / 1000000),
                   static_cast<long>((micros % 1000000) * 1000)};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
    request = remaining;
  }
}

}  // namespace

// RunWithRetries does not consult this; it goes by the outcome's retry_event alone.
bool IsRetryable(const rocksdb::Status& status) {
  return status.IsTimedOut() || status.IsAborted() || status.IsBusy() ||
         status.IsTryAgain();
}

// When `stage` returns false, only the writes made since the save point are undone; earlier ones
// and the transaction itself remain usable.
bool StageUnderSavePoint(Transaction* txn,
                         const std::function<bool()>& stage) {
  txn->SetSavePoint();
  if (stage()) {
    txn->PopSavePoint().PermitUncheckedError();
    return true;
  }
  txn->RollbackToSavePoint().PermitUncheckedError();
  return false;
}

// Staged in the caller's transaction, so the totals commit or roll back together with the records;
// a zero delta writes nothing.
rocksdb::Status StageTotals(const StoreState& state, Transaction* txn,
                            int64_t bytes_delta, int64_t keys_delta) {
  if (!state.database->SharesTotals()) return rocksdb::Status::OK();
  rocksdb::Status s;
  if (bytes_delta != 0) s = txn->AddToTotal(kTotalTrackedBytes, bytes_delta);
  if (s.ok() && keys_delta != 0) s = txn->AddToTotal(kTotalKeys, keys_delta);
  return s;
}

// `bytes` and `keys` may each be null. The transaction is committed once, through `keys` when
// given, so a caller must not commit it again.
rocksdb::Status CommitChanges(const StoreState& state, Transaction* txn,
                              TrackedBytesChange* bytes, KeyCountChange* keys) {
  rocksdb::Status s =
      StageTotals(state, txn, bytes != nullptr ? bytes->delta() : 0,
                  keys != nullptr ? keys->delta() : 0);
  if (!s.ok()) return s;
  s = keys != nullptr ? keys->Commit(txn) : txn->Commit();
  if (s.ok() && bytes != nullptr) bytes->Commit();
  return s;
}

// The time is recorded for failed commits too. `expiries`, unlike the other two changes, must not
// be null.
AttemptOutcome CommitAttempt(const StoreState& state, Transaction* txn,
                             const OperationTrace& trace,
                             std::string_view histogram,
                             TrackedBytesChange* bytes,
                             StagedExpiries* expiries, KeyCountChange* keys) {
  const uint64_t start_us = MonotonicMicros();
  rocksdb::Status s = CommitChanges(state, txn, bytes, keys);
  trace.metrics().RecordSince(histogram, start_us);
  if (s.ok()) expiries->Commit();
  return AtRetryPoint(std::move(s), "retry.commit");
}

rocksdb::Status RunWithRetries(Database& db,
                               const Options& options, const RetryNames& names,
                               const OperationTrace& trace,
                               const AttemptBody& body, TxnStats* stats) {
  uint64_t wait_mark = MonotonicMicros();
  // max_retries counts attempts, the first included: 3 runs the body at most three times, and 0
  // returns TimedOut without running it.
  for (int32_t i = 0; i < options.max_retries; ++i) {
    stats->attempts = i + 1;
    stats->write_count = 0;
    std::unique_ptr<Transaction> txn =
        db.BeginTransaction(options.lock_timeout_ms);
    if (txn == nullptr) {
      return rocksdb::Status::IOError("BeginTransaction returned null");
    }
    AttemptOutcome outcome = body(txn.get(), &stats->write_count);
    // Without a retry event the status is final, whether success or failure.
    if (outcome.retry_event.empty()) return outcome.status;

    trace.metrics().Count(names.retry_counter);
    trace.AddEvent(outcome.retry_event);
    // Discarded before the backoff: a sleeper holding its row locks would
    // keep the very writer it collided with waiting, and two such writers
    // can starve each other until both run out of attempts.
    txn.reset();
    Backoff(options, static_cast<uint32_t>(i), trace);
    const uint64_t now = MonotonicMicros();
    // The mark was set before the attempt, so wait_us covers the failed attempts as well as the
    // sleeps between them.
    stats->wait_us += static_cast<int64_t>(now - wait_mark);
    wait_mark = now;
  }
  return rocksdb::Status::TimedOut(names.exhausted_message);
}

uint64_t BackoffDelayMicros(const Options& options, uint32_t attempt,
                            uint64_t draw) {
  // With base 1000, attempt 3 and a cap of 5000, the shift gives 8000, capped to 5000; a jitter
  // factor of 0.5 then spreads it over 3750 to 6250. Jitter comes after the cap, so a delay may
  // exceed it.
  const uint64_t base = options.retry_base_delay_us;
  // A shift past 64 bits is taken as larger than any cap.
  const bool overflows =
      base != 0 && (attempt >= 64 || base > (UINT64_MAX >> attempt));
  const uint64_t exponential = base == 0   ? 0
                               : overflows ? UINT64_MAX
                                           : base << attempt;
  const uint64_t capped = std::min(exponential, options.retry_max_delay_us);

  const double jitter = options.retry_jitter_factor;
  const double lo = 1.0 - jitter * 0.5;
  const double hi = 1.0 + jitter * 0.5;
  double unit = static_cast<double>(draw) * 0x1p-64;
  // The largest draws round up to 2^64 as doubles, which would make `unit` exactly 1.
  if (unit >= 1.0) unit = std::nextafter(1.0, 0.0);
  const double delay = ((hi - lo) * unit + lo) * static_cast<double>(capped);
  // Written as a negation so that NaN also ends up as no delay.
  if (!(delay > 0.0)) return 0;
  // Converting a double of 2^64 or more to uint64_t is undefined, so it is cut off first.
  if (delay >= 0x1p64) return UINT64_MAX;
  return static_cast<uint64_t>(delay);
}

// Reports the delay that was chosen, not the time slept, and reports zero delays too.
void Backoff(const Options& options, uint32_t attempt,
             const OperationTrace& trace) {
  const uint64_t delay =
      BackoffDelayMicros(options, attempt, NextBackoffDraw());
  if (delay > 0) SleepMicros(delay);
  trace.metrics().Record("vantorel.txn.backoff_us",
                         static_cast<int64_t>(delay));
  trace.SetAttribute("backoff_us", static_cast<int64_t>(delay));
}

}  // namespace vantorel::internal
