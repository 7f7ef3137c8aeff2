/*
 * Runs statements over one libpq connection, mostly in pipeline mode. Run cuts its list into
 * segments; RunSegment sends any pending rollback, then each statement with its preparation if
 * needed, then a sync, and reads the answers back in exactly that order. The sending and reading
 * halves must therefore agree on what was sent, which `prepared_here` and `rolls_back` record. A
 * connection that fails midway stays in pipeline mode or in a bad status, and Healthy reports
 * either.
 */
#include "storage/postgres/pg_connection.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "storage/postgres/pg_errors.h"
#include "storage/postgres/postgres_url.h"

namespace vantorel::internal {

namespace {

std::atomic<uint64_t> round_trips{0};

// The server's notices (warnings) are not the library's to print.
void IgnoreNotice(void*, const char*) {}

// The session settings every connection of a store starts with, as one
// simple query ("" for none).
std::string SessionSetup(const ConnectSettings& settings) {
  std::string setup;
  if (settings.read_only) setup += "SET default_transaction_read_only = on;";
  // A wait of 0 is sent too, and PostgreSQL takes it as no timeout; a negative one sends nothing.
  if (settings.lock_wait_ms >= 0) {
    setup +=
        "SET lock_timeout = '" + std::to_string(settings.lock_wait_ms) + "ms';";
  }
  return setup;
}

int RandomSlot() {
  // One generator per thread, so that connections opened at the same time need no lock here.
  thread_local std::minstd_rand random{std::random_device{}()};
  return static_cast<int>(random() % Connection::kTotalSlots);
}

// The results of one request end with a null one.
PgResult NextResult(PGconn* conn) {
  PgResult result(PQgetResult(conn));
  // Reads up to the null that closes this request. When the first result is already null it stops,
  // as another call in pipeline mode would move on to the next request.
  if (result != nullptr) {
    while (PGresult* extra = PQgetResult(conn)) PQclear(extra);
  }
  return result;
}

}  // namespace

uint64_t PgRoundTrips() { return round_trips.load(std::memory_order_relaxed); }

Connection::Connection(PGconn* conn, const std::vector<std::string>* secrets)
    : conn_(conn), secrets_(secrets), total_slot_(RandomSlot()) {}

Connection::~Connection() { PQfinish(conn_); }

rocksdb::Status Connection::Open(const ConnectSettings& settings,
                                 std::unique_ptr<Connection>* out) {
  PGconn* conn = PQconnectdb(settings.conninfo.c_str());
  if (conn == nullptr) {
    return rocksdb::Status::IOError("cannot connect to PostgreSQL",
                                    "out of memory");
  }
  // Owned from here, so that each early return below reaches PQfinish, which libpq requires even
  // after a failed connect. The connection keeps a pointer to `settings.secrets`, so `settings`
  // must outlive it.
  std::unique_ptr<Connection> made(new Connection(conn, &settings.secrets));
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = PQerrorMessage(conn);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return rocksdb::Status::IOError("cannot connect to PostgreSQL",
                                    Sanitize(message, settings.secrets));
  }
  const std::string setup = SessionSetup(settings);
  if (!setup.empty()) {
    rocksdb::Status s = made->RunAlone(setup);
    if (!s.ok()) return s;
  }
  *out = std::move(made);
  return rocksdb::Status::OK();
}

rocksdb::Status Connection::Run(const std::vector<Statement>& statements,
                                std::vector<PgResult>* results) {
  results->clear();
  results->reserve(statements.size());
  for (size_t begin = 0; begin < statements.size();
       begin += kMaxPipelineDepth) {
    // 600 statements go out as 256, 256 and 88: three syncs, three round trips. Outside an
    // explicit transaction each segment is its own implicit one, so a failure in the second does
    // not undo the first.
    const size_t count = std::min(statements.size() - begin, kMaxPipelineDepth);
    rocksdb::Status s = RunSegment(&statements[begin], count, results);
    if (!s.ok()) return s;
  }
  return rocksdb::Status::OK();
}

const char* Connection::PreparedName(const Statement& statement,
                                     bool* prepare) {
  *prepare = false;
  if (!statement.reusable()) return nullptr;
  // Keyed by the text's address, not its content. The entry is made before the server has
  // answered, so a text used twice in one segment is prepared once; ReadAnswer removes the entry
  // if the preparation fails.
  auto [entry, added] = prepared_.try_emplace(&statement.sql());
  if (added) {
    // The counter never goes back, so a name whose preparation failed is not given out again:
    // after vt1 fails, the next is vt2.
    entry->second = "vt" + std::to_string(++prepared_count_);
    *prepare = true;
  }
  return entry->second.c_str();
}

bool Connection::ReadAnswer(const Statement& statement, bool prepared_here,
                            PgResult* result) {
  // A statement prepared here has two answers waiting, the preparation's and its own. Both must be
  // read even on failure, or every later answer in the segment would be matched to the wrong
  // statement.
  if (prepared_here) {
    PgResult preparation = NextResult(conn_);
    if (preparation == nullptr || PQstatus(conn_) != CONNECTION_OK) return false;
    if (PQresultStatus(preparation.get()) != PGRES_COMMAND_OK) {
      // Not prepared (failed, or skipped after an earlier failure): its
      // answer stands for the statement's, which was skipped.
      prepared_.erase(&statement.sql());
      PgResult skipped = NextResult(conn_);
      *result = std::move(preparation);
      return skipped != nullptr && PQstatus(conn_) == CONNECTION_OK;
    }
  }
  *result = NextResult(conn_);
  return *result != nullptr && PQstatus(conn_) == CONNECTION_OK;
}

rocksdb::Status Connection::RunSegment(const Statement* first, size_t count,
                                       std::vector<PgResult>* results) {
  if (PQenterPipelineMode(conn_) != 1) return ConnectionLost(conn_, secrets());
  // Noted before SendPendingRollback clears the flag, because the reading half must know to expect
  // one extra answer.
  const bool rolls_back = rollback_pending_;
  std::vector<bool> prepared_here(count, false);
  bool sent = !rolls_back || SendPendingRollback();
  for (size_t i = 0; i < count && sent; ++i) {
    bool prepare = false;
    const char* name = PreparedName(first[i], &prepare);
    // Recorded per statement so that ReadAnswer knows how many answers to take.
    prepared_here[i] = prepare;
    if (prepare) sent = first[i].SendPrepare(conn_, name);
    sent = sent && first[i].Send(conn_, name);
  }
  if (!sent || PQpipelineSync(conn_) != 1) {
    return ConnectionLost(conn_, secrets());
  }
  round_trips.fetch_add(1, std::memory_order_relaxed);
  if (rolls_back) {
    // Its answer is no statement's; a rollback cannot fail but with the
    // connection.
    PgResult ended = NextResult(conn_);
    if (ended == nullptr || PQstatus(conn_) != CONNECTION_OK) {
      return ConnectionLost(conn_, secrets());
    }
  }
  for (size_t i = 0; i < count; ++i) {
    PgResult result;
    if (!ReadAnswer(first[i], prepared_here[i], &result)) {
      return ConnectionLost(conn_, secrets());
    }
    results->push_back(std::move(result));
  }
  // The sync's own result follows the last answer. Pipeline mode can be left only once everything
  // queued has been read.
  PgResult sync(PQgetResult(conn_));
  if (sync == nullptr || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC ||
      PQexitPipelineMode(conn_) != 1) {
    return ConnectionLost(conn_, secrets());
  }
  return rocksdb::Status::OK();
}

rocksdb::Status Connection::RunOne(const Statement& statement,
                                   PgResult* result) {
  std::vector<PgResult> results;
  rocksdb::Status s = RunSegment(&statement, 1, &results);
  if (!s.ok()) return s;
  // The status is taken before the result is moved out, and the caller receives the result even
  // when the statement failed.
  s = StatusOfResult(results[0].get(), secrets());
  *result = std::move(results[0]);
  return s;
}

bool Connection::SendPendingRollback() {
  rollback_pending_ = false;
  return Statement(std::string("ROLLBACK")).Send(conn_, nullptr);
}

rocksdb::Status Connection::RunAlone(const std::string& sql) {
  // The rollback goes first and alone, since a statement such as VACUUM is refused inside an open
  // transaction. It costs a round trip of its own, so this call then counts two.
  if (rollback_pending_) {
    rollback_pending_ = false;
    round_trips.fetch_add(1, std::memory_order_relaxed);
    PgResult ended(PQexec(conn_, "ROLLBACK"));
  }
  round_trips.fetch_add(1, std::memory_order_relaxed);
  PgResult result(PQexec(conn_, sql.c_str()));
  if (PQstatus(conn_) != CONNECTION_OK) return ConnectionLost(conn_, secrets());
  return StatusOfResult(result.get(), secrets());
}

bool Connection::Healthy() {
  // A close by the server shows only once input is read, hence the second look at the status after
  // PQconsumeInput. The pipeline test catches a segment that was abandoned partway.
  return PQstatus(conn_) == CONNECTION_OK &&
         PQpipelineStatus(conn_) == PQ_PIPELINE_OFF &&
         PQconsumeInput(conn_) == 1 && PQstatus(conn_) == CONNECTION_OK &&
         !PQisBusy(conn_);
}

bool Connection::Idle() const {
  // A transaction with a pending rollback counts as idle, because both RunSegment and RunAlone
  // send the rollback before the next user's statement.
  return PQtransactionStatus(conn_) == PQTRANS_IDLE || rollback_pending_;
}

}  // namespace vantorel::internal
