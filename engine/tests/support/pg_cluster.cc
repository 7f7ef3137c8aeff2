/*
 * Finds or starts the PostgreSQL server for a test binary and builds the URLs, store names and
 * queries that tests use on it. The environment's SetUp fills the shared URL and ownership flag
 * that the free functions read, so PgDatabaseUrl, PgStoreUrl and PgQuery are of use only after it
 * has run. A server given by the environment variable leaves root_ empty, which is how TearDown
 * knows to leave it running.
 */
#include "support/pg_cluster.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace vantorel::test {

namespace {

// A function-local static is built on first use, so it does not depend on the order in which files
// initialise their globals.
std::string& DatabaseUrl() {
  static std::string url;
  return url;
}

bool& Owned() {
  static bool owned = false;
  return owned;
}

const char kScript[] = VANTOREL_SOURCE_DIR "/scripts/pg_test_cluster.py";

class PgClusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* given = std::getenv("VANTOREL_TEST_PG_URL")) {
      DatabaseUrl() = given;
      return;
    }
    const std::string command = std::string("python3 ") + kScript + " start /tmp";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, out);
    char line[4096];
    std::string lines[2];
    // The script's first line becomes the cluster's root and its second the database URL.
    for (std::string& read : lines) {
      if (std::fgets(line, sizeof(line), out) == nullptr) break;
      read = line;
      while (!read.empty() && read.back() == '\n') read.pop_back();
    }
    // Checked before root_ is set, so after a failed start TearDown has nothing to stop.
    ASSERT_EQ(0, pclose(out)) << "cannot start a PostgreSQL cluster";
    root_ = lines[0];
    DatabaseUrl() = lines[1];
    Owned() = true;
  }

  void TearDown() override {
    if (root_.empty()) return;
    const std::string command =
        std::string("python3 ") + kScript + " stop '" + root_ + "'";
    EXPECT_EQ(0, std::system(command.c_str()));
  }

 private:
  std::string root_;
};

// Works byte by byte: "a b/c" becomes "a%20b%2Fc", so a store name cannot end the query parameter
// it is put in.
std::string PercentEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

::testing::Environment* NewPgCluster() { return new PgClusterEnvironment; }

bool OwnsPgCluster() { return Owned(); }

const std::string& PgDatabaseUrl() { return DatabaseUrl(); }

// "u" with "a=1" gives "u?a=1", and adding "b=2" to that gives "u?a=1&b=2".
std::string WithParam(const std::string& url, const std::string& param) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + param;
}

std::string PgStoreUrl(const std::string& store) {
  return WithParam(PgDatabaseUrl(), "store=" + PercentEncoded(store));
}

std::string FreshStoreName() {
  // The counter separates names within a process; the process id and random salt separate
  // processes, as in "t4242_137_0".
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return "t" + std::to_string(getpid()) + "_" + std::to_string(salt % 100000) +
         "_" + std::to_string(counter++);
}

std::string PgQuery(const std::string& sql) {
  PGconn* conn = PQconnectdb(PgDatabaseUrl().c_str());
  std::string answer;
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(conn);
  } else {
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
    } else if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) {
      // Copied here because the field's memory belongs to the result and goes with PQclear. An SQL
      // NULL also reads as "".
      answer = PQgetvalue(result, 0, 0);
    }
    PQclear(result);
  }
  PQfinish(conn);
  return answer;
}

}  // namespace vantorel::test
