/*
 * Turns libpq results and connection failures into statuses. StatusOfResult settles success, null
 * and aborted results by their result status, then maps the rest by SQLSTATE; server and libpq
 * text passes through Trimmed and Sanitize before it enters a status.
 */
#include "storage/postgres/pg_errors.h"

#include <string_view>

#include "storage/postgres/postgres_url.h"

namespace vantorel::internal {

namespace {

std::string Trimmed(const char* text) {
  std::string out = text == nullptr ? "" : text;
  // libpq ends its messages with a newline, which would otherwise land inside the status text.
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

}  // namespace

rocksdb::Status LockNotAvailable() {
  return rocksdb::Status::TimedOut(rocksdb::Status::kLockTimeout);
}

rocksdb::Status StatusOfResult(const PGresult* result,
                               const std::vector<std::string>& secrets) {
  if (result == nullptr) {
    return rocksdb::Status::IOError("PostgreSQL gave no result");
  }
  switch (PQresultStatus(result)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_PIPELINE_SYNC:
      return rocksdb::Status::OK();
    // The statement was skipped, not refused: the cause is in an earlier result of the same
    // pipeline.
    case PGRES_PIPELINE_ABORTED:
      return rocksdb::Status::IOError(
          "PostgreSQL statement not run: an earlier one failed");
    default:
      break;
  }
  const char* field = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const std::string_view sqlstate = field == nullptr ? "" : field;
  const std::string message =
      Sanitize(Trimmed(PQresultErrorMessage(result)), secrets);
  if (sqlstate == "55P03") return LockNotAvailable();
  if (sqlstate == "40P01") {
    return rocksdb::Status::Busy(rocksdb::Status::kDeadlock);
  }
  if (sqlstate == "40001") return rocksdb::Status::Busy(message);
  return rocksdb::Status::IOError(
      "PostgreSQL error " + std::string(sqlstate.empty() ? "?????" : sqlstate),
      message);
}

rocksdb::Status ConnectionLost(PGconn* conn,
                               const std::vector<std::string>& secrets) {
  return rocksdb::Status::IOError(
      "PostgreSQL connection lost",
      Sanitize(Trimmed(conn == nullptr ? nullptr : PQerrorMessage(conn)),
               secrets));
}

}  // namespace vantorel::internal
