// The actions behind the registered steps that are more than one call into
// their package, each with the paths it works on handed in: the registry
// gives them the node's own, tests a temporary directory's.
#pragma once

#include "base/report.h"
#include "mail/mail.h"
#include "osrelease/osrelease.h"
#include "plan/plan.h"
#include "redis/redis.h"
#include "shell/shell.h"

namespace marlox::wanderung::detail {

/// The action of "W-001-selbsttest": distribution, architecture and kernel;
/// changes nothing.
Report selbsttest(const osrelease::Pfade& p, const Lauf& lauf = {});

/// The plan of "W-006-redis-nur-socket": the Redis instance onto its
/// socket, and only when that worked, rspamd's settings after it.
plan::Plan redisNurSocketPlanen(const redis::Pfade& redis, const mail::Pfade& mail);
/// That plan carried out.
Report redisNurSocket(const redis::Pfade& redis, const mail::Pfade& mail, const Lauf& lauf = {});

}  // namespace marlox::wanderung::detail
