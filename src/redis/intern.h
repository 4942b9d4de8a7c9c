// What the Redis files share with their tests and no caller needs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "plan/plan.h"
#include "redis/redis.h"

namespace marlox::redis::detail {

/// Plans rspamd's user into group redis unless it is a member already (no
/// user, no group: nothing). True when rspamd must be restarted to hold the
/// group: added now, or a member whose running rspamd started before it
/// became one.
bool rspamdInGruppePlanen(const Pfade& p, plan::Plan& plan);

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
bool standardSocketAntwortet(const Pfade& p);

/// The check that the server answers at the socket, asked at once and then
/// every pause until it does or `frist` has passed: redis-cli's PONG, or
/// without redis-cli the socket itself. Its failing answers stay out of the
/// report.
plan::Aktion socketPruefung(const Pfade& p, std::chrono::nanoseconds frist);

}  // namespace marlox::redis::detail
