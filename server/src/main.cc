// vantorel-server PATH [options]: serves the store at PATH (server/PROTOCOL.md).

#include <cstdio>
#include <string>
#include <vector>

#include "vantorel/server/config.h"
#include "vantorel/failure.h"
#include "vantorel/server/server.h"

namespace {
// EX_TEMPFAIL: the store is open for writing elsewhere; try again later.
constexpr int kExitStoreInUse = 75;
}  // namespace

int main(int argc, char** argv) {
  using namespace vantorel::server;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::printf("usage: vantorel-server %s", ServerUsage());
    return 0;
  }
  ServerConfig config;
  std::string error;
  if (!ParseServerArgs(args, &config, &error)) {
    std::fprintf(stderr, "vantorel-server: %s\nusage: vantorel-server %s",
                 error.c_str(), ServerUsage());
    return 2;
  }
  const rocksdb::Status s = RunServer(config);
  if (!s.ok()) {
    std::fprintf(stderr, "vantorel-server: %s\n", s.ToString().c_str());
    // Another process serves the store: a shared open waits for it.
    return vantorel::KindOf(s) == vantorel::FailureKind::kStoreInUse ? kExitStoreInUse : 1;
  }
  return 0;
}
