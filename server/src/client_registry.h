// ClientRegistry: the connections of one server as CLIENT LIST and INFO see
// them, and their number against --max-clients.

#ifndef VANTOREL_SERVER_CLIENT_REGISTRY_H_
#define VANTOREL_SERVER_CLIENT_REGISTRY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vantorel::server {

// What CLIENT LIST shows of one connection. The connection writes the
// atomics without the registry's lock; the strings change under it.
struct ClientInfo {
  uint64_t id = 0;
  std::string addr;
  std::chrono::steady_clock::time_point created;
  std::atomic<int64_t> last_active_ms{0};  // steady clock
  std::atomic<const char*> last_command{"NULL"};
  std::string name, lib_name, lib_ver;     // under ClientRegistry's lock
};

// Thread-safe.
class ClientRegistry {
 public:
  // Registers a new client unless `max_clients` are registered already
  // (then null).
  std::shared_ptr<ClientInfo> Add(const std::string& addr, size_t max_clients);
  void Remove(uint64_t id);
  size_t Count() const;
  // Sets one of the client's names under the lock.
  void SetField(ClientInfo* info, std::string ClientInfo::*field,
                std::string value);
  std::string GetField(const ClientInfo& info,
                       std::string ClientInfo::*field) const;
  // One CLIENT LIST line for `info` (no trailing newline).
  std::string Describe(const ClientInfo& info) const;
  // CLIENT LIST: one line per client, each ending in "\n".
  std::string List() const;

 private:
  std::string DescribeLocked(const ClientInfo& info) const;

  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::shared_ptr<ClientInfo>> clients_;
};

int64_t SteadyMillis();

}  // namespace vantorel::server

#endif  // VANTOREL_SERVER_CLIENT_REGISTRY_H_
