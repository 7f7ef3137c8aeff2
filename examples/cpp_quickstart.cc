// The engine's C++ API in a few lines: open a store, put two keys with the
// same value, see them share one object, read one back, delete it.
//
// Build against an installed engine (see CMakeLists.txt in this folder):
//   cmake --install build/engine --prefix /opt/vantorel
//   cmake -S examples -B build/examples -DCMAKE_PREFIX_PATH=/opt/vantorel
//   cmake --build build/examples && build/examples/cpp_quickstart /tmp/qs

#include <cstdio>
#include <memory>
#include <string>

#include "vantorel/store.h"

namespace {

// Every engine call returns a status instead of throwing.
bool Check(const rocksdb::Status& status, const char* what) {
  if (!status.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, status.ToString().c_str());
  }
  return status.ok();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "/tmp/vantorel-quickstart";
  std::unique_ptr<vantorel::Store> store;
  if (!Check(vantorel::Store::Open(path, &store, vantorel::Options()),
             "open")) {
    return 1;
  }

  const std::string license = "Permission is hereby granted, free of charge";
  if (!Check(store->Put("a/LICENSE", license), "put") ||
      !Check(store->Put("b/LICENSE", license), "put")) {
    return 1;
  }
  std::string id_a, id_b, value;
  uint64_t keys = 0, objects = 0;
  if (!Check(store->GetObjectId("a/LICENSE", &id_a), "object id") ||
      !Check(store->GetObjectId("b/LICENSE", &id_b), "object id") ||
      !Check(store->Get("b/LICENSE", &value), "get") ||
      !Check(store->CountKeys(&keys), "count keys") ||
      !Check(store->CountUniqueValues(&objects), "count values")) {
    return 1;
  }
  std::printf("%llu keys, %llu stored value(s); shared object: %s\n",
              static_cast<unsigned long long>(keys),
              static_cast<unsigned long long>(objects),
              id_a == id_b ? "yes" : "no");
  std::printf("b/LICENSE = \"%s\"\n", value.c_str());

  if (!Check(store->Delete("a/LICENSE"), "delete")) return 1;
  // NotFound is a status like any other, not an error to abort on.
  const rocksdb::Status missing = store->Get("a/LICENSE", &value);
  std::printf("after delete, a/LICENSE: %s\n", missing.ToString().c_str());
  store->Close();
  return 0;
}
