// rspamd's Redis settings ("redis.conf" in rspamd's local.d) kept in line with
// the Redis instance: the socket once the instance listens only there, else
// the TCP address. Only a file the platform manages is rewritten; a new file
// that rspamd's configuration test rejects is taken back.
#pragma once

#include <string>
#include <string_view>

#include "base/report.h"
#include "plan/plan.h"
#include "redis/redis.h"
#include "shell/shell.h"

namespace marlox::mail {

/// The node's fixed paths, handed in by the caller: the node's own as
/// initial values, a temporary directory's in tests.
struct Pfade {
  std::string rspamd_lokal = "/etc/rspamd/local.d";
};
inline constexpr std::string_view kSocketAdresse = redis::kSocket;
inline constexpr std::string_view kTcpAdresse = "127.0.0.1:6379";

/// What keeping rspamd's settings in line would do on this node, looked at
/// once and changing nothing: the settings pointed at the socket
/// (`nur_socket`) or the TCP address, checked with rspamadm configtest and
/// rspamd restarted; the earlier bytes (and mode) written back when the test
/// rejects them. `neu_gestartet`: the plan this part follows restarts
/// rspamd already, so a rspamd that runs with older settings now will not
/// then. A settings file that cannot be read stops the plan before any
/// change.
plan::Plan RspamdRedisPlanen(const Pfade& p, bool nur_socket, bool neu_gestartet);
/// The same for the Redis instance at `redis` as it is now.
plan::Plan RspamdRedisPlanen(const Pfade& p, const redis::Pfade& redis);

/// Carries out `RspamdRedisPlanen` for the instance at `redis`. After the
/// signal of `lauf` nothing further is begun; a configtest it ends counts as
/// a rejection, and the earlier settings are written back.
Report RspamdRedisNachziehen(const Pfade& p, const redis::Pfade& redis, const Lauf& lauf = {});

/// The wanted settings file, for a Redis instance on its socket or on TCP.
std::string redisConf(bool nur_socket);

/// rspamadm is on the search path.
bool RspamdAvailable();

}  // namespace marlox::mail
