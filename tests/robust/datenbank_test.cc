// The Control Plane database going away under the tool: the session ended by
// the server while "status" streams its rows, and the server restarted or
// stopped between two commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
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

}  // namespace
}  // namespace marlox
