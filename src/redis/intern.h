// What the Redis files share with their tests and no caller needs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/report.h"
#include "redis/redis.h"

namespace marlox::redis::detail {

/// Adds rspamd's user to group redis unless it is a member already; true only
/// when it was added.
struct Aufnahme {
  bool aufgenommen = false;
  Status error;
};
Aufnahme rspamdInGruppe(const Pfade& p, Report& r);

/// "_rspamd" or else "rspamd" when it is a user of the node, otherwise empty.
std::string rspamdBenutzer(const Pfade& p);

/// Lookups in the local account files.
bool benutzerVorhanden(const Pfade& p, std::string_view name);
bool gruppeVorhanden(const Pfade& p, std::string_view name);

/// The server answers PONG at the socket (or, without redis-cli, the socket exists).
bool standardSocketAntwortet(const Pfade& p);

/// Asks at once, then every pause, until the server answers or `frist` has passed.
bool aufSocketWarten(const Pfade& p, std::chrono::nanoseconds frist);

/// Puts the drop-in file back as the first reading found it: its earlier
/// bytes, or removed when that reading failed (none). Failures are ignored.
void zuruecksetzen(const Pfade& p, const std::optional<std::string>& frueher);

}  // namespace marlox::redis::detail
