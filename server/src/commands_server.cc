// Connection and server commands: PING, HELLO, AUTH, CLIENT, COMMAND, INFO...

#include <string>
#include <vector>

#include "command_args.h"
#include "command_table.h"

#ifndef VANTOREL_VERSION
// Fallback for builds that do not define the version themselves; HELLO sends it as "version".
#define VANTOREL_VERSION "0"
#endif

namespace vantorel::server {

namespace {

// args[0] is the command name, so a size of 2 means one message. The table gives PING a minimum
// only, so the upper limit is checked here.
void Ping(CommandContext& ctx, const Args& args) {
  if (args.size() > 2) {
    return ctx.reply.Error("ERR wrong number of arguments for 'ping' command");
  }
  if (args.size() == 2) return ctx.reply.Bulk(args[1]);
  ctx.reply.Simple("PONG");
}

// Reads args[1] unchecked: the exact arity of 2 in ServerCommands is what makes that element
// exist.
void Echo(CommandContext& ctx, const Args& args) { ctx.reply.Bulk(args[1]); }

// AUTH [username] password; the only user is "default". A wrong password's
// reply is held back, more each time, to slow guessing.
bool Authenticate(CommandContext& ctx, const std::string* user,
                  const std::string& password) {
  if (!ctx.server.auth.required()) {
    // As Redis's passwordless default user: any password with a username.
    if (user != nullptr && *user == "default") return true;
    ctx.reply.Error(
        "ERR AUTH <password> called without any password configured for the "
        "default user. Are you sure your configuration is correct?");
    return false;
  }
  // A null user is the one-argument form and counts as "default". Another name skips the password
  // check but falls through to the same delay and the same reply as a wrong password.
  if ((user == nullptr || *user == "default") && ctx.server.auth.Check(password)) {
    ctx.session.authenticated = true;
    return true;
  }
  // The count is raised before use: the first failure of a session asks for the delay of 1, the
  // second for that of 2.
  ctx.session.reply_delay = Auth::FailureDelay(++ctx.session.failed_auths);
  ctx.reply.Error("WRONGPASS invalid username-password pair or user is disabled.");
  return false;
}

void AuthCommand(CommandContext& ctx, const Args& args) {
  if (args.size() > 3) return ReplySyntaxError(ctx.reply);
  // AUTH pw has size 2 and passes no user; AUTH default pw has size 3. The table's minimum of 2
  // guarantees args[1].
  const bool ok = args.size() == 3 ? Authenticate(ctx, &args[1], args[2])
                                   : Authenticate(ctx, nullptr, args[1]);
  // Authenticate has already replied when it returns false, so adding a reply here would answer
  // one command twice.
  if (ok) ctx.reply.Simple("OK");
}

// Accepts the bytes from '!' to '~', so spaces, control characters and bytes beyond ASCII are
// refused whether char is signed or not. An empty string passes, which lets CLIENT SETNAME clear a
// name.
bool ValidClientName(const std::string& name) {
  for (char c : name) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

void ReplyHelloMap(CommandContext& ctx) {
  // The count goes out first and must equal the name and value pairs written below; a new field
  // means raising it. The empty array is the value of "modules".
  ctx.reply.Map(7);
  ctx.reply.Bulk("server");
  ctx.reply.Bulk("vantorel");
  ctx.reply.Bulk("version");
  ctx.reply.Bulk(VANTOREL_VERSION);
  ctx.reply.Bulk("proto");
  ctx.reply.Integer(ctx.session.protocol);
  ctx.reply.Bulk("id");
  ctx.reply.Integer(static_cast<int64_t>(ctx.session.info->id));
  ctx.reply.Bulk("mode");
  ctx.reply.Bulk("standalone");
  ctx.reply.Bulk("role");
  ctx.reply.Bulk("master");
  ctx.reply.Bulk("modules");
  ctx.reply.Array(0);
}

// HELLO [protover [AUTH user pass] [SETNAME name]]
void Hello(CommandContext& ctx, const Args& args) {
  // Starting from the session's protocol makes a bare HELLO keep it and just return the map.
  int64_t protocol = ctx.session.protocol;
  if (args.size() >= 2 && (!ParseInt64(args[1], &protocol))) {
    return ctx.reply.Error("ERR Protocol version is not an integer or out of range");
  }
  if (protocol != 2 && protocol != 3) {
    return ctx.reply.Error("NOPROTO unsupported protocol version");
  }
  const std::string* name = nullptr;
  for (size_t i = 2; i < args.size(); ++i) {
    // Both words must be there: HELLO 3 AUTH default pw has size 5, AUTH is at 2 and the password
    // at 4. With one word fewer the test fails and the option ends as a syntax error.
    if (IsWord(args[i], "auth") && i + 2 < args.size()) {
      if (!Authenticate(ctx, &args[i + 1], args[i + 2])) return;
      // Steps over user and password; the loop's own increment then moves to the next option.
      i += 2;
    } else if (IsWord(args[i], "setname") && i + 1 < args.size()) {
      // Remembered, not applied yet: a bad option later in the line or a missing login must leave
      // the client's name unchanged.
      name = &args[++i];
    } else {
      return ReplySyntaxError(ctx.reply);
    }
  }
  // Comes after the options, so that an AUTH given in this same command counts.
  if (ctx.server.auth.required() && !ctx.session.authenticated) {
    return ctx.reply.Error("NOAUTH HELLO must be called with the client already "
                           "authenticated, otherwise the HELLO <proto> AUTH "
                           "<user> <pass> option can be used to authenticate "
                           "the client and select the RESP protocol version at "
                           "the same time");
  }
  if (name != nullptr) {
    if (!ValidClientName(*name)) {
      return ctx.reply.Error("ERR Client names cannot contain spaces, newlines "
                             "or special characters.");
    }
    ctx.server.clients.SetField(ctx.session.info.get(), &ClientInfo::name, *name);
  }
  // Session and reply writer change together and before the map is written, so the reply already
  // uses the new protocol and reports its number. The errors above still go out in the old one.
  ctx.session.protocol = static_cast<int>(protocol);
  ctx.reply.set_protocol(ctx.session.protocol);
  ReplyHelloMap(ctx);
}

void Quit(CommandContext& ctx, const Args&) {
  // OK is still to be delivered, hence this flag and not the close_now that Shutdown sets.
  ctx.session.close_after_reply = true;
  ctx.reply.Simple("OK");
}

// Drops the transaction, the protocol choice, the login and the name. failed_auths is not touched,
// so the growing delay in Authenticate carries on across a RESET.
void Reset(CommandContext& ctx, const Args&) {
  ctx.session.in_multi = false;
  ctx.session.multi_refused = false;
  ctx.session.queued.clear();
  ctx.session.protocol = 2;
  // Set before the reply, so RESET itself is written in protocol 2.
  ctx.reply.set_protocol(2);
  // Cleared even if no password is configured; Hello consults it only when auth.required() holds.
  ctx.session.authenticated = false;
  ctx.server.clients.SetField(ctx.session.info.get(), &ClientInfo::name, "");
  ctx.reply.Simple("RESET");
}

void Select(CommandContext& ctx, const Args& args) {
  int64_t index = 0;
  if (!ParseInt64(args[1], &index)) return ReplyNotInteger(ctx.reply);
  // There is a single database, number 0; selecting it changes nothing.
  if (index != 0) return ctx.reply.Error("ERR DB index is out of range");
  ctx.reply.Simple("OK");
}

void Client(CommandContext& ctx, const Args& args) {
  ClientRegistry& clients = ctx.server.clients;
  ClientInfo* info = ctx.session.info.get();
  const std::string& sub = args[1];
  // Each subcommand is matched together with its exact argument count. CLIENT SETNAME without a
  // name therefore matches no branch and gets the last error, whose text covers both causes.
  if (IsWord(sub, "setname") && args.size() == 3) {
    if (!ValidClientName(args[2])) {
      return ctx.reply.Error("ERR Client names cannot contain spaces, newlines "
                             "or special characters.");
    }
    clients.SetField(info, &ClientInfo::name, args[2]);
    return ctx.reply.Simple("OK");
  }
  if (IsWord(sub, "getname") && args.size() == 2) {
    const std::string name = clients.GetField(*info, &ClientInfo::name);
    // An empty name stands for no name, so a client that set "" also reads nil.
    if (name.empty()) return ctx.reply.Null();
    return ctx.reply.Bulk(name);
  }
  if (IsWord(sub, "id") && args.size() == 2) {
    return ctx.reply.Integer(static_cast<int64_t>(info->id));
  }
  if (IsWord(sub, "setinfo") && args.size() == 4) {
    // The value is checked before the option's name, so a bad value is reported even for an
    // unknown option.
    if (!ValidClientName(args[3])) {
      return ctx.reply.Error("ERR lib-name and lib-ver cannot contain spaces, "
                             "newlines or special characters.");
    }
    if (IsWord(args[2], "lib-name")) {
      clients.SetField(info, &ClientInfo::lib_name, args[3]);
    } else if (IsWord(args[2], "lib-ver")) {
      clients.SetField(info, &ClientInfo::lib_ver, args[3]);
    } else {
      // At most 64 bytes of the client's word are echoed, which bounds the error's length.
      return ctx.reply.Error("ERR Unrecognized option '" + args[2].substr(0, 64) + "'");
    }
    return ctx.reply.Simple("OK");
  }
  if (IsWord(sub, "info") && args.size() == 2) {
    return ctx.reply.Bulk(clients.Describe(*info) + "\n");
  }
  if (IsWord(sub, "list") && args.size() == 2) return ctx.reply.Bulk(clients.List());
  ctx.reply.Error("ERR unknown subcommand or wrong number of arguments for '" +
                  sub.substr(0, 64) + "'. Try CLIENT HELP.");
}

void ReplyCommandInfo(CommandContext& ctx, const CommandEntry& entry) {
  // Ten elements: name, arity, the set of flags, three integers and four empty sets. The header
  // must follow any change below.
  ctx.reply.Array(10);
  ctx.reply.Bulk(entry.name);
  ctx.reply.Integer(entry.arity);
  ctx.reply.Set(1);
  // Of the flags only kWrite shows; AUTH, for one, is listed as "readonly".
  ctx.reply.Simple((entry.flags & kWrite) != 0 ? "write" : "readonly");
  ctx.reply.Integer(0);
  ctx.reply.Integer(0);
  ctx.reply.Integer(0);
  for (int i = 0; i < 4; ++i) ctx.reply.Set(0);
}

// COMMAND [COUNT | INFO name... | DOCS name...]: enough for redis-cli and
// redis-py to learn what there is.
void Command(CommandContext& ctx, const Args& args) {
  const auto& all = AllCommands();
  if (args.size() == 1) {
    ctx.reply.Array(all.size());
    for (const CommandEntry* entry : all) ReplyCommandInfo(ctx, *entry);
    return;
  }
  if (IsWord(args[1], "count") && args.size() == 2) {
    return ctx.reply.Integer(static_cast<int64_t>(all.size()));
  }
  if (IsWord(args[1], "info")) {
    // The length precedes the entries, so it must match what the code below writes: COMMAND INFO
    // get set has size 4 and announces 2. Without names it is the whole table, and the loop over
    // names does not run.
    ctx.reply.Array(args.size() == 2 ? all.size() : args.size() - 2);
    if (args.size() == 2) {
      for (const CommandEntry* entry : all) ReplyCommandInfo(ctx, *entry);
    }
    for (size_t i = 2; i < args.size(); ++i) {
      const CommandEntry* entry = FindCommand(args[i]);
      if (entry == nullptr) {
        // An unknown name still fills its slot, which keeps the answers in the order of the names
        // asked.
        ctx.reply.NullArray();
      } else {
        ReplyCommandInfo(ctx, *entry);
      }
    }
    return;
  }
  if (IsWord(args[1], "docs")) {
    // No documentation is served: clients fall back to their own help.
    return ctx.reply.Map(0);
  }
  ctx.reply.Error("ERR unknown subcommand '" + args[1].substr(0, 64) +
                  "'. Try COMMAND HELP.");
}

void Time(CommandContext& ctx, const Args&) {
  // One reading is split, so both parts belong to the same moment: 1700000000000005 gives
  // "1700000000" and "5", the second not padded with zeros.
  const uint64_t now_us = ctx.store().GetWallClockMicros();
  ctx.reply.Array(2);
  ctx.reply.Bulk(std::to_string(now_us / 1000000));
  ctx.reply.Bulk(std::to_string(now_us % 1000000));
}

// Every word is checked before anything stops. The accepted words change nothing: SAVE and NOSAVE
// lead to the same stop.
void Shutdown(CommandContext& ctx, const Args& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (IsWord(args[i], "abort")) {
      return ctx.reply.Error("ERR No shutdown in progress.");
    }
    if (!IsWord(args[i], "nosave") && !IsWord(args[i], "save") &&
        !IsWord(args[i], "now") && !IsWord(args[i], "force")) {
      return ReplySyntaxError(ctx.reply);
    }
  }
  // As Redis, no reply: the client sees the connection close.
  ctx.session.close_now = true;
  ctx.server.request_stop();
}

}  // namespace

// INFO lives in its own file; its handler is registered here.
void Info(CommandContext& ctx, const Args& args);

// Each entry holds name, arity, flags and handler. Arity counts the name itself: 2 is exactly one
// argument, -2 at least one. Handlers index args on the strength of it, so lowering a number here
// needs a new check in the handler. The static table is built on the first call and lives on, so
// references to it stay valid.
const std::vector<CommandEntry>& ServerCommands() {
  static const std::vector<CommandEntry> table = {
      {"ping", -1, 0, Ping},
      {"echo", 2, 0, Echo},
      {"auth", -2, kNoAuth | kInMulti, AuthCommand},
      {"hello", -1, kNoAuth | kInMulti, Hello},
      {"quit", -1, kNoAuth | kInMulti, Quit},
      {"reset", 1, kNoAuth | kInMulti, Reset},
      {"select", 2, 0, Select},
      {"client", -2, 0, Client},
      {"command", -1, 0, Command},
      {"info", -1, 0, Info},
      {"time", 1, 0, Time},
      {"shutdown", -1, 0, Shutdown},
  };
  return table;
}

}  // namespace vantorel::server
