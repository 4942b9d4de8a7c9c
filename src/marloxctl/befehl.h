// What the control-plane handlers share: their one connection and the way
// a failed operation ends the command.
#pragma once

#include <optional>

#include "base/error.h"
#include "pg/pg.h"
#include "zentrale/einstellungen.h"

namespace marlox::cli {

/// The Control Plane's settings on this host, read once per command: its
/// environment file under the process environment.
zentrale::Einstellungen HostEinstellungen();

/// The command's connection under its 15-second deadline; nothing when it
/// cannot be opened, after "Datenbankzugriff nicht möglich: <error>" on
/// standard error (the command then ends with status 1). From here on
/// SIGINT, SIGTERM and SIGHUP cancel the command (see abbruch.h).
std::optional<pg::Conn> Verbindung(const zentrale::Einstellungen& e);

/// Writes the message of a failed operation to standard error; returns 1.
/// When a signal cancelled the operation, ends the process as abbruch.h says.
int Fehlgeschlagen(const Error& e);

}  // namespace marlox::cli
