// Checkpoint: an online copy of the store through the database's checkpoint
// facility. It flushes the memtables and keeps the write-ahead logs it needs,
// so the copy holds exactly the transactions committed before it was taken.

#include "rocksdb/utilities/checkpoint.h"

#include <memory>
#include <string>

#include "rocksdb/env.h"
#include "store_state.h"
#include "vantorel/store.h"

namespace vantorel {

rocksdb::Status Store::Checkpoint(const std::string& dir) {
  rocksdb::Status s = state_->CheckOpen();
  if (!s.ok()) return s;
  // Checked here so the message names the directory; the database would
  // refuse it too, less clearly.
  if (dir.empty() || dir.find('\0') != std::string::npos) {
    return rocksdb::Status::InvalidArgument(
        "checkpoint directory is empty or contains a NUL byte");
  }
  if (state_->db->GetEnv()->FileExists(dir).ok()) {
    return rocksdb::Status::InvalidArgument("checkpoint directory exists: " +
                                            dir);
  }
  rocksdb::Checkpoint* raw = nullptr;
  s = rocksdb::Checkpoint::Create(state_->db.get(), &raw);
  if (!s.ok()) return s;
  const std::unique_ptr<rocksdb::Checkpoint> checkpoint(raw);
  return checkpoint->CreateCheckpoint(dir);
}

}  // namespace vantorel
