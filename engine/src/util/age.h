#ifndef VANTOREL_SRC_UTIL_AGE_H_
#define VANTOREL_SRC_UTIL_AGE_H_

#include <cstdint>

namespace vantorel::internal {

// Microseconds from `then_us` to `now_us`. A time after `now_us` (the clock
// was set back) has no defined age and counts as 0, so it never expires an
// object or reports a wrapped age.
inline uint64_t AgeMicros(uint64_t now_us, uint64_t then_us) {
  return now_us > then_us ? now_us - then_us : 0;
}

// A setting in seconds, in microseconds (unsigned, wrapping like the
// records' own arithmetic).
inline uint64_t SecondsToMicros(uint64_t seconds) { return seconds * 1000000; }

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_UTIL_AGE_H_
