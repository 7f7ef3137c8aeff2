// Observer interfaces through which the engine reports what it does.
//
// The embedding application implements them and hands them to the store
// through Options. The engine calls them synchronously on the thread that
// runs the operation and takes no lock around them: implementations must be
// safe for concurrent calls. Every name the engine passes is a string literal
// handed over as a string_view; an implementation copies what it keeps.

#ifndef VANTOREL_TELEMETRY_H_
#define VANTOREL_TELEMETRY_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "rocksdb/status.h"

namespace vantorel {

// Receives counters, histogram samples and gauges.
class MetricsSink {
 public:
  virtual ~MetricsSink() = default;

  // Adds `delta` to the counter `name`.
  virtual void Counter(std::string_view name, int64_t delta) = 0;

  // Records one sample `value` of the histogram `name`.
  virtual void Histogram(std::string_view name, int64_t value) = 0;

  // Sets the gauge `name` to `value`. Ignored unless overridden.
  virtual void Gauge(std::string_view /*name*/, double /*value*/) {}
};

// One open span, owned by the engine operation that opened it. The engine
// calls End exactly once, with the status it is about to return, and then
// destroys the span.
class TraceSpan {
 public:
  virtual ~TraceSpan() = default;

  // Flags are sent as 0 or 1.
  virtual void SetIntAttribute(std::string_view key, int64_t value) = 0;
  virtual void SetStringAttribute(std::string_view key,
                                  std::string_view value) = 0;
  virtual void AddEvent(std::string_view name) = 0;
  virtual void End(const rocksdb::Status& status) = 0;
};

// Opens spans for Put, Get and Delete.
class TraceSink {
 public:
  virtual ~TraceSink() = default;

  // Returns the span for one call, or nullptr to leave the call untraced.
  virtual std::unique_ptr<TraceSpan> StartSpan(std::string_view name) = 0;
};

}  // namespace vantorel

#endif  // VANTOREL_TELEMETRY_H_
