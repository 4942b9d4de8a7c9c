/*
 * Gives tests superuser access to a PostgreSQL server and throwaway databases on it. The
 * connection settings are read once from the env file by PgServer::Get and then shared by the
 * whole process. One-shot queries open a connection, pass the SQL to run() and close it again,
 * while PgSession keeps its connection until it is destroyed. A connection or statement that fails
 * goes through fail(), which marks the running test and throws. TestDb builds on the one-shot
 * queries: its constructor creates a database, its destructor drops it.
 */
#include "support/pg.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace marlox::testing {
namespace {

// An empty MARLOX_PG_ENV counts as unset, so the compiled-in path applies.
std::string envFile() {
  if (const char* p = std::getenv("MARLOX_PG_ENV"); p != nullptr && *p != '\0') return p;
  return MARLOX_PG_ENV_DEFAULT;
}

struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResFree {
  void operator()(PGresult* r) const { PQclear(r); }
};

// ADD_FAILURE only records the failure, so the throw is what stops the caller. The record stays
// even where the exception is caught, as in ~TestDb.
[[noreturn]] void fail(const std::string& msg) {
  ADD_FAILURE() << msg;
  throw std::runtime_error(msg);
}

}  // namespace

const PgServer& PgServer::Get() {
  // If the initialiser throws, the static stays uninitialised and the next call reads the file
  // again.
  static const PgServer server = [] {
    PgServer s;
    std::ifstream in(envFile());
    if (!in) fail("no test PostgreSQL server: " + envFile() + " is missing (fixture \"postgres\")");
    std::string line;
    while (std::getline(in, line)) {
      // Splitting at the first '=' lets a value contain more of them: "A=b=c" gives key "A" and
      // value "b=c".
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      if (k == "MARLOX_PG_HOST") s.host = v;
      if (k == "MARLOX_PG_PORT") s.port = v;
      if (k == "MARLOX_PG_PASSWORD") s.password = v;
      if (k == "MARLOX_PG_DATA") s.data = v;
    }
    return s;
  }();
  return server;
}

namespace {

void ignoreNotice(void*, const char*) {}

PGconn* superuserAt(const std::string& host, const std::string& port, const std::string& db) {
  const char* keys[] = {"host", "port", "user", "dbname", nullptr};
  const char* vals[] = {host.c_str(), port.c_str(), "postgres", db.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  if (PQstatus(c) != CONNECTION_OK) {
    // The text belongs to the connection, so it must be copied before PQfinish frees it.
    const std::string msg = std::string("test db: ") + PQerrorMessage(c);
    PQfinish(c);
    fail(msg);
  }
  PQsetNoticeProcessor(c, ignoreNotice, nullptr);
  return c;
}

PGconn* superuser(const std::string& db) {
  return superuserAt(PgServer::Get().host, PgServer::Get().port, db);
}

// Joins the fields of each row with '|'; a NULL leaves its place empty, so (1, NULL, x) becomes
// "1||x". A command that yields no rows returns an empty vector.
std::vector<std::string> run(PGconn* c, const std::string& sql) {
  std::unique_ptr<PGresult, ResFree> r(PQexec(c, sql.c_str()));
  const auto st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    fail("test SQL failed: " + sql + "\n" + PQresultErrorMessage(r.get()));
  }
  std::vector<std::string> rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    std::string line;
    for (int j = 0; j < PQnfields(r.get()); ++j) {
      if (j > 0) line += '|';
      line += PQgetvalue(r.get(), i, j);
    }
    rows.push_back(line);
  }
  return rows;
}

}  // namespace

std::vector<std::string> PgQuery(const std::string& db, const std::string& sql) {
  std::unique_ptr<PGconn, ConnFree> c(superuser(db));
  return run(c.get(), sql);
}

std::vector<std::string> PgQueryAt(const std::string& host, const std::string& port,
                                   const std::string& db, const std::string& sql) {
  std::unique_ptr<PGconn, ConnFree> c(superuserAt(host, port, db));
  return run(c.get(), sql);
}

bool NoStatementRunning(const std::string& db) {
  // Fifty polls 100 ms apart make the five seconds; the time of the queries comes on top. The poll
  // itself runs as "postgres", so it never counts as a marlox statement.
  for (int i = 0; i < 50; ++i) {
    if (PgQuery("postgres", "SELECT pid FROM pg_stat_activity WHERE datname = '" + db +
                                "' AND usename = 'marlox' AND state = 'active'")
            .empty()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

PgSession::PgSession(const std::string& db) : conn_(superuser(db)) {}
PgSession::~PgSession() { PQfinish(conn_); }
void PgSession::Exec(const std::string& sql) { (void)run(conn_, sql); }

TestDb::TestDb() {
  static std::atomic<int> counter{0};
  // The process id separates test programs running in parallel, the counter the databases within
  // one: process 4711 makes t_4711_0, then t_4711_1.
  name_ = "t_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  // PostgreSQL refuses to copy a template that other sessions are using, so no test may keep a
  // session open on vorlage.
  PgQuery("postgres", "CREATE DATABASE " + name_ + " TEMPLATE vorlage OWNER marlox");
}

TestDb::~TestDb() {
  try {
    // FORCE ends sessions still connected, which would otherwise make the drop fail. Exceptions
    // must not leave the destructor.
    PgQuery("postgres", "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
  }
}

std::string TestDb::Url() const {
  const PgServer& s = PgServer::Get();
  // The host is a directory path with slashes, so it goes into the query part and the authority
  // stays empty.
  return "postgresql:///" + name_ + "?host=" + s.host + "&port=" + s.port;
}

std::map<std::string, std::optional<std::string>> TestDb::Env() const {
  std::map<std::string, std::optional<std::string>> env = {
      {"MARLOX_DB_URL", Url()},
      {"MARLOX_DB_USER", "marlox"},
      {"MARLOX_DB_PASSWORD", PgServer::Get().password},
      {"MARLOX_SECRET_KEY", std::nullopt},
      {"MARLOX_RP_ID", std::nullopt}};
  for (const char* v : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGSERVICE",
                        "PGPASSFILE", "PGSSLMODE", "PGCONNECT_TIMEOUT", "PGOPTIONS"}) {
    env[v] = std::nullopt;
  }
  return env;
}

void TestDb::Exec(const std::string& sql) const { PgQuery(name_, sql); }

std::vector<std::string> TestDb::Rows(const std::string& sql) const { return PgQuery(name_, sql); }

std::string TestDb::Value(const std::string& sql) const {
  const auto rows = Rows(sql);
  if (rows.size() != 1) fail("expected one row from: " + sql);
  return rows[0];
}

}  // namespace marlox::testing
