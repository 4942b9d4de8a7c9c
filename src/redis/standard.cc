#include "base/files.h"
#include "redis/intern.h"
#include "redis/redis.h"
#include "shell/shell.h"

namespace marlox::redis {

using namespace std::chrono_literals;

namespace {

constexpr const char* kUnit = "redis-server";
constexpr const char* kGruppe = "redis";

/// What the first reading of the drop-in file found, for putting it back.
struct Vorher {
  std::optional<std::string> bytes;  // none: the reading failed
  bool geschrieben = false;          // this run wrote the drop-in
};

/// Step 4: the server onto the socket, or the reason why not yet.
Status aufSocketBringen(const Pfade& p, Report& r, const Vorher& vorher,
                        std::chrono::nanoseconds frist) {
  if (!Available(p)) {
    r.Line("redis-server ist nicht eingespielt; der Drop-in gilt ab dem ersten Start.");
    return Status::Ok();
  }
  if (!shell::IsActive(kUnit)) {
    r.Line("redis-server läuft nicht; der Drop-in gilt ab dem nächsten Start.");
    return Status::Ok();
  }
  // A freshly written drop-in is not yet in force, whatever answers now.
  if (!vorher.geschrieben && detail::standardSocketAntwortet(p)) {
    r.Line("redis-server antwortet bereits am Socket.");
    return Status::Ok();
  }
  const shell::Result restart = shell::Systemd(60s, {"restart", kUnit});
  r.text += restart.Output();
  if (restart.OK() && detail::aufSocketWarten(p, frist)) {
    r.Line("redis-server neu gestartet; antwortet an " + p.socket + ", Port 6379 ist zu.");
    return Status::Ok();
  }
  r.Line("redis-server kam nicht am Socket hoch; der vorherige Stand wird wieder eingesetzt.");
  r.text += shell::Run(10s, "systemctl", {"status", "--no-pager", "-n", "20", kUnit}).Output();
  if (vorher.geschrieben) {
    detail::zuruecksetzen(p, vorher.bytes);
    shell::Systemd(30s, {"daemon-reload"});
    shell::Systemd(60s, {"restart", kUnit});
  }
  return Error(std::string(kUnit) + " antwortet nach dem Neustart nicht an " + p.socket);
}

}  // namespace

namespace detail {

Aufnahme rspamdInGruppe(const Pfade& p, Report& r) {
  const std::string benutzer = rspamdBenutzer(p);
  if (benutzer.empty() || !gruppeVorhanden(p, kGruppe)) return {};
  const shell::Result id = shell::Run(10s, "id", {"-nG", benutzer});
  if (id.OK() && HatGruppe(id.Stdout, kGruppe)) return {};
  const shell::Result usermod = shell::Run(30s, "usermod", {"-aG", kGruppe, benutzer});
  r.text += usermod.Output();
  if (!usermod.OK()) {
    return {false, Error(benutzer + " ließ sich nicht in die Gruppe " + kGruppe + " aufnehmen")};
  }
  r.Line(benutzer + " ist jetzt in der Gruppe " + kGruppe + ".");
  return {true, Status::Ok()};
}

}  // namespace detail

Report StandardinstanzAbsichern(const Pfade& p, std::chrono::nanoseconds socket_frist) {
  Report r;
  const std::string datei = DropinDatei(p);
  Vorher vorher;
  if (Expected<std::string> gelesen = files::ReadFile(datei)) vorher.bytes = std::move(*gelesen);
  vorher.geschrieben = !vorher.bytes || *vorher.bytes != kDropin;

  if (!vorher.geschrieben) {
    r.Line(datei + " steht bereits richtig.");
  } else {
    const std::string& verzeichnis = p.dropin_verzeichnis;
    if (Status e = files::MkdirAll(verzeichnis, 0755); !e.ok()) {
      return {"", Error::Wrap(verzeichnis + " ließ sich nicht anlegen: ", e.error())};
    }
    if (Status e = files::WriteFile(datei, kDropin, 0644); !e.ok()) {
      return {"", Error::Wrap(datei + " ließ sich nicht schreiben: ", e.error())};
    }
    r.Line(datei + " geschrieben (kein TCP-Port, Socket " + p.socket + ").");
    if (!shell::Record(r, shell::Systemd(30s, {"daemon-reload"}),
                       "systemctl daemon-reload ist fehlgeschlagen")) {
      detail::zuruecksetzen(p, vorher.bytes);
      return r;
    }
  }

  const detail::Aufnahme aufnahme = detail::rspamdInGruppe(p, r);
  if (!aufnahme.error.ok()) {
    r.error = aufnahme.error;
    return r;
  }
  if (Status e = aufSocketBringen(p, r, vorher, socket_frist); !e.ok()) {
    r.error = std::move(e);
    return r;
  }
  // rspamd only gets the new group at its next start.
  if (aufnahme.aufgenommen) {
    if (!shell::Record(r, shell::Systemd(60s, {"try-restart", "rspamd"}),
                       "rspamd ließ sich nicht neu starten")) {
      return r;
    }
    r.Line("rspamd neu gestartet, damit die Gruppe redis gilt.");
  }
  return r;
}

}  // namespace marlox::redis
