// The step "W-006-redis-nur-socket" run through the built marloxctl in a
// private mount namespace: test directories and account files are bound over
// the node's real paths, and fake systemctl, id and usermod come first on PATH.
#include <gtest/gtest.h>

#include <filesystem>

#include "redis/redis.h"
#include "support/prozess.h"

namespace marlox::mail {
namespace {

namespace mt = marlox::testing;
namespace fs = std::filesystem;

constexpr const char* kPurpose =
    "W-006-redis-nur-socket: Schließt den Port 6379 der Redis-Instanz der Distribution und lässt "
    "sie nur noch an /run/redis/redis-server.sock lauschen (redis:redis, 0660). rspamd kommt über "
    "die Gruppe redis heran, kein Kunde. Bisher konnte jeder Kunde über Terminal oder PHP die "
    "Daten von rspamd lesen und ändern.\n";

TEST(RedisNurSocketE2E, WritesTheDropinAndAddsRspamdToTheGroup) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
  // The path without a server program is the one this host can show.
  if (fs::exists("/usr/bin/redis-server")) GTEST_SKIP() << "a Redis server is installed here";
  mt::TempDir t;
  mt::WriteLoggingScript(t / "bin", "systemctl", t / "log", "exit 0");
  mt::WriteLoggingScript(t / "bin", "id", t / "log", "echo _rspamd");
  mt::WriteLoggingScript(t / "bin", "usermod", t / "log", "exit 0");
  fs::create_directories(t / "systemd");
  fs::create_directories(t / "rspamd");
  mt::WriteFile(t / "passwd",
                "root:x:0:0:root:/root:/bin/bash\n"
                "_rspamd:x:101:103::/var/lib/rspamd:/bin/false\n");
  mt::WriteFile(t / "group", "root:x:0:\nredis:x:110:\n");
  std::vector<mt::Bind> binds = {{t / "systemd", "/etc/systemd/system"},
                                 {t / "passwd", "/etc/passwd"},
                                 {t / "group", "/etc/group"}};
  // rspamd's settings stay out of reach: an empty directory where they would be.
  if (fs::exists("/etc/rspamd")) binds.push_back({t / "rspamd", "/etc/rspamd"});

  const auto o = mt::RunMarloxctlWithBinds(
      binds, {"wanderung", "W-006-redis-nur-socket"},
      {{"PATH", t / "bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            std::string(kPurpose) +
                "/etc/systemd/system/redis-server.service.d/marlox-nur-socket.conf "
                "geschrieben (kein TCP-Port, Socket /run/redis/redis-server.sock).\n"
                "_rspamd ist jetzt in der Gruppe redis.\n"
                "redis-server ist nicht eingespielt; der Drop-in gilt ab dem ersten Start.\n"
                "rspamd neu gestartet, damit die Gruppe redis gilt.\n"
                "Rspamd ist auf diesem Node nicht von Marlox eingerichtet; nichts zu tun.\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(mt::ReadFile(t / "systemd/redis-server.service.d/marlox-nur-socket.conf"),
            redis::kDropin);
  EXPECT_EQ(mt::ReadFile(t / "log"),
            "id -nG _rspamd\nsystemctl daemon-reload\nusermod -aG redis _rspamd\n"
            "systemctl reset-failed rspamd\nsystemctl try-restart rspamd\n");
}

}  // namespace
}  // namespace marlox::mail
