/*
 * Gives tests a scratch directory, sinks that record telemetry in memory, and shortcuts for
 * opening and reading a store. Metric calls funnel through one Add into a single list that the
 * query methods filter or render later; the tracer does the same with text lines, which its spans
 * write back into it. Each recorder guards its list with its own mutex and hands out copies, so a
 * result stays valid after later calls or a Clear. A span holds a bare pointer to its tracer, so
 * the tracer has to outlive it.
 */
#include "support/test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

namespace vantorel::test {

ScratchDir::ScratchDir() {
  // mkdtemp replaces the X's in place, so the pattern must be a writable string, and path_ can be
  // set only after the call.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "vantorel-test-XXXXXX")
          .string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload reports a failed removal without throwing; an exception leaving a
  // destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void RecordingMetrics::Add(std::string kind, std::string_view name,
                           double value) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counter and histogram integers are held as double, which is exact up to 2^53, so casting them
  // back in CounterTotal and Samples gives the same number in that range.
  calls_.push_back({std::move(kind), std::string(name), value});
}

void RecordingMetrics::Counter(std::string_view name, int64_t delta) {
  Add("counter", name, static_cast<double>(delta));
}

void RecordingMetrics::Histogram(std::string_view name, int64_t value) {
  Add("histogram", name, static_cast<double>(value));
}

void RecordingMetrics::Gauge(std::string_view name, double value) {
  Add("gauge", name, value);
}

std::vector<std::string> RecordingMetrics::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> events;
  for (const Call& call : calls_) {
    std::ostringstream line;
    // Default stream formatting keeps six significant digits: 1 prints as "1", but 1234567 as
    // "1.23457e+06".
    line << call.kind << " " << call.name << " " << call.value;
    events.push_back(line.str());
  }
  return events;
}

std::vector<std::string> RecordingMetrics::Names() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> names;
  for (const Call& call : calls_) names.push_back(call.name);
  return names;
}

int64_t RecordingMetrics::CounterTotal(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t total = 0;
  for (const Call& call : calls_) {
    // The kind is compared too, so a histogram or gauge of the same name does not enter the sum.
    if (call.kind == "counter" && call.name == name) {
      total += static_cast<int64_t>(call.value);
    }
  }
  return total;
}

std::vector<int64_t> RecordingMetrics::Samples(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int64_t> samples;
  for (const Call& call : calls_) {
    if (call.kind == "histogram" && call.name == name) {
      samples.push_back(static_cast<int64_t>(call.value));
    }
  }
  return samples;
}

void RecordingMetrics::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

class RecordingSpan : public TraceSpan {
 public:
  explicit RecordingSpan(RecordingTracer* tracer) : tracer_(tracer) {}

  void SetIntAttribute(std::string_view key, int64_t value) override {
    tracer_->Add("int " + std::string(key) + " " + std::to_string(value));
  }
  void SetStringAttribute(std::string_view key,
                          std::string_view value) override {
    tracer_->Add("str " + std::string(key) + " " + std::string(value));
  }
  void AddEvent(std::string_view name) override {
    tracer_->Add("event " + std::string(name));
  }
  void End(const rocksdb::Status& status) override {
    tracer_->Add("end " + status.ToString());
  }

 private:
  RecordingTracer* tracer_;
};

std::unique_ptr<TraceSpan> RecordingTracer::StartSpan(std::string_view name) {
  // Declining comes before Add, so a declined span leaves no line at all.
  if (decline_) return nullptr;
  Add("span " + std::string(name));
  return std::make_unique<RecordingSpan>(this);
}

void RecordingTracer::Add(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> RecordingTracer::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> RecordingTracer::LinesOfKind(
    std::string_view kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines;
  for (const std::string& line : lines_) {
    // The trailing space makes the whole first word match: "event" compares the six characters
    // "event ". A line shorter than that simply compares unequal.
    if (line.compare(0, kind.size() + 1, std::string(kind) + " ") == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

void RecordingTracer::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

std::unique_ptr<Store> OpenStore(const std::string& path,
                                 const Options& options) {
  std::unique_ptr<Store> store;
  rocksdb::Status s = Store::Open(path, &store, options);
  // A non-fatal check, since ASSERT macros cannot be used in a function that returns a value; the
  // caller gets whatever Open left in store.
  EXPECT_TRUE(s.ok()) << s.ToString();
  return store;
}

std::string GetString(const Store& store, const std::string& key) {
  std::string value;
  rocksdb::Status s = store.Get(key, &value);
  if (s.IsNotFound()) return "NOT_FOUND";
  return s.ok() ? value : s.ToString();
}

}  // namespace vantorel::test
