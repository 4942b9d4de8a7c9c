// What the Redis files share with their tests and no caller needs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/report.h"
#include "redis/redis.h"
#include "shell/shell.h"

namespace marlox::redis::detail {

/// Adds rspamd's user to group redis unless it is a member already; true only
/// when it was added. A member whose running rspamd started before it became
/// one (`veraltet`) needs the restart as much.
struct Aufnahme {
  bool aufgenommen = false;
  Status error;
  bool veraltet = false;
};
Aufnahme rspamdInGruppe(const Pfade& p, Report& r, const shell::Abbruch& abbruch = {});

/// "_rspamd" or else "rspamd" when it is a user of the node, otherwise empty.
std::string rspamdBenutzer(const Pfade& p);

/// Lookups in the local account files.
bool benutzerVorhanden(const Pfade& p, std::string_view name);
bool gruppeVorhanden(const Pfade& p, std::string_view name);
/// The number of group `name`, none when it is not in the group file.
std::optional<unsigned long> gruppenNummer(const Pfade& p, std::string_view name);

/// The "Groups:" line of a process's status file holds `gid`.
bool prozessHatGruppe(std::string_view status, unsigned long gid);

/// The server answers PONG at the socket (or, without redis-cli, the socket exists).
bool standardSocketAntwortet(const Pfade& p, const shell::Abbruch& abbruch = {});

/// Asks at once, then every pause, until the server answers, `frist` has
/// passed or the signal has come.
bool aufSocketWarten(const Pfade& p, std::chrono::nanoseconds frist,
                     const shell::Abbruch& abbruch = {});

/// Puts the drop-in file back as the first reading found it: its earlier
/// bytes, or removed when that reading failed (none). Failures are ignored.
void zuruecksetzen(const Pfade& p, const std::optional<std::string>& frueher);

}  // namespace marlox::redis::detail
