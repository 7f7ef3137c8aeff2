// Operation telemetry: the null-safe metrics front, status labels and the
// span and finishing step shared by Put, Add, Get, Delete, Take and Write.

#ifndef VANTOREL_SRC_UTIL_TELEMETRY_H_
#define VANTOREL_SRC_UTIL_TELEMETRY_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "rocksdb/status.h"
#include "vantorel/options.h"
#include "vantorel/telemetry.h"

namespace vantorel::internal {

// Label of a status code for the span attribute "status".
std::string_view StatusLabel(const rocksdb::Status& status);

// Steady-clock microseconds (nanoseconds / 1000, truncated).
uint64_t MonotonicMicros();

// Sends to the optional metrics sink; an empty sink costs one test.
class Metrics {
 public:
  explicit Metrics(const Options& options)
      : sink_(options.metrics_sink.get()) {}

  bool enabled() const { return sink_ != nullptr; }
  void Count(std::string_view name, int64_t delta = 1) const {
    if (sink_ != nullptr) sink_->Counter(name, delta);
  }
  void Record(std::string_view name, int64_t value) const {
    if (sink_ != nullptr) sink_->Histogram(name, value);
  }
  void Gauge(std::string_view name, double value) const {
    if (sink_ != nullptr) sink_->Gauge(name, value);
  }
  // Records the microseconds elapsed since `start_us`.
  void RecordSince(std::string_view name, uint64_t start_us) const {
    if (sink_ != nullptr) {
      sink_->Histogram(name,
                       static_cast<int64_t>(MonotonicMicros() - start_us));
    }
  }

 private:
  MetricsSink* sink_;
};

// Metric and span names of one traced operation.
struct OperationNames {
  std::string_view span;
  std::string_view latency;
  std::string_view attempts;      // empty for Get
  std::string_view batch_writes;  // empty for Get
  std::string_view ok;
  std::string_view not_found;
  std::string_view timed_out;
  std::string_view error;
};

extern const OperationNames kPutNames;
extern const OperationNames kGetNames;
extern const OperationNames kDeleteNames;
extern const OperationNames kWriteNames;
extern const OperationNames kAddNames;
extern const OperationNames kTakeNames;
extern const OperationNames kTouchNames;
extern const OperationNames kExpireKeyNames;  // each key ExpireKeys removes

// What the transaction loop of a Put or Delete reports at the end.
struct TxnStats {
  int32_t attempts = 0;     // transactions begun
  int32_t write_count = 0;  // writes staged by the final attempt
  int64_t wait_us = 0;      // time spent in retried attempts, backoff included
};

// A 0/1 span attribute an operation adds at its end.
struct SpanFlag {
  std::string_view name;
  bool value;
};

// Telemetry of one Put, Get or Delete: starts the latency clock, opens the
// span (when the trace sink gives one) and runs the shared finishing step.
class OperationTrace {
 public:
  OperationTrace(const Options& options, const OperationNames& names,
                 std::string_view key);

  OperationTrace(const OperationTrace&) = delete;
  OperationTrace& operator=(const OperationTrace&) = delete;

  const Metrics& metrics() const { return metrics_; }

  void SetAttribute(std::string_view key, int64_t value) const {
    if (span_) span_->SetIntAttribute(key, value);
  }
  void AddEvent(std::string_view name) const {
    if (span_) span_->AddEvent(name);
  }

  // Reports latency, the loop's figures (Put and Delete), the operation's
  // flags and the outcome, ends the span, and returns `status`.
  rocksdb::Status Finish(const rocksdb::Status& status,
                         const TxnStats* txn = nullptr,
                         std::initializer_list<SpanFlag> flags = {});

 private:
  std::string_view OutcomeName(const rocksdb::Status& status) const;

  const OperationNames& names_;
  const Metrics metrics_;
  const uint64_t start_us_;
  std::unique_ptr<TraceSpan> span_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_UTIL_TELEMETRY_H_
