// StandardinstanzAbsichern against fake systemctl, id, usermod and redis-cli
// (alone on PATH) and the fixed paths in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "redis/redis.h"
#include "support/prozess.h"

namespace marlox::redis {
namespace {

namespace mt = marlox::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "_rspamd:x:101:103::/var/lib/rspamd:/bin/false\n"
    "rspamd:x:102:104::/nonexistent:/usr/sbin/nologin\n";

class StandardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mt::WriteFile(p_.server, "", 0755);
    mt::WriteFile(p_.passwd, kPasswd);
    mt::WriteFile(p_.group, "root:x:0:\nredis:x:110:\n");
    Systemctl("");
    Fake("redis-cli", "echo PONG");
    Fake("id", "echo \"$2\"");
    Fake("usermod", "exit 0");
  }
  void Fake(const std::string& name, const std::string& body) {
    mt::WriteLoggingScript(t_ / "bin", name, t_ / "log", body);
  }
  /// systemctl with extra `case "$1"` branches; everything else succeeds.
  void Systemctl(const std::string& branches) {
    Fake("systemctl", "case \"$1\" in\n" + branches + "\nesac\nexit 0");
  }
  std::string Log() { return mt::ReadFileIfAny(t_ / "log"); }
  std::string Dropin() { return DropinDatei(p_); }
  std::string Sock() { return p_.socket; }
  std::string Ping() { return "redis-cli -s " + Sock() + " ping\n"; }
  std::string Geschrieben() {
    return Dropin() + " geschrieben (kein TCP-Port, Socket " + Sock() + ").\n";
  }

  mt::TempDir t_;
  /// The step's paths, in the temporary directory.
  Pfade p_{.dropin_verzeichnis = t_ / "systemd/redis-server.service.d",
           .server = t_ / "redis-server",
           .socket = t_ / "redis-server.sock",
           .passwd = t_ / "passwd",
           .group = t_ / "group"};
  const mt::ScopedPath path_{t_ / "bin"};  // the fakes alone
};

constexpr const char* kActive = "systemctl is-active --quiet redis-server\n";
constexpr const char* kRestart =
    "systemctl reset-failed redis-server\nsystemctl restart redis-server\n";
constexpr const char* kStatus = "systemctl status --no-pager -n 20 redis-server\n";
constexpr const char* kRspamdRestart =
    "systemctl reset-failed rspamd\nsystemctl try-restart rspamd\n";

TEST_F(StandardTest, AlreadySecuredChangesNothing) {
  mt::WriteFile(Dropin(), std::string(kDropin));
  Fake("id", "echo '_rspamd redis'");
  const Report r = StandardinstanzAbsichern(p_, 0s);
  EXPECT_EQ(r.text,
            Dropin() + " steht bereits richtig.\nredis-server antwortet bereits am Socket.\n");
  EXPECT_TRUE(r.error.ok());
  EXPECT_TRUE(StandardAbgesichert(p_));
  EXPECT_EQ(Log(), "id -nG _rspamd\n" + std::string(kActive) + Ping());
}

TEST_F(StandardTest, FreshNodeGetsDropinGroupAndRestarts) {
  Fake("id", "echo '_rspamd redis2'");  // a look-alike group is no membership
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
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(p_.dropin_verzeichnis.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Freshly written: restarted without asking the socket first.
  EXPECT_EQ(Log(), "systemctl daemon-reload\nid -nG _rspamd\nusermod -aG redis _rspamd\n" +
                       std::string(kActive) + kRestart + Ping() + kRspamdRestart);
}

TEST_F(StandardTest, DropinWithoutItsLastLineFeedIsRewritten) {
  mt::WriteFile(Dropin(), std::string(kDropin.substr(0, kDropin.size() - 1)));
  mt::WriteFile(p_.passwd, "root:x:0:0:root:/root:/bin/bash\n");  // no rspamd user
  const Report r = StandardinstanzAbsichern(p_, 0s);
  EXPECT_EQ(r.text, Geschrieben() + "redis-server neu gestartet; antwortet an " + Sock() +
                        ", Port 6379 ist zu.\n");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(mt::ReadFile(Dropin()), kDropin);
  EXPECT_EQ(Log(), "systemctl daemon-reload\n" + std::string(kActive) + kRestart + Ping());
}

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
    if (c.vorher) mt::WriteFile(Dropin(), *c.vorher, 0640);
    mt::WriteFile(p_.passwd, "");
    Fake("redis-cli", "echo 'Could not connect' >&2; exit 1");
    Systemctl(std::string(c.restart_fails ? "restart) echo 'Job failed' >&2; exit 1;;\n" : "") +
              "status) printf '%s\\n' '* redis-server.service' '   Active: failed'; exit 3;;");
    const Report r = StandardinstanzAbsichern(p_, 0s);

    const bool geschrieben = c.vorher != std::string(kDropin);
    std::string text = geschrieben ? Geschrieben() : Dropin() + " steht bereits richtig.\n";
    if (c.restart_fails) text += "Job failed";
    text +=
        "redis-server kam nicht am Socket hoch; der vorherige Stand wird wieder eingesetzt.\n"
        "* redis-server.service\n   Active: failed";
    EXPECT_EQ(r.text, text);
    ASSERT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.message(), "redis-server antwortet nach dem Neustart nicht an " + Sock());

    std::string calls = geschrieben ? "systemctl daemon-reload\n" + std::string(kActive)
                                    : std::string(kActive) + Ping();
    calls += kRestart;
    if (!c.restart_fails) calls += Ping();
    calls += kStatus;
    if (geschrieben) calls += "systemctl daemon-reload\n" + std::string(kRestart);
    EXPECT_EQ(Log(), calls);
    EXPECT_EQ(fs::exists(Dropin()), c.vorher.has_value());
    if (c.vorher) {
      EXPECT_EQ(mt::ReadFile(Dropin()), *c.vorher);
      // Put back through a temporary file beside it, keeping the file's mode.
      EXPECT_EQ(fs::status(Dropin()).permissions(), fs::perms(0640));
      EXPECT_FALSE(fs::exists(Dropin() + ".marlox-neu"));
    }
  }
}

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
    EXPECT_EQ(Log(), "systemctl daemon-reload\n");
    EXPECT_EQ(fs::exists(Dropin()), vorher.has_value());
    if (vorher) {
      EXPECT_EQ(mt::ReadFile(Dropin()), *vorher);
    }
  }
}

TEST_F(StandardTest, DropinThatCannotBeWrittenChangesNothing) {
  // A file where the drop-in directory's parent should be.
  p_.dropin_verzeichnis = t_ / "datei/redis-server.service.d";
  mt::WriteFile(t_ / "datei", "x");
  Report r = StandardinstanzAbsichern(p_, 0s);
  EXPECT_EQ(r.text, "");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(), p_.dropin_verzeichnis + " ließ sich nicht anlegen: mkdir " +
                                   (t_ / "datei") + ": not a directory");
  ASSERT_NE(r.error.error().cause(), nullptr);

  // A directory where the drop-in file should be.
  p_.dropin_verzeichnis = t_ / "systemd/redis-server.service.d";
  fs::create_directories(Dropin());
  r = StandardinstanzAbsichern(p_, 0s);
  EXPECT_EQ(r.text, "");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(),
            Dropin() + " ließ sich nicht schreiben: open " + Dropin() + ": is a directory");
  EXPECT_EQ(Log(), "");
}

TEST_F(StandardTest, FailedUsermodStopsBeforeAnyRestart) {
  Fake("id", "echo 'id: _rspamd: no such user' >&2; exit 1");
  Fake("usermod", "echo 'usermod: group redis locked' >&2; exit 10");
  const Report r = StandardinstanzAbsichern(p_, 0s);
  EXPECT_EQ(r.text, Geschrieben() + "usermod: group redis locked");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(), "_rspamd ließ sich nicht in die Gruppe redis aufnehmen");
  EXPECT_EQ(mt::ReadFile(Dropin()), kDropin);
  EXPECT_EQ(Log(), "systemctl daemon-reload\nid -nG _rspamd\nusermod -aG redis _rspamd\n");
}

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
  fs::remove(p_.server);
  Report r = StandardinstanzAbsichern(p_, 0s);
  EXPECT_EQ(r.text,
            Geschrieben() +
                "rspamd ist jetzt in der Gruppe redis.\n"
                "redis-server ist nicht eingespielt; der Drop-in gilt ab dem ersten Start.\n"
                "rspamd neu gestartet, damit die Gruppe redis gilt.\n");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(Log(), "systemctl daemon-reload\nid -nG rspamd\nusermod -aG redis rspamd\n" +
                       std::string(kRspamdRestart));

  fs::remove(t_ / "log");
  mt::WriteFile(p_.server, "", 0755);
  mt::WriteFile(p_.group, "root:x:0:\n");  // no group redis: nobody is added
  Systemctl("is-active) exit 3;;");
  r = StandardinstanzAbsichern(p_, 0s);
  EXPECT_EQ(r.text, Dropin() +
                        " steht bereits richtig.\n"
                        "redis-server läuft nicht; der Drop-in gilt ab dem nächsten Start.\n");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(Log(), kActive);
}

}  // namespace
}  // namespace marlox::redis
