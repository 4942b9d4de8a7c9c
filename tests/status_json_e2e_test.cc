// "marloxctl status --json" as a process against the test run's own
// PostgreSQL. Every document is read by jq, the JSON parser of the Debian
// package, and turned back into the table, which must be the table that
// "marloxctl status" prints for the same database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/jq.h"
#include "support/pg.h"
#include "support/prozess.h"
#include "support/usage.h"

namespace marlox::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The table, made by jq from the document: padding counted in characters,
// "-" where the document has null.
constexpr char kTabelle[] = R"jq(
def pad(n): tostring | . + (" " * ([n - length, 0] | max));
"Nodes",
(.nodes[] | "  " + (.id | pad(4)) + " " + (.hostname | pad(32)) + " " + (.status | pad(9)) + " "
  + ((.agent_version // "-") | pad(12)) + " "
  + (if .rollout_pending then "Rollout ausstehend (\(.applied_generation)/\(.desired_generation))"
     else "synchron" end)),
"", "Subscriptions",
(.subscriptions[] | "  " + (.id | pad(4)) + " " + (.name | pad(24)) + " " + (.unix_user | pad(10))
  + " " + ((.node // "-") | pad(32)) + " "
  + ((if .suspended then "gesperrt" else "aktiv" end) | pad(9)) + " \(.vhosts) Vhost(s)"),
"", "Domains",
(.domains[] | "  " + (.id | pad(4)) + " " + (.kind | pad(9)) + " " + (.hostname | pad(36)) + " "
  + (.runtime | pad(8)) + " " + (.vhost_mode | pad(14)) + " "
  + (if .enabled then "aktiv" else "deaktiviert" end))
)jq";

/// Whether every byte of `s` belongs to valid UTF-8.
bool utf8(std::string_view s) {
  std::u32string_view::size_type i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (int k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += static_cast<std::size_t>(n);
  }
  return true;
}

/// `status` and `status --json` on the same database: both succeed, the
/// document is valid UTF-8, and jq makes the table from it. The document.
std::string dokumentWieTabelle(const TestDb& db) {
  const auto tabelle = RunMarloxctl({"status"}, db.Env());
  const auto json = RunMarloxctl({"status", "--json"}, db.Env());
  EXPECT_EQ(tabelle.status, 0);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  EXPECT_TRUE(utf8(json.out)) << json.out;
  EXPECT_EQ(Jq({"-r", kTabelle}, json.out), tabelle.out);
  EXPECT_EQ(Jq({"-c", ".complete"}, json.out), "true\n");
  return json.out;
}

TEST(StatusJson, EmptyDatabase) {
  TestDb db;
  const std::string doc = dokumentWieTabelle(db);
  EXPECT_EQ(doc,
            "{\n  \"nodes\": [],\n  \"subscriptions\": [],\n  \"domains\": [],\n"
            "  \"complete\": true\n}\n");
  EXPECT_EQ(Jq({"-c", "."}, doc),
            "{\"nodes\":[],\"subscriptions\":[],\"domains\":[],\"complete\":true}\n");
}

// Each column and each NULL form; roles none, one and several; long,
// non-ASCII and control-character names; rows the table cannot show.
TEST(StatusJson, EveryColumnAndNullFormAsInTheTable) {
  TestDb db;
  db.Exec(
      "ALTER TABLE server ALTER COLUMN status DROP NOT NULL;"
      "ALTER TABLE subscription ALTER COLUMN suspended DROP NOT NULL;"
      "INSERT INTO server (hostname, status, agent_version, applied_generation, desired_generation)"
      " VALUES ('web1.example', 'ONLINE', '1.4.2', 4, 5),"
      "        ('düsseldorf-01.example', 'PENDING', NULL, 0, 0),"
      "        ('a-very-long-host-name-for-this-node.example', 'ONLINE', '-', 7, 7),"
      "        (E'tab\\there \"q\" back\\\\slash' || chr(1) || chr(127), 'ONLINE', '2.0', 1, 1),"
      "        ('ohne-status', NULL, '1.0', 0, 0);"
      "INSERT INTO server_role (server_id, role)"
      " VALUES (1, 'web'), (1, 'dns'), (1, 'db'), (3, 'mail'), (4, 'Ä-rolle'), (4, 'backup'),"
      "        (5, 'web');"
      "INSERT INTO subscription (name, unix_user, server_id, suspended)"
      " VALUES ('Müller GmbH', 'mueller', 1, false), ('Ohne Node', 'ohne', NULL, true),"
      "        ('Zweite', 'zweite', 2, false), ('Ungewiss', 'ungewiss', 1, NULL),"
      "        ('Vierte', 'vierte', 4, false);"
      "INSERT INTO vhost (hostname, runtime, vhost_mode, enabled, parent_id, subscription_id)"
      " VALUES ('mueller.de', 'php', 'standard', true, NULL, 1),"
      "        ('zweite.de', 'java', 'proxy', true, NULL, 3),"
      "        ('bücher.mueller.de', 'php', 'standard', true, 1, 1),"
      "        ('blog.mueller.de', 'php', 'standard', false, 1, 1),"
      "        ('kaputt.de', NULL, 'standard', true, NULL, 3);");
  const std::string doc = dokumentWieTabelle(db);
  EXPECT_EQ(Jq({"-c", ".nodes[] | [.id, .agent_version, .roles]"}, doc),
            "[1,\"1.4.2\",[\"db\",\"dns\",\"web\"]]\n"
            "[2,null,[]]\n"
            "[3,\"-\",[\"mail\"]]\n"
            "[4,\"2.0\",[\"backup\",\"Ä-rolle\"]]\n");
  EXPECT_EQ(Jq({"-c", ".nodes[0], .subscriptions[1], .domains[1]"}, doc),
            "{\"id\":1,\"hostname\":\"web1.example\",\"status\":\"ONLINE\",\"agent_version\":"
            "\"1.4.2\",\"applied_generation\":4,\"desired_generation\":5,\"rollout_pending\":true,"
            "\"roles\":[\"db\",\"dns\",\"web\"]}\n"
            "{\"id\":2,\"name\":\"Ohne Node\",\"unix_user\":\"ohne\",\"node\":null,\"suspended\":"
            "true,\"vhosts\":0}\n"
            "{\"id\":3,\"kind\":\"Subdomain\",\"hostname\":\"bücher.mueller.de\",\"runtime\":"
            "\"php\",\"vhost_mode\":\"standard\",\"enabled\":true,\"parent_id\":1}\n");
  EXPECT_EQ(Jq({"-c", "[.subscriptions[].node], [.domains[] | [.id, .kind, .parent_id]]"}, doc),
            "[\"web1.example\",null,\"düsseldorf-01.example\",\"tab\\there \\\"q\\\" "
            "back\\\\slash\\u0001\\u007f\"]\n"
            "[[1,\"Domain\",null],[3,\"Subdomain\",1],[4,\"Subdomain\",1],[2,\"Domain\",null]]\n");
  // One object to a line, the control characters escaped in place.
  EXPECT_THAT(doc, HasSubstr("\n    {\"id\": 4, \"hostname\": \"tab\\there \\\"q\\\" "
                             "back\\\\slash\\u0001\\u007f\", \"status\": \"ONLINE\", "));
}

// A database of no encoding hands over any bytes; those that are not UTF-8
// become U+FFFD, one for each byte.
TEST(StatusJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string name = "t_ascii_" + std::to_string(getpid());
  PgQuery("postgres", "CREATE DATABASE " + name +
                          " TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'"
                          " OWNER marlox");
  struct Weg {
    std::string db;
    ~Weg() {
      try {
        PgQuery("postgres", "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
      } catch (const std::exception&) {
      }
    }
  } weg{name};
  std::ifstream f(MARLOX_SOURCE_DIR "/tests/postgres/schema.sql");
  std::stringstream schema;
  schema << f.rdbuf();
  PgQuery(name, "SET ROLE marlox;" + schema.str() +
                    "INSERT INTO server (hostname, status) VALUES (E'a\\xffb\\xc3', 'ONLINE'),"
                    " (E'M\\xc3\\xbcller', 'ONLINE')");
  TestDb vorlage;  // for the settings of the binary
  auto env = vorlage.Env();
  env["MARLOX_DB_URL"] =
      "postgresql:///" + name + "?host=" + PgServer::Get().host + "&port=" + PgServer::Get().port;
  const auto r = RunMarloxctl({"status", "--json"}, env);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(utf8(r.out));
  EXPECT_EQ(Jq({"-r", ".nodes[].hostname"}, r.out), "a\uFFFDb\uFFFD\nMüller\n");
}

// An operator's environment that asks for another encoding changes the
// table's bytes, never the document's characters.
TEST(StatusJson, AnotherClientEncodingStillGivesUtf8) {
  TestDb db;
  db.Exec("INSERT INTO server (hostname, status) VALUES ('Müller', 'ONLINE')");
  auto env = db.Env();
  env["PGCLIENTENCODING"] = "LATIN1";
  const auto json = RunMarloxctl({"status", "--json"}, env);
  EXPECT_EQ(Jq({"-r", ".nodes[].hostname"}, json.out), "Müller\n");
  const auto tabelle = RunMarloxctl({"status"}, env);
  EXPECT_THAT(tabelle.out, HasSubstr("M\xfcller "));
}

// A failing statement: the document is closed with what came before it,
// "complete" is false, the server's message and the status are the table's.
TEST(StatusJson, FailingStatementClosesTheDocument) {
  struct Case {
    std::string breakage;
    int nodes;
    std::string err;
  } cases[] = {
      {"DROP TABLE server_role", 0,
       "ERROR: relation \"server_role\" does not exist (SQLSTATE 42P01)\n"},
      {"ALTER TABLE vhost RENAME COLUMN vhost_mode TO mode", 1,
       "ERROR: column \"vhost_mode\" does not exist (SQLSTATE 42703)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.breakage);
    TestDb db;
    db.Exec("INSERT INTO server (hostname, status) VALUES ('web1', 'ONLINE')");
    db.Exec(c.breakage);
    const auto r = RunMarloxctl({"status", "--json"}, db.Env());
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Jq({"-c", "[(.nodes | length), .subscriptions, .domains, .complete]"}, r.out),
              "[" + std::to_string(c.nodes) + ",[],[],false]\n");
  }
}

// Another session locks vhost once the subscriptions are being read and holds
// the lock past the deadline: the document has the nodes and subscriptions,
// no domains, and "complete": false; the status is the table's for a
// statement that the deadline ended.
TEST(StatusJson, LockOnVhostPastTheDeadline) {
  TestDb db;
  // Reading the subscriptions takes two seconds (a slow row policy), long
  // enough to queue the lock behind that statement: it is granted as the
  // statement ends, before the domains are read.
  db.Exec(
      "INSERT INTO server (hostname, status) VALUES ('web1', 'ONLINE');"
      "INSERT INTO subscription (name, unix_user, server_id)"
      " SELECT 'kunde' || g, 'k' || g, 1 FROM generate_series(1, 4) g;"
      "INSERT INTO vhost (hostname, subscription_id) VALUES ('kunde1.de', 1);"
      "CREATE FUNCTION langsam() RETURNS boolean VOLATILE LANGUAGE sql"
      "  AS $$ SELECT pg_sleep(0.5); SELECT true $$;"
      "ALTER TABLE subscription ENABLE ROW LEVEL SECURITY;"
      "ALTER TABLE subscription FORCE ROW LEVEL SECURITY;"
      "CREATE POLICY langsam ON subscription USING (langsam());");
  std::atomic<bool> fertig{false};
  std::string sperrfehler;
  std::thread sperre([&] {
    try {
      while (!fertig &&
             PgQuery("postgres", "SELECT 1 FROM pg_stat_activity WHERE datname = '" + db.name() +
                                     "' AND usename = 'marlox' AND state = 'active' AND query "
                                     "LIKE '%FROM subscription s%'")
                 .empty()) {
        std::this_thread::sleep_for(20ms);
      }
      if (fertig) return;
      PgSession holder(db.name());
      holder.Exec("BEGIN");
      holder.Exec("LOCK TABLE vhost IN ACCESS EXCLUSIVE MODE");
      while (!fertig) std::this_thread::sleep_for(50ms);
    } catch (const std::exception& e) {
      sperrfehler = e.what();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const auto r = RunMarloxctl({"status", "--json"}, db.Env());
  const auto took = std::chrono::steady_clock::now() - start;
  fertig = true;
  sperre.join();
  EXPECT_EQ(sperrfehler, "");
  EXPECT_EQ(r.err, "timeout expired\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_GE(took, 14s);
  EXPECT_EQ(Jq({"-c", "[(.nodes | length), (.subscriptions | map(.vhosts)), .domains, .complete]"},
               r.out),
            "[1,[1,0,0,0],[],false]\n");
  EXPECT_TRUE(NoStatementRunning(db.name()));
}

// Help, an option the set does not declare and a word left over: answered
// before anything connects; no option, the table.
TEST(StatusJson, OptionsAreReadBeforeAnythingConnects) {
  const std::string nichts = "\" wird nicht verstanden. Es wurde nichts verändert.\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {{"status", "--help"}, kStatusUsage, 0},
      {{"status", "-h"}, kStatusUsage, 0},
      {{"status", "--jsn"}, std::string("flag provided but not defined: -jsn\n") + kStatusUsage, 2},
      {{"status", "jetzt"}, "\"jetzt" + nichts, 2},
      {{"status", "--json", "jetzt"}, "\"jetzt" + nichts, 2},
      {{"status", "--json", "--dry-run"},
       std::string("flag provided but not defined: -dry-run\n") + kStatusUsage,
       2},
  };
  // A connection attempt would be refused and say so on standard error.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = RunMarloxctl(c.args, {{"MARLOX_DB_URL", "postgresql://127.0.0.1:1/marlox"}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
}  // namespace marlox::testing
