// The wiring of "W-006-redis-nur-socket" against fake systemctl and rspamadm
// (alone on PATH), with the Redis drop-in, the account files and rspamd's
// settings in a temporary directory.
#include "wanderung/schritte.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/prozess.h"

namespace marlox::wanderung::detail {
namespace {

namespace mt = marlox::testing;

TEST(RedisNurSocket, RedisFailureLeavesRspamdAlone) {
  mt::TempDir t;
  const mt::ScopedPath path(t / "bin");
  const redis::Pfade redis{.dropin_verzeichnis = t / "redis-server.service.d",
                           .passwd = t / "passwd",
                           .group = t / "group"};
  const mail::Pfade mail{.rspamd_lokal = t / "local.d"};
  const std::string conf = t / "local.d/redis.conf";
  const std::string frueher = mail::redisConf(false);
  mt::WriteFile(conf, frueher);
  mt::WriteLoggingScript(t / "bin", "rspamadm", t / "log", "exit 0");
  mt::WriteLoggingScript(t / "bin", "systemctl", t / "log",
                         "[ \"$1\" = daemon-reload ] && exit 1\nexit 0");
  const Report r = redisNurSocket(redis, mail);
  EXPECT_EQ(r.text, redis::DropinDatei(redis) +
                        " geschrieben (kein TCP-Port, Socket /run/redis/redis-server.sock).\n");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(), "systemctl daemon-reload ist fehlgeschlagen");
  EXPECT_EQ(mt::ReadFile(conf), frueher);
  EXPECT_FALSE(std::filesystem::exists(redis::DropinDatei(redis)));
  EXPECT_EQ(mt::ReadFileIfAny(t / "log"), "systemctl daemon-reload\n");
}

}  // namespace
}  // namespace marlox::wanderung::detail
