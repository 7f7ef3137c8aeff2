// The size limit's setting checks, shared by EnforceSizeLimit and Open.

#ifndef VANTOREL_SRC_OPS_SIZE_LIMIT_H_
#define VANTOREL_SRC_OPS_SIZE_LIMIT_H_

#include "rocksdb/status.h"
#include "vantorel/options.h"

namespace vantorel::internal {

// InvalidArgument "eviction_target_ratio must be in (0, 1]" unless it is
// (NaN included); OK otherwise.
rocksdb::Status CheckEvictionTargetRatio(const Options& options);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_OPS_SIZE_LIMIT_H_
