#include "base/files.h"
#include "base/paths.h"
#include "redis/intern.h"
#include "redis/redis.h"
#include "shell/shell.h"
#include "shell/unit.h"

namespace marlox::redis {

using namespace std::chrono_literals;

namespace {

constexpr const char* kUnit = "redis-server";
constexpr const char* kGruppe = "redis";

/// What the first reading of the drop-in file found, for putting it back.
struct Vorher {
  std::optional<std::string> bytes;  // none: the reading failed
  bool geschrieben = false;          // this run wrote the drop-in
  bool nachgeladen = false;          // this run made systemd load a drop-in it had not
};

/// A drop-in written by this run put back as the run found it, with
/// systemd reloaded and, once the server has been restarted onto it, the
/// server restarted once more. Without the signal: each call has its own
/// time-out, and a second signal cannot cut the undo short.
void zuruecknehmen(const Pfade& p, const Vorher& vorher, bool neu_gestartet) {
  if (!vorher.geschrieben) return;
  detail::zuruecksetzen(p, vorher.bytes);
  (void)shell::Systemd(30s, {"daemon-reload"});
  if (neu_gestartet) (void)shell::Systemd(60s, {"restart", kUnit});
}

/// Step 4: the server onto the socket, or the reason why not yet.
Status aufSocketBringen(const Pfade& p, Report& r, const Vorher& vorher,
                        std::chrono::nanoseconds frist, const shell::Abbruch& abbruch) {
  if (!Available(p)) {
    r.Line("redis-server ist nicht eingespielt; der Drop-in gilt ab dem ersten Start.");
    return Status::Ok();
  }
  if (!shell::IsActive(kUnit)) {
    r.Line("redis-server läuft nicht; der Drop-in gilt ab dem nächsten Start.");
    return Status::Ok();
  }
  // A freshly written or freshly loaded drop-in is not yet in force,
  // whatever answers now.
  if (!vorher.geschrieben && !vorher.nachgeladen && detail::standardSocketAntwortet(p, abbruch)) {
    r.Line("redis-server antwortet bereits am Socket.");
    return Status::Ok();
  }
  if (abbruch.Da()) {
    zuruecknehmen(p, vorher, false);
    return Status::Ok();
  }
  // From here on a signal takes the path of a server that did not come up:
  // the restart may have gone through in systemd although systemctl ended.
  const shell::Result restart = shell::Systemd(60s, {"restart", kUnit}, abbruch);
  r.Append(restart.Output());
  if (restart.OK() && detail::aufSocketWarten(p, frist, abbruch)) {
    r.Line("redis-server neu gestartet; antwortet an " + p.socket + ", Port 6379 ist zu.");
    return Status::Ok();
  }
  r.Line("redis-server kam nicht am Socket hoch; der vorherige Stand wird wieder eingesetzt.");
  r.Append(shell::Run(10s, "systemctl", {"status", "--no-pager", "-n", "20", kUnit}).Output());
  zuruecknehmen(p, vorher, true);
  return Error(std::string(kUnit) + " antwortet nach dem Neustart nicht an " + p.socket);
}

}  // namespace

namespace detail {
namespace {

/// rspamd runs no main process, or that process holds group redis.
bool rspamdHatGruppe(const Pfade& p) {
  const shell::MainProcess m = shell::MainProcessOf("rspamd");
  if (m.pid == 0) return true;
  const auto gid = gruppenNummer(p, kGruppe);
  const Expected<std::string> status =
      files::ReadFile(paths::Join({p.proc, std::to_string(m.pid), "status"}));
  if (!gid || !status) return true;  // nothing to go by: leave rspamd alone
  return prozessHatGruppe(*status, *gid);
}

}  // namespace

Aufnahme rspamdInGruppe(const Pfade& p, Report& r, const shell::Abbruch& abbruch) {
  const std::string benutzer = rspamdBenutzer(p);
  if (benutzer.empty() || !gruppeVorhanden(p, kGruppe)) return {};
  const shell::Result id = shell::Run(10s, "id", {"-nG", benutzer}, abbruch);
  if (id.OK() && HatGruppe(id.Stdout, kGruppe)) {
    // A member already, perhaps since a run that ended before it restarted
    // rspamd: a process keeps the groups it started with.
    Aufnahme a;
    a.veraltet = !rspamdHatGruppe(p);
    if (a.veraltet) r.Line("rspamd hat die Gruppe redis noch nicht übernommen.");
    return a;
  }
  const shell::Result usermod = shell::Run(30s, "usermod", {"-aG", kGruppe, benutzer}, abbruch);
  r.Append(usermod.Output());
  if (!usermod.OK()) {
    return {false, Error(benutzer + " ließ sich nicht in die Gruppe " + kGruppe + " aufnehmen")};
  }
  r.Line(benutzer + " ist jetzt in der Gruppe " + kGruppe + ".");
  return {true, Status::Ok()};
}

}  // namespace detail

Report StandardinstanzAbsichern(const Pfade& p, std::chrono::nanoseconds socket_frist,
                                const shell::Lauf& lauf) {
  const shell::Abbruch& abbruch = lauf.abbruch;
  Report r = lauf.Bericht();
  const std::string datei = DropinDatei(p);
  Vorher vorher;
  if (Expected<std::string> gelesen = files::ReadFile(datei)) vorher.bytes = std::move(*gelesen);
  vorher.geschrieben = !vorher.bytes || *vorher.bytes != kDropin;

  if (!vorher.geschrieben) {
    r.Line(datei + " steht bereits richtig.");
    if (!abbruch.Da() && shell::NeedsDaemonReload(kUnit)) {
      // An earlier run wrote the drop-in and ended before systemd read it: a
      // restart now would still start the server on TCP.
      r.Line("systemd hat die geänderte Unit noch nicht geladen.");
      if (!shell::Record(r, shell::Systemd(30s, {"daemon-reload"}, abbruch),
                         "systemctl daemon-reload ist fehlgeschlagen")) {
        return r;
      }
      vorher.nachgeladen = true;
    }
  } else if (!abbruch.Da()) {
    const std::string& verzeichnis = p.dropin_verzeichnis;
    if (Status e = files::MkdirAll(verzeichnis, 0755); !e.ok()) {
      return {"", Error::Wrap(verzeichnis + " ließ sich nicht anlegen: ", e.error())};
    }
    // Whole or not at all: a drop-in cut off by a kill or a full disk would
    // be what systemd loads at the next reload.
    const files::Replacement dropin[] = {{datei, kDropin, 0644}};
    if (Status e = files::ReplaceWhole(dropin); !e.ok()) {
      return {"", Error::Wrap(datei + " ließ sich nicht schreiben: ", e.error())};
    }
    r.Line(datei + " geschrieben (kein TCP-Port, Socket " + p.socket + ").");
    const shell::Result reload = shell::Systemd(30s, {"daemon-reload"}, abbruch);
    if (!shell::Record(r, reload, "systemctl daemon-reload ist fehlgeschlagen")) {
      detail::zuruecksetzen(p, vorher.bytes);
      // Ended by the signal, systemd may have read the new drop-in all the same.
      if (reload.Abgebrochen) (void)shell::Systemd(30s, {"daemon-reload"});
      return r;
    }
  }
  if (abbruch.Da()) {
    zuruecknehmen(p, vorher, false);
    return r;
  }

  const detail::Aufnahme aufnahme = detail::rspamdInGruppe(p, r, abbruch);
  if (!aufnahme.error.ok() || abbruch.Da()) {
    if (abbruch.Da()) zuruecknehmen(p, vorher, false);
    if (!aufnahme.error.ok()) r.error = aufnahme.error;
    return r;
  }
  if (Status e = aufSocketBringen(p, r, vorher, socket_frist, abbruch); !e.ok()) {
    r.error = std::move(e);
    return r;
  }
  if (abbruch.Da()) return r;
  // rspamd only gets the new group at its next start.
  if (aufnahme.aufgenommen || aufnahme.veraltet) {
    if (!shell::Record(r, shell::Systemd(60s, {"try-restart", "rspamd"}, abbruch),
                       "rspamd ließ sich nicht neu starten")) {
      return r;
    }
    r.Line("rspamd neu gestartet, damit die Gruppe redis gilt.");
  }
  return r;
}

}  // namespace marlox::redis
