// EXPIRE and the commands that read or drop a key's expiry.

#include <cstdint>
#include <string>
#include <vector>

#include "command_args.h"
#include "command_table.h"
#include "expiry_args.h"

namespace vantorel::server {

namespace {

// EXPIRE key time: 1 when the key got the expiry, 0 when there is no key.
// A time already past removes the key, as Redis does.
void SetExpiry(CommandContext& ctx, const Args& args, const char* unit,
               const char* command) {
  if (args.size() > 3) {
    return ctx.reply.Error(std::string("ERR the NX, XX, GT and LT options of '") +
                           command + "' are not supported by this server");
  }
  int64_t amount = 0;
  if (!ParseInt64(args[2], &amount)) return ReplyNotInteger(ctx.reply);
  PutOptions expiry;
  const bool relative = IsWord(unit, "ex") || IsWord(unit, "px");
  const uint64_t now_us = ctx.store().GetWallClockMicros();
  const int64_t scale = IsWord(unit, "ex") || IsWord(unit, "exat") ? 1000000 : 1000;
  bool past = amount <= 0;
  if (!relative && !past) {
    if (amount > INT64_MAX / scale) {
      return ctx.reply.Error(std::string("ERR invalid expire time in '") +
                             command + "' command");
    }
    past = static_cast<uint64_t>(amount * scale) <= now_us;
  }
  rocksdb::Status s;
  if (past) {
    s = ctx.store().Delete(args[1]);
  } else {
    if (!ParseExpiry(unit, args[2], command, ctx.reply, &expiry)) return;
    s = ctx.store().Touch(args[1], expiry);
  }
  if (s.IsNotFound()) return ctx.reply.Integer(0);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ctx.reply.Integer(1);
}

void Expire(CommandContext& ctx, const Args& args) {
  SetExpiry(ctx, args, "ex", "expire");
}
void PExpire(CommandContext& ctx, const Args& args) {
  SetExpiry(ctx, args, "px", "pexpire");
}
void ExpireAt(CommandContext& ctx, const Args& args) {
  SetExpiry(ctx, args, "exat", "expireat");
}
void PExpireAt(CommandContext& ctx, const Args& args) {
  SetExpiry(ctx, args, "pxat", "pexpireat");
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

const std::vector<CommandSpec>& ExpiryCommands() {
  static const std::vector<CommandSpec> table = {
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
