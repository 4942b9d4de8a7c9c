#include "marloxctl/befehl.h"

#include "base/output.h"
#include "marloxctl/abbruch.h"
#include "marloxctl/handlers.h"
#include "zentrale/token.h"
#include "zentrale/verbindung.h"

namespace marlox::cli {

zentrale::Einstellungen HostEinstellungen() {
  return zentrale::EinstellungenLesen(zentrale::kEnvDatei, zentrale::hostname());
}

std::expected<pg::Conn, int> Verbindung(const zentrale::Einstellungen& e) {
  AbbruchFangen();
  auto conn = zentrale::Verbinden(e, Lauf(Abbruchflag(), Deadline::In(zentrale::kBefehlsfrist)));
  if (!conn) {
    if (auto abbruch = AbbruchMelden()) return std::unexpected(*abbruch);
    out::PrintErr("Datenbankzugriff nicht möglich: " + conn.error().message() + "\n");
    return std::unexpected(1);
  }
  return std::move(*conn);
}

int Fehlgeschlagen(const Error& e) {
  if (e.IsFatal()) {
    out::PrintErr(e.message() + "\n");
    return kSofortAbbrechen;
  }
  // An operation that failed because a signal cancelled it reports the signal.
  if (auto abbruch = AbbruchMelden()) return *abbruch;
  out::PrintErr(e.message() + "\n");
  return 1;
}

}  // namespace marlox::cli
