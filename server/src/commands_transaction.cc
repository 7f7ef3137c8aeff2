// MULTI / EXEC / DISCARD: the queued SET, DEL, MSET and GETDEL become one
// WriteBatch, applied by one engine Write.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "command_args.h"
#include "command_table.h"
#include "expiry_args.h"
#include "vantorel/write_batch.h"

namespace vantorel::server {

namespace {

// A Write may find a key DEL or GETDEL read as present gone (another
// client deleted it after the reads): the transaction is planned again.
// A VT.DELMANY of an absent key fails every plan, as Store::Write does.
constexpr int kMaxPlans = 3;

// Builds the batch and the replies of the queued commands, reading each key
// the batch deletes so that DEL counts and GETDEL answers as Redis does.
class Plan {
 public:
  Plan(CommandContext& ctx, std::string* replies)
      : ctx_(ctx), replies_(replies, ctx.session.protocol) {}

  // False with `*failure` set when a read failed or a SET's options are
  // not ones a batch can apply.
  bool Add(const Args& args, rocksdb::Status* failure);
  const WriteBatch& batch() const { return batch_; }

 private:
  // The key's value as the batch so far leaves it.
  bool Read(const std::string& key, std::optional<std::string>* value,
            rocksdb::Status* failure);
  bool Set(const Args& args, rocksdb::Status* failure);

  CommandContext& ctx_;
  ReplyWriter replies_;
  WriteBatch batch_;
  std::map<std::string, std::optional<std::string>> staged_;
};

bool Plan::Read(const std::string& key, std::optional<std::string>* value,
                rocksdb::Status* failure) {
  auto it = staged_.find(key);
  if (it != staged_.end()) {
    *value = it->second;
    return true;
  }
  std::string bytes;
  rocksdb::Status s = ctx_.store().Get(key, &bytes);
  if (s.ok()) {
    *value = std::move(bytes);
  } else if (s.IsNotFound()) {
    value->reset();
  } else {
    *failure = s;
    return false;
  }
  return true;
}

bool Plan::Set(const Args& args, rocksdb::Status* failure) {
  PutOptions expiry;
  for (size_t i = 3; i < args.size(); i += 2) {
    if (i + 1 >= args.size() || !IsExpiryOption(args[i])) {
      *failure = rocksdb::Status::InvalidArgument(
          "SET inside MULTI takes only EX, PX, EXAT, PXAT, PXUS or PXATUS");
      return false;
    }
    std::string ignored;
    ReplyWriter discard(&ignored, 2);
    if (!ParseExpiry(args[i], args[i + 1], "set", discard, &expiry)) {
      *failure = rocksdb::Status::InvalidArgument("invalid expire time in 'set' command");
      return false;
    }
  }
  batch_.Put(args[1], args[2], expiry);
  staged_[args[1]] = args[2];
  replies_.Simple("OK");
  return true;
}

bool Plan::Add(const Args& args, rocksdb::Status* failure) {
  if (IsWord(args[0], "set")) return Set(args, failure);
  if (IsWord(args[0], "vt.delmany")) {
    // As Store::Write: a key absent at that point fails the whole batch.
    for (size_t i = 1; i < args.size(); ++i) {
      batch_.Delete(args[i]);
      staged_[args[i]].reset();
    }
    replies_.Integer(static_cast<int64_t>(args.size() - 1));
    return true;
  }
  if (IsWord(args[0], "mset")) {
    if (args.size() % 2 == 0) {
      *failure = rocksdb::Status::InvalidArgument("wrong number of arguments for 'mset'");
      return false;
    }
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
      batch_.Put(args[i], args[i + 1]);
      staged_[args[i]] = args[i + 1];
    }
    replies_.Simple("OK");
    return true;
  }
  const bool getdel = IsWord(args[0], "getdel");
  int64_t deleted = 0;
  std::optional<std::string> value;
  for (size_t i = 1; i < args.size(); ++i) {
    if (!Read(args[i], &value, failure)) return false;
    if (!value.has_value()) continue;
    batch_.Delete(args[i]);
    staged_[args[i]].reset();
    ++deleted;
  }
  if (!getdel) {
    replies_.Integer(deleted);
  } else if (value.has_value()) {
    replies_.Bulk(*value);
  } else {
    replies_.Null();
  }
  return true;
}

void EndMulti(Session& session) {
  session.in_multi = false;
  session.multi_refused = false;
  session.queued.clear();
}

void Multi(CommandContext& ctx, const Args&) {
  if (ctx.session.in_multi) return ctx.reply.Error("ERR MULTI calls can not be nested");
  ctx.session.in_multi = true;
  ctx.reply.Simple("OK");
}

void Exec(CommandContext& ctx, const Args&) {
  if (!ctx.session.in_multi) return ctx.reply.Error("ERR EXEC without MULTI");
  if (ctx.session.multi_refused) {
    EndMulti(ctx.session);
    return ctx.reply.Error(
        "EXECABORT Transaction discarded because of previous errors.");
  }
  rocksdb::Status s;
  std::string replies;
  for (int attempt = 0; attempt < kMaxPlans; ++attempt) {
    replies.clear();
    s = rocksdb::Status::OK();
    Plan plan(ctx, &replies);
    for (const Args& args : ctx.session.queued) {
      if (!plan.Add(args, &s)) break;
    }
    if (s.ok()) s = ctx.store().Write(plan.batch());
    if (!s.IsNotFound()) break;
  }
  const size_t count = ctx.session.queued.size();
  EndMulti(ctx.session);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ctx.reply.Array(count);
  ctx.reply.Raw(replies);
}

void Discard(CommandContext& ctx, const Args&) {
  if (!ctx.session.in_multi) return ctx.reply.Error("ERR DISCARD without MULTI");
  EndMulti(ctx.session);
  ctx.reply.Simple("OK");
}

void Watch(CommandContext& ctx, const Args&) {
  ctx.reply.Error("ERR WATCH is not supported by this server");
}

void Unwatch(CommandContext& ctx, const Args&) { ctx.reply.Simple("OK"); }

}  // namespace

const std::vector<CommandEntry>& TransactionCommands() {
  static const std::vector<CommandEntry> table = {
      {"multi", 1, kInMulti, Multi},
      {"exec", 1, kInMulti, Exec},
      {"discard", 1, kInMulti, Discard},
      {"watch", -2, kInMulti, Watch},
      {"unwatch", 1, kInMulti, Unwatch},
  };
  return table;
}

}  // namespace vantorel::server
