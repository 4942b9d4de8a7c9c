// The Control Plane's connection URL in its JDBC form, read as the Control
// Plane's own driver reads it, so that the tool reaches the same server,
// database and search path with TLS no weaker.
//
// After "jdbc:", "postgresql:" begins the driver's own syntax: "//hosts/db",
// "///db" or "db" (localhost, port 5432, over TCP), then "?name=value&...",
// values decoded ("%xx", "+" a space), names case-sensitive, the last of a
// repeated name counting. Each name the driver knows becomes libpq's
// option, is dropped as tuning that means nothing for one short session, or
// is refused; a name the driver does not know is refused too, so that a
// misspelt one cannot pass unnoticed. A string the driver cannot read (a
// user and password before the host, nothing after the port) is left to
// libpq, as any string without "jdbc:".
#pragma once

#include <string_view>

#include "base/error.h"
#include "pg/pg.h"

namespace marlox::zentrale {

/// What a JDBC URL comes to: libpq's options (hosts, ports, the database,
/// the translated parameters; never a user or password) and what opening
/// follows beyond them (a preferred kind of server, the login's bound,
/// libpq's environment unheard).
struct JdbcZiel {
  pg::ConnOptions optionen;
  pg::OpenRules regeln;
};

/// Reads `url`, the text after "jdbc:". Read by the driver, a URL that
/// names no database names `user`'s, as the server takes it, and no PG*
/// variable of libpq's changes where or how it connects. A string the
/// driver cannot read is libpq's reading of it, environment and all, as any
/// string without "jdbc:" (but its "ssl" is the driver's full check); a
/// parse error of it is libpq's message with the secrets blacked out.
/// Otherwise an error names the refused parameter:
/// "der JDBC-Parameter %q hat den ungültigen Wert %q" or
/// "der JDBC-Parameter %q wird hier nicht unterstützt".
[[nodiscard]] Expected<JdbcZiel> JdbcLesen(std::string_view url, std::string_view user);

}  // namespace marlox::zentrale
