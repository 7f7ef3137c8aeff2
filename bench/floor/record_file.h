// Reading the benchmark's generated data sets, written by bench/datasets.py.
//
// A record file is a u64le count n, n u32le lengths, then the n payloads
// back to back. An index file is a bare array of u32le record numbers.

#ifndef VANTOREL_BENCH_FLOOR_RECORD_FILE_H_
#define VANTOREL_BENCH_FLOOR_RECORD_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::bench {

struct Records {
  std::string bytes;                    // the whole file
  std::vector<std::string_view> items;  // views into `bytes`
};

// Reads at most `limit` records (0 = all). Returns false with `*error` set
// when the file is missing or malformed.
bool ReadRecords(const std::string& path, size_t limit, Records* out,
                 std::string* error);

// Reads an index file; a missing file is an empty list.
bool ReadIndices(const std::string& path, std::vector<uint32_t>* out,
                 std::string* error);

}  // namespace vantorel::bench

#endif  // VANTOREL_BENCH_FLOOR_RECORD_FILE_H_
