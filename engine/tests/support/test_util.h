// Test support: scratch directories, an injected clock and recording
// telemetry sinks.

#ifndef VANTOREL_TESTS_SUPPORT_TEST_UTIL_H_
#define VANTOREL_TESTS_SUPPORT_TEST_UTIL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vantorel/options.h"
#include "vantorel/store.h"
#include "vantorel/telemetry.h"

namespace vantorel::test {

// A fresh directory under the system temp dir, removed with its contents on
// destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the directory.
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A wall clock the test moves by hand.
class FakeClock : public Clock {
 public:
  explicit FakeClock(uint64_t now_us = 1'000'000'000'000) : now_us_(now_us) {}
  uint64_t WallClockMicros() override { return now_us_.load(); }
  void Set(uint64_t now_us) { now_us_ = now_us; }
  void AdvanceSeconds(uint64_t seconds) { now_us_ += seconds * 1'000'000; }
  void AdvanceMicros(uint64_t micros) { now_us_ += micros; }

 private:
  std::atomic<uint64_t> now_us_;
};

// Every call a sink received, in order, rendered as "kind name value" (for
// example "counter vantorel.put.calls 1", "histogram vantorel.put.attempts 1",
// "gauge vantorel.bloom.useful_total 0").
class RecordingMetrics : public MetricsSink {
 public:
  void Counter(std::string_view name, int64_t delta) override;
  void Histogram(std::string_view name, int64_t value) override;
  void Gauge(std::string_view name, double value) override;

  std::vector<std::string> Events() const;
  // Names only, in order.
  std::vector<std::string> Names() const;
  // Sum of the deltas sent to counter `name`.
  int64_t CounterTotal(std::string_view name) const;
  // Samples sent to histogram `name`.
  std::vector<int64_t> Samples(std::string_view name) const;
  void Clear();

 private:
  struct Call {
    std::string kind;
    std::string name;
    double value;
  };
  void Add(std::string kind, std::string_view name, double value);

  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Records each span's calls as lines ("span vantorel.Put", "int key_bytes 3",
// "str status ok", "event retry.commit", "end ok").
class RecordingTracer : public TraceSink {
 public:
  std::unique_ptr<TraceSpan> StartSpan(std::string_view name) override;

  // Lines of all spans, in order.
  std::vector<std::string> Lines() const;
  // The lines whose first word is `kind` ("int", "str", "event", ...).
  std::vector<std::string> LinesOfKind(std::string_view kind) const;
  void Clear();
  // When set, StartSpan declines and returns nullptr.
  void set_decline(bool decline) { decline_ = decline; }

 private:
  friend class RecordingSpan;
  void Add(std::string line);

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  bool decline_ = false;
};

// Options with a recording metrics sink, a recording tracer and a fake
// clock; the sinks stay reachable through the returned pointers.
struct Instrumented {
  std::shared_ptr<RecordingMetrics> metrics =
      std::make_shared<RecordingMetrics>();
  std::shared_ptr<RecordingTracer> tracer = std::make_shared<RecordingTracer>();
  FakeClock clock;
  Options options;

  Instrumented() {
    options.metrics_sink = metrics;
    options.trace_sink = tracer;
    options.clock = &clock;
  }
};

// Opens a store, failing the calling test on error.
std::unique_ptr<Store> OpenStore(const std::string& path,
                                 const Options& options = Options());

// The value of `key`, "NOT_FOUND", or the status text of another failure.
std::string GetString(const Store& store, const std::string& key);

}  // namespace vantorel::test

#endif  // VANTOREL_TESTS_SUPPORT_TEST_UTIL_H_
