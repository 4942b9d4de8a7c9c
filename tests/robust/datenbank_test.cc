// The Control Plane database going away under the tool: the session ended by
// the server while "status" streams its rows, and the server restarted or
// stopped between two commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/pg.h"
#include "support/prozess.h"

namespace marlox {
namespace {

namespace mt = marlox::testing;
using namespace std::chrono_literals;

// Makes the server hand out two rows of one statement and then wait on an
// advisory lock held by the test, so the session can be ended exactly
// mid-stream. The views keep the statements' order by an index scan (sorting
// is switched off for the database), so the first rows leave before the wait.
void HaltNachZweiZeilen(const mt::TestDb& db) {
  db.Exec("ALTER DATABASE " + db.name() +
          " SET enable_sort = off;"
          "SET ROLE marlox;"
          "CREATE FUNCTION robust_warte(id bigint, marke text) RETURNS boolean LANGUAGE plpgsql "
          "VOLATILE AS $$ BEGIN"
          "  IF id = 3 AND current_query() LIKE marke THEN PERFORM pg_advisory_lock_shared(4711);"
          "  END IF; RETURN true; END $$;"
          "ALTER TABLE server RENAME TO server_daten;"
          "CREATE VIEW server AS SELECT * FROM server_daten"
          "  WHERE robust_warte(id, '%desired_generation FROM server ORDER BY id');"
          "ALTER TABLE vhost RENAME TO vhost_daten;"
          "CREATE INDEX ON vhost_daten ((coalesce(parent_id, id)), id);"
          "CREATE VIEW vhost AS SELECT * FROM vhost_daten"
          "  WHERE robust_warte(id, '%FROM vhost ORDER BY coalesce(parent_id, id), id');");
}

/// The server process of the binary's session once it waits on the lock.
std::string WartendeSitzung(const mt::TestDb& db) {
  for (int i = 0; i < 400; ++i) {
    const auto pids =
        mt::PgQuery("postgres", "SELECT pid FROM pg_stat_activity WHERE datname = '" + db.name() +
                                    "' AND usename = 'marlox' AND wait_event = 'advisory'");
    if (!pids.empty()) return pids[0];
    std::this_thread::sleep_for(25ms);
  }
  return "";
}

const char* kNode = "  %d    web%d.example                     ONLINE    1.4.2        synchron\n";

std::string Node(int i) {
  std::string s = kNode;
  s.replace(s.find("%d"), 2, std::to_string(i));
  s.replace(s.find("%d"), 2, std::to_string(i));
  return s;
}

std::string Domain(int i) {
  return "  " + std::to_string(i) + "    Domain    d" + std::to_string(i) +
         ".example                           php      standard       aktiv\n";
}

TEST(DatenbankFehler, SessionEndedWhileStatusStreamsRows) {
  struct Fall {
    const char* name;
    std::string out, err;
  } faelle[] = {
      // The section ends where the rows stopped, with the server's message;
      // the next statement finds the connection gone.
      {"nodes", "Nodes\n" + Node(1) + Node(2) + "\nSubscriptions\n",
       "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)\n"
       "connection is closed\n"},
      // The last section: the report is incomplete, and must not pass as done.
      {"domains",
       "Nodes\n" + Node(1) + Node(2) + Node(3) +
           "\nSubscriptions\n"
           "  1    s1                       s1         web1.example                     aktiv     "
           "3 Vhost(s)\n"
           "\nDomains\n" +
           Domain(1) + Domain(2),
       "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)\n"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    mt::TestDb db;
    db.Exec(
        "INSERT INTO server (hostname, status, agent_version) VALUES"
        " ('web1.example', 'ONLINE', '1.4.2'), ('web2.example', 'ONLINE', '1.4.2'),"
        " ('web3.example', 'ONLINE', '1.4.2');"
        "INSERT INTO subscription (name, unix_user, server_id) VALUES ('s1', 's1', 1);"
        "INSERT INTO vhost (hostname, subscription_id) VALUES ('d1.example', 1),"
        " ('d2.example', 1), ('d3.example', 1);");
    HaltNachZweiZeilen(db);
    if (std::string(f.name) == "nodes") {
      // Only the nodes statement stops; the domains one runs through.
      db.Exec("CREATE OR REPLACE VIEW vhost AS SELECT * FROM vhost_daten");
    } else {
      db.Exec("CREATE OR REPLACE VIEW server AS SELECT * FROM server_daten");
    }
    mt::PgSession halter(db.name());
    halter.Exec("SELECT pg_advisory_lock(4711)");
    auto lauf =
        std::async(std::launch::async, [&] { return mt::RunMarloxctl({"status"}, db.Env()); });
    const std::string pid = WartendeSitzung(db);
    ASSERT_NE(pid, "") << "the status session never reached the wait";
    mt::PgQuery("postgres", "SELECT pg_terminate_backend(" + pid + ")");
    const mt::RunOutcome o = lauf.get();
    EXPECT_EQ(o.out, f.out);
    EXPECT_EQ(o.err, f.err);
    EXPECT_EQ(o.status, 1);
  }
}

/// A PostgreSQL server of this test alone, started with the fixture's own
/// script: the shared server must stay up for the tests that run beside it.
class EigenerServer {
 public:
  EigenerServer() : state_(t_ / "state") {
    if (Skript("start").status != 0) throw std::runtime_error("private server did not start");
    std::ifstream in(state_ + "/env");
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) werte_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~EigenerServer() { Skript("stop"); }
  EigenerServer(const EigenerServer&) = delete;
  EigenerServer& operator=(const EigenerServer&) = delete;

  /// pg_ctl with `verb` ("stop", "restart"); restart reuses the start options.
  void PgCtl(const std::string& verb) {
    const std::string daten = werte_["MARLOX_PG_DATA"];
    mt::RunSpec aufruf;
    aufruf.argv = {"/usr/lib/postgresql/15/bin/pg_ctl",
                 "-D",
                 daten + "/data",
                 "-l",
                 daten + "/server.log",
                 "-w",
                 "-m",
                 "fast",
                 verb};
    if (::geteuid() == 0) aufruf.argv.insert(aufruf.argv.begin(), {"runuser", "-u", "postgres", "--"});
    const mt::RunOutcome o = mt::RunProcess(aufruf);
    ASSERT_EQ(o.status, 0) << verb << ": " << o.out << o.err;
  }

  /// Runs SQL as the superuser in the schema database "vorlage".
  void Sql(const std::string& sql) {
    mt::RunSpec aufruf;
    aufruf.argv = {"/usr/lib/postgresql/15/bin/psql",
                 "-X",
                 "-q",
                 "-v",
                 "ON_ERROR_STOP=1",
                 "-h",
                 werte_["MARLOX_PG_HOST"],
                 "-p",
                 werte_["MARLOX_PG_PORT"],
                 "-U",
                 "postgres",
                 "-d",
                 "vorlage",
                 "-c",
                 sql};
    const mt::RunOutcome o = mt::RunProcess(aufruf);
    ASSERT_EQ(o.status, 0) << o.err;
  }

  std::map<std::string, std::optional<std::string>> Env() {
    std::map<std::string, std::optional<std::string>> env = {
        {"MARLOX_DB_URL", "postgresql:///vorlage?host=" + werte_["MARLOX_PG_HOST"] +
                              "&port=" + werte_["MARLOX_PG_PORT"]},
        {"MARLOX_DB_USER", "marlox"},
        {"MARLOX_DB_PASSWORD", werte_["MARLOX_PG_PASSWORD"]}};
    for (const char* v : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGSERVICE",
                          "PGPASSFILE", "PGSSLMODE", "PGCONNECT_TIMEOUT", "PGOPTIONS"}) {
      env[v] = std::nullopt;
    }
    return env;
  }
  std::string Socket() {
    return werte_["MARLOX_PG_HOST"] + "/.s.PGSQL." + werte_["MARLOX_PG_PORT"];
  }

 private:
  mt::RunOutcome Skript(const std::string& verb) {
    mt::RunSpec aufruf;
    aufruf.argv = {std::string(MARLOX_SOURCE_DIR) + "/tests/postgres/server", verb, state_};
    return mt::RunProcess(aufruf);
  }

  mt::TempDir t_;
  std::string state_;
  std::map<std::string, std::string> werte_;
};

// Every command opens its own connection: a restart between two commands
// costs nothing, a stopped server is a clear error, and once it is back
// the next command works as before.
TEST(DatenbankFehler, ServerRestartedOrStoppedBetweenCommands) {
  EigenerServer server;
  server.Sql(
      "INSERT INTO server (hostname, status, agent_version) VALUES "
      "('web1.example', 'ONLINE', '1.4.2')");
  const std::string bericht = "Nodes\n" + Node(1) + "\nSubscriptions\n\nDomains\n";
  const std::string weg = "Datenbankzugriff nicht möglich: connection to server on socket \"" +
                          server.Socket() +
                          "\" failed: No such file or directory\n\tIs the server running locally "
                          "and accepting connections on that socket?\n";
  struct Schritt {
    const char* vorher;  // pg_ctl verb before the command, or nullptr
    std::string out, err;
    int status;
  } schritte[] = {
      {nullptr, bericht, "", 0},
      {"restart", bericht, "", 0},
      {"stop", "", weg, 1},
      {"restart", bericht, "", 0},
  };
  for (const Schritt& s : schritte) {
    SCOPED_TRACE(s.vorher ? s.vorher : "first");
    if (s.vorher) server.PgCtl(s.vorher);
    const mt::RunOutcome o = mt::RunMarloxctl({"status"}, server.Env());
    EXPECT_EQ(o.out, s.out);
    EXPECT_EQ(o.err, s.err);
    EXPECT_EQ(o.status, s.status);
  }
}

}  // namespace
}  // namespace marlox
