#include <sys/stat.h>

#include <chrono>

#include "base/files.h"
#include "base/paths.h"
#include "mail/mail.h"
#include "redis/redis.h"
#include "shell/unit.h"

namespace marlox::mail {

using namespace std::chrono_literals;

std::string redisConf(bool nur_socket) {
  std::string conf(files::kVerwaltet);
  conf += "\n# Gemeinsamer Redis fuer Bayes, Versand-Grenze und Greylisting.\n";
  conf += "servers = \"";
  conf += nur_socket ? kSocketAdresse : kTcpAdresse;
  conf += "\";\ntimeout = 2s;\n";
  return conf;
}

namespace {

/// How much later than the settings file's change time rspamd must have
/// started to count as having read the file. systemd takes the start from the
/// exact clock; the kernel stamps a file's change with the clock of its last
/// tick, some milliseconds behind (more under load). A rspamd that this step
/// restarted for the group just before the rename can so bear a start after
/// the change and still run with the file before it. A configtest and a
/// restart take far longer, so a run after a whole run restarts nothing.
constexpr std::int64_t kStempelSpanne_us = 100'000;

/// rspamd's main process started before the settings file last changed, or
/// too shortly after to tell: it may still run with what the file held
/// before. A rspamd that is not running, or whose start systemd does not
/// tell, reads the file when it starts.
bool laeuftMitFrueherem(const std::string& datei) {
  const shell::MainProcess m = shell::MainProcessOf("rspamd");
  if (m.pid == 0 || !m.start_us) return false;
  struct stat st;
  if (::stat(datei.c_str(), &st) != 0) return false;
  const std::int64_t geaendert_us =
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000 + st.st_ctim.tv_nsec / 1000;
  return *m.start_us < geaendert_us + kStempelSpanne_us;
}

/// configtest, then try-restart: what follows a settings file that rspamd
/// has not read yet. `frueher`, when given, is written back on a rejection.
/// A configtest ended by the signal takes the path of a rejection.
void pruefenUndNeuStarten(Report& r, const std::string& datei,
                          const std::optional<std::string>& frueher,
                          const shell::Abbruch& abbruch) {
  const shell::Result test = CheckRspamd(abbruch);
  if (!test.OK()) {
    r.Append(test.Output());
    // Through a temporary file as well: rewritten in place, a full disk would
    // cut the earlier file off part-way. This way the file is either the
    // earlier one again or still the complete new one.
    if (frueher) {
      const files::Replacement zurueck[] = {{datei, *frueher, 0644, true}};
      if (Status e = files::ReplaceWhole(zurueck); !e.ok()) {
        r.error = Error::Wrap(
            "rspamadm configtest lehnt die neue redis.conf ab; die vorherige ließ sich nicht "
            "zurückschreiben: ",
            e.error());
        return;
      }
    }
    r.error = Error("rspamadm configtest lehnt die neue redis.conf ab; die vorherige gilt weiter");
    return;
  }
  if (abbruch.Da()) return;
  if (!shell::Record(r, shell::Systemd(60s, {"try-restart", "rspamd"}, abbruch),
                     "rspamd ließ sich nicht neu starten")) {
    return;
  }
  r.Line("rspamd neu gestartet.");
}

}  // namespace

bool RspamdAvailable() { return shell::Exists("rspamadm"); }

shell::Result CheckRspamd(const shell::Abbruch& abbruch) {
  return shell::Run(60s, "rspamadm", {"configtest"}, abbruch);
}

Report RspamdRedisNachziehen(const Pfade& p, const redis::Pfade& redis, const shell::Lauf& lauf) {
  Report r = lauf.Bericht();
  const std::string datei = paths::Join({p.rspamd_lokal, "redis.conf"});
  const Expected<std::string> frueher = files::ReadFile(datei);
  if (!frueher || !frueher->starts_with(files::kVerwaltet) || !RspamdAvailable()) {
    r.Line("Rspamd ist auf diesem Node nicht von Marlox eingerichtet; nichts zu tun.");
    return r;
  }
  const bool nur_socket = redis::StandardAbgesichert(redis);
  const std::string gewuenscht = redisConf(nur_socket);
  if (*frueher == gewuenscht) {
    r.Line(datei + " steht bereits richtig.");
    // Written by a run that ended before it restarted rspamd.
    if (!lauf.abbruch.Da() && laeuftMitFrueherem(datei)) {
      r.Line("rspamd läuft noch mit den vorherigen Einstellungen.");
      pruefenUndNeuStarten(r, datei, std::nullopt, lauf.abbruch);
    }
    return r;
  }
  if (lauf.abbruch.Da()) return r;
  if (Status e = files::ReplaceFile(datei, gewuenscht, 0644); !e.ok()) return {"", e};
  r.Line(datei + " zeigt jetzt auf " + std::string(nur_socket ? kSocketAdresse : kTcpAdresse) +
         ".");
  pruefenUndNeuStarten(r, datei, *frueher, lauf.abbruch);
  return r;
}

}  // namespace marlox::mail
