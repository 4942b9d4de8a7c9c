// Test support: the private PostgreSQL server of the test run (started by the
// CTest fixture "postgres", see tests/postgres/server) and a fresh database
// per test, copied from the schema template "vorlage".
//
// The fixture writes the server's socket directory, port and the password of
// the role "marlox" to <build>/tests/postgres/env; the environment variable
// MARLOX_PG_ENV names another such file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;

namespace marlox::testing {

struct PgServer {
  std::string host;  ///< socket directory
  std::string port;
  std::string password;  ///< of the role "marlox"
  std::string data;      ///< the server's directory; its log is data + "/server.log"
  static const PgServer& Get();
};

/// A new database with the Control Plane schema, dropped at the end of scope.
class TestDb {
 public:
  TestDb();
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  const std::string& name() const { return name_; }
  /// Connection URL for the role marlox (over the socket, password needed).
  std::string Url() const;
  /// MARLOX_DB_URL, MARLOX_DB_USER and MARLOX_DB_PASSWORD for the binary,
  /// MARLOX_SECRET_KEY and libpq's own PG* variables removed.
  std::map<std::string, std::optional<std::string>> Env() const;

  /// Runs SQL as the superuser; a failure fails the test (and throws).
  void Exec(const std::string& sql) const;
  /// Rows of a query as lines "a|b|c" (NULL as ""), like psql -At.
  std::vector<std::string> Rows(const std::string& sql) const;
  /// The single value of a query.
  std::string Value(const std::string& sql) const;

 private:
  std::string name_;
};

/// A superuser session that stays open (to hold a lock while a test runs).
class PgSession {
 public:
  explicit PgSession(const std::string& db);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;
  void Exec(const std::string& sql);

 private:
  ::pg_conn* conn_;
};

/// Waits up to five seconds until no session of the role marlox is running a
/// statement in database `db`; false when one still is.
bool NoStatementRunning(const std::string& db);

/// Runs SQL as the superuser in database `db`; returns rows as in `TestDb::Rows`.
std::vector<std::string> PgQuery(const std::string& db, const std::string& sql);

/// The same on the server with socket directory `host` and `port` (the standby).
std::vector<std::string> PgQueryAt(const std::string& host, const std::string& port,
                                   const std::string& db, const std::string& sql);

}  // namespace marlox::testing
