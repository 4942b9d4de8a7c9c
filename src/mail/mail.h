// rspamd's Redis settings ("redis.conf" in rspamd's local.d) kept in line with
// the Redis instance: the socket once the instance listens only there, else
// the TCP address. Only a file the platform manages is rewritten; a new file
// that rspamd's configuration test rejects is taken back.
#pragma once

#include <string>
#include <string_view>

#include "base/report.h"
#include "redis/redis.h"
#include "shell/shell.h"

namespace marlox::mail {

/// The node's fixed paths, handed in by the caller: the node's own as
/// initial values, a temporary directory's in tests.
struct Pfade {
  std::string rspamd_lokal = "/etc/rspamd/local.d";
};
inline constexpr std::string_view kSocketAdresse = "/run/redis/redis-server.sock";
inline constexpr std::string_view kTcpAdresse = "127.0.0.1:6379";

/// Points rspamd's Redis settings at the address the Redis instance at
/// `redis` serves, checks them with rspamadm configtest and restarts rspamd.
/// After the signal of `lauf` nothing further is begun; a configtest it ends
/// counts as a rejection, and the earlier settings are written back.
Report RspamdRedisNachziehen(const Pfade& p, const redis::Pfade& redis,
                             const shell::Lauf& lauf = {});

/// The wanted settings file, for a Redis instance on its socket or on TCP.
std::string redisConf(bool nur_socket);

/// rspamadm is on the search path.
bool RspamdAvailable();

/// rspamadm configtest (60 s).
shell::Result CheckRspamd(const shell::Abbruch& abbruch = {});

}  // namespace marlox::mail
