// EXPIRE and the commands that read or drop a key's expiry.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "command_args.h"
#include "command_table.h"

namespace vantorel::server {

namespace {

// Whether EXPIRE's NX, XX, GT or LT `option` lets a key whose expiry is
// `current_us` (0: none) take `at_us`; a key without expiry counts as
// never expiring, as Redis counts it.
bool ConditionHolds(const std::string* option, uint64_t current_us, uint64_t at_us) {
  if (option == nullptr) return true;
  if (IsWord(*option, "nx")) return current_us == 0;
  if (IsWord(*option, "xx")) return current_us != 0;
  if (IsWord(*option, "gt")) return current_us != 0 && at_us > current_us;
  return current_us == 0 || at_us < current_us;  // LT
}

bool IsCondition(const std::string& option) {
  return IsWord(option, "nx") || IsWord(option, "xx") || IsWord(option, "gt") ||
         IsWord(option, "lt");
}

// EXPIRE key time [NX|XX|GT|LT]: 1 when the key got the expiry, 0 when
// there is no key or the condition does not hold. A time already past
// removes the key, as Redis does. Reading the condition and setting the
// expiry are two engine calls.
void SetExpiry(CommandContext& ctx, const Args& args, int64_t unit_us, bool relative,
               const char* command) {
  if (args.size() > 4 || (args.size() == 4 && !IsCondition(args[3]))) {
    return ReplySyntaxError(ctx.reply);
  }
  int64_t amount = 0;
  if (!ParseInt64(args[2], &amount)) return ReplyNotInteger(ctx.reply);
  const int64_t now_us = static_cast<int64_t>(ctx.store().GetWallClockMicros());
  const int64_t bound = (INT64_MAX - now_us) / unit_us;
  if (amount > bound || amount < -bound) {
    return ctx.reply.Error(std::string("ERR invalid expire time in '") + command +
                           "' command");
  }
  const int64_t at_us = amount * unit_us + (relative ? now_us : 0);
  const uint64_t at = static_cast<uint64_t>(std::max<int64_t>(at_us, 0));
  const std::string* condition = args.size() == 4 ? &args[3] : nullptr;
  uint64_t current_us = 0;
  rocksdb::Status s = ctx.store().GetExpiry(args[1], &current_us);
  if (s.ok() && !ConditionHolds(condition, current_us, at)) return ctx.reply.Integer(0);
  if (s.ok() && at_us <= now_us) {
    s = ctx.store().Delete(args[1]);
  } else if (s.ok()) {
    PutOptions expiry;
    expiry.expire_at_us = at;
    s = ctx.store().Touch(args[1], expiry);
  }
  if (s.IsNotFound()) return ctx.reply.Integer(0);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ctx.reply.Integer(1);
}

void Expire(CommandContext& ctx, const Args& args) {
  SetExpiry(ctx, args, 1000000, true, "expire");
}
void PExpire(CommandContext& ctx, const Args& args) {
  SetExpiry(ctx, args, 1000, true, "pexpire");
}
void ExpireAt(CommandContext& ctx, const Args& args) {
  SetExpiry(ctx, args, 1000000, false, "expireat");
}
void PExpireAt(CommandContext& ctx, const Args& args) {
  SetExpiry(ctx, args, 1000, false, "pexpireat");
}

// Redis's answers: -2 for no key, -1 for a key without expiry, else the
// time; `remaining` gives the time left rather than the moment, in units
// of `unit_us` (rounded as Redis rounds).
void ReplyExpiry(CommandContext& ctx, const Args& args, bool remaining,
                 uint64_t unit_us) {
  uint64_t expire_at_us = 0;
  rocksdb::Status s = ctx.store().GetExpiry(args[1], &expire_at_us);
  if (s.IsNotFound()) return ctx.reply.Integer(-2);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  if (expire_at_us == 0) return ctx.reply.Integer(-1);
  if (!remaining) return ctx.reply.Integer(static_cast<int64_t>(expire_at_us / unit_us));
  const uint64_t now_us = ctx.store().GetWallClockMicros();
  const uint64_t left_us = expire_at_us > now_us ? expire_at_us - now_us : 0;
  ctx.reply.Integer(static_cast<int64_t>((left_us + unit_us / 2) / unit_us));
}

void Ttl(CommandContext& ctx, const Args& args) { ReplyExpiry(ctx, args, true, 1000000); }
void PTtl(CommandContext& ctx, const Args& args) { ReplyExpiry(ctx, args, true, 1000); }
void ExpireTime(CommandContext& ctx, const Args& args) {
  ReplyExpiry(ctx, args, false, 1000000);
}
void PExpireTime(CommandContext& ctx, const Args& args) {
  ReplyExpiry(ctx, args, false, 1000);
}

// 1 when an expiry was removed, 0 for a key without one or no key.
void Persist(CommandContext& ctx, const Args& args) {
  uint64_t expire_at_us = 0;
  rocksdb::Status s = ctx.store().GetExpiry(args[1], &expire_at_us);
  if (s.IsNotFound() || (s.ok() && expire_at_us == 0)) return ctx.reply.Integer(0);
  if (s.ok()) s = ctx.store().Touch(args[1], PutOptions());
  if (s.IsNotFound()) return ctx.reply.Integer(0);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ctx.reply.Integer(1);
}

}  // namespace

const std::vector<CommandEntry>& ExpiryCommands() {
  static const std::vector<CommandEntry> table = {
      {"expire", -3, kWrite, Expire},
      {"pexpire", -3, kWrite, PExpire},
      {"expireat", -3, kWrite, ExpireAt},
      {"pexpireat", -3, kWrite, PExpireAt},
      {"ttl", 2, 0, Ttl},
      {"pttl", 2, 0, PTtl},
      {"expiretime", 2, 0, ExpireTime},
      {"pexpiretime", 2, 0, PExpireTime},
      {"persist", 2, kWrite, Persist},
  };
  return table;
}

}  // namespace vantorel::server
