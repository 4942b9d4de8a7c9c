// The node lock with real processes: the built marloxctl runs in private
// mount namespaces that share one /run (and so one lock file), W-007 held in
// its fake `cscli collections install` until the test lets it go.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/prozess.h"

namespace marlox {
namespace {

namespace fs = std::filesystem;
namespace mt = marlox::testing;
using namespace std::chrono_literals;

constexpr const char* kW007 = "W-007-crowdsec-kollektionen";
constexpr const char* kZweck =
    "W-007-crowdsec-kollektionen: Richtet fehlende CrowdSec-Kollektionen aus dem Hub ein -- auf "
    "bestehenden Nodes crowdsecurity/dovecot -- und lädt CrowdSec neu. Ohne sie sperrt CrowdSec "
    "nicht, wer über IMAP oder POP3 Passwörter rät. Ein Node ohne CrowdSec bleibt unverändert.\n";
constexpr const char* kListe =
    "{\"collections\":[{\"name\":\"crowdsecurity/nginx\"},{\"name\":\"crowdsecurity/apache2\"},"
    "{\"name\":\"crowdsecurity/sshd\"},{\"name\":\"crowdsecurity/postfix\"},"
    "{\"name\":\"crowdsecurity/wordpress\"},{\"name\":\"crowdsecurity/base-http-scenarios\"},"
    "{\"name\":\"crowdsecurity/http-cve\"}]}";

std::string Abgelehnt(const std::string& pid) {
  return "Auf diesem Node arbeitet gerade ein anderer Lauf von marloxctl (PID " + pid +
         "). Es wurde nichts verändert.\n";
}

/// A node for the runs: /run, /var/lib and /opt of the test; fake cscli
/// (whose install writes its parent's id to "haelt" and waits for "weiter")
/// and systemctl; a retention file and one WildFly file old enough to go.
class Sperre : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
    const std::string log = "printf '%s\\n' \"$(basename \"$0\") $*\" >> '" + (t / "log") + "'\n";
    mt::WriteScript(t / "bin", "systemctl", log + "exit 0\n");
    mt::WriteScript(t / "bin", "cscli",
                    log +
                        "case \"$2\" in\n"
                        "list) ls -l /proc/self/fd >> '" +
                        (t / "fds") + "'; printf '%s' '" + kListe +
                        "';;\n"
                        "install) echo $PPID > '" +
                        (t / "haelt.neu") + "'; mv '" + (t / "haelt.neu") + "' '" + (t / "haelt") +
                        "'\n"
                        "  i=0; while [ ! -e '" +
                        (t / "weiter") +
                        "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done;;\n"
                        "esac\nexit 0\n");
    fs::create_directories(t / "run");
    mt::WriteFile(t / "varlib/marlox/protokolle.json",
                  "{\"aufbewahrung\": {\"keepDays\": 30, \"wildflyKeepDays\": 1}}");
    mt::WriteFile(t / "opt/wildfly/standalone/log/server.log.1", "alt");
    fs::last_write_time(t / "opt/wildfly/standalone/log/server.log.1",
                        fs::file_time_type::clock::now() - 48h);
  }

  mt::RunOutcome Lauf(const std::vector<std::string>& args) {
    return mt::RunMarloxctlWithBinds(
        {{t / "run", "/run"}, {t / "varlib", "/var/lib"}, {t / "opt", "/opt"}}, args,
        {{"PATH", mt::PathWith(t / "bin")}});
  }

  /// W-007 started in the background; returns once it holds the node (its
  /// install runs) with its process id.
  std::string Halten(std::future<mt::RunOutcome>& erster) {
    erster = std::async(std::launch::async, [this] { return Lauf({"wanderung", kW007}); });
    for (int i = 0; i < 3000 && !fs::exists(t / "haelt"); ++i) std::this_thread::sleep_for(10ms);
    std::string pid = mt::ReadFileIfAny(t / "haelt");
    if (!pid.empty()) pid.pop_back();
    return pid;
  }

  mt::TempDir t;
};

TEST_F(Sperre, ASecondStepAndTheCleanupAreRefusedWhileAStepHoldsTheNode) {
  std::future<mt::RunOutcome> erster;
  const std::string pid = Halten(erster);
  ASSERT_FALSE(pid.empty()) << "the first run never reached its install";
  const std::string log = mt::ReadFile(t / "log");

  for (const std::vector<std::string>& args : {std::vector<std::string>{"wanderung", kW007},
                                               {"wanderung", "W-002-nginx-dateigrenze"},
                                               {"logs", "aufraeumen"}}) {
    SCOPED_TRACE(args.back());
    const auto beginn = std::chrono::steady_clock::now();
    const mt::RunOutcome o = Lauf(args);
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, 5s);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, Abgelehnt(pid));
    EXPECT_EQ(o.status, 1);
  }
  // Nothing read, started or removed by them; the first still holds.
  EXPECT_EQ(mt::ReadFile(t / "log"), log);
  EXPECT_TRUE(fs::exists(t / "opt/wildfly/standalone/log/server.log.1"));
  ASSERT_EQ(erster.wait_for(0s), std::future_status::timeout);

  // What only looks runs beside it.
  const mt::RunOutcome vorschau = Lauf({"logs", "vorschau"});
  EXPECT_EQ(vorschau.status, 0) << vorschau.err;
  EXPECT_EQ(Lauf({"wanderung", "W-001-selbsttest"}).status, 0);

  mt::WriteFile(t / "weiter", "");
  const mt::RunOutcome o = erster.get();
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            std::string(kZweck) + "Eingerichtet: crowdsecurity/dovecot\nCrowdSec neu geladen.\n");
  EXPECT_EQ(o.status, 0);
  // The lock was never a program's: cscli holds no descriptor of it.
  EXPECT_EQ(mt::ReadFile(t / "fds").find("marloxctl.lock"), std::string::npos)
      << mt::ReadFile(t / "fds");

  // Alone again, the cleanup runs.
  const mt::RunOutcome aufraeumen = Lauf({"logs", "aufraeumen"});
  EXPECT_EQ(aufraeumen.status, 0) << aufraeumen.err;
  EXPECT_FALSE(fs::exists(t / "opt/wildfly/standalone/log/server.log.1"));
}

TEST_F(Sperre, ARunKilledOutrightLeavesNoLock) {
  std::future<mt::RunOutcome> erster;
  const std::string pid = Halten(erster);
  ASSERT_FALSE(pid.empty()) << "the first run never reached its install";
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  mt::WriteFile(t / "weiter", "");
  EXPECT_EQ(erster.get().signal, SIGKILL);
  // The lock file is still there with the killed run's id, root's alone;
  // its lock is not.
  EXPECT_EQ(mt::ReadFile(t / "run/marlox/marloxctl.lock"), pid + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((t / "run/marlox/marloxctl.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  const mt::RunOutcome o = Lauf({"wanderung", kW007});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(mt::ReadFile(t / "run/marlox/marloxctl.lock"), pid + "\n");
  const mt::RunOutcome aufraeumen = Lauf({"logs", "aufraeumen"});
  EXPECT_EQ(aufraeumen.status, 0) << aufraeumen.err;
}

}  // namespace
}  // namespace marlox
