/*
 * Tracks connected clients in a map keyed by an increasing id and renders them as text lines. Add
 * hands out a ClientInfo that the map also holds, and Remove drops the map's share of it. One
 * mutex guards the map and the string fields, while the activity time and last command are
 * atomics.
 */
#include "client_registry.h"

namespace vantorel::server {

int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<ClientInfo> ClientRegistry::Add(const std::string& addr,
                                                size_t max_clients) {
  std::lock_guard<std::mutex> lock(mu_);
  // The size check and the insertion share one lock, so concurrent calls cannot push the map past
  // max_clients; a limit of 0 gives null to every caller.
  if (clients_.size() >= max_clients) return nullptr;
  auto info = std::make_shared<ClientInfo>();
  info->id = next_id_++;
  info->addr = addr;
  info->created = std::chrono::steady_clock::now();
  info->last_active_ms = SteadyMillis();
  clients_.emplace(info->id, info);
  return info;
}

void ClientRegistry::Remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  clients_.erase(id);
}

size_t ClientRegistry::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.size();
}

// The pointer to member picks the string, for example &ClientInfo::lib_name, so one locked setter
// serves them all.
void ClientRegistry::SetField(ClientInfo* info, std::string ClientInfo::*field,
                              std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  info->*field = std::move(value);
}

std::string ClientRegistry::GetField(const ClientInfo& info,
                                     std::string ClientInfo::*field) const {
  std::lock_guard<std::mutex> lock(mu_);
  return info.*field;
}

// The caller must hold mu_, which is not recursive: List calls this rather than Describe, whose
// second lock would deadlock.
std::string ClientRegistry::DescribeLocked(const ClientInfo& info) const {
  const auto now = std::chrono::steady_clock::now();
  const auto age =
      std::chrono::duration_cast<std::chrono::seconds>(now - info.created);
  const int64_t idle_ms = SteadyMillis() - info.last_active_ms.load();
  return "id=" + std::to_string(info.id) + " addr=" + info.addr +
         " name=" + info.name + " age=" + std::to_string(age.count()) +
         " idle=" + std::to_string(idle_ms / 1000) + " db=0 cmd=" +
         info.last_command.load() + " lib-name=" + info.lib_name +
         " lib-ver=" + info.lib_ver;
}

std::string ClientRegistry::Describe(const ClientInfo& info) const {
  std::lock_guard<std::mutex> lock(mu_);
  return DescribeLocked(info);
}

std::string ClientRegistry::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& [id, info] : clients_) {
    out += DescribeLocked(*info);
    out += '\n';
  }
  return out;
}

}  // namespace vantorel::server
