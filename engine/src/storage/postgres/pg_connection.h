// One connection to the PostgreSQL server, and its round trips: the
// statements of a round trip go out together in libpq's pipeline mode and
// their results come back in order.

#ifndef VANTOREL_SRC_STORAGE_POSTGRES_PG_CONNECTION_H_
#define VANTOREL_SRC_STORAGE_POSTGRES_PG_CONNECTION_H_

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rocksdb/status.h"
#include "storage/postgres/pg_statement.h"

namespace vantorel::internal {

// How a store connects: libpq's URL (without the store), the secrets to
// keep out of messages, whether every transaction is read-only, and the
// session's lock_timeout in ms (-1 leaves the server's): set once per
// connection, so that a transaction waiting that long sets nothing.
struct ConnectSettings {
  std::string conninfo;
  std::vector<std::string> secrets;
  bool read_only = false;
  int64_t lock_wait_ms = -1;
};

// The round trips every connection of this process has made so far (one
// per pipeline sync or statement run alone): what tests count a call's
// cost in. Thread-safe.
uint64_t PgRoundTrips();

// Not thread-safe: one user at a time (the pool hands it out).
class Connection {
 public:
  // Connects. IOError "cannot connect to PostgreSQL: ..." (sanitized).
  static rocksdb::Status Open(const ConnectSettings& settings,
                              std::unique_ptr<Connection>* out);
  ~Connection();

  // Runs `statements` in one round trip (more for very many: every
  // kMaxPipelineDepth of them end in a sync, so that neither side's
  // buffers fill while the other waits). `*results` receives one result
  // per statement answered, in order; a statement after a failed one in
  // the same round trip is answered PGRES_PIPELINE_ABORTED. Returns OK
  // when every statement was answered (each result says how it went), or
  // ConnectionLost when the connection failed first: `results->size()` is
  // then how many were answered before, and the connection is broken.
  rocksdb::Status Run(const std::vector<Statement>& statements,
                      std::vector<PgResult>* results);
  // Run of one statement, whose failure is the returned status.
  rocksdb::Status RunOne(const Statement& statement, PgResult* result);
  // One statement outside pipeline mode (what cannot run inside an
  // implicit transaction, e.g. VACUUM).
  rocksdb::Status RunAlone(const std::string& sql);

  // False once the connection has failed or the server has closed it
  // (read without waiting), or when a round trip was left unfinished.
  bool Healthy();
  // Whether no transaction is open on it that its next user would see.
  bool Idle() const;
  // Ends the open transaction with the next round trip, whoever makes it:
  // only for one that holds no lock (a snapshot's), which may stay open
  // meanwhile.
  void RollBackLater() { rollback_pending_ = !Idle(); }

  PGconn* raw() const { return conn_; }
  const std::vector<std::string>& secrets() const { return *secrets_; }
  // The shared totals' slot this connection adds to (a random one of
  // kTotalSlots, to spread the adders' row locks).
  int total_slot() const { return total_slot_; }

  static constexpr size_t kMaxPipelineDepth = 256;
  static constexpr int kTotalSlots = 16;

 private:
  Connection(PGconn* conn, const std::vector<std::string>* secrets);
  rocksdb::Status RunSegment(const Statement* first, size_t count,
                             std::vector<PgResult>* results);
  // The name `statement` is prepared under on this connection, or null;
  // `*prepare` is set when it must be prepared first.
  const char* PreparedName(const Statement& statement, bool* prepare);
  // Sends the pending rollback first (RollBackLater); false when the
  // connection failed.
  bool SendPendingRollback();
  // Reads the answer to one statement (and its preparation) into
  // `*result`; false when the connection failed.
  bool ReadAnswer(const Statement& statement, bool prepared_here,
                  PgResult* result);

  PGconn* conn_;
  const std::vector<std::string>* secrets_;
  int total_slot_;
  // Reusable texts (which live as long as the connection's pool) by
  // address, and the names they are prepared under.
  std::unordered_map<const std::string*, std::string> prepared_;
  uint64_t prepared_count_ = 0;
  bool rollback_pending_ = false;
};

}  // namespace vantorel::internal

#endif  // VANTOREL_SRC_STORAGE_POSTGRES_PG_CONNECTION_H_
