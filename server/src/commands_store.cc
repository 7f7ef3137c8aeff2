// The store's own commands, under the prefix VT. (server/PROTOCOL.md).

#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "command_args.h"
#include "command_table.h"
#include "expiry_args.h"
#include "vantorel/location.h"
#include "vantorel/write_batch.h"

namespace vantorel::server {

namespace {

// `count` is read after `s` is computed: a reference, since the engine call
// that fills it is an argument evaluated alongside.
void ReplyCount(CommandContext& ctx, const rocksdb::Status& s, const uint64_t& count) {
  // On failure the count is ignored, whatever the engine has stored in it; the client gets the
  // error alone.
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ctx.reply.Integer(static_cast<int64_t>(count));
}

void ReplyDone(CommandContext& ctx, const rocksdb::Status& s) {
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ctx.reply.Simple("OK");
}

// Writes one name and one number, that is, one pair towards the count in the Map header the caller
// has sent.
void Field(ReplyWriter& reply, const char* name, uint64_t value) {
  reply.Bulk(name);
  reply.Integer(static_cast<int64_t>(value));
}

void DoubleField(ReplyWriter& reply, const char* name, double value) {
  reply.Bulk(name);
  reply.Double(value);
}

void ObjectId(CommandContext& ctx, const Args& args) {
  std::string id;
  rocksdb::Status s = ctx.store().GetObjectId(args[1], &id);
  // An absent key is an ordinary answer, nil; other failures go out as errors.
  if (s.IsNotFound()) return ctx.reply.Null();
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ctx.reply.Bulk(id);
}

void Health(CommandContext& ctx, const Args&) {
  HealthStats health;
  rocksdb::Status s = ctx.store().GetHealth(&health);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  // Sent ahead of the fields, so kHealthFieldCount must equal the number of fields that
  // ForEachHealthField visits.
  ctx.reply.Map(kHealthFieldCount);
  ForEachHealthField(health, [&ctx](const char* name, auto value) {
    // Chosen at compile time for each field's type. The lambda takes value by copy on purpose:
    // with a reference, decltype would name a reference type, which does not count as floating
    // point, and doubles would go out as integers.
    if constexpr (std::is_floating_point_v<decltype(value)>) {
      DoubleField(ctx.reply, name, value);
    } else {
      Field(ctx.reply, name, value);
    }
  });
}

void Sweep(CommandContext& ctx, const Args&) {
  uint64_t deleted = 0;
  ReplyCount(ctx, ctx.store().Sweep(&deleted), deleted);
}

void SweepKeys(CommandContext& ctx, const Args&) {
  uint64_t removed = 0;
  ReplyCount(ctx, ctx.store().SweepKeys(&removed), removed);
}

void ExpireKeys(CommandContext& ctx, const Args&) {
  uint64_t removed = 0;
  ReplyCount(ctx, ctx.store().ExpireKeys(&removed), removed);
}

// Stores args[1] in values[0] and so on, one for each argument. The caller must supply that much
// room, which the exact arities ensure: 3 for VT.PRUNE with two limits, 2 for VT.EVICT with one
// target. On false the error is already sent and values may be partly filled.
bool ParseCounts(CommandContext& ctx, const Args& args, uint64_t* values) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (!ParseUint64(args[i], &values[i - 1])) {
      ReplyNotInteger(ctx.reply);
      return false;
    }
  }
  return true;
}

void Prune(CommandContext& ctx, const Args& args) {
  uint64_t limits[2] = {0, 0};
  if (!ParseCounts(ctx, args, limits)) return;
  uint64_t deleted = 0;
  // The limits reach the store in the order typed: VT.PRUNE 10 20 passes 10, then 20.
  ReplyCount(ctx, ctx.store().Prune(limits[0], limits[1], &deleted), deleted);
}

void Evict(CommandContext& ctx, const Args& args) {
  uint64_t target = 0;
  // A single variable serves as an array of one, since the arity of 2 allows one argument.
  if (!ParseCounts(ctx, args, &target)) return;
  uint64_t evicted = 0;
  ReplyCount(ctx, ctx.store().EvictLRU(target, &evicted), evicted);
}

// Takes no number from the client, unlike VT.EVICT: the limit is the store's own.
void EnforceLimit(CommandContext& ctx, const Args&) {
  uint64_t evicted = 0;
  ReplyCount(ctx, ctx.store().EnforceSizeLimit(&evicted), evicted);
}

void Compact(CommandContext& ctx, const Args&) { ReplyDone(ctx, ctx.store().Compact()); }

void Flush(CommandContext& ctx, const Args&) { ReplyDone(ctx, ctx.store().Flush()); }

void ReplyVerifyReport(ReplyWriter& reply, const VerifyReport& report) {
  // Seven pairs: five numbers, then "problem_counts" and "problems", each of which is one value of
  // this map although it is a collection with its own header.
  reply.Map(7);
  Field(reply, "ok", report.ok() ? 1 : 0);
  Field(reply, "keys_checked", report.keys_checked);
  Field(reply, "objects_checked", report.objects_checked);
  Field(reply, "bytes_checked", report.bytes_checked);
  Field(reply, "dangling_keys", report.dangling_keys);
  reply.Bulk("problem_counts");
  reply.Map(report.problem_counts.size());
  for (const auto& [kind, count] : report.problem_counts) Field(reply, kind.c_str(), count);
  reply.Bulk("problems");
  reply.Array(report.problems.size());
  for (const VerifyProblem& problem : report.problems) {
    // Each problem is a map of its own, so its three pairs do not count towards the seven above.
    reply.Map(3);
    reply.Bulk("kind");
    reply.Bulk(problem.kind);
    reply.Bulk("key");
    reply.Bulk(problem.key);
    reply.Bulk("object_id");
    reply.Bulk(problem.object_id);
  }
}

void Verify(CommandContext& ctx, const Args& args) {
  // After this test a size of 2 can only mean DEEP, which is why the size alone serves as the flag
  // in the call below.
  if (args.size() > 2 || (args.size() == 2 && !IsWord(args[1], "deep"))) {
    return ReplySyntaxError(ctx.reply);
  }
  VerifyReport report;
  rocksdb::Status s = ctx.store().Verify(args.size() == 2, &report);
  // A failed status sends the error without a report. A finished run sends the report, whose "ok"
  // field carries the verdict.
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ReplyVerifyReport(ctx.reply, report);
}

void Recount(CommandContext& ctx, const Args&) {
  // Receives the recounted total, so the reply is that sum and not a number of corrected entries.
  uint64_t total = 0;
  ReplyCount(ctx, ctx.store().RecountBytes(&total), total);
}

void TotalBytes(CommandContext& ctx, const Args&) {
  ctx.reply.Integer(static_cast<int64_t>(ctx.store().GetTotalStoreBytes()));
}

// VT.COUNTKEYS / VT.COUNTOBJECTS [APPROX]: `exact` and `approx` are the
// store's two counts.
template <rocksdb::Status (Store::*exact)(uint64_t*) const,
          rocksdb::Status (Store::*approx)(uint64_t*) const>
void Count(CommandContext& ctx, const Args& args) {
  // The two store methods are template arguments, so each command gets a plain function of its own
  // that fits the table's handler field. After this test a size of 2 can only mean APPROX.
  if (args.size() > 2 || (args.size() == 2 && !IsWord(args[1], "approx"))) {
    return ReplySyntaxError(ctx.reply);
  }
  uint64_t count = 0;
  const Store& store = ctx.store();
  ReplyCount(ctx, args.size() == 2 ? (store.*approx)(&count) : (store.*exact)(&count),
             count);
}

// The destination must be a new entry inside the configured directory once
// symbolic links and ".." are resolved, so that a client cannot make the
// server write elsewhere.
bool CheckpointAllowed(const std::string& root, const std::string& dir,
                       std::string* resolved) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A relative root is taken from the working directory. Base must be resolved in the same way as
  // target, or a symbolic link within the root's own path would make the comparison below fail.
  const fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  // A relative destination starts from the root, not from the working directory.
  fs::path target = fs::path(dir).is_absolute() ? fs::path(dir) : base / dir;
  // The weak form accepts a path whose last parts do not exist yet, as a checkpoint about to be
  // made needs.
  target = fs::weakly_canonical(target, ec);
  if (ec) return false;
  const fs::path relative = target.lexically_relative(base);
  // Compares path components, not characters. With base /data/cp, "a/../b" gives "b" and passes;
  // "../cp2" gives "../cp2" and is refused although the text /data/cp2 starts with /data/cp; "."
  // is the root itself and is refused. An empty result means that no relative path could be
  // formed.
  if (relative.empty() || *relative.begin() == ".." || relative == ".") return false;
  *resolved = target.string();
  return true;
}

void CheckpointCommand(CommandContext& ctx, const Args& args) {
  const std::string& root = ctx.server.config.checkpoint_dir;
  // Without a configured directory there is nothing to confine a destination to, so the command is
  // off.
  if (root.empty()) {
    return ctx.reply.Error(
        "ERR checkpoints are not enabled: start the server with --checkpoint-dir");
  }
  std::string resolved;
  if (!CheckpointAllowed(root, args[1], &resolved)) {
    return ctx.reply.Error("ERR checkpoint directory must be inside the server's "
                           "--checkpoint-dir");
  }
  // Passes the resolved path, not the client's text, so that the path checked is the path written.
  ReplyDone(ctx, ctx.store().Checkpoint(resolved));
}

// One key is Store::Delete, whose status text the client passes on; more
// are one batch, all or nothing.
void DelMany(CommandContext& ctx, const Args& args) {
  // The literal becomes a temporary that lives until ReplyCount returns, so binding it to the
  // reference parameter holds.
  if (args.size() == 2) return ReplyCount(ctx, ctx.store().Delete(args[1]), 1);
  WriteBatch batch;
  for (size_t i = 1; i < args.size(); ++i) batch.Delete(args[i]);
  // Counts the keys named, not the keys found: VT.DELMANY a a b replies 3.
  ReplyCount(ctx, ctx.store().Write(batch), args.size() - 1);
}

// VT.TOUCH key [PXUS us | PXATUS us]: Store::Touch, no option removing the
// expiry; 1 when done, 0 for a key Get would not find.
void Touch(CommandContext& ctx, const Args& args) {
  PutOptions expiry;
  // An option needs its time: VT.TOUCH k PXUS has size 3, fits neither branch and ends as a syntax
  // error. ParseExpiry sends its own error.
  if (args.size() == 4 && (IsWord(args[2], "pxus") || IsWord(args[2], "pxatus"))) {
    if (!ParseExpiry(args[2], args[3], "vt.touch", ctx.reply, &expiry)) return;
  } else if (args.size() != 2) {
    return ReplySyntaxError(ctx.reply);
  }
  rocksdb::Status s = ctx.store().Touch(args[1], expiry);
  if (s.IsNotFound()) return ctx.reply.Integer(0);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ctx.reply.Integer(1);
}

// VT.EXPIRETIME key: the expiry in microseconds, -1 none, -2 no key.
void ExpireTimeMicros(CommandContext& ctx, const Args& args) {
  uint64_t expire_at_us = 0;
  rocksdb::Status s = ctx.store().GetExpiry(args[1], &expire_at_us);
  if (s.IsNotFound()) return ctx.reply.Integer(-2);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  // Zero is the store's mark for no expiry. It becomes -1, so the reply cannot be taken for a
  // time.
  ctx.reply.Integer(expire_at_us == 0 ? -1 : static_cast<int64_t>(expire_at_us));
}

void StorePath(CommandContext& ctx, const Args&) {
  const std::string& location = ctx.server.config.store_path;
  // A Postgres location is not a file path, so it must not reach the path resolving below. It goes
  // out through RedactLocation, not as configured.
  if (IsPostgresLocation(location)) return ctx.reply.Bulk(RedactLocation(location));
  std::error_code ec;
  const auto path = std::filesystem::weakly_canonical(
      std::filesystem::absolute(ctx.server.config.store_path, ec), ec);
  // The absolute path means the same to a client in another directory; if it cannot be resolved,
  // the configured text is sent as it is.
  ctx.reply.Bulk(ec ? ctx.server.config.store_path : path.string());
}

// VT.LISTKEYS limit prefix: Store::ListKeys, which lists keys whose expiry
// has passed until they are removed (SCAN and KEYS skip them).
void ListKeys(CommandContext& ctx, const Args& args) {
  uint64_t limit = 0;
  if (!ParseUint64(args[1], &limit)) return ReplyNotInteger(ctx.reply);
  std::vector<std::string> keys;
  rocksdb::Status s = ctx.store().ListKeys(&keys, limit, args[2]);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  // The keys are collected first because the array's length goes out before its elements, and
  // because a failure can then still be sent as a plain error.
  ctx.reply.Array(keys.size());
  for (const std::string& key : keys) ctx.reply.Bulk(key);
}

void VtScan(CommandContext& ctx, const Args& args) { ReplyScan(ctx, args, true); }

void OptionsCommand(CommandContext& ctx, const Args&) {
  const Options& o = ctx.server.options;
  ReplyWriter& r = ctx.reply;
  // Must equal the pairs written below. Booleans go out as 1 or 0.
  r.Map(14);
  Field(r, "block_cache_bytes", o.block_cache_bytes);
  Field(r, "bloom_bits_per_key", static_cast<uint64_t>(o.bloom_bits_per_key));
  r.Bulk("lock_timeout_ms");
  r.Integer(o.lock_timeout_ms);
  r.Bulk("max_retries");
  r.Integer(o.max_retries);
  Field(r, "enable_gc", o.enable_gc ? 1 : 0);
  Field(r, "default_ttl_seconds", o.default_ttl_seconds);
  Field(r, "max_store_bytes", o.max_store_bytes);
  r.Bulk("eviction_target_ratio");
  r.Double(o.eviction_target_ratio);
  Field(r, "auto_evict", o.auto_evict ? 1 : 0);
  Field(r, "track_access_time", o.track_access_time ? 1 : 0);
  Field(r, "lru_update_interval_seconds", o.lru_update_interval_seconds);
  // The two modes go out as their numeric values, so renumbering them changes what clients read.
  Field(r, "dedup_mode", static_cast<uint64_t>(o.dedup_mode));
  Field(r, "normalization_mode", static_cast<uint64_t>(o.normalization_mode));
  Field(r, "normalization_max_bytes", o.normalization_max_bytes);
}

}  // namespace

// kWrite is also what COMMAND shows as "write". Entries with an optional word have a negative
// arity and check the upper limit themselves; ParseCounts and the handlers that index args
// directly depend on the numbers here.
const std::vector<CommandEntry>& StoreCommands() {
  static const std::vector<CommandEntry> table = {
      {"vt.objectid", 2, 0, ObjectId},
      {"vt.health", 1, 0, Health},
      {"vt.sweep", 1, kWrite, Sweep},
      {"vt.sweepkeys", 1, kWrite, SweepKeys},
      {"vt.expirekeys", 1, kWrite, ExpireKeys},
      {"vt.prune", 3, kWrite, Prune},
      {"vt.evict", 2, kWrite, Evict},
      {"vt.enforcelimit", 1, kWrite, EnforceLimit},
      {"vt.compact", 1, kWrite, Compact},
      {"vt.flush", 1, 0, Flush},
      {"vt.verify", -1, 0, Verify},
      {"vt.recount", 1, kWrite, Recount},
      {"vt.totalbytes", 1, 0, TotalBytes},
      {"vt.countkeys", -1, 0, Count<&Store::CountKeys, &Store::CountKeysApprox>},
      {"vt.countobjects", -1, 0,
       Count<&Store::CountUniqueValues, &Store::CountUniqueValuesApprox>},
      {"vt.checkpoint", 2, 0, CheckpointCommand},
      {"vt.delmany", -2, kWrite | kQueueable, DelMany},
      {"vt.touch", -2, kWrite, Touch},
      {"vt.expiretime", 2, 0, ExpireTimeMicros},
      {"vt.path", 1, 0, StorePath},
      {"vt.scan", -2, 0, VtScan},
      {"vt.listkeys", 3, 0, ListKeys},
      {"vt.options", 1, 0, OptionsCommand},
  };
  return table;
}

}  // namespace vantorel::server
