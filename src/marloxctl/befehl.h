// What the control-plane handlers share: their one connection and the way
// a failed operation ends the command.
#pragma once

#include <expected>

#include "base/error.h"
#include "pg/pg.h"
#include "zentrale/einstellungen.h"

namespace marlox::cli {

/// The Control Plane's settings on this host, read once per command: its
/// environment file under the process environment.
zentrale::Einstellungen HostEinstellungen();

/// The command's connection under its 15-second deadline. When it cannot be
/// opened, the status the command ends with, after its message on standard
/// error: 1 after "Datenbankzugriff nicht möglich: <error>", 128 + signal
/// when a signal cancelled the opening. From here on SIGINT, SIGTERM and
/// SIGHUP cancel the command (see abbruch.h).
[[nodiscard]] std::expected<pg::Conn, int> Verbindung(const zentrale::Einstellungen& e);

/// Writes the message of a failed operation to standard error; returns 1.
/// When a signal cancelled the operation, reports the signal instead and
/// returns 128 + signal (see abbruch.h); a fatal error (Error::Fatal)
/// returns `kSofortAbbrechen` (see handlers.h).
int Fehlgeschlagen(const Error& e);

}  // namespace marlox::cli
