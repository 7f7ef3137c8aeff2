// MultiGet: Get for many keys, each stage one batched database read.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/format.h"
#include "ops/key_read.h"
#include "records/access_time.h"
#include "records/key_expiry.h"
#include "state/refresh_guard.h"
#include "state/store_state.h"
#include "util/sync_point.h"
#include "util/telemetry.h"
#include "vantorel/store.h"

namespace vantorel {

namespace {

// Per-key outcome totals of one call.
struct Outcomes {
  int64_t ok = 0;
  int64_t not_found = 0;
  int64_t expired = 0;      // expired objects
  int64_t key_expired = 0;  // keys whose own expiry passed
  int64_t error = 0;

  // Each status lands in exactly one of ok, not_found and error, so after a call those three sum
  // to the number of keys. The expired and key_expired totals are set apart from this and overlap
  // them: a key refused for its expiry still has a status that is counted here.
  void Add(const rocksdb::Status& status) {
    if (status.ok()) {
      ++ok;
    } else if (status.IsNotFound()) {
      ++not_found;
    } else {
      ++error;
    }
  }
};

// Takes ownership of the span and ends it. The span ends OK whatever the single keys' statuses
// were; failed keys show only in the error counter.
void Report(const Options& options, const Outcomes& outcomes, size_t keys,
            uint64_t start_us, std::unique_ptr<TraceSpan> span) {
  const internal::Metrics metrics(options);
  const int64_t latency_us =
      static_cast<int64_t>(internal::MonotonicMicros() - start_us);
  if (metrics.enabled()) {
    metrics.Record("vantorel.multiget.keys", static_cast<int64_t>(keys));
    metrics.Record("vantorel.multiget.latency_us", latency_us);
    metrics.Count("vantorel.multiget.ok_total", outcomes.ok);
    metrics.Count("vantorel.multiget.not_found_total", outcomes.not_found);
    metrics.Count("vantorel.multiget.expired_total", outcomes.expired);
    metrics.Count("vantorel.multiget.key_expired_total", outcomes.key_expired);
    metrics.Count("vantorel.multiget.error_total", outcomes.error);
  }
  if (span) {
    span->SetIntAttribute("keys", static_cast<int64_t>(keys));
    span->SetIntAttribute("found", outcomes.ok);
    span->SetIntAttribute("latency_us", latency_us);
    span->SetStringAttribute("status", "ok");
    span->End(rocksdb::Status::OK());
  }
}

// Sets the status of each found key of `keys` (its id in `ids`, read
// after `marks`) whose own expiry has passed to KeyExpired (a failed read
// of the expiries to that failure); returns how many expired. A key read
// again at one state with its expiry may change its id and status.
size_t RefuseExpiredKeys(const internal::StoreState& state,
                         const std::vector<rocksdb::Slice>& keys,
                         const std::vector<internal::KeyMark>& marks,
                         std::vector<rocksdb::PinnableSlice>* ids,
                         std::vector<rocksdb::Status>* statuses) {
  // With no expiry families there is nothing to check, so the extra read is skipped and ids and
  // statuses stay as the key read left them.
  if (!state.expiry_families.present()) return 0;
  std::vector<uint64_t> expiries;
  const rocksdb::Status read = internal::ReadPairedExpiries(
      state, keys, marks, ids, statuses, &expiries);
  size_t expired = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Tested after the paired read, which may itself change a status. A key that was not found
    // keeps that status even when reading the expiries failed.
    if (!(*statuses)[i].ok()) continue;
    if (!read.ok()) {
      (*statuses)[i] = read;
    } else if (internal::KeyHasExpired(state, expiries[i])) {
      (*statuses)[i] = internal::KeyExpired();
      ++expired;
    }
  }
  return expired;
}

}  // namespace

rocksdb::Status Store::MultiGet(const std::vector<std::string_view>& keys,
                                std::vector<std::string>* values,
                                std::vector<rocksdb::Status>* statuses) const {
  rocksdb::Status s = internal::CheckCall(*state_, values, "values");
  if (s.ok()) s = internal::CheckCall(*state_, statuses, "statuses");
  if (!s.ok()) return s;
  const internal::StoreState& state = *state_;
  const Options& options = state.options;
  const internal::Metrics metrics(options);
  metrics.Count("vantorel.multiget.calls");
  const uint64_t start_us = internal::MonotonicMicros();
  std::unique_ptr<TraceSpan> span;
  if (options.trace_sink)
    span = options.trace_sink->StartSpan("vantorel.MultiGet");

  internal::ReadView& latest = state.database->Latest();
  // Lives until the method returns, so the key, expiry and object reads all happen while it is
  // held.
  const internal::RefreshGuard one_state(state);
  const size_t n = keys.size();
  // Both outputs drop their old contents and get one slot per key, so position i answers keys[i],
  // duplicates included. A key that fails at any stage keeps the empty string set here.
  values->assign(n, std::string());
  statuses->assign(n, rocksdb::Status());
  std::vector<rocksdb::Slice> slices(keys.begin(), keys.end());
  // Must come before the key read, because RefuseExpiredKeys expects ids that were read after
  // their marks.
  const std::vector<internal::KeyMark> marks =
      internal::MarkKeys(state, slices);
  std::vector<rocksdb::PinnableSlice> ids;
  latest.MultiGet(internal::Family::kUserKv, slices, &ids, statuses);
  internal::ReachSyncPoint("MultiGet:AfterKeyRead");

  Outcomes outcomes;
  // Has to finish before the live ids are gathered: it may replace an id or a status, and live_ids
  // points into the bytes of ids.
  outcomes.key_expired = static_cast<int64_t>(
      RefuseExpiredKeys(state, slices, marks, &ids, statuses));

  // The keys still in the running, by position in `keys`, and their ids.
  std::vector<size_t> live;
  // If the second of three keys is missing, live is {0, 2}, and live_ids[1] belongs to keys[2].
  std::vector<rocksdb::Slice> live_ids;
  for (size_t i = 0; i < n; ++i) {
    if ((*statuses)[i].ok()) {
      live.push_back(i);
      live_ids.emplace_back(ids[i]);
    }
  }

  std::vector<rocksdb::PinnableSlice> records;
  std::vector<rocksdb::Status> record_statuses;
  std::vector<std::optional<internal::ObjectMeta>> metas;
  outcomes.expired = static_cast<int64_t>(internal::ReadObjects(
      state, latest, live_ids, &records, &record_statuses, &metas,
      /*for_access=*/true));
  for (size_t j = 0; j < live.size(); ++j) {
    // Maps the dense index j of the object read back to the caller's position i.
    const size_t i = live[j];
    (*statuses)[i] = record_statuses[j];
    if (!record_statuses[j].ok()) continue;
    (*values)[i].assign(records[j].data(), records[j].size());
    // Metadata may be absent for an object that was read; null is passed then.
    internal::RecordAccess(state, live_ids[j].ToStringView(),
                           metas[j] ? &*metas[j] : nullptr, metrics);
  }
  // Counted only now, since the expiry check and the object read can each turn an ok key into a
  // failed one.
  for (const rocksdb::Status& status : *statuses) outcomes.Add(status);
  Report(options, outcomes, n, start_us, std::move(span));
  // Failures of single keys do not fail the call, so callers must check each entry of statuses.
  return rocksdb::Status::OK();
}

}  // namespace vantorel
