// The Control Plane's database connection, opened from its settings.
//
// MARLOX_DB_URL with a leading "jdbc:" read as the Control Plane's driver
// reads it (see jdbc.h), any other string as libpq reads it; the user and
// password from MARLOX_DB_USER and MARLOX_DB_PASSWORD, whatever the URL
// says. Errors are libpq's and the server's, or name a JDBC parameter that
// is refused; a parse error of the URL has the values of secret options
// blacked out (see schwaerzen.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/lauf.h"
#include "pg/pg.h"
#include "zentrale/einstellungen.h"

namespace marlox::zentrale {

/// What the connection is opened with: libpq's options and the rules of
/// opening beyond them.
struct Verbindungsziel {
  pg::ConnOptions optionen;
  pg::OpenRules regeln;
};

/// The connection from the settings: the URL read, with the user and
/// password forced to the settings' values (an empty password removes one
/// written in the URL); a JDBC URL that names no database names the user's.
/// A parse error is libpq's message with the secrets blacked out, or the
/// JDBC parameter refused.
[[nodiscard]] Expected<Verbindungsziel> Verbindungsdaten(const Einstellungen& e);

/// The one deadline of a control-plane command: connecting, every statement
/// and the close.
inline constexpr std::chrono::seconds kBefehlsfrist{15};

/// Opens the Control Plane connection of the settings under `lauf` (for a
/// command: `kBefehlsfrist` from now, cancelled by a signal). The handler
/// reports a failure as "Datenbankzugriff nicht möglich: <error>" and ends
/// with status 1.
[[nodiscard]] Expected<pg::Conn> Verbinden(const Einstellungen& e, const Lauf& lauf);

}  // namespace marlox::zentrale
