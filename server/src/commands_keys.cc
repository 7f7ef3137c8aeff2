// Commands over keys: EXISTS, DEL, TYPE, SCAN, KEYS, DBSIZE.

#include <memory>
#include <string>
#include <vector>

#include "command_args.h"
#include "command_table.h"
#include "glob.h"

namespace vantorel::server {

namespace {

// Keys Get would find, counted once per mention as Redis counts them.
rocksdb::Status CountPresent(CommandContext& ctx, const Args& args,
                             int64_t* count) {
  // Views into args, starting after the command name; args must stay unchanged until MultiGet
  // returns. Duplicates are kept, so EXISTS a a counts 2 when a exists.
  std::vector<std::string_view> keys(args.begin() + 1, args.end());
  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses;
  rocksdb::Status s = ctx.store().MultiGet(keys, &values, &statuses);
  *count = 0;
  for (size_t i = 0; s.ok() && i < statuses.size(); ++i) {
    if (statuses[i].ok()) {
      ++*count;
    } else if (!statuses[i].IsNotFound()) {
      // A real failure ends the loop through its s.ok() test and leaves *count partial, so callers
      // check the status first.
      s = statuses[i];
    }
  }
  return s;
}

void Exists(CommandContext& ctx, const Args& args) {
  int64_t count = 0;
  rocksdb::Status s = CountPresent(ctx, args, &count);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ctx.reply.Integer(count);
}

void Del(CommandContext& ctx, const Args& args) {
  int64_t deleted = 0;
  // Each key is its own Delete, so an error on the third key leaves the first two deletions in
  // place and the reply gives no count.
  for (size_t i = 1; i < args.size(); ++i) {
    rocksdb::Status s = ctx.store().Delete(args[i]);
    if (s.ok()) {
      ++deleted;
    } else if (!s.IsNotFound()) {
      return ReplyStatus(ctx.reply, s);
    }
  }
  ctx.reply.Integer(deleted);
}

void Type(CommandContext& ctx, const Args& args) {
  int64_t count = 0;
  rocksdb::Status s = CountPresent(ctx, args, &count);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ctx.reply.Simple(count != 0 ? "string" : "none");
}

void DbSize(CommandContext& ctx, const Args&) {
  uint64_t count = 0;
  rocksdb::Status s = ctx.store().CountKeys(&count);
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  ctx.reply.Integer(static_cast<int64_t>(count));
}

struct ScanArgs {
  uint64_t cursor = 0;
  std::string pattern;  // empty: every key
  std::string prefix;
  size_t count = 10;
  bool strings = true;  // TYPE names the one type there is
};

bool ParseScanArgs(CommandContext& ctx, const Args& args, bool raw_prefix,
                   ScanArgs* out) {
  if (!ParseUint64(args[1], &out->cursor)) {
    ctx.reply.Error("ERR invalid cursor");
    return false;
  }
  // Tells an explicit PREFIX, even an empty one, from none.
  bool has_prefix = false;
  // Options come in name and value pairs, so SCAN 0 MATCH is a syntax error; when one is repeated
  // the last wins.
  for (size_t i = 2; i < args.size(); i += 2) {
    int64_t count = 0;
    if (i + 1 >= args.size()) {
      ReplySyntaxError(ctx.reply);
      return false;
    } else if (IsWord(args[i], "match")) {
      out->pattern = args[i + 1];
    } else if (IsWord(args[i], "count")) {
      if (!ParseInt64(args[i + 1], &count)) {
        ReplyNotInteger(ctx.reply);
        return false;
      }
      if (count < 1) {
        ReplySyntaxError(ctx.reply);
        return false;
      }
      // The cap bounds what one call asks for: COUNT 5000000 is taken as 100000.
      out->count = static_cast<size_t>(std::min<int64_t>(count, 100000));
    } else if (IsWord(args[i], "type")) {
      // Another type is not an error: the walk goes on, but Filter drops every key.
      out->strings = IsWord(args[i + 1], "string");
    } else if (raw_prefix && IsWord(args[i], "prefix")) {
      out->prefix = args[i + 1];
      has_prefix = true;
    } else {
      ReplySyntaxError(ctx.reply);
      return false;
    }
  }
  // Done after the loop, as MATCH may come anywhere among the options. A given PREFIX replaces the
  // derived one, and the pattern still filters.
  if (!has_prefix) out->prefix = GlobPrefix(out->pattern);
  return true;
}

// Keeps the keys that match the pattern and start with the prefix (a
// walk keeps the prefix it began with even if a later step names another).
void Filter(const ScanArgs& scan, std::vector<std::string>* keys) {
  std::vector<std::string> kept;
  for (std::string& key : *keys) {
    // compare sees at most prefix.size() bytes of the key, so a key shorter than the prefix
    // differs and is dropped.
    if (!scan.strings || key.compare(0, scan.prefix.size(), scan.prefix) != 0) {
      continue;
    }
    if (scan.pattern.empty() || GlobMatch(scan.pattern, key)) {
      kept.push_back(std::move(key));
    }
  }
  keys->swap(kept);
}

void Scan(CommandContext& ctx, const Args& args) { ReplyScan(ctx, args, false); }

void Keys(CommandContext& ctx, const Args& args) {
  const std::string& pattern = args[1];
  ScanArgs scan;
  scan.pattern = pattern;
  scan.prefix = GlobPrefix(pattern);
  std::unique_ptr<KeyIterator> iterator;
  rocksdb::Status s = ctx.store().NewKeyIterator(scan.prefix, &iterator);
  std::vector<std::string> found;
  while (s.ok()) {
    std::vector<std::string> chunk;
    s = iterator->Next(1024, &chunk, nullptr);
    // An empty chunk ends the walk, so it is tested before Filter, which may empty a chunk midway.
    if (!s.ok() || chunk.empty()) break;
    Filter(scan, &chunk);
    for (std::string& key : chunk) found.push_back(std::move(key));
  }
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  // The array's length goes out before its elements, so all keys are gathered first; that also
  // lets a late failure be answered by one error alone.
  ctx.reply.Array(found.size());
  for (const std::string& key : found) ctx.reply.Bulk(key);
}

}  // namespace

void ReplyScan(CommandContext& ctx, const Args& args, bool raw_prefix) {
  ScanArgs scan;
  if (!ParseScanArgs(ctx, args, raw_prefix, &scan)) return;
  std::vector<std::string> keys;
  uint64_t next = 0;
  rocksdb::Status s = ctx.server.cursors.Step(ctx.store(), scan.cursor,
                                              scan.prefix, scan.count, &keys,
                                              &next);
  if (s.IsInvalidArgument()) return ctx.reply.Error("ERR invalid cursor");
  if (!s.ok()) return ReplyStatus(ctx.reply, s);
  // Filtering follows the step, so a reply can hold fewer keys than the step returned, or none,
  // and still carry the next cursor.
  Filter(scan, &keys);
  ctx.reply.Array(2);
  ctx.reply.Bulk(std::to_string(next));
  ctx.reply.Array(keys.size());
  for (const std::string& key : keys) ctx.reply.Bulk(key);
}

// Entries with neither kQueueable nor kInMulti, such as exists and scan, are refused by Dispatch
// inside MULTI; del and unlink share one handler.
const std::vector<CommandEntry>& KeyCommands() {
  static const std::vector<CommandEntry> table = {
      {"exists", -2, 0, Exists},
      {"del", -2, kWrite | kQueueable, Del},
      {"unlink", -2, kWrite | kQueueable, Del},
      {"type", 2, 0, Type},
      {"dbsize", 1, 0, DbSize},
      {"scan", -2, 0, Scan},
      {"keys", 2, 0, Keys},
  };
  return table;
}

}  // namespace vantorel::server
