/*
 * Times a store under five workloads and turns the results into named figures. Each workload loads
 * its records into memory before opening the store and builds its batches before the phase that
 * uses them, so neither file reading nor batching is counted in a timing. A phase is an operation
 * called by index, driven by Timed or TimeOnThreads, and the phases run in a fixed order because
 * later ones read or delete what earlier ones put. The first failure ends the workload with its
 * text in `*error`, and `*figures` is assigned only after the last phase has succeeded.
 */
#include "workloads.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "floor_store.h"
#include "process_stats.h"
#include "record_file.h"

namespace vantorel::bench {

namespace {

// Marks a put in mixed_ops.u32; the other bits are the record number.
constexpr uint32_t kPutFlag = 0x80000000u;

// Key i belongs to value i: the puts and PairBatches index both lists with one counter, so the two
// files must hold the same number of records in the same order. Key batches hold slices rather
// than copies, so the data set has to outlive them.
struct DataSet {
  Records keys;
  Records values;
};

// The same limit goes to both files, which keeps keys and values aligned when only a prefix is
// loaded. Callers that want the whole data set pass 0.
bool LoadDataSet(const std::string& dir, size_t limit, DataSet* data,
                 std::string* error) {
  return ReadRecords(dir + "/keys.rec", limit, &data->keys, error) &&
         ReadRecords(dir + "/values.rec", limit, &data->values, error);
}

// Uses the monotonic clock, so an adjustment of the system time during a phase cannot distort the
// result.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// Runs `op` on every element of [begin, end) and returns the first failure.
using Operation = std::function<rocksdb::Status(size_t index)>;

// `op` receives the absolute index, not an offset from `begin`, so the shares of several threads
// address one common list. An empty range returns OK without calling `op`.
rocksdb::Status RunRange(const Operation& op, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    rocksdb::Status s = op(i);
    if (!s.ok()) return s;
  }
  return rocksdb::Status::OK();
}

// Seconds taken by `op` over `count` items split into contiguous shares
// across `threads` threads that start together.
bool TimeOnThreads(const Operation& op, size_t count, int threads,
                   double* seconds, std::string* error) {
  // The promise acts as a starting gate: workers block on `go` until set_value, which keeps the
  // cost of creating threads out of the measured time.
  std::promise<void> start;
  std::shared_future<void> go = start.get_future().share();
  // Sized up front so that each worker writes its own slot without a lock; the slots are read only
  // after the joins.
  std::vector<rocksdb::Status> results(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop goes on changing it; the rest can be captured by
    // reference because the workers are joined before this function returns.
    workers.emplace_back([&, t] {
      go.wait();
      // Multiplying before dividing spreads the remainder and leaves no gap between shares: 5
      // items on 2 threads give [0, 2) and [2, 5).
      results[t] = RunRange(op, count * t / threads, count * (t + 1) / threads);
    });
  }
  // Read before the gate opens, so the time runs from the release until the slowest worker has
  // finished.
  const auto begin = std::chrono::steady_clock::now();
  start.set_value();
  for (std::thread& worker : workers) worker.join();
  *seconds = SecondsSince(begin);
  // With several failures, the one reported is that of the lowest-numbered thread, not the
  // earliest in time. A failing thread does not stop the others.
  for (const rocksdb::Status& s : results) {
    if (!s.ok()) {
      *error = s.ToString();
      return false;
    }
  }
  return true;
}

// Even a single-threaded phase runs on a spawned worker, so it takes the same path as the
// multi-threaded measurements.
bool Timed(const Operation& op, size_t count, double* seconds,
           std::string* error) {
  return TimeOnThreads(op, count, 1, seconds, error);
}

bool Check(const rocksdb::Status& s, std::string* error) {
  if (!s.ok()) *error = s.ToString();
  return s.ok();
}

// A phase too short for the clock to register reports 0 instead of dividing by zero.
double Rate(size_t count, double seconds) {
  return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
}

// For example, 2 seconds over 1,000 items is 2,000 microseconds each; an empty phase gives 0.
double MicrosEach(size_t count, double seconds) {
  return count > 0 ? seconds * 1e6 / static_cast<double>(count) : 0.0;
}

using KeyBatch = std::vector<rocksdb::Slice>;

// The keys of `order` in batches of kGetManyKeys, one MultiGet each.
std::vector<KeyBatch> KeyBatches(const std::vector<std::string_view>& keys,
                                 const std::vector<uint32_t>& order) {
  std::vector<KeyBatch> batches;
  for (size_t i = 0; i < order.size(); ++i) {
    // Opens a batch at i = 0, 100, 200 and so on, so back() always has a batch to refer to. An
    // order of 250 entries gives batches of 100, 100 and 50; an empty order gives none.
    if (i % kGetManyKeys == 0) batches.emplace_back();
    batches.back().emplace_back(keys[order[i]]);
  }
  return batches;
}

// Every record as a (key, value) pair, in batches of `size`.
std::vector<FloorStore::Pairs> PairBatches(const DataSet& data, size_t size) {
  std::vector<FloorStore::Pairs> batches;
  for (size_t i = 0; i < data.keys.items.size(); ++i) {
    // `size` must not be 0, since it is the divisor here; RunBatched rejects 0 before calling.
    if (i % size == 0) batches.emplace_back();
    batches.back().emplace_back(data.keys.items[i], data.values.items[i]);
  }
  return batches;
}

// A walk over every item; fails unless it saw `expected` of them.
rocksdb::Status WalkAll(const FloorStore& store, size_t expected) {
  size_t seen = 0;
  rocksdb::Status s = store.Walk(
      kWalkChunk, [&seen](std::string_view, std::string_view) { ++seen; });
  // Seeing too many items fails as well as too few, but an error from the walk itself takes
  // precedence over the count.
  if (s.ok() && seen != expected) {
    return rocksdb::Status::Corruption("the walk missed items");
  }
  return s;
}

// Lists every key, then gets each; fails unless it got `expected` values.
rocksdb::Status ListThenGetAll(const FloorStore& store, size_t expected) {
  std::vector<std::string> keys;
  rocksdb::Status s = store.ListKeys(&keys);
  std::string value;
  // The status in the loop condition covers both the listing and the previous Get, so a failed
  // listing performs no gets and the first failed Get ends the loop.
  for (size_t i = 0; s.ok() && i < keys.size(); ++i) {
    s = store.Get(keys[i], &value);
  }
  if (s.ok() && keys.size() != expected) {
    return rocksdb::Status::Corruption("the listing missed keys");
  }
  return s;
}

}  // namespace

bool RunSequence(const WorkloadArgs& args, Figures* figures,
                 std::string* error) {
  DataSet data;
  std::vector<uint32_t> gets;
  std::vector<uint32_t> deletes;
  if (!LoadDataSet(args.data_dir, 0, &data, error) ||
      !ReadIndices(args.data_dir + "/get_order.u32", &gets, error) ||
      !ReadIndices(args.data_dir + "/delete_order.u32", &deletes, error)) {
    return false;
  }
  // Baseline taken with the data set in memory but the store not yet open. The peak is then reset,
  // so that `store_rss_bytes` can be the later peak minus this baseline, held at 0 when the peak
  // is lower because the subtraction is unsigned.
  const uint64_t data_rss = CurrentRssBytes();
  ResetPeakRss();
  std::unique_ptr<FloorStore> store;
  if (!Check(FloorStore::Open(args.store_dir, &store), error)) return false;

  const auto& keys = data.keys.items;
  const auto& values = data.values.items;
  uint64_t logical_bytes = 0;
  for (std::string_view value : values) logical_bytes += value.size();
  const std::vector<KeyBatch> get_batches = KeyBatches(keys, gets);
  double put_s = 0, get_s = 0, get_many_s = 0, delete_s = 0;
  std::string value;
  std::vector<std::string> batch_values;
  // The || chain runs the phases strictly in order and stops at the first failure. Deletes come
  // last, so the gets run against the full set of records.
  if (!Timed([&](size_t i) { return store->Put(keys[i], values[i]); },
             keys.size(), &put_s, error) ||
      !Timed([&](size_t i) { return store->Get(keys[gets[i]], &value); },
             gets.size(), &get_s, error) ||
      !Timed(
          [&](size_t i) {
            return store->MultiGet(get_batches[i], &batch_values);
          },
          get_batches.size(), &get_many_s, error) ||
      !Timed([&](size_t i) { return store->Delete(keys[deletes[i]]); },
             deletes.size(), &delete_s, error)) {
    return false;
  }
  // Closed before measuring, so the first footprint is that of a store at rest. The second is
  // taken while the figures are filled in, after the reopen and close below.
  store->Close();
  const uint64_t footprint_close = DiskFootprintBytes(args.store_dir);
  if (!Check(FloorStore::Open(args.store_dir, &store), error)) return false;
  store->Close();
  // Read after the second close, so the peak covers the reopen too.
  const uint64_t peak_rss = PeakRssBytes();

  *figures = {
      {"puts", keys.size()},
      {"logical_bytes", logical_bytes},
      {"put_ops_s", Rate(keys.size(), put_s)},
      {"put_mib_s", Rate(logical_bytes, put_s) / (1 << 20)},
      {"get_ops_s", Rate(gets.size(), get_s)},
      {"get_many_ops_s", Rate(gets.size(), get_many_s)},
      {"delete_ops_s", Rate(deletes.size(), delete_s)},
      {"footprint_close_bytes", footprint_close},
      {"footprint_reopen_bytes", DiskFootprintBytes(args.store_dir)},
      {"peak_rss_bytes", peak_rss},
      {"store_rss_bytes", peak_rss > data_rss ? peak_rss - data_rss : 0},
  };
  return true;
}

bool RunBatched(const WorkloadArgs& args, Figures* figures,
                std::string* error) {
  DataSet data;
  if (!LoadDataSet(args.data_dir, 0, &data, error)) return false;
  // Has to come before PairBatches, which divides by the batch size.
  if (args.batch == 0) {
    *error = "--batch must be positive";
    return false;
  }
  const auto& keys = data.keys.items;
  const std::vector<FloorStore::Pairs> batches = PairBatches(data, args.batch);
  uint64_t logical_bytes = 0;
  for (std::string_view value : data.values.items) {
    logical_bytes += value.size();
  }
  std::unique_ptr<FloorStore> store;
  if (!Check(FloorStore::Open(args.store_dir, &store), error)) return false;
  double put_s = 0;
  // The outcome is held in a variable so that the store is closed on failure as well as on
  // success.
  const bool timed = Timed(
      [&](size_t i) {
        return args.layout_only ? store->PutLayoutBatch(batches[i])
                                : store->PutBatch(batches[i]);
      },
      batches.size(), &put_s, error);
  store->Close();
  if (!timed) return false;
  *figures = {
      {"puts", keys.size()},
      {"put_ops_s", Rate(keys.size(), put_s)},
      {"put_mib_s", Rate(logical_bytes, put_s) / (1 << 20)},
  };
  return true;
}

bool RunThreads(const WorkloadArgs& args, Figures* figures,
                std::string* error) {
  DataSet data;
  std::vector<uint32_t> gets;
  std::vector<uint32_t> mixed;
  if (!LoadDataSet(args.data_dir, 0, &data, error) ||
      !ReadIndices(args.data_dir + "/get_order.u32", &gets, error) ||
      !ReadIndices(args.data_dir + "/mixed_ops.u32", &mixed, error)) {
    return false;
  }
  std::unique_ptr<FloorStore> store;
  if (!Check(FloorStore::Open(args.store_dir, &store), error)) return false;
  const auto& keys = data.keys.items;
  const auto& values = data.values.items;
  const auto put = [&](size_t i) { return store->Put(keys[i], values[i]); };
  const auto get = [&](uint32_t record) {
    // One buffer per thread: the two-thread phases call this lambda concurrently, and a shared
    // string would be a data race.
    thread_local std::string value;
    return store->Get(keys[record], &value);
  };
  const auto mixed_op = [&](size_t i) {
    const uint32_t op = mixed[i];
    // The top bit picks the operation and the rest is the record: 0x80000005 puts record 5, while
    // 0x00000005 gets it.
    return (op & kPutFlag) != 0 ? put(op & ~kPutFlag) : get(op);
  };
  // Rounds down, so with an odd number of operations the last one is not run: 7 gives two halves
  // of 3.
  const size_t half = mixed.size() / 2;
  const std::vector<KeyBatch> get_batches = KeyBatches(keys, gets);
  double warm_s = 0, get_1t = 0, get_2t = 0, get_many_1t = 0, get_many_2t = 0;
  double mixed_1t = 0, mixed_2t = 0;
  const Operation ordered_get = [&](size_t i) { return get(gets[i]); };
  const Operation get_many = [&](size_t i) {
    thread_local std::vector<std::string> batch_values;
    return store->MultiGet(get_batches[i], &batch_values);
  };
  const size_t batches = get_batches.size();
  // The preload and a first pass over the gets share `warm_s`, which is not reported; the measured
  // gets therefore start on a store that has already served the same reads. `preload` must not
  // exceed the number of records, as it bounds an index into them. The two-thread mixed run starts
  // at `half`, so it does not replay the operations of the one-thread run.
  if (!Timed(put, args.preload, &warm_s, error) ||
      !Timed(ordered_get, gets.size(), &warm_s, error) ||
      !TimeOnThreads(ordered_get, gets.size(), 1, &get_1t, error) ||
      !TimeOnThreads(ordered_get, gets.size(), 2, &get_2t, error) ||
      !TimeOnThreads(get_many, batches, 1, &get_many_1t, error) ||
      !TimeOnThreads(get_many, batches, 2, &get_many_2t, error) ||
      !TimeOnThreads(mixed_op, half, 1, &mixed_1t, error) ||
      !TimeOnThreads([&](size_t i) { return mixed_op(half + i); }, half, 2,
                     &mixed_2t, error)) {
    return false;
  }
  store->Close();
  *figures = {
      {"get_ops_s_1t", Rate(gets.size(), get_1t)},
      {"get_ops_s_2t", Rate(gets.size(), get_2t)},
      {"get_many_ops_s_1t", Rate(gets.size(), get_many_1t)},
      {"get_many_ops_s_2t", Rate(gets.size(), get_many_2t)},
      {"mixed_ops_s_1t", Rate(half, mixed_1t)},
      {"mixed_ops_s_2t", Rate(half, mixed_2t)},
  };
  return true;
}

bool RunIterate(const WorkloadArgs& args, Figures* figures,
                std::string* error) {
  DataSet data;
  if (!LoadDataSet(args.data_dir, 0, &data, error)) return false;
  const std::vector<FloorStore::Pairs> batches = PairBatches(data, kFillBatch);
  const size_t items = data.keys.items.size();
  std::unique_ptr<FloorStore> store;
  if (!Check(FloorStore::Open(args.store_dir, &store), error)) return false;
  double fill_s = 0, warm_s = 0, walk_s = 0, list_s = 0;
  // One call is a complete walk, so it is timed with a count of 1 and the index is ignored; the
  // rate is worked out later from `items`.
  const Operation walk = [&](size_t) { return WalkAll(*store, items); };
  const bool timed =
      Timed([&](size_t i) { return store->PutBatch(batches[i]); },
            batches.size(), &fill_s, error) &&
      Timed(walk, 1, &warm_s, error) && Timed(walk, 1, &walk_s, error) &&
      Timed([&](size_t) { return ListThenGetAll(*store, items); }, 1, &list_s,
            error);
  store->Close();
  if (!timed) return false;
  *figures = {
      {"items", items},
      {"iterate_items_s", Rate(items, walk_s)},
      {"list_then_get_items_s", Rate(items, list_s)},
  };
  return true;
}

bool RunScaling(const WorkloadArgs& args, Figures* figures,
                std::string* error) {
  DataSet data;
  std::vector<uint32_t> gets;
  const std::string gets_path =
      args.data_dir + "/gets_" + std::to_string(args.size) + ".u32";
  if (!LoadDataSet(args.data_dir, args.size, &data, error) ||
      !ReadIndices(gets_path, &gets, error)) {
    return false;
  }
  // Guards the arithmetic and indexing below: a probe larger than the size would wrap the unsigned
  // subtraction, and too few records would send the puts past the end of the lists.
  if (data.keys.items.size() != args.size || args.probe > args.size) {
    *error = "data set smaller than the requested size";
    return false;
  }
  std::unique_ptr<FloorStore> store;
  if (!Check(FloorStore::Open(args.store_dir, &store), error)) return false;
  const auto& keys = data.keys.items;
  const auto& values = data.values.items;
  // With a size of 1,000 and a probe of 100, records 0 to 899 are the fill and 900 to 999 are the
  // separately timed puts.
  const size_t fill = args.size - args.probe;
  double fill_s = 0, put_s = 0, get_s = 0;
  std::string value;
  if (!Timed([&](size_t i) { return store->Put(keys[i], values[i]); }, fill,
             &fill_s, error) ||
      !Timed(
          [&](size_t i) {
            return store->Put(keys[fill + i], values[fill + i]);
          },
          args.probe, &put_s, error) ||
      !Timed([&](size_t i) { return store->Get(keys[gets[i]], &value); },
             gets.size(), &get_s, error)) {
    return false;
  }
  store->Close();
  *figures = {
      {"fill_put_us", MicrosEach(fill, fill_s)},
      {"put_us", MicrosEach(args.probe, put_s)},
      {"get_us", MicrosEach(gets.size(), get_s)},
  };
  return true;
}

}  // namespace vantorel::bench
