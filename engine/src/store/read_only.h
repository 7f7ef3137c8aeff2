// Read-only stores: the scratch directory of their secondary instance.

#ifndef VANTOREL_SRC_STORE_READ_ONLY_H_
#define VANTOREL_SRC_STORE_READ_ONLY_H_

#include "state/store_state.h"

namespace vantorel::internal {

// Removes state->scratch_dir with its contents, if set, and clears it.
// Failures are ignored: the directory lives under the system temp dir.
void RemoveScratchDir(StoreState* state);

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORE_READ_ONLY_H_
