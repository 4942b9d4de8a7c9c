// The actions behind the registered steps that are more than one call into
// their package, each with the paths it works on handed in: the registry
// gives them the node's own, tests a temporary directory's.
#pragma once

#include "base/report.h"
#include "mail/mail.h"
#include "osrelease/osrelease.h"
#include "redis/redis.h"
#include "shell/shell.h"

namespace marlox::wanderung::detail {

/// The action of "W-001-selbsttest": distribution, architecture and kernel;
/// changes nothing.
Report selbsttest(const osrelease::Pfade& p, const shell::Lauf& lauf = {});

/// The action of "W-006-redis-nur-socket": the Redis instance onto its
/// socket, and only when that worked, rspamd's settings after it.
Report redisNurSocket(const redis::Pfade& redis, const mail::Pfade& mail,
                      const shell::Lauf& lauf = {});

}  // namespace marlox::wanderung::detail
