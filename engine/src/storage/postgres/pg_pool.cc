/*
 * Keeps idle PostgreSQL connections for reuse and opens new ones when none is left. Checkout wraps
 * a connection in a PooledConnection, whose Release or destructor hands it to Return, which keeps
 * or closes it. The mutex guards only the idle list, so health checks and connecting run outside
 * it.
 */
#include "storage/postgres/pg_pool.h"

namespace vantorel::internal {

PooledConnection& PooledConnection::operator=(PooledConnection&& other) {
  if (this != &other) {
    Release();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { Release(); }

void PooledConnection::Release() {
  // The move leaves conn_ null, so a second Release does nothing.
  if (conn_ != nullptr) pool_->Return(std::move(conn_));
}

rocksdb::Status ConnectionPool::Checkout(PooledConnection* out, bool* reused) {
  if (reused != nullptr) *reused = true;
  for (;;) {
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_.empty()) break;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    // A server that restarted, or closed the connection, shows here.
    if (conn->Healthy()) {
      *out = PooledConnection(this, std::move(conn));
      return rocksdb::Status::OK();
    }
  }
  if (reused != nullptr) *reused = false;
  return Connect(out);
}

rocksdb::Status ConnectionPool::Connect(PooledConnection* out) {
  std::unique_ptr<Connection> conn;
  rocksdb::Status s = Connection::Open(settings_, &conn);
  if (s.ok()) *out = PooledConnection(this, std::move(conn));
  return s;
}

void ConnectionPool::Return(std::unique_ptr<Connection> conn) {
  if (!conn->Healthy() || !conn->Idle()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

void ConnectionPool::Clear() {
  // Declared before the lock, so destroyed after it: the connections close with the mutex free.
  std::vector<std::unique_ptr<Connection>> closing;
  std::lock_guard<std::mutex> lock(mutex_);
  closing.swap(idle_);
}

}  // namespace vantorel::internal
