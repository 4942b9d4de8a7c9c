// rspamd's Redis settings ("redis.conf" in rspamd's local.d) kept in line with
// the Redis instance: the socket once the instance listens only there, else
// the TCP address. Only a file the platform manages is rewritten; a new file
// that rspamd's configuration test rejects is taken back.
#pragma once

#include <string>
#include <string_view>

#include "base/report.h"
#include "shell/shell.h"

namespace marlox::mail {

/// The node's fixed paths; tests point them into a temporary directory.
struct Pfade {
  std::string rspamd_lokal = "/etc/rspamd/local.d";
};
Pfade& pfade();

/// The first line of every file the platform manages.
inline constexpr std::string_view kVerwaltet = "# MANAGED BY MARLOX - DO NOT EDIT";
inline constexpr std::string_view kSocketAdresse = "/run/redis/redis-server.sock";
inline constexpr std::string_view kTcpAdresse = "127.0.0.1:6379";

/// Points rspamd's Redis settings at the address the Redis instance serves,
/// checks them with rspamadm configtest and restarts rspamd.
Report RspamdRedisNachziehen();

/// The wanted settings file, for a Redis instance on its socket or on TCP.
std::string redisConf(bool nur_socket);

/// rspamadm is on the search path.
bool RspamdAvailable();

/// rspamadm configtest (60 s).
shell::Result CheckRspamd();

/// The action of "W-006-redis-nur-socket": the Redis instance onto its
/// socket, and only when that worked, rspamd after it.
Report redisNurSocket();

}  // namespace marlox::mail
