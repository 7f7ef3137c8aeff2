// vantorel_floor: runs one benchmark workload on the floor store and prints
// its figures as one JSON object, like the Python contestants' worker.
//
//   vantorel_floor --workload sequence|batched|threads|iterate|scaling
//                  --data DIR --store DIR [--batch N] [--layout-only 0|1]
//                  [--preload N] [--size N] [--probe N]

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "workloads.h"

namespace {

using vantorel::bench::Figures;
using vantorel::bench::WorkloadArgs;

using Runner = bool (*)(const WorkloadArgs&, Figures*, std::string*);

// A local static is built on the first call and lives until exit, so main can call this twice and
// get the same map.
const std::map<std::string, Runner>& Runners() {
  static const std::map<std::string, Runner> runners = {
      {"sequence", vantorel::bench::RunSequence},
      {"batched", vantorel::bench::RunBatched},
      {"threads", vantorel::bench::RunThreads},
      {"iterate", vantorel::bench::RunIterate},
      {"scaling", vantorel::bench::RunScaling},
  };
  return runners;
}

bool ParseArgs(int argc, char** argv, std::string* workload,
               WorkloadArgs* args) {
  // Takes the arguments as flag and value pairs. A last flag without a value fails i + 1 < argc,
  // so it is never read here and is left to the parity test at the end.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--workload") {
      *workload = value;
    } else if (flag == "--data") {
      args->data_dir = value;
    } else if (flag == "--store") {
      args->store_dir = value;
    } else if (flag == "--batch") {
      args->batch = std::strtoull(value, nullptr, 10);
    } else if (flag == "--layout-only") {
      args->layout_only = std::string(value) == "1";
    } else if (flag == "--preload") {
      args->preload = std::strtoull(value, nullptr, 10);
    } else if (flag == "--size") {
      args->size = std::strtoull(value, nullptr, 10);
    } else if (flag == "--probe") {
      args->probe = std::strtoull(value, nullptr, 10);
    } else {
      return false;
    }
  }
  // The program name makes argc odd when every flag has a value: two pairs give 5, and a stray
  // sixth argument gives an even count and a usage error.
  return argc % 2 == 1 && !workload->empty() && !args->data_dir.empty() &&
         !args->store_dir.empty();
}

void PrintJson(const Figures& figures) {
  std::printf("{\"figures\": {");
  const char* separator = "";
  for (const auto& [name, value] : figures) {
    // 17 significant digits are enough to read back the exact double. Names are printed without
    // escaping, so they must hold no quotes or backslashes.
    std::printf("%s\"%s\": %.17g", separator, name.c_str(), value);
    separator = ", ";
  }
  std::printf("}}\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string workload;
  WorkloadArgs args;
  // The name is looked up here first, so the at() below cannot throw on an unknown workload.
  if (!ParseArgs(argc, argv, &workload, &args) ||
      Runners().count(workload) == 0) {
    std::fprintf(
        stderr,
        "usage: %s --workload sequence|batched|threads|iterate|scaling "
        "--data DIR --store DIR [--batch N] [--layout-only 0|1] "
        "[--preload N] [--size N] [--probe N]\n",
        argv[0]);
    // Exit status 2 means bad arguments and 1 a workload that failed; in both cases the message
    // goes to stderr and stdout stays empty.
    return 2;
  }
  Figures figures;
  std::string error;
  if (!Runners().at(workload)(args, &figures, &error)) {
    std::fprintf(stderr, "vantorel_floor: %s\n", error.c_str());
    return 1;
  }
  PrintJson(figures);
  return 0;
}
