// Memory and disk figures of the benchmark, measured the same way as the
// Python contestants measure them (bench/measure.py).

#ifndef VANTOREL_BENCH_FLOOR_PROCESS_STATS_H_
#define VANTOREL_BENCH_FLOOR_PROCESS_STATS_H_

#include <cstdint>
#include <string>

namespace vantorel::bench {

// Resident set size now, and its high-water mark since the last
// ResetPeakRss (or since the process began), in bytes, from
// /proc/self/status.
uint64_t CurrentRssBytes();
uint64_t PeakRssBytes();
void ResetPeakRss();

// Bytes allocated on disk to the files under `path` (sparse files count
// only what they use).
uint64_t DiskFootprintBytes(const std::string& path);

}  // namespace vantorel::bench

#endif  // VANTOREL_BENCH_FLOOR_PROCESS_STATS_H_
