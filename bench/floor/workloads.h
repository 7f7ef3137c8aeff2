// The benchmark workloads as the C++ floor runs them. bench/workloads.py
// runs the same steps for the Python contestants and reports the same
// figures under the same names.

#ifndef VANTOREL_BENCH_FLOOR_WORKLOADS_H_
#define VANTOREL_BENCH_FLOOR_WORKLOADS_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::bench {

struct WorkloadArgs {
  std::string data_dir;      // keys.rec, values.rec and the index files
  std::string store_dir;     // created by the workload
  size_t preload = 0;        // threads: records stored before the timed phases
  size_t size = 0;           // scaling: keys in the store
  size_t probe = 0;          // scaling: timed puts and gets at that size
  size_t batch = 0;          // batched: puts per batch
  bool layout_only = false;  // batched: the layout's ceiling, not the floor
};

// Keys per batched read in RunSequence and RunThreads, as workloads.py.
constexpr size_t kGetManyKeys = 100;
// Puts per batch of RunIterate's fill, as workloads.py.
constexpr size_t kFillBatch = 1000;
// Keys per batched value read of RunIterate's walk, as the binding's walk.
constexpr size_t kWalkChunk = 1024;

// Figure name and value, in the order they are reported.
using Figures = std::vector<std::pair<std::string, double>>;

// Puts every record, gets get_order.u32, gets it again in batches of
// kGetManyKeys (FloorStore::MultiGet), deletes delete_order.u32, then
// measures the disk footprint after close and after one more open and
// close, and the peak memory.
bool RunSequence(const WorkloadArgs& args, Figures* figures,
                 std::string* error);

// Puts every record in batches of `batch`: the floor's puts in one
// transaction per batch, or with `layout_only` the layout's ceiling
// (FloorStore::PutLayoutBatch).
bool RunBatched(const WorkloadArgs& args, Figures* figures, std::string* error);

// Stores the first `preload` records, then times get_order.u32 on one and
// on two threads, the same in batches of kGetManyKeys on one and on two
// threads, and the two halves of mixed_ops.u32 (gets, and puts of the records
// past the preload) on one and on two threads.
bool RunThreads(const WorkloadArgs& args, Figures* figures, std::string* error);

// Stores every record (untimed, in batches of kFillBatch), walks every item
// once untimed to warm the caches, then times a walk over every item
// (FloorStore::Walk, kWalkChunk keys per batched read) and a listing of
// every key followed by a Get of each.
bool RunIterate(const WorkloadArgs& args, Figures* figures, std::string* error);

// Fills a store to `size` keys; the last `probe` puts and the gets of
// gets_<size>.u32 are timed apart from the fill.
bool RunScaling(const WorkloadArgs& args, Figures* figures, std::string* error);

}  // namespace vantorel::bench

#endif  // VANTOREL_BENCH_FLOOR_WORKLOADS_H_
