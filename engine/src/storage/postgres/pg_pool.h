// The connections of one open store: handed out one user at a time, made
// as demand grows, and dropped once broken.

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_PG_POOL_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_PG_POOL_H_

#include <memory>
#include <mutex>
#include <vector>

#include "rocksdb/status.h"
#include "storage/postgres/pg_connection.h"

namespace vantorel::internal {

class ConnectionPool;

// A connection checked out of the pool, returned to it on destruction
// (dropped instead when broken or left inside a transaction).
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(ConnectionPool* pool, std::unique_ptr<Connection> conn)
      : pool_(pool), conn_(std::move(conn)) {}
  PooledConnection(PooledConnection&&) = default;
  PooledConnection& operator=(PooledConnection&& other);
  ~PooledConnection();

  explicit operator bool() const { return conn_ != nullptr; }
  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }
  // Gives the connection back now.
  void Release();

 private:
  ConnectionPool* pool_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

// Thread-safe.
class ConnectionPool {
 public:
  explicit ConnectionPool(ConnectSettings settings)
      : settings_(std::move(settings)) {}

  // An idle healthy connection, or a new one (Connection::Open's statuses).
  // `*reused` (when given) tells which.
  rocksdb::Status Checkout(PooledConnection* out, bool* reused = nullptr);

  // Checks a connection out into `*conn` and returns `run(**conn)`. When an
  // idle connection was given that the server had closed unseen (`run`
  // fails and the connection is broken), `run` goes once more on a new
  // one: `run` must be safe to repeat after a connection lost before any
  // of it committed.
  template <typename Run>
  rocksdb::Status CheckoutAndRun(PooledConnection* conn, Run run) {
    bool reused = false;
    rocksdb::Status s = Checkout(conn, &reused);
    if (s.ok()) s = run(**conn);
    if (s.ok() || !reused || (*conn)->Healthy()) return s;
    *conn = PooledConnection();
    s = Connect(conn);
    return s.ok() ? run(**conn) : s;
  }
  // Takes `conn` back if it is healthy and outside any transaction.
  void Return(std::unique_ptr<Connection> conn);
  // Closes every idle connection; later checkouts connect anew.
  void Clear();

  const ConnectSettings& settings() const { return settings_; }

  // Idle connections kept beyond this many are closed.
  static constexpr size_t kMaxIdle = 64;

 private:
  // A new connection.
  rocksdb::Status Connect(PooledConnection* out);

  const ConnectSettings settings_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_PG_POOL_H_
