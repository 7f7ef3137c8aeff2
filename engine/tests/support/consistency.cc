/*
 * Copies a store's families into maps at one snapshot and cross-checks them in memory. The keys
 * are walked first, to tally how many name each id, then the LRU entries, to collect their ids;
 * the walk over the counts compares against both tallies, so it has to come after them. The last
 * walks go the other way, from values, metadata and digests back to the objects. A violation adds
 * a line and the checks go on, so one damaged object can give several lines.
 */
#include "support/consistency.h"

#include <map>
#include <memory>
#include <set>

#include "codec/format.h"
#include "support/store_peek.h"

namespace vantorel::test {

namespace {

using internal::ColumnFamily;

// The unsigned char keeps both indexes within 0 to 15: byte 0xaf gives "af", where a negative char
// would index outside kDigits.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

std::vector<std::string> CheckConsistency(const Store& store,
                                          const ConsistencyRules& rules) {
  if (!internal::StateOf(store).is_open()) return {"store is not open"};
  // A read-only RocksDB store's secondary instance cannot read at a
  // snapshot; its state only changes under Refresh, which the caller does
  // not run meanwhile.
  std::unique_ptr<internal::ReadView> snapshot;
  if (!DatabaseOf(store).NewSnapshot(&snapshot).ok()) {
    return {"no snapshot"};
  }
  auto family = [&](ColumnFamily f) {
    return FamilyContents(store, f, snapshot.get());
  };
  const auto user_kv = family(internal::kUserKv);
  const auto values = family(internal::kObjectStore);
  const auto digests = family(internal::kDedupIndex);
  const auto counts = family(internal::kRefcount);
  const auto metas = family(internal::kObjectMeta);
  const auto lru = family(internal::kLruIndex);
  const auto defaults = family(internal::kDefaultFamily);
  snapshot.reset();

  std::vector<std::string> problems;
  auto report = [&](const std::string& what, const std::string& id) {
    problems.push_back(what + " " + Hex(id));
  };
  if (!defaults.empty()) problems.push_back("default family is not empty");

  std::map<std::string, uint64_t> keys_naming;
  for (const auto& [key, id] : user_kv) {
    ++keys_naming[id];
    if (counts.count(id) == 0 && !rules.allow_dangling_keys) {
      report("key '" + key + "' names missing object", id);
    }
  }

  std::multiset<std::string> lru_ids;
  for (const auto& [lru_key, unused] : lru) {
    // substr throws when it starts past the end, so a key too short to hold the time is reported
    // and left out.
    if (lru_key.size() < internal::kLruTimeBytes) {
      report("short lru key", lru_key);
      continue;
    }
    const std::string id = lru_key.substr(internal::kLruTimeBytes);
    lru_ids.insert(id);
    auto meta = metas.find(id);
    internal::ObjectMeta decoded;
    // The comma operator decodes the metadata, once it is known to exist, before the key is
    // rebuilt from it. A stale entry's id stays in lru_ids, so beside a right entry it can also
    // show below as 2 entries.
    if (meta == metas.end() ||
        (internal::ObjectMeta::Deserialize(meta->second, &decoded),
         internal::MakeLRUKey(decoded.last_access_us, id) != lru_key)) {
      report("stale lru entry", lru_key);
    }
  }

  for (const auto& [id, encoded_count] : counts) {
    uint64_t count = 0;
    if (!internal::DecodeRefcount(encoded_count, &count).ok()) {
      report("malformed count of", id);
      continue;
    }
    // The lookup gives 0 for an id that no key names. A stored count of 2 with one key reports
    // "count 2 but 1 keys for" and the id in hex.
    if (count != keys_naming[id]) {
      report("count " + std::to_string(count) + " but " +
                 std::to_string(keys_naming[id]) + " keys for",
             id);
    }
    if (count == 0 && rules.forbid_orphans) report("orphan", id);
    auto value = values.find(id);
    auto meta = metas.find(id);
    if (value == values.end() || meta == metas.end()) {
      report("missing value or metadata of", id);
      continue;
    }
    internal::ObjectMeta decoded;
    internal::ObjectMeta::Deserialize(meta->second, &decoded);
    if (decoded.size_bytes != value->second.size())
      report("size mismatch of", id);
    // The entry may name a newer object of the same content: a Put onto an
    // expired object gives it the digest.
    auto digest = digests.find(decoded.digest);
    auto successor = digest == digests.end() ? metas.end()
                                              : metas.find(digest->second);
    internal::ObjectMeta other;
    if (successor != metas.end()) {
      internal::ObjectMeta::Deserialize(successor->second, &other);
    }
    // Passes when the entry names this object or one of the same digest created no earlier: for an
    // object created at 100, a successor created at 100 or 200 passes and one at 50 is reported.
    if (digest == digests.end() ||
        (digest->second != id &&
         (successor == metas.end() || other.digest != decoded.digest ||
          other.created_at_us < decoded.created_at_us))) {
      report("digest entry does not name", id);
    }
    if (lru_ids.count(id) != 1) {
      report(std::to_string(lru_ids.count(id)) + " lru entries for", id);
    }
  }
  // The loop above starts from the counts, so it cannot see records whose count is gone.
  for (const auto& [id, unused] : values) {
    if (counts.count(id) == 0) report("value without count", id);
  }
  for (const auto& [id, unused] : metas) {
    if (counts.count(id) == 0) report("metadata without count", id);
  }
  for (const auto& [digest, id] : digests) {
    internal::ObjectMeta decoded;
    auto meta = metas.find(id);
    if (meta == metas.end() ||
        (internal::ObjectMeta::Deserialize(meta->second, &decoded),
         decoded.digest != digest)) {
      report("digest entry names an object without that digest", id);
    }
  }
  return problems;
}

}  // namespace vantorel::test
