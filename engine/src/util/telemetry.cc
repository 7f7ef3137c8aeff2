/*
 * Holds the metric names of the traced operations and turns the end of an operation into
 * histograms, one outcome counter and span attributes. An OperationTrace starts the clock and
 * opens the optional span when it is built; Finish then reads the clock, sends the metrics, ends
 * the span and hands the status back. Metrics and span are independent: either sink may be absent
 * without affecting the other.
 */
#include "util/telemetry.h"

#include <chrono>

namespace vantorel::internal {

// The sixth name fills the not_found slot: a Put that ends in NotFound is counted as an error.
const OperationNames kPutNames = {
    "vantorel.Put",
    "vantorel.put.latency_us",
    "vantorel.put.attempts",
    "vantorel.put.batch_writes",
    "vantorel.put.ok_total",
    "vantorel.put.error_total",
    "vantorel.put.timed_out_total",
    "vantorel.put.error_total",
};

// The two empty names belong to the retry loop's histograms. Finish would record under them if
// given a TxnStats, so a Get must pass none. TimedOut shares the error counter here.
const OperationNames kGetNames = {
    "vantorel.Get",
    "vantorel.get.latency_us",
    "",
    "",
    "vantorel.get.ok_total",
    "vantorel.get.not_found_total",
    "vantorel.get.error_total",
    "vantorel.get.error_total",
};

const OperationNames kDeleteNames = {
    "vantorel.Delete",
    "vantorel.delete.latency_us",
    "vantorel.delete.attempts",
    "vantorel.delete.batch_writes",
    "vantorel.delete.ok_total",
    "vantorel.delete.not_found_total",
    "vantorel.delete.timed_out_total",
    "vantorel.delete.error_total",
};

const OperationNames kWriteNames = {
    "vantorel.Write",
    "vantorel.write.latency_us",
    "vantorel.write.attempts",
    "vantorel.write.batch_writes",
    "vantorel.write.ok_total",
    "vantorel.write.not_found_total",
    "vantorel.write.timed_out_total",
    "vantorel.write.error_total",
};

// As with Put, NotFound has no counter of its own and falls under errors.
const OperationNames kAddNames = {
    "vantorel.Add",
    "vantorel.add.latency_us",
    "vantorel.add.attempts",
    "vantorel.add.batch_writes",
    "vantorel.add.ok_total",
    "vantorel.add.error_total",
    "vantorel.add.timed_out_total",
    "vantorel.add.error_total",
};

const OperationNames kTakeNames = {
    "vantorel.Take",
    "vantorel.take.latency_us",
    "vantorel.take.attempts",
    "vantorel.take.batch_writes",
    "vantorel.take.ok_total",
    "vantorel.take.not_found_total",
    "vantorel.take.timed_out_total",
    "vantorel.take.error_total",
};

const OperationNames kTouchNames = {
    "vantorel.Touch",
    "vantorel.touch.latency_us",
    "vantorel.touch.attempts",
    "vantorel.touch.batch_writes",
    "vantorel.touch.ok_total",
    "vantorel.touch.not_found_total",
    "vantorel.touch.timed_out_total",
    "vantorel.touch.error_total",
};

const OperationNames kExpireKeyNames = {
    "vantorel.ExpireKey",
    "vantorel.expire_key.latency_us",
    "vantorel.expire_key.attempts",
    "vantorel.expire_key.batch_writes",
    "vantorel.expire_key.ok_total",
    "vantorel.expire_key.not_found_total",
    "vantorel.expire_key.timed_out_total",
    "vantorel.expire_key.error_total",
};

// Codes without a case, such as kIncomplete and kNotSupported, share the label "other", so the
// attribute keeps a small fixed set of values.
std::string_view StatusLabel(const rocksdb::Status& status) {
  switch (status.code()) {
    case rocksdb::Status::kOk:
      return "ok";
    case rocksdb::Status::kNotFound:
      return "not_found";
    case rocksdb::Status::kCorruption:
      return "corruption";
    case rocksdb::Status::kInvalidArgument:
      return "invalid_argument";
    case rocksdb::Status::kIOError:
      return "io_error";
    case rocksdb::Status::kTimedOut:
      return "timed_out";
    case rocksdb::Status::kAborted:
      return "aborted";
    case rocksdb::Status::kBusy:
      return "busy";
    case rocksdb::Status::kTryAgain:
      return "try_again";
    default:
      return "other";
  }
}

uint64_t MonotonicMicros() {
  const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Integer division drops the remainder: 1999 ns gives 1 us.
  return static_cast<uint64_t>(nanos) / 1000;
}

// `names` is kept by reference and the metrics sink as a raw pointer, so both must outlive the
// trace. The clock starts before the span is opened, so the latency includes that call.
OperationTrace::OperationTrace(const Options& options,
                               const OperationNames& names,
                               std::string_view key)
    : names_(names), metrics_(options), start_us_(MonotonicMicros()) {
  if (options.trace_sink) span_ = options.trace_sink->StartSpan(names.span);
  SetAttribute("key_bytes", static_cast<int64_t>(key.size()));
}

// Codes other than OK, NotFound and TimedOut, such as Busy or Aborted, all go to the error
// counter.
std::string_view OperationTrace::OutcomeName(
    const rocksdb::Status& status) const {
  switch (status.code()) {
    case rocksdb::Status::kOk:
      return names_.ok;
    case rocksdb::Status::kNotFound:
      return names_.not_found;
    case rocksdb::Status::kTimedOut:
      return names_.timed_out;
    default:
      return names_.error;
  }
}

// Call it once per trace: a second call would record the latency and count the outcome again, and
// end the span twice.
rocksdb::Status OperationTrace::Finish(const rocksdb::Status& status,
                                       const TxnStats* txn,
                                       std::initializer_list<SpanFlag> flags) {
  // Taken before anything is reported, so the time the sinks need below is left out.
  const int64_t latency_us =
      static_cast<int64_t>(MonotonicMicros() - start_us_);
  metrics_.Record(names_.latency, latency_us);
  if (txn != nullptr) {
    metrics_.Record(names_.attempts, txn->attempts);
    // Zero is skipped, so this histogram describes only operations that lost time to retries.
    if (txn->wait_us != 0)
      metrics_.Record("vantorel.txn.wait_us", txn->wait_us);
    // An operation that staged no write adds no sample, which keeps zeros out of the batch sizes.
    if (txn->write_count > 0) {
      metrics_.Record(names_.batch_writes, txn->write_count);
    }
  }
  metrics_.Count(OutcomeName(status));
  if (span_) {
    span_->SetIntAttribute("latency_us", latency_us);
    if (txn != nullptr) span_->SetIntAttribute("attempts", txn->attempts);
    for (const SpanFlag& flag : flags) {
      span_->SetIntAttribute(flag.name, flag.value);
    }
    span_->SetStringAttribute("status", StatusLabel(status));
    // Comes last, after the span has received its attributes.
    span_->End(status);
  }
  return status;
}

}  // namespace vantorel::internal
