// "marloxctl status" as a process against the test run's own PostgreSQL.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/etc_schicht.h"
#include "support/jq.h"
#include "support/pg.h"
#include "support/prozess.h"

namespace marlox::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(Status, EmptyDatabase) {
  TestDb db;
  const auto r = RunMarloxctl({"status"}, db.Env());
  EXPECT_EQ(r.out, "Nodes\n\nSubscriptions\n\nDomains\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Status, ReportLines) {
  TestDb db;
  db.Exec(
      "INSERT INTO server (hostname, status, agent_version, applied_generation, desired_generation)"
      " VALUES ('web1.example', 'ONLINE', '1.4.2', 4, 5),"
      "        ('düsseldorf-01.example', 'PENDING', NULL, 0, 0),"
      "        ('a-very-long-host-name-for-this-node.example', 'ONLINE', '1.4.2', 7, 7);"
      "INSERT INTO subscription (name, unix_user, server_id, suspended)"
      " VALUES ('Müller GmbH', 'mueller', 1, false), ('Ohne Node', 'ohne', NULL, true),"
      "        ('Zweite', 'zweite', 2, false);"
      // A second domain made before the first one's subdomains, and one
      // whose runtime is missing, which cannot be shown.
      "INSERT INTO vhost (hostname, runtime, vhost_mode, enabled, parent_id, subscription_id)"
      " VALUES ('mueller.de', 'php', 'standard', true, NULL, 1),"
      "        ('zweite.de', 'java', 'proxy', true, NULL, 3),"
      "        ('bücher.mueller.de', 'php', 'standard', true, 1, 1),"
      "        ('blog.mueller.de', 'php', 'standard', false, 1, 1),"
      "        ('kaputt.de', NULL, 'standard', true, NULL, 3);");
  const auto r = RunMarloxctl({"status"}, db.Env());
  EXPECT_EQ(
      r.out,
      "Nodes\n"
      "  1    web1.example                     ONLINE    1.4.2        Rollout ausstehend (4/5)\n"
      "  2    düsseldorf-01.example            PENDING   -            synchron\n"
      "  3    a-very-long-host-name-for-this-node.example ONLINE    1.4.2        synchron\n"
      "\n"
      "Subscriptions\n"
      "  1    Müller GmbH              mueller    web1.example                     aktiv     "
      "3 Vhost(s)\n"
      "  2    Ohne Node                ohne       -                                gesperrt  "
      "0 Vhost(s)\n"
      "  3    Zweite                   zweite     düsseldorf-01.example            aktiv     "
      "2 Vhost(s)\n"
      "\n"
      "Domains\n"
      "  1    Domain    mueller.de                           php      standard       aktiv\n"
      "  3    Subdomain bücher.mueller.de                    php      standard       aktiv\n"
      "  4    Subdomain blog.mueller.de                      php      standard       "
      "deaktiviert\n"
      "  2    Domain    zweite.de                            java     proxy          aktiv\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Settings only from the Control Plane's environment file at its real place:
// a quoted JDBC URL, the password; the user line with spaces around "=" does
// not count, so the default user is taken.
TEST(Status, SettingsFromTheEnvironmentFile) {
  if (!EtcSchicht::Isoliert()) GTEST_SKIP() << "needs a private /etc";
  TestDb db;
  db.Exec("INSERT INTO server (hostname, status) VALUES ('web1', 'ONLINE')");
  EtcSchicht etc;
  etc.EnvDatei(
      "# Control Plane\nMARLOX_DB_URL=\"jdbc:postgresql://127.0.0.1:" + PgServer::Get().port + "/" +
      db.name() + "\"\nMARLOX_DB_USER = niemand\nMARLOX_DB_PASSWORD=" + PgServer::Get().password +
      "\n");
  auto env = db.Env();
  env["MARLOX_DB_URL"] = "";  // empty: the file's value counts
  env["MARLOX_DB_USER"] = std::nullopt;
  env["MARLOX_DB_PASSWORD"] = std::nullopt;
  const auto r = etc.Run({"status"}, env);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Nodes\n  1    web1                             ONLINE    -            synchron\n"
            "\nSubscriptions\n\nDomains\n");
  EXPECT_EQ(r.status, 0);
}

// An environment file that never ends, or is no file at all, counts as one
// whose first line is too long: nothing of it is read, the command goes on
// with the environment and the defaults.
TEST(Status, EnvironmentFileWithoutEnd) {
  if (!EtcSchicht::Isoliert()) GTEST_SKIP() << "needs a private /etc";
  TestDb db;
  db.Exec("INSERT INTO server (hostname, status) VALUES ('web1', 'ONLINE')");
  const std::string bericht =
      "Nodes\n  1    web1                             ONLINE    -            synchron\n"
      "\nSubscriptions\n\nDomains\n";
  for (const char* ziel : {"/dev/zero", "", "/dev/null"}) {
    SCOPED_TRACE(ziel);
    EtcSchicht etc;
    const std::string datei = etc.Oben() + "/marlox/control-plane.env";
    if (*ziel == '\0') {
      etc.EnvDatei(std::string(70000, 'x') + "\nMARLOX_DB_URL=postgresql://nirgends/x\n");
    } else {
      etc.EnvDatei("");
      std::filesystem::remove(datei);
      std::filesystem::create_symlink(ziel, datei);
    }
    const auto r = etc.Run({"status"}, db.Env());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, bericht);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Status, UnreadableRowsAreLeftOut) {
  TestDb db;
  // Columns that the report has no fallback for, made nullable here.
  db.Exec(
      "ALTER TABLE server ALTER COLUMN status DROP NOT NULL;"
      "ALTER TABLE subscription ALTER COLUMN suspended DROP NOT NULL;"
      "INSERT INTO server (hostname, status) VALUES ('a', NULL), ('b', 'ONLINE');"
      "INSERT INTO subscription (name, unix_user, suspended) VALUES ('x', 'x', NULL);");
  const auto r = RunMarloxctl({"status"}, db.Env());
  EXPECT_EQ(r.out,
            "Nodes\n"
            "  2    b                                ONLINE    -            synchron\n"
            "\nSubscriptions\n\nDomains\n");
  EXPECT_EQ(r.status, 0);
}

// A failing statement keeps what was written, puts the server's message on
// standard error and ends the report with status 1.
TEST(Status, FailingStatementEndsTheReport) {
  struct Case {
    std::string breakage, out, err;
  } cases[] = {
      {"DROP TABLE server CASCADE", "Nodes\n",
       "ERROR: relation \"server\" does not exist (SQLSTATE 42P01)\n"},
      {"ALTER TABLE subscription RENAME COLUMN unix_user TO login", "Nodes\n\nSubscriptions\n",
       "ERROR: column s.unix_user does not exist (SQLSTATE 42703)\n"},
      {"ALTER TABLE vhost RENAME COLUMN vhost_mode TO mode", "Nodes\n\nSubscriptions\n\nDomains\n",
       "ERROR: column \"vhost_mode\" does not exist (SQLSTATE 42703)\n"},
  };
  for (const auto& c : cases) {
    TestDb db;
    db.Exec(c.breakage);
    const auto r = RunMarloxctl({"status"}, db.Env(), true);
    EXPECT_EQ(r.out, c.out + c.err) << c.breakage;
    EXPECT_EQ(r.status, 1) << c.breakage;
  }
}

TEST(Status, UnreachableDatabase) {
  TestDb db;
  auto env = db.Env();
  env["MARLOX_DB_URL"] = "jdbc:postgresql://127.0.0.1:1/marlox";
  const auto r = RunMarloxctl({"status"}, env);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Datenbankzugriff nicht möglich: connection to server at \"127.0.0.1\", port 1 failed: "
            "Connection refused\n\tIs the server running on that host and accepting TCP/IP "
            "connections?\n");
  EXPECT_EQ(r.status, 1);
}

TEST(Status, FailedLoginShowsNoSecret) {
  TestDb db;
  auto env = db.Env();
  env["MARLOX_DB_URL"] = "postgresql://127.0.0.1:" + PgServer::Get().port + "/" + db.name();
  env["MARLOX_DB_PASSWORD"] = "Sehr-Geheim-4711";
  env["MARLOX_SECRET_KEY"] = "Schluessel-0815";
  const auto r = RunMarloxctl({"status"}, env);
  EXPECT_EQ(r.err, "Datenbankzugriff nicht möglich: connection to server at \"127.0.0.1\", port " +
                       PgServer::Get().port +
                       " failed: FATAL:  password authentication failed for user \"marlox\"\n");
  EXPECT_THAT(r.err + r.out, Not(HasSubstr("Geheim")));
  EXPECT_THAT(r.err + r.out, Not(HasSubstr("Schluessel")));
  EXPECT_EQ(r.status, 1);
}

// A server that accepts the connection and never answers: the deadline ends
// the command.
TEST(Status, ServerThatNeverAnswers) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);  // the kernel completes the handshake; nobody reads
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  TestDb db;
  auto env = db.Env();
  env["MARLOX_DB_URL"] = "postgresql://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  const auto start = std::chrono::steady_clock::now();
  const auto r = RunMarloxctl({"status"}, env);
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Datenbankzugriff nicht möglich: timeout expired\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 30s);
}

// A statement blocked by another session's lock stops at the deadline, and
// the server no longer works on it afterwards.
TEST(Status, BlockedStatementIsCancelledAtTheDeadline) {
  TestDb db;
  db.Exec("INSERT INTO server (hostname, status) VALUES ('web1', 'ONLINE')");
  PgSession holder(db.name());
  holder.Exec("BEGIN");
  holder.Exec("LOCK TABLE subscription IN ACCESS EXCLUSIVE MODE");
  const auto start = std::chrono::steady_clock::now();
  const auto r = RunMarloxctl({"status"}, db.Env());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.out,
            "Nodes\n  1    web1                             ONLINE    -            synchron\n"
            "\nSubscriptions\n");
  EXPECT_EQ(r.err, "timeout expired\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 30s);
  // The lock is still held: only a cancel can have ended the waiting statement.
  EXPECT_TRUE(NoStatementRunning(db.name()));
}

// The deadline passing while rows arrive cuts that section short with the
// time-out's message; the next statement then fails with it as well. The
// table, and the document of the same database.
TEST(Status, DeadlineWhileRowsArrive) {
  TestDb db;
  // Rows of about 9 KB leave the server one by one, a second apart, in id
  // order (an index scan, filtered by a slow row policy).
  db.Exec(
      "INSERT INTO server (hostname, status) SELECT repeat('n', 9000), 'ONLINE'"
      "  FROM generate_series(1, 40);"
      "CREATE FUNCTION langsam() RETURNS boolean VOLATILE LANGUAGE sql"
      "  AS $$ SELECT pg_sleep(1); SELECT true $$;"
      "ALTER TABLE server ENABLE ROW LEVEL SECURITY;"
      "ALTER TABLE server FORCE ROW LEVEL SECURITY;"
      "CREATE POLICY langsam ON server USING (langsam());"
      "ALTER DATABASE " +
      db.name() + " SET enable_sort = off");
  const auto r = RunMarloxctl({"status"}, db.Env());
  EXPECT_THAT(r.out, StartsWith("Nodes\n  1    nnnn"));
  EXPECT_THAT(r.out, ::testing::EndsWith("ONLINE    -            synchron\n\nSubscriptions\n"));
  const auto lines = std::count(r.out.begin(), r.out.end(), '\n');
  EXPECT_GE(lines, 1 + 5 + 2);   // some nodes came in time
  EXPECT_LE(lines, 1 + 20 + 2);  // and not all of them
  EXPECT_EQ(r.err, "timeout expired\ntimeout expired\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(NoStatementRunning(db.name()));

  // The document of the same event: the nodes array ends where the rows did,
  // the document is closed, messages and status are the table's.
  const auto j = RunMarloxctl({"status", "--json"}, db.Env());
  EXPECT_EQ(j.err, r.err);
  EXPECT_EQ(j.status, r.status);
  const std::string n = Jq({"-c", ".nodes | length"}, j.out);
  EXPECT_GE(std::atoi(n.c_str()), 5);
  EXPECT_LE(std::atoi(n.c_str()), 20);
  EXPECT_EQ(Jq({"-c", "[.subscriptions, .domains, .complete]"}, j.out), "[[],[],false]\n");
  EXPECT_TRUE(NoStatementRunning(db.name()));
}

}  // namespace
}  // namespace marlox::testing
