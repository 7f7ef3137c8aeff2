#include "storage/postgres/pg_batch_reads.h"

#include <memory>

namespace vantorel::internal {

std::string BatchReads::TextFor(const std::vector<Family>& families) const {
  std::string text;
  for (size_t i = 0; i < families.size(); ++i) {
    if (i > 0) text += " UNION ALL ";
    text += "SELECT " + std::to_string(i) + "::int8, value FROM " +
            (*sql_)[families[i]].table + " WHERE key = $" + std::to_string(i + 1);
  }
  return text;
}

Statement BatchReads::For(const std::vector<Family>& families) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto kept = kept_.find(families);
  if (kept != kept_.end()) return Statement(kept->second);
  if (kept_.size() >= kMaxKept) return Statement(TextFor(families));
  SqlText text = std::make_shared<const std::string>(TextFor(families));
  kept_.emplace(families, text);
  return Statement(std::move(text));
}

}  // namespace vantorel::internal
