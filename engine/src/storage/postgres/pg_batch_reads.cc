/*
 * Builds the UNION ALL text for a sequence of families when the kept texts lack it; order matters,
 * since it fixes tags and parameters.
 */
#include "storage/postgres/pg_batch_reads.h"

#include <string>

namespace vantorel::internal {

std::string BatchReads::TextFor(const std::vector<Family>& families) const {
  std::string text;
  for (size_t i = 0; i < families.size(); ++i) {
    if (i > 0) text += " UNION ALL ";
    // Tags count from 0, parameters from 1: the second family reads $2 and tags its row 1.
    text += "SELECT " + std::to_string(i) + "::int8, value FROM " +
            (*sql_)[families[i]].table + " WHERE key = $" +
            std::to_string(i + 1);
  }
  return text;
}

Statement BatchReads::For(const std::vector<Family>& families) {
  return texts_.For(families, [&] { return TextFor(families); });
}

}  // namespace vantorel::internal
