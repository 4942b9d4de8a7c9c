// rspamd's Redis settings as a plan: the file judged once, then written,
// checked by rspamd's own test and rspamd restarted by the executor.
#include <sys/stat.h>

#include <chrono>

#include "base/files.h"
#include "base/paths.h"
#include "mail/mail.h"
#include "plan/plan.h"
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

/// The earlier settings written back as they were, their mode included.
plan::Aktion zurueck(const std::string& datei, const std::string& frueher, mode_t mode) {
  plan::Aktion a = plan::Zuruecksetzen(datei, frueher, mode);
  a.mode_genau = true;
  return a;
}

/// configtest, then try-restart: what follows a settings file that rspamd
/// has not read yet. `frueher`, when given, is written back on a rejection.
/// A configtest ended by the signal takes the path of a rejection.
void pruefenUndNeuStarten(plan::Plan& plan, const std::string& datei,
                          const std::optional<std::string>& frueher, mode_t mode) {
  plan::Aktion& test =
      plan.Pruefen("rspamadm configtest nimmt " + datei + " an", "rspamadm", {"configtest"}, 60s);
  test.signal_wie_fehler = true;
  test.fehler = "rspamadm configtest lehnt die neue redis.conf ab; die vorherige gilt weiter";
  if (frueher) {
    // Through a temporary file as well: rewritten in place, a full disk would
    // cut the earlier file off part-way. This way the file is either the
    // earlier one again or still the complete new one.
    plan::Aktion wieder = zurueck(datei, *frueher, mode);
    wieder.fehler =
        "rspamadm configtest lehnt die neue redis.conf ab; die vorherige ließ sich nicht "
        "zurückschreiben: ";
    test.bei_fehler = {std::move(wieder)};
  }
  // Accepted: the new settings stay, whatever comes.
  test.festschreiben = true;
  plan::Aktion& neu = plan.Systemd({"try-restart", "rspamd"}, 60s);
  neu.fehler = "rspamd ließ sich nicht neu starten";
  neu.zeile = "rspamd neu gestartet.";
}

}  // namespace

bool RspamdAvailable() { return shell::Exists("rspamadm"); }

plan::Plan RspamdRedisPlanen(const Pfade& p, bool nur_socket, bool neu_gestartet) {
  plan::Plan plan;
  const std::string datei = paths::Join({p.rspamd_lokal, "redis.conf"});
  constexpr const char* kNichts =
      "Rspamd ist auf diesem Node nicht von Marlox eingerichtet; nichts zu tun.";
  if (!RspamdAvailable()) {
    plan.Zeile(kNichts);
    return plan;
  }
  // Unread, the file could be neither judged nor written back.
  const Expected<std::optional<std::string>> gelesen = plan::Lesen(datei);
  if (!gelesen) {
    plan.Scheitern(gelesen.error());
    return plan;
  }
  const std::optional<std::string>& frueher = *gelesen;
  if (!frueher || !frueher->starts_with(files::kVerwaltet)) {
    plan.Zeile(kNichts);
    return plan;
  }
  struct stat st;
  const mode_t mode = ::stat(datei.c_str(), &st) == 0 ? st.st_mode & 07777 : 0644;
  const std::string gewuenscht = redisConf(nur_socket);
  if (*frueher == gewuenscht) {
    plan.Zeile(datei + " steht bereits richtig.");
    // Written by a run that ended before it restarted rspamd. A restart
    // planned before this part reads the file anyway.
    if (!neu_gestartet && laeuftMitFrueherem(datei)) {
      plan.Zeile("rspamd läuft noch mit den vorherigen Einstellungen.");
      pruefenUndNeuStarten(plan, datei, std::nullopt, mode);
    }
    return plan;
  }
  plan::Aktion& schreiben = plan.Schreiben(datei, gewuenscht, frueher, 0644);
  schreiben.zeile =
      datei + " zeigt jetzt auf " + std::string(nur_socket ? kSocketAdresse : kTcpAdresse) + ".";
  // Ended before the configtest has judged it, the run leaves the earlier file.
  schreiben.rueckgaengig = {zurueck(datei, *frueher, mode)};
  pruefenUndNeuStarten(plan, datei, frueher, mode);
  return plan;
}

plan::Plan RspamdRedisPlanen(const Pfade& p, const redis::Pfade& redis) {
  return RspamdRedisPlanen(p, redis::StandardAbgesichert(redis), false);
}

Report RspamdRedisNachziehen(const Pfade& p, const redis::Pfade& redis, const Lauf& lauf) {
  return plan::Ausfuehren(RspamdRedisPlanen(p, redis), lauf);
}

}  // namespace marlox::mail
