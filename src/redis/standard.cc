// The distribution's Redis instance onto its socket, as a plan: the node is
// looked at once, and the executor writes the drop-in, reloads systemd, adds
// rspamd's user to group redis, restarts the server and waits for it at the
// socket, with the drop-in put back where the server does not come up.
#include <sys/stat.h>

#include "base/paths.h"
#include "plan/plan.h"
#include "redis/intern.h"
#include "redis/redis.h"
#include "shell/shell.h"
#include "shell/unit.h"

namespace marlox::redis {

using namespace std::chrono_literals;

namespace {

constexpr const char* kUnit = "redis-server";
constexpr const char* kGruppe = "redis";

/// A drop-in that cannot be read stops the step before it changes anything:
/// put back from a failed reading, the undo could only remove it, and an
/// operator's file would be lost. Something other than a file at its name
/// is refused as the write would refuse it.
Status leseFehler(const std::string& datei, const Error& e) {
  struct stat st;
  if (::stat(datei.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Error::Wrap(datei + " ließ sich nicht schreiben: ", e);
  }
  return e;
}

/// A program of an undo: it runs to its end, and its outcome and its words
/// are left out, for the report already says what failed.
plan::Aktion stillerAufruf(shell::Args args, std::chrono::nanoseconds frist) {
  plan::Aktion a = plan::Systemd(std::move(args), frist);
  a.ausgabe = plan::Ausgabe::kKeine;
  return a;
}

/// What follows a server that did not come up on the socket: the line and
/// systemd's view of the server, then the undo gathered so far (the drop-in
/// this run wrote put back, systemd reloaded, the server restarted), and
/// the error.
void nichtHochgekommen(plan::Aktion& a, const Pfade& p) {
  a.signal_wie_fehler = true;  // systemd may have carried the restart out all the same
  a.fehler = std::string(kUnit) + " antwortet nach dem Neustart nicht an " + p.socket;
  a.bei_fehler = {
      plan::Zeile(
          "redis-server kam nicht am Socket hoch; der vorherige Stand wird wieder eingesetzt."),
      plan::Zeigen("systemctl", {"status", "--no-pager", "-n", "20", kUnit}, 10s)};
  a.dann_zuruecknehmen = true;
}

/// rspamd runs no main process, or that process holds group redis.
bool rspamdHatGruppe(const Pfade& p) {
  const shell::MainProcess m = shell::MainProcessOf("rspamd");
  if (m.pid == 0) return true;
  const auto gid = detail::gruppenNummer(p, kGruppe);
  const Expected<std::string> status =
      files::ReadFile(paths::Join({p.proc, std::to_string(m.pid), "status"}));
  if (!gid || !status) return true;  // nothing to go by: leave rspamd alone
  return detail::prozessHatGruppe(*status, *gid);
}

}  // namespace

namespace detail {

bool rspamdInGruppePlanen(const Pfade& p, plan::Plan& plan) {
  const std::string benutzer = rspamdBenutzer(p);
  if (benutzer.empty() || !gruppeVorhanden(p, kGruppe)) return false;
  const shell::Result id = shell::Run(10s, "id", {"-nG", benutzer});
  if (id.OK() && HatGruppe(id.Stdout, kGruppe)) {
    // A member already, perhaps since a run that ended before it restarted
    // rspamd: a process keeps the groups it started with.
    if (rspamdHatGruppe(p)) return false;
    plan.Zeile("rspamd hat die Gruppe redis noch nicht übernommen.");
    return true;
  }
  // Once added, the membership stays: nothing to undo.
  plan::Aktion& usermod = plan.Ausfuehren("usermod", {"-aG", kGruppe, benutzer}, 30s);
  usermod.fehler = benutzer + " ließ sich nicht in die Gruppe " + kGruppe + " aufnehmen";
  usermod.zeile = benutzer + " ist jetzt in der Gruppe " + kGruppe + ".";
  return true;
}

}  // namespace detail

plan::Plan StandardinstanzPlanen(const Pfade& p, std::chrono::nanoseconds socket_frist) {
  plan::Plan plan;
  const std::string datei = DropinDatei(p);
  const Expected<std::optional<std::string>> gelesen = plan::Lesen(datei);
  if (!gelesen) {
    plan.Scheitern(leseFehler(datei, gelesen.error()));
    return plan;
  }
  const std::optional<std::string>& vorher = *gelesen;
  const bool schreiben = vorher != kDropin;
  // A drop-in that systemd loads only now is not in force yet either.
  bool neu_geladen = schreiben;

  if (!schreiben) {
    plan.Zeile(datei + " steht bereits richtig.");
    if (shell::NeedsDaemonReload(kUnit)) {
      // An earlier run wrote the drop-in and ended before systemd read it: a
      // restart now would still start the server on TCP.
      plan.Zeile("systemd hat die geänderte Unit noch nicht geladen.");
      plan.Systemd({"daemon-reload"}, 30s).fehler = "systemctl daemon-reload ist fehlgeschlagen";
      neu_geladen = true;
    }
  } else {
    // Whole or not at all: a drop-in cut off by a kill or a full disk would
    // be what systemd loads at the next reload. Until the server answers on
    // it, the undo puts back what was there: its bytes (and mode), or none.
    plan::Aktion& dropin = plan.Schreiben(datei, kDropin, vorher, 0644);
    dropin.verzeichnis = p.dropin_verzeichnis;
    dropin.fehler = datei + " ließ sich nicht schreiben: ";
    dropin.zeile = datei + " geschrieben (kein TCP-Port, Socket " + p.socket + ").";
    dropin.rueckgaengig = {plan::Zuruecksetzen(datei, vorher)};
    plan::Aktion& reload = plan.Systemd({"daemon-reload"}, 30s);
    reload.fehler = "systemctl daemon-reload ist fehlgeschlagen";
    // Refused, systemd kept the units it had: the drop-in back is enough.
    // Ended by the signal, it may have read the new one all the same.
    reload.dann_zuruecknehmen = true;
    reload.rueckgaengig = {stillerAufruf({"daemon-reload"}, 30s)};
  }

  const bool rspamd_neu = detail::rspamdInGruppePlanen(p, plan);

  // The server onto the socket, or the reason why not yet. Where the
  // drop-in only takes effect at a later start, the work is done here.
  if (!Available(p)) {
    plan.Zeile("redis-server ist nicht eingespielt; der Drop-in gilt ab dem ersten Start.")
        .festschreiben = true;
  } else if (!shell::IsActive(kUnit)) {
    plan.Zeile("redis-server läuft nicht; der Drop-in gilt ab dem nächsten Start.").festschreiben =
        true;
  } else if (!neu_geladen && detail::standardSocketAntwortet(p)) {
    plan.Zeile("redis-server antwortet bereits am Socket.");
  } else {
    plan::Aktion& neustart = plan.Systemd({"restart", kUnit}, 60s);
    nichtHochgekommen(neustart, p);
    if (schreiben) {
      // Back on the earlier drop-in, the server starts as it did before.
      neustart.rueckgaengig = {stillerAufruf({"restart", kUnit}, 60s)};
      neustart.rueck_auch_bei_fehler = true;
    }
    plan::Aktion& antwort = plan.aktionen.emplace_back(detail::socketPruefung(p, socket_frist));
    nichtHochgekommen(antwort, p);
    antwort.zeile = "redis-server neu gestartet; antwortet an " + p.socket + ", Port 6379 ist zu.";
    // From here on going back would close the socket rspamd is about to use.
    antwort.festschreiben = true;
  }

  // rspamd only gets the new group at its next start.
  if (rspamd_neu) {
    plan::Aktion& neu = plan.Systemd({"try-restart", "rspamd"}, 60s);
    neu.fehler = "rspamd ließ sich nicht neu starten";
    neu.zeile = "rspamd neu gestartet, damit die Gruppe redis gilt.";
  }
  return plan;
}

Report StandardinstanzAbsichern(const Pfade& p, std::chrono::nanoseconds socket_frist,
                                const Lauf& lauf) {
  return plan::Ausfuehren(StandardinstanzPlanen(p, socket_frist), lauf);
}

}  // namespace marlox::redis
