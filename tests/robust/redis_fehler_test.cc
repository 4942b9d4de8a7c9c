// The Redis drop-in put back on a full file system (a small tmpfs in a
// private mount namespace; root only): the drop-in must come out either as
// it was before the run or as the complete new one, never cut short.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/files.h"
#include "redis/redis.h"
#include "support/prozess.h"
#include "tmpfs.h"

namespace marlox::redis {
namespace {

namespace fs = std::filesystem;
namespace mt = marlox::testing;
using namespace std::chrono_literals;

TEST(RedisAufTmpfs, EarlierDropinPutBackOnAFullDiskIsNeverCutOff) {
  if (!mt::EigenerMountNamensraum()) GTEST_SKIP() << mt::MountNamespaceReason();
  mt::TempDir t;
  const mt::Tmpfs dropins(t / "redis-server.service.d", "64k");
  const Pfade p{.dropin_verzeichnis = dropins.path(),
                .server = t / "redis-server",
                .socket = t / "redis-server.sock",
                .passwd = t / "passwd",
                .group = t / "group"};
  mt::WriteFile(p.server, "", 0755);
  mt::WriteFile(p.passwd, "");
  mt::WriteFile(p.group, "redis:x:110:\n");

  // An operator's earlier drop-in, longer than a page.
  std::string frueher = "[Service]\n";
  while (frueher.size() < 10000) frueher += "# Notiz des Betriebs, von Hand ergänzt.\n";
  mt::WriteFile(DropinDatei(p), frueher);

  // The restart fills the file system; the server never answers on its socket.
  const std::string log = t / "log";
  mt::WriteLoggingScript(t / "bin", "systemctl", log,
                         "case \"$1\" in restart) /bin/cat /dev/zero > '" + (dropins / "fueller") +
                             "' 2>/dev/null;; status) exit 3;; esac\nexit 0");
  mt::WriteLoggingScript(t / "bin", "redis-cli", log, "echo 'Could not connect' >&2; exit 1");
  mt::WriteLoggingScript(t / "bin", "id", log, "echo \"$2\"");
  mt::WriteLoggingScript(t / "bin", "usermod", log, "exit 0");
  const mt::ScopedPath path(t / "bin");

  const std::string datei = DropinDatei(p);
  const Report r = StandardinstanzAbsichern(p, 0s);
  ASSERT_FALSE(r.error.ok()) << r.text;
  const std::string jetzt = mt::ReadFile(datei);
  EXPECT_TRUE(jetzt == frueher || jetzt == std::string(kDropin)) << jetzt.size() << " bytes";
  EXPECT_FALSE(fs::exists(files::TempName(datei)));
}

}  // namespace
}  // namespace marlox::redis
