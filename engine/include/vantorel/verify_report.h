// The result of Store::Verify: what was checked and what was found wrong.

#ifndef VANTOREL_VERIFY_REPORT_H_
#define VANTOREL_VERIFY_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantorel {

// Problem kinds, stable names for scripts:
//   "undecodable_record"          a record that does not decode (a count not
//                                 8 bytes, metadata without timing, an id,
//                                 digest, LRU key, expiry time or expiry
//                                 index key of the wrong length)
//   "incomplete_object"           an object's value, metadata and count are
//                                 not all present
//   "count_mismatch"              a count differs from the keys naming the
//                                 object
//   "size_mismatch"               metadata size differs from the value's
//   "missing_dedup_entry"         the object's digest has no dedup entry
//                                 naming it or a newer object of the same
//                                 content (a Put onto an expired object
//                                 gives the digest to a fresh object)
//   "dedup_names_missing_object"  a dedup entry names an object without
//                                 metadata
//   "dedup_digest_mismatch"       a dedup entry names an object whose
//                                 metadata carries another digest
//   "missing_lru_entry"           no LRU entry at the object's access time
//   "stale_lru_entry"             an LRU entry for an absent object or
//                                 another access time
//   "expiry_for_missing_key"      a key's expiry record without the key
//   "missing_expiry_index_entry"  a key's expiry record without its entry
//                                 in the expiry index
//   "stale_expiry_index_entry"    an expiry index entry whose key has no
//                                 expiry record at that time
//   "digest_mismatch"             (deep only) the value no longer hashes to
//                                 its digest under any normalization mode
//                                 (whichever mode stored it)
struct VerifyProblem {
  std::string kind;
  std::string key;        // the user key, for problems found on a key
  std::string object_id;  // the raw record key (usually an object id)
};

struct VerifyReport {
  // Examples kept in `problems`; `problem_counts` counts them all.
  static constexpr size_t kMaxProblemExamples = 100;

  uint64_t keys_checked = 0;
  uint64_t objects_checked = 0;  // count records
  uint64_t bytes_checked = 0;    // value bytes read
  // Keys naming an object that maintenance removed (Sweep, Prune, EvictLRU
  // leave them by design): legitimate, so not a problem.
  uint64_t dangling_keys = 0;
  std::vector<VerifyProblem> problems;  // the first kMaxProblemExamples
  std::map<std::string, uint64_t> problem_counts;  // by kind

  bool ok() const { return problem_counts.empty(); }
};

}  // namespace vantorel

#endif  // VANTOREL_VERIFY_REPORT_H_
