// "W-006-redis-nur-socket" previewed and then run on fake nodes in every
// state its tests know: the preview changes nothing and starts no changing
// program, the run changes exactly the files the preview named and starts
// exactly the programs it named, in that order, and a second preview finds
// nothing to do. The fakes keep what they stand for in files: the drop-in
// systemd has loaded, the one the running server started with, the members
// of group redis, rspamd's groups and start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>

#include "logrotate/baum_test.h"
#include "mail/mail.h"
#include "plan/plan.h"
#include "redis/redis.h"
#include "support/prozess.h"
#include "wanderung/schritte.h"

namespace marlox::wanderung::detail {
namespace {

namespace mt = marlox::testing;

/// For its lifetime this thread reads no file its mode forbids, as a
/// process without root's override (programs it starts get it back).
class OhneLeserecht {
 public:
  OhneLeserecht() {
    if (::syscall(SYS_capget, &kopf_, alt_) != 0) return;
    __user_cap_data_struct neu[2] = {alt_[0], alt_[1]};
    neu[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    gesetzt_ = ::syscall(SYS_capset, &kopf_, neu) == 0;
  }
  ~OhneLeserecht() {
    if (gesetzt_) ::syscall(SYS_capset, &kopf_, alt_);
  }
  OhneLeserecht(const OhneLeserecht&) = delete;
  OhneLeserecht& operator=(const OhneLeserecht&) = delete;

 private:
  __user_cap_header_struct kopf_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct alt_[2]{};
  bool gesetzt_ = false;
};

/// A time for systemd's start stamp, `s` seconds from now.
std::string stempel(long s) {
  const std::time_t t = std::time(nullptr) + s;
  char zeit[64];
  std::strftime(zeit, sizeof zeit, "%a %F %T.000000 UTC", std::gmtime(&t));
  return zeit;
}

/// systemd: daemon-reload loads the drop-ins, a restart starts the server
/// with what was loaded, rspamd's restart gives it the groups of its user
/// and a start a second later (a real restart takes longer than the time
/// the file's change stamp may lag).
std::string systemctl(const std::string& z, const std::string& d, const std::string& proc) {
  return "Z='" + z + "'; D='" + d + "'\n" +
         "case \"$1\" in\n"
         "  daemon-reload) cat \"$D\"/*.conf > \"$Z/geladen\" 2>/dev/null || : > \"$Z/geladen\";;\n"
         "  show) case \"$3\" in\n"
         "    NeedDaemonReload) if [ \"$(cat \"$D\"/*.conf 2>/dev/null)\" = \"$(cat "
         "\"$Z/geladen\")\" ]"
         "; then echo NeedDaemonReload=no; else echo NeedDaemonReload=yes; fi;;\n"
         "    MainPID) echo MainPID=77; echo \"ExecMainStartTimestamp=$(cat \"$Z/start\")\";;\n"
         "  esac;;\n"
         "  restart) [ \"$2\" = redis-server ] && cp \"$Z/geladen\" \"$Z/laeuft\";;\n"
         "  try-restart) g=103; grep -qx _rspamd \"$Z/mitglieder\" && g='103 110'\n"
         "    printf 'Name:\\trspamd\\nGroups:\\t%s\\n' \"$g\" > '" +
         proc +
         "/77/status'\n"
         "    date -u -d 'now + 1 second' '+%a %F %T.%6N UTC' > \"$Z/start\";;\n"
         "  status) echo 'redis-server.service: failed'; exit 3;;\n"
         "esac\nexit 0";
}

/// The calls that ask and change nothing (the reset before a start is
/// part of systemctl's restart).
bool fragt(const std::string& aufruf) {
  for (const char* frage :
       {"systemctl show ", "systemctl is-active ", "systemctl status ", "systemctl reset-failed ",
        "id ", "redis-cli ", "rspamadm configtest"}) {
    if (aufruf.starts_with(frage)) return true;
  }
  return false;
}

std::vector<std::string> zeilen(const std::string& text) {
  std::vector<std::string> z;
  std::istringstream in(text);
  for (std::string zeile; std::getline(in, zeile);) z.push_back(zeile);
  return z;
}

/// The files a tree's two snapshots differ in (directories aside).
std::vector<std::string> geaendert(const std::string& wurzel,
                                   const std::map<std::string, logrotate::Stand>& vorher,
                                   const std::map<std::string, logrotate::Stand>& nachher) {
  std::vector<std::string> pfade;
  auto dazu = [&](const std::string& rel, const logrotate::Stand& s) {
    if (!S_ISDIR(s.mode)) pfade.push_back(wurzel + "/" + rel);
  };
  for (const auto& [rel, s] : vorher) {
    const auto it = nachher.find(rel);
    if (it == nachher.end() || !(it->second == s)) dazu(rel, s);
  }
  for (const auto& [rel, s] : nachher) {
    if (!vorher.contains(rel)) dazu(rel, s);
  }
  std::sort(pfade.begin(), pfade.end());
  return pfade;
}

TEST(RedisNurSocketVorschau, NamesExactlyWhatTheRunThenDoes) {
  const std::string tcp = mail::redisConf(false), socket = mail::redisConf(true);
  const std::string kDropin = redis::kDropin;
  const std::string alt = stempel(-86400 * 400), neu = stempel(60);
  struct Fall {
    std::string name;
    std::optional<std::string> dropin;  ///< before the run; none: absent
    std::string geladen, laeuft;        ///< the drop-in systemd loaded, the server runs with
    std::string mitglieder;             ///< group redis
    std::string gruppen;                ///< the running rspamd's
    std::string start;                  ///< the running rspamd's
    std::optional<std::string> conf;    ///< rspamd's settings; none: absent
    bool server = true, rspamd_benutzer = true, unlesbar = false;
    /// The preview's lines, with @D (drop-in), @C (settings) and @S (socket)
    /// for the paths, + for the unified diff of the file named before it.
    std::string vorschau, fehler = "";
  } faelle[] = {
      {"fresh node", std::nullopt, "", "", "", "103", alt, tcp, true, true, false,
       "würde schreiben: @D\n+\n"
       "würde ausführen: systemctl daemon-reload\n"
       "würde ausführen: usermod -aG redis _rspamd\n"
       "würde ausführen: systemctl restart redis-server\n"
       "würde prüfen: redis-server antwortet an @S\n"
       "würde ausführen: systemctl try-restart rspamd\n"
       "würde schreiben: @C\n+\n"
       "würde prüfen: rspamadm configtest nimmt @C an\n"
       "würde ausführen: systemctl try-restart rspamd\n"},
      {"done", kDropin, kDropin, kDropin, "_rspamd\n", "103 110", neu, socket, true, true, false,
       ""},
      {"an operator's drop-in, nothing set up for rspamd", "[Service]\nLimitNOFILE=10032\n", "", "",
       "", "103", alt, std::nullopt, false, false, false,
       "würde schreiben: @D\n+\n"
       "würde ausführen: systemctl daemon-reload\n"},
      {"killed before the reload", kDropin, "", "", "", "103", alt, tcp, true, true, false,
       "würde ausführen: systemctl daemon-reload\n"
       "würde ausführen: usermod -aG redis _rspamd\n"
       "würde ausführen: systemctl restart redis-server\n"
       "würde prüfen: redis-server antwortet an @S\n"
       "würde ausführen: systemctl try-restart rspamd\n"
       "würde schreiben: @C\n+\n"
       "würde prüfen: rspamadm configtest nimmt @C an\n"
       "würde ausführen: systemctl try-restart rspamd\n"},
      // The group's restart makes rspamd read its right settings too: once.
      {"killed before rspamd took the group", kDropin, kDropin, kDropin, "_rspamd\n", "103", alt,
       socket, true, true, false, "würde ausführen: systemctl try-restart rspamd\n"},
      {"killed after the settings were written", kDropin, kDropin, kDropin, "_rspamd\n", "103 110",
       alt, socket, true, true, false,
       "würde prüfen: rspamadm configtest nimmt @C an\n"
       "würde ausführen: systemctl try-restart rspamd\n"},
      {"a drop-in that cannot be read", "[Service]\n# von Hand\n", "", "", "", "103", alt, tcp,
       true, true, true, "", "@D ließ sich nicht lesen: open @D: permission denied"},
      {"settings that cannot be read", std::nullopt, "", "", "", "103", alt, tcp, true, true, true,
       "", "@C ließ sich nicht lesen: open @C: permission denied"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    mt::TempDir t;
    const std::string z = t / "zustand", etc = t / "etc", log = t / "log";
    const redis::Pfade redis{.dropin_verzeichnis = etc + "/systemd/redis-server.service.d",
                             .server = z + "/redis-server",
                             .socket = z + "/redis-server.sock",
                             .passwd = t / "passwd",
                             .group = t / "group",
                             .proc = t / "proc"};
    const mail::Pfade mail{.rspamd_lokal = etc + "/rspamd/local.d"};
    const std::string dropin = redis::DropinDatei(redis), conf = mail.rspamd_lokal + "/redis.conf";
    mt::WriteFile(z + "/geladen", f.geladen);
    mt::WriteFile(z + "/laeuft", f.laeuft);
    mt::WriteFile(z + "/mitglieder", f.mitglieder);
    mt::WriteFile(z + "/start", f.start + "\n");
    mt::WriteFile(t / "proc/77/status", "Name:\trspamd\nGroups:\t" + f.gruppen + "\n");
    if (f.server) mt::WriteFile(redis.server, "", 0755);
    mt::WriteFile(redis.passwd, f.rspamd_benutzer
                                    ? "root:x:0:0::/root:/bin/sh\n_rspamd:x:101:103::/:/bin/false\n"
                                    : "root:x:0:0::/root:/bin/sh\n");
    mt::WriteFile(redis.group, "root:x:0:\n_rspamd:x:103:\nredis:x:110:\n");
    const bool unlesbar_dropin = f.unlesbar && f.dropin.has_value();
    if (f.dropin) mt::WriteFile(dropin, *f.dropin, unlesbar_dropin ? 0 : 0644);
    if (f.conf) mt::WriteFile(conf, *f.conf, f.unlesbar && !unlesbar_dropin ? 0 : 0644);
    const std::string bin = t / "bin";
    mt::WriteLoggingScript(bin, "systemctl", log,
                           systemctl(z, redis.dropin_verzeichnis, t / "proc"));
    mt::WriteLoggingScript(bin, "id", log,
                           "if grep -qx \"$2\" '" + z +
                               "/mitglieder'; then echo \"$2 redis\"; "
                               "else echo \"$2\"; fi");
    mt::WriteLoggingScript(bin, "usermod", log, "echo \"$3\" >> '" + z + "/mitglieder'");
    mt::WriteLoggingScript(
        bin, "redis-cli", log,
        "grep -q -- '--port 0' '" + z + "/laeuft' && echo PONG && exit 0\nexit 1");
    mt::WriteLoggingScript(bin, "rspamadm", log, "exit 0");
    const mt::ScopedPath pfad(mt::PathWith(bin));
    auto namen = [&](std::string s) {
      s = logrotate::Ersetzt(s, "@D", dropin);
      s = logrotate::Ersetzt(s, "@C", conf);
      return logrotate::Ersetzt(s, "@S", redis.socket);
    };
    // The diffs the preview shows, each after the line that names its file.
    const std::string kSchreiben = "würde schreiben: ", kAusfuehren = "würde ausführen: ";
    std::string soll, datei;
    for (const std::string& zeile : zeilen(namen(f.vorschau))) {
      if (zeile.starts_with(kSchreiben)) datei = zeile.substr(kSchreiben.size());
      if (zeile != "+") {
        soll += zeile + "\n";
      } else if (datei == dropin) {
        soll += plan::Unterschied(dropin, f.dropin, kDropin);
      } else {
        soll += plan::Unterschied(conf, f.conf, socket);
      }
    }

    const auto stand = logrotate::Aufnahme(etc);
    std::optional<plan::Plan> vorschau;
    {
      const OhneLeserecht ohne;
      if (const int fd = ::open((f.dropin ? dropin : conf).c_str(), O_RDONLY);
          f.unlesbar && fd >= 0) {
        ::close(fd);
        GTEST_SKIP() << "this process reads any file whatever its mode";
      } else if (fd >= 0) {
        ::close(fd);
      }
      vorschau = redisNurSocketPlanen(redis, mail);
    }
    EXPECT_EQ(plan::Vorschau(*vorschau), soll);
    EXPECT_EQ(vorschau->fehler.ok() ? "" : vorschau->fehler.message(), namen(f.fehler));
    EXPECT_EQ(logrotate::Aufnahme(etc), stand) << "the preview changed a file";
    for (const std::string& aufruf : zeilen(mt::ReadFileIfAny(log))) {
      EXPECT_TRUE(fragt(aufruf)) << "the preview started " << aufruf;
    }

    ::unlink(log.c_str());
    Report r;
    {
      const OhneLeserecht ohne;
      r = redisNurSocket(redis, mail);
    }
    EXPECT_EQ(r.error.ok() ? "" : r.error.message(), namen(f.fehler)) << r.text;
    std::vector<std::string> genannt, gestartet, geschrieben;
    for (const std::string& zeile : zeilen(soll)) {
      if (zeile.starts_with(kAusfuehren)) genannt.push_back(zeile.substr(kAusfuehren.size()));
      if (zeile.starts_with(kSchreiben)) geschrieben.push_back(zeile.substr(kSchreiben.size()));
    }
    for (const std::string& aufruf : zeilen(mt::ReadFileIfAny(log))) {
      if (!fragt(aufruf)) gestartet.push_back(aufruf);
    }
    EXPECT_EQ(gestartet, genannt);
    std::sort(geschrieben.begin(), geschrieben.end());
    EXPECT_EQ(geaendert(etc, stand, logrotate::Aufnahme(etc)), geschrieben);
    if (f.unlesbar) {
      EXPECT_EQ(mt::ReadFile(f.dropin ? dropin : conf), f.dropin ? *f.dropin : *f.conf);
      continue;
    }
    const plan::Plan danach = redisNurSocketPlanen(redis, mail);
    EXPECT_EQ(danach.Aenderungen(), 0) << plan::Vorschau(danach);
    EXPECT_TRUE(danach.fehler.ok());
  }
}

}  // namespace
}  // namespace marlox::wanderung::detail
