// The Control Plane connection as an operator meets it: hosts that do not
// answer, a standby named first, a name server that hangs, Ctrl-C during a
// lock wait and a reader that stops reading. marloxctl runs as a process
// against the test run's primary and its streaming standby, all on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "support/cp_fall.h"
#include "support/netz.h"

namespace marlox::testing {
namespace {

using namespace std::chrono_literals;
using Uhr = std::chrono::steady_clock;

double sekundenSeit(Uhr::time_point t0) {
  return std::chrono::duration<double>(Uhr::now() - t0).count();
}

std::string primaer() { return "127.0.0.1:" + PgServer::Get().port; }

class Verbindung : public CpFall {
 protected:
  void SetUp() override {
    CpFall::SetUp();
    if (IsSkipped()) return;
    db.Exec(
        "INSERT INTO app_user (username, status, failed_logins, locked_until) "
        "VALUES ('gesperrt', 'LOCKED', 5, now() + interval '1 hour')");
  }

  /// MARLOX_DB_URL over TCP to `hosts` (host:port, comma-separated) and `query`.
  Env Url(const std::string& hosts, const std::string& query) const {
    std::string url = "postgresql://" + hosts + "/" + db.name();
    if (!query.empty()) url += "?" + query;
    return {{"MARLOX_DB_URL", url}};
  }

  /// Whether the account is still locked as `SetUp` left it.
  bool nochGesperrt() const {
    return db.Value(
               "SELECT status || failed_logins || (locked_until > now()) FROM app_user "
               "WHERE username = 'gesperrt'") == "LOCKED5true";
  }

  /// Enough rows for a report of more than a megabyte.
  void grosserBericht() {
    db.Exec(
        "INSERT INTO server (hostname, status) SELECT 'node-' || g || '.example', 'ONLINE' "
        "FROM generate_series(1, 20000) g;"
        "INSERT INTO subscription (name, unix_user, server_id) SELECT 'Kunde ' || g, 'k' || g, g "
        "FROM generate_series(1, 5000) g;"
        "INSERT INTO vhost (hostname, runtime, vhost_mode, enabled, subscription_id) "
        "SELECT 'domain-' || g || '.example', 'php', 'standard', true, g FROM "
        "generate_series(1, 5000) g");
  }

  /// Runs `auth unlock` and notes its wall time in the test's record.
  RunOutcome unlock(const Env& env, double& sekunden) {
    const auto t0 = Uhr::now();
    RunOutcome r = Run({"auth", "unlock", "--user", "gesperrt"}, env);
    sekunden = sekundenSeit(t0);
    RecordProperty("wall_seconds", std::to_string(sekunden));
    std::cout << "[ wall time ] " << sekunden << " s\n";
    return r;
  }
};

// Hosts that accept and never answer get connect_timeout each, or without
// it a fair share of what is left of the 15 s; a refused one costs nothing.
TEST_F(Verbindung, FailoverPastHostsThatDoNotAnswer) {
  StummerListener stumm;
  GeschlossenerPort zu;
  const std::string s = "127.0.0.1:" + std::to_string(stumm.port());
  const std::string z = "127.0.0.1:" + std::to_string(zu.port());
  struct Fall {
    std::string hosts, query;
    double min, max;
  } faelle[] = {
      {s + "," + primaer(), "connect_timeout=2&target_session_attrs=read-write", 1.9, 4},
      {s + "," + primaer(), "", 7.4, 9.5},
      {z + "," + s + "," + primaer(), "", 7.4, 9.5},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.hosts + "?" + f.query);
    double t = 0;
    const auto r = unlock(Url(f.hosts, f.query), t);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Konto gesperrt entsperrt.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(t, f.min);
    EXPECT_LT(t, f.max);
    db.Exec("UPDATE app_user SET status = 'LOCKED' WHERE username = 'gesperrt'");
  }
}

TEST_F(Verbindung, AllHostsFailedNamesEachHost) {
  StummerListener stumm;
  GeschlossenerPort zu;
  const std::string z = std::to_string(zu.port()), s = std::to_string(stumm.port());
  double t = 0;
  const auto r = unlock(Url("127.0.0.1:" + z + ",127.0.0.1:" + s, "connect_timeout=2"), t);
  EXPECT_EQ(r.err, "Datenbankzugriff nicht möglich: connection to server at \"127.0.0.1\", port " +
                       z +
                       " failed: Connection refused\n"
                       "\tIs the server running on that host and accepting TCP/IP connections?\n"
                       "connection to server at \"127.0.0.1\", port " +
                       s + " failed: timeout expired\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_GE(t, 1.9);
  EXPECT_LT(t, 4);
  EXPECT_TRUE(nochGesperrt());
}

// The standby accepts the login but is read-only: read-write goes on to the
// primary, and the change lands there.
TEST_F(Verbindung, StandbyFirstLandsOnThePrimary) {
  const PgStandby& sb = PgStandby::Get();
  ASSERT_TRUE(sb.Hat(db.name()));
  const std::string standby = "127.0.0.1:" + sb.port;
  double t = 0;
  const auto r = unlock(Url(standby + "," + primaer(), "target_session_attrs=read-write"), t);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Konto gesperrt entsperrt.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(t, 3);
  EXPECT_FALSE(nochGesperrt());
  // Without the attribute the standby is taken and refuses the change.
  db.Exec("UPDATE app_user SET status = 'LOCKED' WHERE username = 'gesperrt'");
  const auto ro = unlock(Url(standby + "," + primaer(), ""), t);
  EXPECT_EQ(ro.err,
            "Konto konnte nicht entsperrt werden: ERROR: cannot execute UPDATE in a read-only "
            "transaction (SQLSTATE 25006)\n");
  EXPECT_EQ(ro.status, 1);
}

// A name server that never answers (resolv.conf says 30 s per try) costs no
// more than the host's share of the deadline, and the error says what failed.
TEST_F(Verbindung, NameLookupIsBoundedByTheDeadline) {
  if (!EtcSchicht::Isoliert()) GTEST_SKIP() << "needs a private /etc for resolv.conf";
  StummerResolver ns;
  if (!ns.ok()) GTEST_SKIP() << "no UDP port 53 on a loopback address can be bound here";
  WriteFile(etc.Oben() + "/resolv.conf", ns.ResolvConf());
  WriteFile(etc.Oben() + "/hosts", "127.0.0.1 localhost\n");
  const std::string name = "db.antwortet-nie.test";
  double t = 0;
  auto r = unlock(Url(name + ":5432", "connect_timeout=2"), t);
  EXPECT_EQ(r.err, "Datenbankzugriff nicht möglich: could not translate host name \"" + name +
                       "\" to address: timeout expired\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_GE(t, 1.9);
  EXPECT_LT(t, 4);
  // Without connect_timeout the lookup takes its half of the 15 s, then the
  // second host is reached.
  r = unlock(Url(name + ":5432," + primaer(), ""), t);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(t, 7.4);
  EXPECT_LT(t, 9.5);
}

// Ctrl-C (and its kin) while `auth unlock` waits for a lock: the statement is
// cancelled on the server, so it cannot commit once the lock goes.
TEST_F(Verbindung, SignalDuringLockWaitCancelsTheStatement) {
  if (::access("/etc/marlox/control-plane.env", F_OK) == 0) {
    GTEST_SKIP() << "a real /etc/marlox/control-plane.env would be read by the background run";
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    PgSession sperre(db.name());
    sperre.Exec("BEGIN; SELECT 1 FROM app_user WHERE username = 'gesperrt' FOR UPDATE");
    Hintergrund h({MARLOX_BIN, "auth", "unlock", "--user", "gesperrt"}, Umgebung());
    bool wartet = false;
    for (int i = 0; i < 100 && !wartet; ++i) {
      wartet = !PgQuery("postgres", "SELECT 1 FROM pg_stat_activity WHERE datname = '" + db.name() +
                                        "' AND wait_event_type = 'Lock'")
                    .empty();
      if (!wartet) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(wartet);
    const auto t0 = Uhr::now();
    h.Signal(sig);
    ASSERT_TRUE(h.EndetBinnen(3s));
    EXPECT_LT(sekundenSeit(t0), 2);
    h.LeseAlles();
    EXPECT_EQ(h.status, 128 + sig);
    EXPECT_EQ(h.out, "");
    EXPECT_EQ(h.err, std::string("Abgebrochen durch SIG") + sigabbrev_np(sig) + ".\n");
    sperre.Exec("COMMIT");
    EXPECT_TRUE(NoStatementRunning(db.name()));
    EXPECT_TRUE(nochGesperrt());
  }
}

// A reader that stops reading holds neither the session nor the report: the
// session ends within the deadline, the lines wait on disk, every byte comes.
TEST_F(Verbindung, StalledReaderDoesNotHoldTheSession) {
  if (::access("/etc/marlox/control-plane.env", F_OK) == 0) {
    GTEST_SKIP() << "a real /etc/marlox/control-plane.env would be read by the background run";
  }
  grosserBericht();
  const auto gelesen = RunMarloxctl({"status"}, Umgebung());
  ASSERT_EQ(gelesen.status, 0) << gelesen.err;
  ASSERT_GT(gelesen.out.size(), 1u << 20);
  const auto t0 = Uhr::now();
  Hintergrund h({MARLOX_BIN, "status"}, Umgebung());
  std::this_thread::sleep_until(t0 + 16s);
  EXPECT_EQ(PgQuery("postgres", "SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                                    db.name() + "' AND usename = 'marlox'"),
            std::vector<std::string>{"0"});
  std::this_thread::sleep_until(t0 + 30s);
  h.LeseAlles();
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.status, 0);
  EXPECT_TRUE(h.out == gelesen.out) << h.out.size() << " bytes instead of " << gelesen.out.size();
}

// A signal while the held-back report waits for its reader ends the command
// as one during a statement does: the reader gets a beginning of the report.
TEST_F(Verbindung, SignalWhileTheReportWaitsForItsReader) {
  if (::access("/etc/marlox/control-plane.env", F_OK) == 0) {
    GTEST_SKIP() << "a real /etc/marlox/control-plane.env would be read by the background run";
  }
  grosserBericht();
  const auto gelesen = RunMarloxctl({"status"}, Umgebung());
  ASSERT_EQ(gelesen.status, 0) << gelesen.err;
  const std::string sitzungen = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                                db.name() + "' AND usename = 'marlox'";
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Hintergrund h({MARLOX_BIN, "status"}, Umgebung());
    // The session ends once the rows are on disk; from then on the command
    // only waits for its reader.
    std::this_thread::sleep_for(200ms);
    bool geschlossen = false;
    for (int i = 0; i < 150 && !geschlossen; ++i) {
      geschlossen = PgQuery("postgres", sitzungen) == std::vector<std::string>{"0"};
      if (!geschlossen) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(geschlossen);
    ASSERT_FALSE(h.EndetBinnen(200ms));
    h.Signal(sig);
    ASSERT_TRUE(h.EndetBinnen(3s));
    h.LeseAlles();
    EXPECT_EQ(h.status, 128 + sig);
    EXPECT_EQ(h.err, std::string("Abgebrochen durch SIG") + sigabbrev_np(sig) + ".\n");
    EXPECT_LT(h.out.size(), gelesen.out.size());
    EXPECT_EQ(gelesen.out.compare(0, h.out.size(), h.out), 0);
  }
}

}  // namespace
}  // namespace marlox::testing
