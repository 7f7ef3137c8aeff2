// vantorel::WriteBatch: puts and deletes staged for one atomic Store::Write.

#ifndef VANTOREL_WRITE_BATCH_H_
#define VANTOREL_WRITE_BATCH_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vantorel/put_options.h"

namespace vantorel {

// An ordered list of operations, copied in as they are staged. Not
// thread-safe; a batch may be written any number of times.
class WriteBatch {
 public:
  enum class OpType { kPut, kDelete };

  struct Operation {
    OpType type;
    std::string key;
    std::string value;        // empty for kDelete
    PutOptions put_options;   // a kPut's expiry; a ttl counts from the Write
  };

  // Stages `value` under `key`, as Store::Put would store it.
  void Put(std::string_view key, std::string_view value) {
    Put(key, value, PutOptions());
  }

  // Stages `value` under `key` with the expiry of `put_options`, as
  // Store::Put would store it; Write checks the options.
  void Put(std::string_view key, std::string_view value,
           const PutOptions& put_options) {
    operations_.push_back(
        {OpType::kPut, std::string(key), std::string(value), put_options});
  }

  // Stages the removal of `key`, as Store::Delete would remove it.
  void Delete(std::string_view key) {
    operations_.push_back(
        {OpType::kDelete, std::string(key), std::string(), PutOptions()});
  }

  // Number of operations staged.
  size_t Count() const { return operations_.size(); }

  void Clear() { operations_.clear(); }

  // The operations in the order they were staged.
  const std::vector<Operation>& operations() const { return operations_; }

 private:
  std::vector<Operation> operations_;
};

}  // namespace vantorel

#endif  // VANTOREL_WRITE_BATCH_H_
