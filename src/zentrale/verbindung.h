// The Control Plane's database connection, opened from its settings.
//
// The settings follow the lookup rule (see einstellungen.h): MARLOX_DB_URL
// with a leading "jdbc:" removed once, the user and password from
// MARLOX_DB_USER and MARLOX_DB_PASSWORD, whatever the URL says. Errors are
// libpq's and the server's; a parse error of the URL has the values of
// secret options blacked out (see schwaerzen.h).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "pg/pg.h"
#include "zentrale/einstellungen.h"

namespace marlox::zentrale {

/// The libpq keyword/value pairs for a connection string with the user and
/// password forced to the given values (an empty password removes one
/// written in the string). A parse error is libpq's message.
[[nodiscard]] Expected<pg::ConnOptions> Verbindungsparameter(std::string_view conninfo,
                                                           const std::string& user,
                                                           const std::string& password);

/// The connection parameters from the settings. A parse error has the
/// secrets blacked out.
[[nodiscard]] Expected<pg::ConnOptions> Verbindungsdaten(const EnvDatei& datei);

/// Opens the Control Plane connection under `ctx`.
[[nodiscard]] Expected<pg::Conn> connect(const Context& ctx);

/// The one deadline of a control-plane command: connecting, every statement
/// and the close.
inline constexpr std::chrono::seconds kBefehlsfrist{15};

/// `connect` under a fresh command deadline: the connection every
/// control-plane command works on. The handler reports a failure as
/// "Datenbankzugriff nicht möglich: <error>" and ends with status 1. When
/// `abbruch` becomes true, the connection ends its work as at the deadline
/// (a running statement is cancelled on the server) with "context canceled".
[[nodiscard]] Expected<pg::Conn> Befehlsverbindung(const std::atomic<bool>* abbruch = nullptr);

}  // namespace marlox::zentrale
