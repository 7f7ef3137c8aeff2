// GET, SET and the other string commands.

#include <string>
#include <vector>

#include "command_args.h"
#include "command_table.h"
#include "expiry_args.h"
#include "vantorel/write_batch.h"

namespace vantorel::server {

namespace {

// Replies the value of a Get: bulk, nil for NotFound, else the failure.
void ReplyValue(CommandContext& ctx, const rocksdb::Status& s,
                const std::string& value) {
  if (s.ok()) {
    ctx.reply.Bulk(value);
  } else if (s.IsNotFound()) {
    ctx.reply.Null();
  } else {
    ReplyStatus(ctx.reply, s);
  }
}

void Get(CommandContext& ctx, const Args& args) {
  std::string value;
  // ReplyValue takes both by reference, so it sees the value that Get stored, in whichever order
  // the arguments are evaluated.
  ReplyValue(ctx, ctx.store().Get(args[1], &value), value);
}

// What ParseSetArgs found. It never leaves nx and xx both set, nor keepttl together with an
// expiry; an untouched expiry means that none was given.
struct SetArgs {
  bool nx = false, xx = false, get = false, keepttl = false;
  PutOptions expiry;
};

// Parses SET's options; false with the error replied.
bool ParseSetArgs(CommandContext& ctx, const Args& args, SetArgs* out) {
  // Needed beside out->expiry to refuse a second expiry, or KEEPTTL after one.
  bool has_expiry = false;
  for (size_t i = 3; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Conflicts are part of the conditions: in SET k v NX XX the XX matches no branch and ends as
    // a syntax error. Repeating NX is accepted.
    if (IsWord(option, "nx") && !out->xx) {
      out->nx = true;
    } else if (IsWord(option, "xx") && !out->nx) {
      out->xx = true;
    } else if (IsWord(option, "get")) {
      out->get = true;
    } else if (IsWord(option, "keepttl") && !has_expiry) {
      out->keepttl = true;
    } else if (IsExpiryOption(option) && !has_expiry && !out->keepttl &&
               i + 1 < args.size()) {
      // The increment consumes the time. In SET k v EX 10 NX, EX is at 3, 10 at 4, and the loop
      // goes on with NX at 5. ParseExpiry replies its own error.
      if (!ParseExpiry(option, args[++i], "set", ctx.reply, &out->expiry)) {
        return false;
      }
      has_expiry = true;
    } else {
      ReplySyntaxError(ctx.reply);
      return false;
    }
  }
  return true;
}

// SET NX is the engine's Add: atomic, and with GET an atomic "set default".
void SetIfAbsent(CommandContext& ctx, const Args& args, const SetArgs& set) {
  // KEEPTTL is not looked at here: NX writes just when the key is absent, and then there is no
  // expiry to keep.
  bool added = false;
  std::string present;
  rocksdb::Status s = ctx.store().Add(args[1], args[2], set.expiry, &added,
                                      set.get ? &present : nullptr);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  if (set.get) {
    // With GET, nil means that the value was written, and a value means that the key was there and
    // kept. Without GET it is the reverse: nil means not written.
    if (added) return ctx.reply.Null();
    return ctx.reply.Bulk(present);
  }
  if (added) return ctx.reply.Simple("OK");
  ctx.reply.Null();
}

// XX, GET and KEEPTTL read the key first; the read and the write are two
// engine calls, so a writer in between may go unseen.
void SetAfterRead(CommandContext& ctx, const Args& args, SetArgs set) {
  std::string old;
  rocksdb::Status s = ctx.store().Get(args[1], &old);
  if (!s.ok() && !s.IsNotFound()) return ReplyStatus(ctx.reply, s);
  // Saved now, because s is reused by the calls below.
  const bool present = s.ok();
  // Nothing is written. With GET the answer is nil too, as there is no old value.
  if (set.xx && !present) return ctx.reply.Null();
  if (set.keepttl && present) {
    uint64_t expire_at_us = 0;
    s = ctx.store().GetExpiry(args[1], &expire_at_us);
    if (!s.ok() && !s.IsNotFound()) return ReplyStatus(ctx.reply, s);
    // Put receives the old expiry as its own. If the key had none, or vanished since the read,
    // this is 0 and the new value has no expiry. It changes the handler's copy of set, which is
    // passed by value for this.
    set.expiry.expire_at_us = expire_at_us;
  }
  s = ctx.store().Put(args[1], args[2], set.expiry);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  if (!set.get) return ctx.reply.Simple("OK");
  // Nil here tells of the old value, not of failure: the new one has been stored.
  if (!present) return ctx.reply.Null();
  ctx.reply.Bulk(old);
}

void Set(CommandContext& ctx, const Args& args) {
  SetArgs set;
  if (!ParseSetArgs(ctx, args, &set)) return;
  // NX goes first since Add does the check and the write in one call, GET included. A plain SET
  // below skips the read altogether.
  if (set.nx) return SetIfAbsent(ctx, args, set);
  if (set.xx || set.get || set.keepttl) return SetAfterRead(ctx, args, set);
  rocksdb::Status s = ctx.store().Put(args[1], args[2], set.expiry);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ctx.reply.Simple("OK");
}

void SetNx(CommandContext& ctx, const Args& args) {
  bool added = false;
  rocksdb::Status s = ctx.store().Add(args[1], args[2], &added);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  // The same Add as SET NX, but answered with 1 or 0 instead of OK or nil.
  ctx.reply.Integer(added ? 1 : 0);
}

// SETEX and PSETEX: key, time, value.
void SetWithTime(CommandContext& ctx, const Args& args, const char* unit,
                 const char* command) {
  PutOptions expiry;
  // The unit is the word SET would carry, so both share one parser: SETEX k 10 v does what SET k v
  // EX 10 does. The time is args[2] and the value args[3].
  if (!ParseExpiry(unit, args[2], command, ctx.reply, &expiry)) return;
  rocksdb::Status s = ctx.store().Put(args[1], args[3], expiry);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ctx.reply.Simple("OK");
}

void SetEx(CommandContext& ctx, const Args& args) {
  SetWithTime(ctx, args, "ex", "setex");
}

void PSetEx(CommandContext& ctx, const Args& args) {
  SetWithTime(ctx, args, "px", "psetex");
}

void GetDel(CommandContext& ctx, const Args& args) {
  std::string value;
  // A single engine call hands over the value and removes the key, so there is no step between the
  // two for another client to get into.
  ReplyValue(ctx, ctx.store().Take(args[1], &value), value);
}

void GetEx(CommandContext& ctx, const Args& args) {
  PutOptions expiry;
  // Tells PERSIST from a plain GETEX: both leave expiry at its default, but PERSIST must call
  // Touch to remove the expiry and a plain GETEX must not.
  bool touch = false;
  if (args.size() == 3 && IsWord(args[2], "persist")) {
    touch = true;
  } else if (args.size() == 4 && IsExpiryOption(args[2])) {
    if (!ParseExpiry(args[2], args[3], "getex", ctx.reply, &expiry)) return;
    touch = true;
  } else if (args.size() != 2) {
    return ReplySyntaxError(ctx.reply);
  }
  std::string value;
  rocksdb::Status s = ctx.store().Get(args[1], &value);
  // The value is read before the expiry changes. Touch's status replaces that of Get, so if the
  // key disappears in between the reply is nil, although a value was read.
  if (s.ok() && touch) s = ctx.store().Touch(args[1], expiry);
  ReplyValue(ctx, s, value);
}

// MultiGet of args[1..]; false with the failure replied when a key's read
// failed for another reason than absence.
bool ReadMany(CommandContext& ctx, const Args& args,
              std::vector<std::string>* values,
              std::vector<rocksdb::Status>* statuses) {
  // Views into args, not copies, so args must outlive the call. The first element, the command
  // name, is skipped.
  std::vector<std::string_view> keys(args.begin() + 1, args.end());
  rocksdb::Status s = ctx.store().MultiGet(keys, values, statuses);
  // Stops at the first real failure. NotFound stays in statuses for the caller, and after true
  // each status is either OK or NotFound.
  for (size_t i = 0; s.ok() && i < statuses->size(); ++i) {
    if (!(*statuses)[i].ok() && !(*statuses)[i].IsNotFound()) s = (*statuses)[i];
  }
  if (!s.ok()) ReplyStatus(ctx.reply, s);
  return s.ok();
}

void MGet(CommandContext& ctx, const Args& args) {
  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses;
  // Failures have to surface before the array header: one unreadable key turns the whole reply
  // into an error.
  if (!ReadMany(ctx, args, &values, &statuses)) return;
  ctx.reply.Array(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    ReplyValue(ctx, statuses[i], values[i]);
  }
}

bool PairsFit(CommandContext& ctx, const Args& args, const char* command) {
  // The command name makes a complete list odd: MSET a 1 b 2 has size 5, while MSET a 1 b has 4
  // and is refused. Arity in the table can set a minimum but not this.
  if (args.size() % 2 == 1) return true;
  ctx.reply.Error(std::string("ERR wrong number of arguments for '") +
                  command + "' command");
  return false;
}

rocksdb::Status WritePairs(CommandContext& ctx, const Args& args) {
  WriteBatch batch;
  // Expects PairsFit to have passed; with an odd word left over, the bound would silently drop it.
  // One batch carries every pair.
  for (size_t i = 1; i + 1 < args.size(); i += 2) batch.Put(args[i], args[i + 1]);
  return ctx.store().Write(batch);
}

void MSet(CommandContext& ctx, const Args& args) {
  if (!PairsFit(ctx, args, "mset")) return;
  rocksdb::Status s = WritePairs(ctx, args);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ctx.reply.Simple("OK");
}

// The check that every key is absent and the batch are two engine calls.
void MSetNx(CommandContext& ctx, const Args& args) {
  if (!PairsFit(ctx, args, "msetnx")) return;
  // ReadMany skips the first element, so the command name is put there; without it the first key
  // would go unchecked.
  Args keys{args[0]};
  for (size_t i = 1; i < args.size(); i += 2) keys.push_back(args[i]);
  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses;
  if (!ReadMany(ctx, keys, &values, &statuses)) return;
  for (const rocksdb::Status& s : statuses) {
    // OK means that the key exists: a single one is enough to write nothing and reply 0.
    if (s.ok()) return ctx.reply.Integer(0);
  }
  rocksdb::Status s = WritePairs(ctx, args);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ctx.reply.Integer(1);
}

void StrLen(CommandContext& ctx, const Args& args) {
  std::string value;
  rocksdb::Status s = ctx.store().Get(args[1], &value);
  // A missing key and an empty value both give 0. The length is in bytes, and the whole value is
  // read to find it.
  if (s.IsNotFound()) return ctx.reply.Integer(0);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ctx.reply.Integer(static_cast<int64_t>(value.size()));
}

}  // namespace

// Answers several GET commands with one MultiGet. Each element of gets is a full argument list
// with its key at index 1, and the lists must stay alive during the call because the keys are
// views into them.
void ReplyGets(CommandContext& ctx, const std::vector<const Args*>& gets) {
  std::vector<std::string_view> keys;
  keys.reserve(gets.size());
  for (const Args* args : gets) keys.push_back((*args)[1]);
  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses;
  rocksdb::Status s = ctx.store().MultiGet(keys, &values, &statuses);
  // Writes exactly one reply per command and in their order, since clients match replies by
  // position. If the call as a whole fails, each command gets the error. A failure of one key,
  // unlike in MGET, stays with its own command.
  for (size_t i = 0; i < gets.size(); ++i) {
    if (s.ok()) {
      ReplyValue(ctx, statuses[i], values[i]);
    } else {
      ReplyStatus(ctx.reply, s);
    }
  }
}

// GETEX counts as a write because it can change the expiry. MSET's -3 asks for at least one pair,
// and PairsFit checks the rest.
const std::vector<CommandEntry>& StringCommands() {
  static const std::vector<CommandEntry> table = {
      {"get", 2, 0, Get},
      {"set", -3, kWrite | kQueueable, Set},
      {"setnx", 3, kWrite, SetNx},
      {"setex", 4, kWrite, SetEx},
      {"psetex", 4, kWrite, PSetEx},
      {"getdel", 2, kWrite | kQueueable, GetDel},
      {"getex", -2, kWrite, GetEx},
      {"mget", -2, 0, MGet},
      {"mset", -3, kWrite | kQueueable, MSet},
      {"msetnx", -3, kWrite, MSetNx},
      {"strlen", 2, 0, StrLen},
  };
  return table;
}

}  // namespace vantorel::server
