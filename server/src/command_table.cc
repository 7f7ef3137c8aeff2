/*
 * Looks up, checks and runs requests against one case-insensitive name table built from the
 * command families. Dispatch first gathers consecutive plain GETs into one batched read; otherwise
 * Admit checks name, arity and password, and the request is then run, queued for MULTI or refused.
 * The lookup map and the sorted list are built on first use and never freed.
 */
#include "command_table.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "command_args.h"

namespace vantorel::server {

namespace {

std::string Lower(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

const std::unordered_map<std::string, const CommandEntry*>& ByName() {
  static const auto* table = [] {
    auto* map = new std::unordered_map<std::string, const CommandEntry*>();
    for (const auto* family :
         {&StringCommands(), &KeyCommands(), &ExpiryCommands(),
          &ServerCommands(), &TransactionCommands(), &StoreCommands()}) {
      // Entries are referenced in place, so the family tables must outlive this map; on a
      // duplicate name emplace keeps the first one.
      for (const CommandEntry& entry : *family) map->emplace(entry.name, &entry);
    }
    return map;
  }();
  return *table;
}

// The command name counts in argc: arity 2 takes exactly two words, -3 takes three or more.
bool ArityFits(const CommandEntry& entry, size_t argc) {
  return entry.arity >= 0 ? argc == static_cast<size_t>(entry.arity)
                         : argc >= static_cast<size_t>(-entry.arity);
}

void ReplyUnknown(ReplyWriter& reply, const Args& args) {
  std::string text = "ERR unknown command '" + args[0].substr(0, 128) +
                     "', with args beginning with: ";
  // The length is tested before each append, so text of 511 bytes can still grow by one argument
  // of up to 131 bytes, quotes and space included.
  for (size_t i = 1; i < args.size() && text.size() < 512; ++i) {
    text += "'" + args[i].substr(0, 128) + "' ";
  }
  reply.Error(text);
}

// Checks a request before it runs or is queued: the command, its arity,
// the password. Null (with the error replied) when it must not run.
const CommandEntry* Admit(CommandContext& ctx, const Args& args) {
  const CommandEntry* entry = FindCommand(args[0]);
  if (entry == nullptr) {
    ReplyUnknown(ctx.reply, args);
  } else if (!ArityFits(*entry, args.size())) {
    ctx.reply.Error(std::string("ERR wrong number of arguments for '") +
                    entry->name + "' command");
    entry = nullptr;
  } else if (ctx.server.auth.required() && !ctx.session.authenticated &&
             (entry->flags & kNoAuth) == 0) {
    ctx.reply.Error("NOAUTH Authentication required.");
    entry = nullptr;
  }
  // Covers all three refusals and marks the session, so that the open MULTI is known to have had a
  // bad request.
  if (entry == nullptr && ctx.session.in_multi) ctx.session.multi_refused = true;
  return entry;
}

// A batched GET bypasses Admit, so the arity, password and MULTI checks are repeated here.
bool IsPlainGet(const CommandContext& ctx, const Args& args) {
  return args.size() == 2 && IsWord(args[0], "get") &&
         !ctx.session.in_multi &&
         (ctx.session.authenticated || !ctx.server.auth.required());
}

}  // namespace

const std::vector<const CommandEntry*>& AllCommands() {
  static const auto* all = [] {
    auto* list = new std::vector<const CommandEntry*>();
    for (const auto& [name, entry] : ByName()) list->push_back(entry);
    std::sort(list->begin(), list->end(),
              [](const CommandEntry* a, const CommandEntry* b) {
                return std::strcmp(a->name, b->name) < 0;
              });
    return list;
  }();
  return *all;
}

const CommandEntry* FindCommand(std::string_view name) {
  // A table name over 32 bytes would never be found; the limit spares copying a huge argument just
  // to miss.
  if (name.size() > 32) return nullptr;
  const auto& table = ByName();
  auto it = table.find(Lower(name));
  return it == table.end() ? nullptr : it->second;
}

void RunCommand(CommandContext& ctx, const CommandEntry& entry,
                const Args& args) {
  ctx.session.info->last_command = entry.name;
  ctx.server.stats.commands.fetch_add(1, std::memory_order_relaxed);
  entry.handler(ctx, args);
}

size_t Dispatch(CommandContext& ctx, std::vector<Args>& requests,
                size_t first) {
  // Consecutive GETs share one batched read; their replies stay in order.
  size_t end = first;
  while (end < requests.size() && IsPlainGet(ctx, requests[end])) ++end;
  // A lone GET takes the ordinary path. For GET, GET, SET this answers two and returns 2, so the
  // next call starts at SET.
  if (end - first > 1) {
    std::vector<const Args*> gets;
    for (size_t i = first; i < end; ++i) gets.push_back(&requests[i]);
    ctx.session.info->last_command = "get";
    ctx.server.stats.commands.fetch_add(gets.size(), std::memory_order_relaxed);
    ReplyGets(ctx, gets);
    return end - first;
  }
  const Args& args = requests[first];
  const CommandEntry* entry = Admit(ctx, args);
  if (entry == nullptr) return 1;
  if (ctx.session.in_multi && (entry->flags & kInMulti) == 0) {
    if ((entry->flags & kQueueable) != 0) {
      // The move empties the caller's request, which args refers to, so args must not be read
      // after this.
      ctx.session.queued.push_back(std::move(requests[first]));
      ctx.reply.Simple("QUEUED");
    } else {
      ctx.session.multi_refused = true;
      ctx.reply.Error(std::string("ERR command '") + entry->name +
                      "' is not allowed inside MULTI on this server (only "
                      "SET, DEL, UNLINK, MSET, GETDEL and VT.DELMANY are)");
    }
    return 1;
  }
  RunCommand(ctx, *entry, args);
  return 1;
}

}  // namespace vantorel::server
