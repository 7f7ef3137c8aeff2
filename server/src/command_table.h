// The commands: each a small handler that declares its name, arity and flags
// in its family's table (commands_*.cc); Dispatch finds and runs them.

#ifndef VANTOREL_SERVER_COMMAND_TABLE_H_
#define VANTOREL_SERVER_COMMAND_TABLE_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "reply.h"
#include "server_state.h"
#include "session.h"

namespace vantorel::server {

struct CommandContext {
  ServerState& server;
  Session& session;
  ReplyWriter& reply;

  Store& store() const { return *server.store; }
};

using CommandHandler = void (*)(CommandContext& ctx, const Args& args);

enum CommandFlags : uint32_t {
  kNoAuth = 1u << 0,     // runs before AUTH succeeds
  kQueueable = 1u << 1,  // MULTI queues it for EXEC's batch
  kInMulti = 1u << 2,    // runs at once inside MULTI (EXEC, DISCARD, ...)
  kWrite = 1u << 3,      // changes the store
};

struct CommandEntry {
  const char* name;  // lower case, as COMMAND shows it
  // Redis's arity: the name counts; negative means at least -arity.
  int arity;
  uint32_t flags;
  CommandHandler handler;
};

// Each family's table.
const std::vector<CommandEntry>& StringCommands();
const std::vector<CommandEntry>& KeyCommands();
const std::vector<CommandEntry>& ExpiryCommands();
const std::vector<CommandEntry>& ServerCommands();
const std::vector<CommandEntry>& TransactionCommands();
const std::vector<CommandEntry>& StoreCommands();

// Every command, in name order.
const std::vector<const CommandEntry*>& AllCommands();
// The command named `name` in any case, or null.
const CommandEntry* FindCommand(std::string_view name);

// Runs the requests from `requests[first]` on and returns how many it ran:
// one, or a run of GETs answered by one batched read. Replies go to
// ctx.reply; the caller stops when the session asks (reply_delay, close).
size_t Dispatch(CommandContext& ctx, std::vector<Args>& requests,
                size_t first);

// Runs one request as Dispatch does, without batching (EXEC's queue).
void RunCommand(CommandContext& ctx, const CommandEntry& entry,
                const Args& args);

// GET of each of `keys`, one reply each, by one MultiGet.
void ReplyGets(CommandContext& ctx, const std::vector<const Args*>& gets);

// SCAN's reply from `args` (cursor [MATCH p] [COUNT n] [TYPE t], and with
// `raw_prefix` also [PREFIX bytes]), for SCAN and VT.SCAN.
void ReplyScan(CommandContext& ctx, const Args& args, bool raw_prefix);

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_COMMAND_TABLE_H_
