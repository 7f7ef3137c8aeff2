/*
 * Checks the metric label of each status code, an operation trace whose span was declined, and
 * what EmitCacheMetrics sends. The tests of cache deltas open a store in a scratch directory, emit
 * once to set a baseline, clear the recorder and emit again, so that only activity after the
 * baseline is judged. The last test uses a sink that leaves Gauge to its base class, which
 * separates the bloom figures from the counters.
 */
#include "util/telemetry.h"

#include <gtest/gtest.h>

#include "support/test_util.h"
#include "vantorel/store.h"

namespace vantorel {
namespace {

using rocksdb::Status;

TEST(StatusLabelTest, MapsEachCodeToItsLabel) {
  // NotSupported and Incomplete have no label of their own and must fall back to "other".
  const std::pair<Status, std::string> cases[] = {
      {Status::OK(), "ok"},
      {Status::NotFound(), "not_found"},
      {Status::Corruption(), "corruption"},
      {Status::NotSupported(), "other"},
      {Status::InvalidArgument(), "invalid_argument"},
      {Status::IOError(), "io_error"},
      {Status::Incomplete(), "other"},
      {Status::TimedOut(), "timed_out"},
      {Status::Aborted(), "aborted"},
      {Status::Busy(), "busy"},
      {Status::TryAgain(), "try_again"},
  };
  for (const auto& [status, label] : cases) {
    EXPECT_EQ(label, internal::StatusLabel(status)) << status.ToString();
  }
}

TEST(OperationTraceTest, DeclinedSpanReceivesNothing) {
  test::Instrumented inst;
  inst.tracer->set_decline(true);
  // With no span to write to, AddEvent and Finish must still work, and Finish must still count the
  // result: the metrics do not depend on tracing.
  internal::OperationTrace trace(inst.options, internal::kGetNames, "key");
  trace.AddEvent("ignored");
  trace.Finish(Status::OK());
  EXPECT_TRUE(inst.tracer->Lines().empty());
  EXPECT_EQ(1, inst.metrics->CounterTotal("vantorel.get.ok_total"));
}

TEST(CacheMetricsTest, ReportsDeltasThenCumulativeBloomGauges) {
  test::ScratchDir dir;
  test::Instrumented inst;
  auto store = test::OpenStore(dir.Sub("db"), inst.options);
  // Takes up whatever cache activity opening the store caused, so the second call has a zero delta
  // to report.
  store->EmitCacheMetrics();
  inst.metrics->Clear();
  store->EmitCacheMetrics();
  const std::vector<std::string> names = inst.metrics->Names();
  EXPECT_EQ((std::vector<std::string>{
                "vantorel.cache.hit_total", "vantorel.cache.miss_total",
                "vantorel.bloom.useful_total", "vantorel.bloom.checked_total"}),
            names);
  // Nothing was read in between.
  EXPECT_EQ(0, inst.metrics->CounterTotal("vantorel.cache.hit_total"));
  EXPECT_EQ(0, inst.metrics->CounterTotal("vantorel.cache.miss_total"));
}

// The database keeps only its counters, which must still see every block
// a read looks up.
TEST(CacheMetricsTest, CountsTheBlockLookupsOfReads) {
  test::ScratchDir dir;
  test::Instrumented inst;
  auto store = test::OpenStore(dir.Sub("db"), inst.options);
  ASSERT_TRUE(store->Put("key", "value").ok());
  // Closing writes the memtables out: the reads below go to table blocks.
  store.reset();
  store = test::OpenStore(dir.Sub("db"), inst.options);
  // A new baseline is needed after reopening, because opening may itself look up blocks.
  store->EmitCacheMetrics();
  inst.metrics->Clear();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ("value", test::GetString(*store, "key"));
  }
  store->EmitCacheMetrics();
  // Hits and misses are added up because the split depends on what the cache already holds; the
  // test asks only that the lookups were seen.
  EXPECT_GT(inst.metrics->CounterTotal("vantorel.cache.hit_total") +
                inst.metrics->CounterTotal("vantorel.cache.miss_total"),
            0);
}

// Leaves Gauge at its inherited default. Both overrides write to the same list, so a default that
// passed gauges on to either of them would show up in names.
class GaugelessSink : public MetricsSink {
 public:
  void Counter(std::string_view name, int64_t) override {
    names.emplace_back(name);
  }
  void Histogram(std::string_view name, int64_t) override {
    names.emplace_back(name);
  }
  std::vector<std::string> names;
};

TEST(CacheMetricsTest, DefaultGaugeDropsTheBloomFigures) {
  test::ScratchDir dir;
  auto sink = std::make_shared<GaugelessSink>();
  Options options;
  options.metrics_sink = sink;
  auto store = test::OpenStore(dir.Sub("db"), options);
  store->EmitCacheMetrics();
  EXPECT_EQ((std::vector<std::string>{"vantorel.cache.hit_total",
                                      "vantorel.cache.miss_total"}),
            sink->names);
}

}  // namespace
}  // namespace vantorel
