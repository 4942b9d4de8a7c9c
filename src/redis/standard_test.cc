// StandardinstanzAbsichern against fake systemctl, id, usermod and redis-cli
// (alone on PATH) and the fixed paths in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "redis/redis.h"
#include "support/prozess.h"
#include "support/signalflagge.h"

namespace marlox::redis {
namespace {

namespace mt = marlox::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both account names are present, so the expected calls below name _rspamd unless a test rewrites
// this file.
constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "_rspamd:x:101:103::/var/lib/rspamd:/bin/false\n"
    "rspamd:x:102:104::/nonexistent:/usr/sbin/nologin\n";

// Starts each test on a node with the server program installed, group redis present, rspamd's user
// outside it and no drop-in yet. The fakes write their calls to one shared log, so comparing Log()
// checks both which programs ran and in what order, across all of them.
class StandardTest : public ::testing::Test {
 protected:
  // The defaults let every step succeed; a test replaces only the fake or file whose behaviour it
  // is about.
  void SetUp() override {
    mt::WriteFile(p_.server, "", 0755);
    mt::WriteFile(p_.passwd, kPasswd);
    mt::WriteFile(p_.group, "root:x:0:\nredis:x:110:\n");
    Systemctl("");
    Fake("redis-cli", "echo PONG");
    // Called as "id -nG _rspamd", the fake prints its second argument, the user's own name, as the
    // only group. The user is therefore no member and usermod gets planned.
    Fake("id", "echo \"$2\"");
    Fake("usermod", "exit 0");
  }
  // Calling it again for the same name replaces the earlier fake; the log goes on until a test
  // removes it.
  void Fake(const std::string& name, const std::string& body) {
    mt::WriteLoggingScript(t_ / "bin", name, t_ / "log", body);
  }
  /// systemctl with extra `case "$1"` branches; everything else succeeds.
  void Systemctl(const std::string& branches) {
    // Without a matching branch systemctl prints nothing and exits 0: is-active then means
    // running, and the empty answer to show means no reload is owed.
    Fake("systemctl", "case \"$1\" in\n" + branches + "\nesac\nexit 0");
  }
  std::string Log() { return mt::ReadFileIfAny(t_ / "log"); }
  std::string Dropin() { return DropinDatei(p_); }
  std::string Sock() { return p_.socket; }
  std::string Ping() { return "redis-cli -s " + Sock() + " ping\n"; }
  std::string Geschrieben() {
    return Dropin() + " geschrieben (kein TCP-Port, Socket " + Sock() + ").\n";
  }

  // Must stay the first member: p_ and path_ are initialised from it, and it has to outlive them.
  mt::TempDir t_;
  /// The step's paths, in the temporary directory.
  Pfade p_{.dropin_verzeichnis = t_ / "systemd/redis-server.service.d",
           .server = t_ / "redis-server",
           .socket = t_ / "redis-server.sock",
           .passwd = t_ / "passwd",
           .group = t_ / "group",
           .proc = t_ / "proc"};
  const mt::ScopedPath path_{t_ / "bin"};  // the fakes alone
};

// These constants are the log lines the fake systemctl leaves, written out in full so that a
// changed argument fails the comparison.
constexpr const char* kActive = "systemctl is-active --quiet redis-server\n";
constexpr const char* kGeladen = "systemctl show -p NeedDaemonReload redis-server\n";
constexpr const char* kRspamdProzess =
    "systemctl show -p MainPID -p ExecMainStartTimestamp --timestamp=us+utc rspamd\n";
// One planned restart shows up as two calls, since reset-failed comes before it; the try-restart
// of rspamd does the same.
constexpr const char* kRestart =
    "systemctl reset-failed redis-server\nsystemctl restart redis-server\n";
constexpr const char* kStatus = "systemctl status --no-pager -n 20 redis-server\n";
constexpr const char* kRspamdRestart =
    "systemctl reset-failed rspamd\nsystemctl try-restart rspamd\n";

// The log holds questions only, in the order the plan asks them: reload owed, the user's groups,
// rspamd's process, server running, socket answering. Nothing in it changes the node.
TEST_F(StandardTest, AlreadySecuredChangesNothing) {
  mt::WriteFile(Dropin(), std::string(kDropin));
  Fake("id", "echo '_rspamd redis'");
  const Report r = StandardinstanzAbsichern(p_, 0s);
  EXPECT_EQ(r.text,
            Dropin() + " steht bereits richtig.\nredis-server antwortet bereits am Socket.\n");
  EXPECT_TRUE(r.error.ok());
  EXPECT_TRUE(StandardAbgesichert(p_));
  EXPECT_EQ(Log(), kGeladen + std::string("id -nG _rspamd\n") + kRspamdProzess + kActive + Ping());
}

// What a run killed before its restarts leaves: a drop-in that systemd has
// not loaded (the server answering at the socket of an earlier drop-in
// proves nothing), and rspamd's user in group redis while the running rspamd
// started without it. Both are finished; a rspamd holding the group or not
// running is left alone.
TEST_F(StandardTest, FinishesWhatAnEarlierRunLeft) {
  mt::WriteFile(Dropin(), std::string(kDropin));
  Fake("id", "echo '_rspamd redis'");
  // Group 1100 begins with redis's number 110 but is another group, so process 77 counts as
  // lacking redis; process 78 holds 110 itself.
  mt::WriteFile(t_ / "proc/77/status", "Name:\trspamd\nGroups:\t103 1100 \nNSpid:\t77\n");
  mt::WriteFile(t_ / "proc/78/status", "Name:\trspamd\nGroups:\t103 110\n");
  // neu_laden and pid are what the fake systemctl answers to show; text and aufrufe are the report
  // and the log expected from it.
  struct Fall {
    const char* name;
    const char* neu_laden;
    const char* pid;
    std::string text, aufrufe;
  } faelle[] = {
      {"neither", "no", "78",
       Dropin() + " steht bereits richtig.\nredis-server antwortet bereits am Socket.\n",
       kGeladen + std::string("id -nG _rspamd\n") + kRspamdProzess + kActive + Ping()},
      {"rspamd not running", "no", "0",
       Dropin() + " steht bereits richtig.\nredis-server antwortet bereits am Socket.\n",
       kGeladen + std::string("id -nG _rspamd\n") + kRspamdProzess + kActive + Ping()},
      {"both", "yes", "77",
       Dropin() +
           " steht bereits richtig.\nsystemd hat die geänderte Unit noch nicht geladen.\n"
           "rspamd hat die Gruppe redis noch nicht übernommen.\n"
           "redis-server neu gestartet; antwortet an " +
           Sock() + ", Port 6379 ist zu.\nrspamd neu gestartet, damit die Gruppe redis gilt.\n",
       kGeladen + std::string("id -nG _rspamd\n") + kRspamdProzess + kActive +
           "systemctl daemon-reload\n" + kRestart + Ping() + kRspamdRestart},
  };
  // The log is removed per case, or the calls of the case before would be compared as well. In
  // "both" the ping comes only after the restart: an owed daemon-reload makes the plan skip the
  // early question to the socket.
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    fs::remove(t_ / "log");
    // The calls read "show -p NeedDaemonReload ..." and "show -p MainPID ...", so the property
    // asked for is the third argument.
    Systemctl(std::string("show) case \"$3\" in NeedDaemonReload) echo NeedDaemonReload=") +
              f.neu_laden + ";; MainPID) echo MainPID=" + f.pid + ";; esac;;");
    const Report r = StandardinstanzAbsichern(p_, 0s);
    EXPECT_EQ(r.text, f.text);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(Log(), f.aufrufe);
  }
}

TEST_F(StandardTest, FreshNodeGetsDropinGroupAndRestarts) {
  Fake("id", "echo '_rspamd redis2'");  // a look-alike group is no membership
  // The fake's word shows that the output of a successful daemon-reload reaches the report. It
  // arrives without its line feed, which is why "reloaded" and the next line run together in the
  // expected text.
  Systemctl("daemon-reload) echo reloaded;;");
  const Report r = StandardinstanzAbsichern(p_, 0s);
  EXPECT_EQ(r.text, Geschrieben() + "reloaded" +
                        "_rspamd ist jetzt in der Gruppe redis.\n"
                        "redis-server neu gestartet; antwortet an " +
                        Sock() +
                        ", Port 6379 ist zu.\n"
                        "rspamd neu gestartet, damit die Gruppe redis gilt.\n");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(mt::ReadFile(Dropin()), kDropin);
  struct stat st;
  ASSERT_EQ(stat(Dropin().c_str(), &st), 0);
  // The file gets the mode the plan passes, 0644; the directory, which did not exist before, ends
  // up with 0755.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(p_.dropin_verzeichnis.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Freshly written: restarted without asking the socket first.
  EXPECT_EQ(Log(), "id -nG _rspamd\n" + std::string(kActive) +
                       "systemctl daemon-reload\nusermod -aG redis _rspamd\n" + kRestart + Ping() +
                       kRspamdRestart);
}

// The drop-in is compared byte for byte, so one missing line feed is enough for a rewrite, a
// reload and a restart. Without an rspamd user in passwd, id, usermod and the rspamd restart all
// drop out of the log.
TEST_F(StandardTest, DropinWithoutItsLastLineFeedIsRewritten) {
  mt::WriteFile(Dropin(), std::string(kDropin.substr(0, kDropin.size() - 1)));
  mt::WriteFile(p_.passwd, "root:x:0:0:root:/root:/bin/bash\n");  // no rspamd user
  const Report r = StandardinstanzAbsichern(p_, 0s);
  EXPECT_EQ(r.text, Geschrieben() + "redis-server neu gestartet; antwortet an " + Sock() +
                        ", Port 6379 ist zu.\n");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(mt::ReadFile(Dropin()), kDropin);
  EXPECT_EQ(Log(), kActive + std::string("systemctl daemon-reload\n") + kRestart + Ping());
}

// Covers a server that restarts but never answers, with and without an earlier drop-in to restore,
// and a restart that itself fails. With the right drop-in already in place this run wrote nothing,
// so there is nothing to undo: the file stays and no second reload or restart follows.
TEST_F(StandardTest, NoAnswerAfterRestartPutsTheEarlierDropinBack) {
  struct Case {
    const char* name;
    std::optional<std::string> vorher;  // nullopt: no drop-in file
    bool restart_fails;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"other content", "[Service]\nExecStart=\n", true},
      {"in place", std::string(kDropin), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(t_ / "log");
    fs::remove(Dropin());
    // 0640 differs from the 0644 of a fresh drop-in, so the mode check below can tell a restored
    // file from a newly made one.
    if (c.vorher) mt::WriteFile(Dropin(), *c.vorher, 0640);
    mt::WriteFile(p_.passwd, "");
    Fake("redis-cli", "echo 'Could not connect' >&2; exit 1");
    // In the second case the restart inside the undo fails too, yet "Job failed" is expected only
    // once: the output of undo calls is kept out of the report.
    Systemctl(std::string(c.restart_fails ? "restart) echo 'Job failed' >&2; exit 1;;\n" : "") +
              "status) printf '%s\\n' '* redis-server.service' '   Active: failed'; exit 3;;");
    const Report r = StandardinstanzAbsichern(p_, 0s);

    // An absent file (nullopt) also compares unequal to the drop-in, so it counts as written by
    // this run.
    const bool geschrieben = c.vorher != std::string(kDropin);
    std::string text = geschrieben ? Geschrieben() : Dropin() + " steht bereits richtig.\n";
    if (c.restart_fails) text += "Job failed";
    text +=
        "redis-server kam nicht am Socket hoch; der vorherige Stand wird wieder eingesetzt.\n"
        "* redis-server.service\n   Active: failed";
    EXPECT_EQ(r.text, text);
    ASSERT_FALSE(r.error.ok());
    // The same message for a failed restart and for a silent socket, since both actions get it
    // from nichtHochgekommen.
    EXPECT_EQ(r.error.message(), "redis-server antwortet nach dem Neustart nicht an " + Sock());

    // With a freshly written drop-in the socket is not asked before the restart, because an answer
    // would come from a server on the old settings. With the drop-in in place it is asked once
    // first, and the failing answer leads to the restart.
    std::string calls = geschrieben ? kActive + std::string("systemctl daemon-reload\n")
                                    : kGeladen + std::string(kActive) + Ping();
    calls += kRestart;
    // A failed restart ends the run's forward steps, so the socket check after it never asks.
    if (!c.restart_fails) calls += Ping();
    calls += kStatus;
    // The undo reloads before it restarts; the other way round the server would start once more on
    // the unit systemd still had loaded from the new drop-in.
    if (geschrieben) calls += "systemctl daemon-reload\n" + std::string(kRestart);
    EXPECT_EQ(Log(), calls);
    EXPECT_EQ(fs::exists(Dropin()), c.vorher.has_value());
    if (c.vorher) {
      EXPECT_EQ(mt::ReadFile(Dropin()), *c.vorher);
      // Put back through a temporary file beside it, keeping the file's mode.
      EXPECT_EQ(fs::status(Dropin()).permissions(), fs::perms(0640));
      EXPECT_FALSE(fs::exists(files::TempName(Dropin())));
    }
  }
}

// A refused reload restores the file alone. systemd still has its earlier units, so the log ends
// with the one failed daemon-reload: no second reload, no usermod and no restart.
TEST_F(StandardTest, FailedDaemonReloadPutsTheEarlierDropinBack) {
  for (const std::optional<std::string>& vorher :
       {std::optional<std::string>(), std::optional<std::string>("alt\n")}) {
    fs::remove(t_ / "log");
    fs::remove(Dropin());
    if (vorher) mt::WriteFile(Dropin(), *vorher);
    Systemctl("daemon-reload) echo 'Access denied' >&2; exit 1;;");
    const Report r = StandardinstanzAbsichern(p_, 0s);
    EXPECT_EQ(r.text, Geschrieben() + "Access denied");
    ASSERT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.message(), "systemctl daemon-reload ist fehlgeschlagen");
    EXPECT_EQ(Log(), "id -nG _rspamd\n" + std::string(kActive) + "systemctl daemon-reload\n");
    // Restoring means removing the file where there was none, and writing back the old bytes where
    // there was one.
    EXPECT_EQ(fs::exists(Dropin()), vorher.has_value());
    if (vorher) {
      EXPECT_EQ(mt::ReadFile(Dropin()), *vorher);
    }
  }
}

TEST_F(StandardTest, DropinThatCannotBeWrittenChangesNothing) {
  // A file where the drop-in directory's parent should be.
  p_.dropin_verzeichnis = t_ / "datei/redis-server.service.d";
  // A plain file stands where a directory is needed, so creating the drop-in directory fails. The
  // reading before it does not: the path counts as having no drop-in, and planning goes on to its
  // questions.
  mt::WriteFile(t_ / "datei", "x");
  Report r = StandardinstanzAbsichern(p_, 0s);
  EXPECT_EQ(r.text, "");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(), p_.dropin_verzeichnis + " ließ sich nicht anlegen: mkdir " +
                                   (t_ / "datei") + ": not a directory");
  // The system's own error stays attached as the cause beneath the readable message.
  ASSERT_NE(r.error.error().cause(), nullptr);

  // A directory where the drop-in file should be.
  p_.dropin_verzeichnis = t_ / "systemd/redis-server.service.d";
  // create_directories makes a directory at the file's own name. The reading fails on it, and
  // leseFehler gives that error the wording of a failed write.
  fs::create_directories(Dropin());
  r = StandardinstanzAbsichern(p_, 0s);
  EXPECT_EQ(r.text, "");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(),
            Dropin() + " ließ sich nicht schreiben: " + Dropin() + " ist keine reguläre Datei");
  EXPECT_FALSE(fs::exists(files::TempName(Dropin())));
  // Only the questions the first run asked before it acted; the second
  // stopped at the reading.
  EXPECT_EQ(Log(), "id -nG _rspamd\n" + std::string(kActive));
}

TEST_F(StandardTest, FailedUsermodStopsBeforeAnyRestart) {
  // A failing id is treated like an answer without the group: usermod is still tried, and its
  // failure is the one reported.
  Fake("id", "echo 'id: _rspamd: no such user' >&2; exit 1");
  Fake("usermod", "echo 'usermod: group redis locked' >&2; exit 10");
  const Report r = StandardinstanzAbsichern(p_, 0s);
  EXPECT_EQ(r.text, Geschrieben() + "usermod: group redis locked");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(), "_rspamd ließ sich nicht in die Gruppe redis aufnehmen");
  // The new drop-in stays although the run failed. systemd has already loaded it and the usermod
  // action asks for no undo, so only the steps after it are dropped, among them both restarts.
  EXPECT_EQ(mt::ReadFile(Dropin()), kDropin);
  EXPECT_EQ(Log(), "id -nG _rspamd\n" + std::string(kActive) +
                       "systemctl daemon-reload\nusermod -aG redis _rspamd\n");
}

// The last step fails after the others took effect: the membership line and the socket line remain
// in the report, followed by systemctl's words. The server answered at once and was not restarted,
// so rspamd's restart depends on the new membership alone.
TEST_F(StandardTest, FailedRspamdRestart) {
  mt::WriteFile(Dropin(), std::string(kDropin));
  Fake("id", "echo rspamd");
  Systemctl("try-restart) echo 'rspamd.service: failed' >&2; exit 1;;");
  const Report r = StandardinstanzAbsichern(p_, 0s);
  EXPECT_EQ(r.text, Dropin() +
                        " steht bereits richtig.\n_rspamd ist jetzt in der Gruppe redis.\n"
                        "redis-server antwortet bereits am Socket.\nrspamd.service: failed");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(), "rspamd ließ sich nicht neu starten");
}

TEST_F(StandardTest, ServerMissingOrStoppedIsNotRestarted) {
  // Only "rspamd" exists; it is added, and restarted even without a server restart.
  mt::WriteFile(p_.passwd, "rspamd:x:102:104::/nonexistent:/usr/sbin/nologin\n");
  // Without the server program the plan does not even ask whether the unit is active, so the log
  // has no is-active call.
  fs::remove(p_.server);
  Report r = StandardinstanzAbsichern(p_, 0s);
  EXPECT_EQ(r.text,
            Geschrieben() +
                "rspamd ist jetzt in der Gruppe redis.\n"
                "redis-server ist nicht eingespielt; der Drop-in gilt ab dem ersten Start.\n"
                "rspamd neu gestartet, damit die Gruppe redis gilt.\n");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(Log(), "id -nG rspamd\nsystemctl daemon-reload\nusermod -aG redis rspamd\n" +
                       std::string(kRspamdRestart));

  // The second run keeps the drop-in the first one wrote, hence "steht bereits richtig" below.
  fs::remove(t_ / "log");
  mt::WriteFile(p_.server, "", 0755);
  mt::WriteFile(p_.group, "root:x:0:\n");  // no group redis: nobody is added
  // A non-zero exit from is-active means not running: neither a ping nor a restart follows, and
  // the run still succeeds. Without group redis the lookup stops before id is called.
  Systemctl("is-active) exit 3;;");
  r = StandardinstanzAbsichern(p_, 0s);
  EXPECT_EQ(r.text, Dropin() +
                        " steht bereits richtig.\n"
                        "redis-server läuft nicht; der Drop-in gilt ab dem nächsten Start.\n");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(Log(), kGeladen + std::string(kActive));
}

}  // namespace
}  // namespace marlox::redis

namespace marlox::redis {
namespace {

// A signal while the step waits for the server at the socket: the waiting
// redis-cli is ended, and the drop-in this run wrote is put back as after a
// server that did not come up (systemd reloaded, the server restarted).
TEST_F(StandardTest, SignalDuringTheSocketWaitPutsTheEarlierDropinBack) {
  // One case per signal, and with them both ways back: removing the drop-in where there was none,
  // and restoring an earlier one.
  struct Fall {
    int sig;
    const char* name;
    std::optional<std::string> vorher;
  } faelle[] = {{SIGINT, "INT", std::nullopt}, {SIGTERM, "TERM", "[Service]\nExecStart=\n"}};
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    fs::remove(t_ / "log");
    fs::remove(Dropin());
    if (f.vorher) mt::WriteFile(Dropin(), *f.vorher);
    // Created anew in each round, so a signal from the round before cannot count for this one.
    const mt::SignalFlagge flagge(f.sig);
    // The fake signals the process that started it, then turns into a sleep that outlasts the 15 s
    // deadline. exec keeps this one process, so ending it leaves no child behind, and /bin/sleep
    // needs its full path because PATH holds the fakes alone.
    Fake("redis-cli", std::string("kill -") + f.name + " $PPID; exec /bin/sleep 30");
    const Report r = StandardinstanzAbsichern(p_, 15s, flagge.Lauf());
    EXPECT_TRUE(flagge.Da());
    EXPECT_EQ(r.text, Geschrieben() +
                          "_rspamd ist jetzt in der Gruppe redis.\n"
                          "redis-server kam nicht am Socket hoch; der vorherige Stand wird wieder "
                          "eingesetzt.\n");
    ASSERT_FALSE(r.error.ok());
    // The interrupted wait reports the same error as an expired one, because signal_wie_fehler
    // treats the signal as a failure of the action.
    EXPECT_EQ(r.error.message(), "redis-server antwortet nach dem Neustart nicht an " + Sock());
    // One ping only, then status, reload and restart: the undo runs to its end although the signal
    // has already come. The membership in group redis stays, and the planned rspamd restart is no
    // longer begun.
    EXPECT_EQ(Log(), "id -nG _rspamd\n" + std::string(kActive) +
                         "systemctl daemon-reload\nusermod -aG redis _rspamd\n" + kRestart +
                         Ping() + kStatus + "systemctl daemon-reload\n" + kRestart);
    EXPECT_EQ(fs::exists(Dropin()), f.vorher.has_value());
    if (f.vorher) {
      EXPECT_EQ(mt::ReadFile(Dropin()), *f.vorher);
    }
    // The restore has finished as well, with no temporary file left beside the drop-in.
    EXPECT_FALSE(fs::exists(files::TempName(Dropin())));
  }
}

}  // namespace
}  // namespace marlox::redis
