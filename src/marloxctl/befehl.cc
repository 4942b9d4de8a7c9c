#include "marloxctl/befehl.h"

#include "base/output.h"
#include "zentrale/verbindung.h"

namespace marlox::cli {

std::optional<pg::Conn> Verbindung() {
  auto conn = zentrale::Befehlsverbindung();
  if (!conn) {
    out::PrintErr("Datenbankzugriff nicht möglich: " + conn.error().message() + "\n");
    return std::nullopt;
  }
  return std::move(*conn);
}

int Fehlgeschlagen(const Error& e) {
  out::PrintErr(e.message() + "\n");
  return 1;
}

}  // namespace marlox::cli
