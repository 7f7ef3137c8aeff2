// Statement texts made from a key (a sequence of families, a run's shape)
// on its first use and kept for the store's life, since connections
// prepare a text by its address. Past kMaxKept keys a text is made for one
// statement only, parsed each time. Thread-safe.

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_PG_KEPT_TEXTS_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_PG_KEPT_TEXTS_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "storage/postgres/pg_sql.h"
#include "storage/postgres/pg_statement.h"

namespace vantorel::internal {

template <typename Key>
class KeptTexts {
 public:
  static constexpr size_t kMaxKept = 64;

  // The statement of `key`'s text, which `make()` returns; its parameters
  // are still to be added.
  template <typename Make>
  Statement For(const Key& key, const Make& make) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto kept = kept_.find(key);
    if (kept != kept_.end()) return Statement(kept->second);
    if (kept_.size() >= kMaxKept) return Statement(make());
    SqlText text = std::make_shared<const std::string>(make());
    kept_.emplace(key, text);
    return Statement(std::move(text));
  }

 private:
  std::mutex mutex_;
  std::map<Key, SqlText> kept_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_PG_KEPT_TEXTS_H_
