#include "marloxctl/befehl.h"

#include "base/output.h"
#include "marloxctl/abbruch.h"
#include "zentrale/token.h"
#include "zentrale/verbindung.h"

namespace marlox::cli {

zentrale::Einstellungen HostEinstellungen() {
  return zentrale::EinstellungenLesen(zentrale::kEnvDatei, zentrale::hostname());
}

std::optional<pg::Conn> Verbindung(const zentrale::Einstellungen& e) {
  AbbruchFangen();
  auto conn = zentrale::Verbinden(e, Context(Deadline::In(zentrale::kBefehlsfrist), Abbruchflag()));
  if (!conn) {
    BeiAbbruchBeenden();
    out::PrintErr("Datenbankzugriff nicht möglich: " + conn.error().message() + "\n");
    return std::nullopt;
  }
  return std::move(*conn);
}

int Fehlgeschlagen(const Error& e) {
  // An operation that failed because a signal cancelled it reports the signal.
  BeiAbbruchBeenden();
  out::PrintErr(e.message() + "\n");
  return 1;
}

}  // namespace marlox::cli
