/*
 * Reads the process's memory figures from Linux's /proc/self and sums the disk blocks allocated to
 * the files of a directory tree.
 */
#include "process_stats.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string_view>

namespace vantorel::bench {

namespace {

// A "VmRSS:   1234 kB" line of /proc/self/status, in bytes.
uint64_t StatusFieldBytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size(), field) == 0) {
      // Skips the name and its colon; stoull then passes over the blanks and stops at the unit.
      // "VmRSS:   1234 kB" gives 1234 * 1024 = 1,263,616.
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  // Reached when no line starts with the field.
  return 0;
}

}  // namespace

uint64_t CurrentRssBytes() { return StatusFieldBytes("VmRSS"); }

uint64_t PeakRssBytes() { return StatusFieldBytes("VmHWM"); }

void ResetPeakRss() {
  // "5" resets the resident high-water mark (Linux 4.0 and later).
  std::ofstream("/proc/self/clear_refs") << "5";
}

uint64_t DiskFootprintBytes(const std::string& path) {
  uint64_t total = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(path)) {
    struct stat info;
    if (entry.is_regular_file() && stat(entry.path().c_str(), &info) == 0) {
      // st_blocks counts units of 512 bytes, whatever the block size of the file system.
      total += static_cast<uint64_t>(info.st_blocks) * 512;
    }
  }
  return total;
}

}  // namespace vantorel::bench
