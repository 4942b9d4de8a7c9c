// rspamd's Redis settings against fake rspamadm and systemctl (alone on
// PATH), with the settings directory and the Redis drop-in in a temporary
// directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "base/files.h"
#include "mail/mail.h"
#include "redis/redis.h"
#include "support/prozess.h"
#include "support/signalflagge.h"

namespace marlox::mail {
namespace {

namespace mt = marlox::testing;
namespace fs = std::filesystem;

// Runs the whole path from judging the settings file to restarting rspamd and compares four
// things: the report text, the error, the file left on disk and the log of program calls. The
// fixture starts with a matching Redis drop-in, so the socket is the wanted address unless a test
// changes the drop-in. Both fakes append to one log, which therefore also proves the order of
// calls and that nothing ran after a failure. Tests replace a fake or prepare the settings file
// first, then call RspamdRedisNachziehen.
constexpr const char* kNichts =
    "Rspamd ist auf diesem Node nicht von Marlox eingerichtet; nichts zu tun.\n";
// One planned try-restart shows up as two calls, with reset-failed ahead of it.
constexpr const char* kRestart = "systemctl reset-failed rspamd\nsystemctl try-restart rspamd\n";

TEST(RedisConf, TheFourLinesForSocketAndTcp) {
  EXPECT_EQ(redisConf(true),
            std::string(files::kVerwaltet) +
                "\n# Gemeinsamer Redis fuer Bayes, Versand-Grenze und Greylisting.\n"
                "servers = \"/run/redis/redis-server.sock\";\n"
                "timeout = 2s;\n");
  // The socket path has 28 characters and the TCP address 14, so the two files differ by exactly
  // 14 bytes.
  EXPECT_EQ(redisConf(true).size(), 154u);
  EXPECT_EQ(redisConf(false).size(), 140u);
  EXPECT_NE(redisConf(false).find("\nservers = \"127.0.0.1:6379\";\ntimeout = 2s;\n"),
            std::string::npos);
}

class RspamdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Exactly these bytes make the instance count as listening on its socket only; one additional
    // line feed is enough to switch the wanted address to TCP.
    mt::WriteFile(redis::DropinDatei(redis_), std::string(redis::kDropin));
    Fake("rspamadm", "exit 0");
    Fake("systemctl", "exit 0");
  }
  // Calling it again for the same name replaces the script but keeps the log, so tests that run
  // several cases remove the log themselves.
  void Fake(const std::string& name, const std::string& body) {
    mt::WriteLoggingScript(t_ / "bin", name, t_ / "log", body);
  }
  // Empty when no fake has run yet, because the log does not exist until the first call.
  std::string Log() { return mt::ReadFileIfAny(t_ / "log"); }
  std::string Conf() { return t_ / "local.d/redis.conf"; }
  // The name under which new settings are written before the rename; tests block it or check that
  // nothing is left there.
  std::string Temp() { return files::TempName(Conf()); }

  // Declared first, since the members below take their paths from it; it is also destroyed last.
  mt::TempDir t_;
  const Pfade p_{.rspamd_lokal = t_ / "local.d"};
  redis::Pfade redis_{.dropin_verzeichnis = t_ / "redis-server.service.d"};
  // With nothing else on PATH, deleting the fake rspamadm makes it unavailable even on a host that
  // has rspamd installed.
  const mt::ScopedPath path_{t_ / "bin"};  // the fakes alone
};

TEST_F(RspamdTest, FilesTheNodeDoesNotManageAreLeftAlone) {
  EXPECT_EQ(RspamdRedisNachziehen(p_, redis_).text, kNichts);  // no settings file

  // The address is a valid one; what makes the file foreign is the missing marker at its start.
  const std::string von_hand = "servers = \"127.0.0.1:6379\";\n";
  mt::WriteFile(Conf(), von_hand);
  Report r = RspamdRedisNachziehen(p_, redis_);
  EXPECT_EQ(r.text, kNichts);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(mt::ReadFile(Conf()), von_hand);

  // Managed, but the node has no rspamadm.
  const std::string managed = std::string(files::kVerwaltet) + "\nservers = \"x\";\n";
  mt::WriteFile(Conf(), managed);
  // Availability is asked before the file is read, so even a managed file with a wrong address
  // stays as it is.
  fs::remove(t_ / "bin/rspamadm");
  r = RspamdRedisNachziehen(p_, redis_);
  EXPECT_EQ(r.text, kNichts);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(mt::ReadFile(Conf()), managed);
  // Covers all three runs above: neither configtest nor systemctl was called.
  EXPECT_EQ(Log(), "");
}

// A right file is left alone; only a rspamd that started before the file
// last changed (a run ended between the rename and the restart), or so
// shortly after that the file's coarse change time cannot tell, is checked
// and restarted, as after a fresh write. One not running needs nothing.
TEST_F(RspamdTest, RightFileIsNotTouched) {
  // Asked only when the file already holds the wanted settings; a rewritten file leads to a
  // restart without this question.
  constexpr const char* kProzess =
      "systemctl show -p MainPID -p ExecMainStartTimestamp --timestamp=us+utc rspamd\n";
  const std::string vorher =
      Conf() + " steht bereits richtig.\nrspamd läuft noch mit den vorherigen Einstellungen.\n";
  // "@jetzt" and "@kurz" stand for start times that depend on when the file is written, so the
  // loop fills them in.
  struct Fall {
    const char* name;
    std::string show;  ///< what systemctl show says of rspamd
    const char* rspamadm;
    std::string text, fehler, aufrufe;
  } faelle[] = {
      {"started after the change", "MainPID=77\nExecMainStartTimestamp=@jetzt", "exit 0",
       Conf() + " steht bereits richtig.\n", "", kProzess},
      {"not running", "MainPID=0\nExecMainStartTimestamp=", "exit 0",
       Conf() + " steht bereits richtig.\n", "", kProzess},
      {"started before the change",
       "MainPID=77\nExecMainStartTimestamp=Thu 2026-01-01 00:00:00.000001 UTC", "echo 'syntax OK'",
       vorher + "rspamd neu gestartet.\n", "",
       kProzess + std::string("rspamadm configtest\n") + kRestart},
      {"started 50 ms after the change time", "MainPID=77\nExecMainStartTimestamp=@kurz",
       "echo 'syntax OK'", vorher + "rspamd neu gestartet.\n", "",
       kProzess + std::string("rspamadm configtest\n") + kRestart},
      {"started before the change, rejected",
       "MainPID=77\nExecMainStartTimestamp=Thu 2026-01-01 00:00:00 UTC",
       "echo 'syntax error' >&2; exit 1", vorher + "syntax error",
       "rspamadm configtest lehnt die neue redis.conf ab; die vorherige gilt weiter",
       kProzess + std::string("rspamadm configtest\n")},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    fs::remove(t_ / "log");
    // Written anew for every case, which moves the change time to now; the fixed start in January
    // 2026 is meant to lie before it.
    mt::WriteFile(Conf(), redisConf(true));
    Fake("rspamadm", f.rspamadm);
    std::string show = f.show;
    if (const auto at = show.find("@jetzt"); at != std::string::npos) {
      // A minute ahead is well past the 100 ms margin after the change time, so rspamd counts as
      // having read the file.
      const std::time_t bald = std::time(nullptr) + 60;
      char zeit[64];
      std::strftime(zeit, sizeof zeit, "%a %F %T.000000 UTC", std::gmtime(&bald));
      show.replace(at, 6, zeit);
    }
    if (const auto at = show.find("@kurz"); at != std::string::npos) {
      struct stat st;
      ASSERT_EQ(::stat(Conf().c_str(), &st), 0);
      // 50 ms after the change lies inside the 100 ms margin, so it still counts as too early. The
      // sum is taken in microseconds to carry into the seconds: a change at 10.980000 gives a
      // start at 11.030000.
      const std::int64_t us = st.st_ctim.tv_sec * 1000000LL + st.st_ctim.tv_nsec / 1000 + 50000;
      const std::time_t s = us / 1000000;
      char zeit[64], mit_us[80];
      std::strftime(zeit, sizeof zeit, "%a %F %T", std::gmtime(&s));
      // Padding to six digits matters: 30000 µs must read ".030000", as ".30000" would mean 300 ms
      // and fall outside the margin.
      std::snprintf(mit_us, sizeof mit_us, "%s.%06lld UTC", zeit,
                    static_cast<long long>(us % 1000000));
      show.replace(at, 5, mit_us);
    }
    // Only show gets an answer; for the restart calls the condition is false and the script still
    // ends with status 0.
    Fake("systemctl", "if [ \"$1\" = show ]; then printf '%s\\n' '" + show + "'; fi");
    const Report r = RspamdRedisNachziehen(p_, redis_);
    EXPECT_EQ(r.text, f.text);
    EXPECT_EQ(r.error.ok() ? "" : r.error.message(), f.fehler);
    EXPECT_EQ(Log(), f.aufrufe);
    // Holds for the rejected case too: no earlier content is known there, so nothing is written
    // back.
    EXPECT_EQ(mt::ReadFile(Conf()), redisConf(true));
  }
}

TEST_F(RspamdTest, RewritesTowardsTheInstanceAndRestartsRspamd) {
  // The order matters: the TCP case spoils the drop-in and nothing restores it, so the socket case
  // has to run first.
  struct {
    bool dropin;
    const char* adresse;
  } cases[] = {{true, "/run/redis/redis-server.sock"}, {false, "127.0.0.1:6379"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adresse);
    fs::remove(t_ / "log");
    if (!c.dropin) mt::WriteFile(redis::DropinDatei(redis_), std::string(redis::kDropin) + "\n");
    // Only the marker, without a line feed, still counts as managed.
    mt::WriteFile(Conf(), std::string(files::kVerwaltet), 0600);
    Fake("rspamadm", "echo 'syntax OK'");
    // The closing exit 0 is needed because the test in brackets fails for reset-failed. The output
    // "restarted" loses its line feed in the report, so the next line follows it directly; the
    // "syntax OK" of an accepted configtest does not appear at all.
    Fake("systemctl", "[ \"$1\" = try-restart ] && echo restarted\nexit 0");
    const Report r = RspamdRedisNachziehen(p_, redis_);
    EXPECT_EQ(r.text,
              Conf() + " zeigt jetzt auf " + c.adresse + ".\nrestartedrspamd neu gestartet.\n");
    EXPECT_TRUE(r.error.ok());
    EXPECT_EQ(mt::ReadFile(Conf()), redisConf(c.dropin));
    struct stat st;
    ASSERT_EQ(stat(Conf().c_str(), &st), 0);
    // The file began with 0600: an accepted rewrite sets 0644 instead of keeping the earlier mode.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(Temp()));
    EXPECT_EQ(Log(), "rspamadm configtest\n" + std::string(kRestart));
  }
}

TEST_F(RspamdTest, RejectedConfigurationPutsTheEarlierBytesBack) {
  const std::string frueher = std::string(files::kVerwaltet) + "\nservers = \"127.0.0.1:6379\";\n";
  mt::WriteFile(Conf(), frueher, 0600);
  Fake("rspamadm", "echo 'redis.conf:3: unexpected'; echo 'configtest failed' >&2; exit 1");
  const Report r = RspamdRedisNachziehen(p_, redis_);
  // The line about the new address stays in the report although the file is put back, followed by
  // the test's standard output and then its error output.
  EXPECT_EQ(r.text, Conf() +
                        " zeigt jetzt auf /run/redis/redis-server.sock.\n"
                        "redis.conf:3: unexpected\nconfigtest failed");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(),
            "rspamadm configtest lehnt die neue redis.conf ab; die vorherige gilt weiter");
  // Back as it was: its bytes and the mode an operator gave it.
  EXPECT_EQ(mt::ReadFile(Conf()), frueher);
  // The new file was written with 0644, so 0600 shows that the write-back restores the mode
  // explicitly.
  EXPECT_EQ(fs::status(Conf()).permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::exists(Temp()));
  // A rejection ends the run before any systemctl call, so rspamd keeps running as it was.
  EXPECT_EQ(Log(), "rspamadm configtest\n");
}

// An accepted configtest commits the new settings, so a failure after it no longer brings the
// earlier file back.
TEST_F(RspamdTest, FailedRestartKeepsTheNewFile) {
  mt::WriteFile(Conf(), redisConf(false));
  Fake("systemctl",
       "[ \"$1\" = try-restart ] && { echo 'rspamd.service failed' >&2; exit 1; }\nexit 0");
  const Report r = RspamdRedisNachziehen(p_, redis_);
  EXPECT_EQ(r.text,
            Conf() + " zeigt jetzt auf /run/redis/redis-server.sock.\nrspamd.service failed");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(), "rspamd ließ sich nicht neu starten");
  EXPECT_EQ(mt::ReadFile(Conf()), redisConf(true));
}

TEST_F(RspamdTest, UnwritableTemporaryFileChangesNothing) {
  const std::string frueher = redisConf(false);
  mt::WriteFile(Conf(), frueher);
  // A directory under the temporary name makes the open fail whatever rights the test runs with,
  // root included.
  fs::create_directory(Temp());
  const Report r = RspamdRedisNachziehen(p_, redis_);
  EXPECT_EQ(r.text, "");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(),
            Temp() + " ließ sich nicht schreiben: open " + Temp() + ": file exists");
  EXPECT_EQ(mt::ReadFile(Conf()), frueher);
  // The write is the first step of the plan, so its failure stops the run before configtest.
  EXPECT_EQ(Log(), "");
}

TEST_F(RspamdTest, FailedRenameRemovesTheTemporaryFile) {
  const std::string frueher = redisConf(false);
  mt::WriteFile(Conf(), frueher);
  // An immutable settings file cannot be renamed over.
  const int fd = open(Conf().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // The flags are read first and the immutable one added, so the others survive. Setting it needs
  // a privilege as well as file system support; if either call fails, the test is skipped.
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)) {
    close(fd);
    GTEST_SKIP() << "the file system of the temporary directory has no immutable flag";
  }
  const Report r = RspamdRedisNachziehen(p_, redis_);
  // Cleared before the first check: an ASSERT that returned early would otherwise leave a file
  // that the temporary directory cannot delete.
  flags &= ~FS_IMMUTABLE_FL;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  EXPECT_EQ(r.text, "");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(), Conf() + " ließ sich nicht ersetzen: rename " + Temp() + " " +
                                   Conf() + ": operation not permitted");
  // The temporary file was complete when the rename failed, so its absence shows that the failure
  // path removed it.
  EXPECT_FALSE(fs::exists(Temp()));
  EXPECT_EQ(mt::ReadFile(Conf()), frueher);
  EXPECT_EQ(Log(), "");
}

}  // namespace
}  // namespace marlox::mail

namespace marlox::mail {
namespace {

// A signal during the configtest: rspamadm is ended and the run takes the
// path of a rejected file, the earlier settings back and no restart.
TEST_F(RspamdTest, SignalDuringTheConfigtestWritesTheEarlierSettingsBack) {
  const std::string frueher = redisConf(false);
  mt::WriteFile(Conf(), frueher);
  // Must exist before the run starts, since SIGTERM would by default end the test process itself.
  const mt::SignalFlagge flagge(SIGTERM);
  // The script signals the process that started it, then exec turns the shell into sleep, so
  // ending that one process leaves no child behind. The path is absolute because PATH holds only
  // the fakes. If the signal did not end it, sleep would return 0 after 30 s, within the 60 s
  // allowed, and count as accepted.
  Fake("rspamadm", "kill -TERM $PPID; exec /bin/sleep 30");
  const Report r = RspamdRedisNachziehen(p_, redis_, flagge.Lauf());
  EXPECT_TRUE(flagge.Da());
  EXPECT_EQ(r.text, Conf() +
                        " zeigt jetzt auf /run/redis/redis-server.sock.\n"
                        "Der Befehl wurde von außen beendet (signal: terminated)");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(),
            "rspamadm configtest lehnt die neue redis.conf ab; die vorherige gilt weiter");
  // The write-back still happens after the signal, although no further step is begun.
  EXPECT_EQ(mt::ReadFile(Conf()), frueher);
  EXPECT_FALSE(fs::exists(Temp()));
  EXPECT_EQ(Log(), "rspamadm configtest\n");
}

}  // namespace
}  // namespace marlox::mail
