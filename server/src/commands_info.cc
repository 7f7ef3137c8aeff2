// INFO: the server's report in Redis's "name:value" sections, and the
// store's health under "vantorel".

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "command_args.h"
#include "command_table.h"

#ifndef VANTOREL_VERSION
#define VANTOREL_VERSION "0"
#endif

namespace vantorel::server {

namespace {

using Section = std::string (*)(CommandContext& ctx);

// Ends in CRLF, as INFO's lines do in Redis; a line break inside value would read as the start of
// another field.
std::string Line(const char* name, const std::string& value) {
  return std::string(name) + ":" + value + "\r\n";
}

std::string Line(const char* name, uint64_t value) {
  return Line(name, std::to_string(value));
}

std::string ServerSection(CommandContext& ctx) {
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - ctx.server.started);
  // redis_version lets tools that check it talk to this server.
  return Line("redis_version", "7.0.0") +
         Line("vantorel_version", VANTOREL_VERSION) +
         Line("redis_mode", "standalone") +
         Line("process_id", static_cast<uint64_t>(getpid())) +
         Line("listening", ctx.server.listening) +
         Line("uptime_in_seconds", static_cast<uint64_t>(uptime.count()));
}

std::string ClientsSection(CommandContext& ctx) {
  return Line("connected_clients", ctx.server.clients.Count()) +
         Line("maxclients", ctx.server.config.limits.max_clients);
}

// Resident memory from /proc, where there is one.
uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0, resident = 0;
  // The first two fields of statm are total and resident size in pages. If the file cannot be read
  // both stay 0, and so does the result.
  statm >> pages >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

std::string MemorySection(CommandContext& ctx) {
  const uint64_t rss = ResidentBytes();
  return Line("used_memory", rss) + Line("used_memory_rss", rss) +
         Line("vantorel_total_bytes", ctx.store().GetTotalStoreBytes());
}

std::string StatsSection(CommandContext& ctx) {
  const ServerStats& stats = ctx.server.stats;
  return Line("total_connections_received", stats.connections.load()) +
         Line("total_commands_processed", stats.commands.load()) +
         Line("rejected_connections", stats.rejected_connections.load()) +
         Line("protocol_errors", stats.protocol_errors.load());
}

std::string KeyspaceSection(CommandContext& ctx) {
  uint64_t keys = 0;
  // A failed count or an empty store leaves the section with its title and no db0 line, as Redis
  // shows an empty database.
  if (!ctx.store().CountKeysTracked(&keys).ok() || keys == 0) return "";
  return Line("db0", "keys=" + std::to_string(keys) + ",expires=0,avg_ttl=0");
}

std::string VantorelSection(CommandContext& ctx) {
  HealthStats health;
  rocksdb::Status s = ctx.store().GetHealth(&health);
  // A failed health read becomes a line of this section, so the rest of INFO still goes out.
  if (!s.ok()) return Line("health_error", std::string(StatusKind(s)));
  std::string section;
  // The auto parameter takes each field in its own type, and std::to_string picks the matching
  // overload.
  ForEachHealthField(health, [&section](const char* name, auto value) {
    section += Line(name, std::to_string(value));
  });
  return section;
}

struct InfoSection {
  const char* name;
  const char* title;
  Section build;
};

// Array order is the order of the report, whatever order the arguments name; name is what Wanted
// matches, title what the heading shows.
constexpr InfoSection kSections[] = {
    {"server", "Server", ServerSection},
    {"clients", "Clients", ClientsSection},
    {"memory", "Memory", MemorySection},
    {"stats", "Stats", StatsSection},
    {"keyspace", "Keyspace", KeyspaceSection},
    {"vantorel", "Vantorel", VantorelSection},
};

bool Wanted(const Args& args, const char* name) {
  if (args.size() == 1) return true;
  // Info asks once per section, so repeated or overlapping arguments print it once. An unknown
  // name matches nothing: INFO foo gives an empty bulk.
  for (size_t i = 1; i < args.size(); ++i) {
    if (IsWord(args[i], name) || IsWord(args[i], "all") ||
        IsWord(args[i], "everything") || IsWord(args[i], "default")) {
      return true;
    }
  }
  return false;
}

}  // namespace

void Info(CommandContext& ctx, const Args& args) {
  std::string text;
  for (const InfoSection& section : kSections) {
    if (!Wanted(args, section.name)) continue;
    // The blank line goes between sections, not before the first one written, which need not be
    // the first in kSections.
    if (!text.empty()) text += "\r\n";
    text += std::string("# ") + section.title + "\r\n" + section.build(ctx);
  }
  ctx.reply.Bulk(text);
}

}  // namespace vantorel::server
