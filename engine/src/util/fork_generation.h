// Which process of a fork() lineage this is. A child made by fork() holds a
// copy of its parent's memory: its stores, pools and generators, without
// the threads that ran them. State that must not be used in such a copy
// records the generation it was made in and compares it with the current
// one. Unlike a process id, which the system recycles, the count never
// takes a value it had in an ancestor.

#ifndef VANTOREL_SRC_UTIL_FORK_GENERATION_H_
#define VANTOREL_SRC_UTIL_FORK_GENERATION_H_

#include <cstdint>

namespace vantorel::internal {

// How many fork() calls this process descends through since the engine's
// first call of this function: the same in a process throughout, greater in
// each of its children. Thread-safe; lock-free.
uint64_t ForkGeneration();

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_UTIL_FORK_GENERATION_H_
