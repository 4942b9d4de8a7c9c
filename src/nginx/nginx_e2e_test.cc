// The nginx step run through the command line with its real fixed paths: in
// a private mount namespace a temporary directory stands in for
// /etc/systemd/system and a test file for the master's limits file; the
// fake systemctl names process 1 as nginx's master and, on restart, raises
// the limit in that file as the new master would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nginx/nginx.h"
#include "support/prozess.h"

namespace marlox::nginx {
namespace {

namespace mt = marlox::testing;

TEST(NginxE2E, WritesTheDropInAndRestartsAnOldMaster) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
  struct stat st;
  if (::stat("/etc/systemd/system", &st) != 0 || ::stat("/proc/1/limits", &st) != 0) {
    GTEST_SKIP() << "no /etc/systemd/system or /proc/1/limits to bind over";
  }
  mt::TempDir t;
  ASSERT_EQ(::mkdir((t / "system").c_str(), 0755), 0);
  mt::WriteFile(t / "limits",
                "Max open files            1024                 524288               files\n");
  const std::string bin = t / "bin";
  mt::WriteLoggingScript(bin, "systemctl", t / "log",
                         "case \"$1\" in\n"
                         "  is-active) echo active ;;\n"
                         "  show) echo 1 ;;\n"
                         "  restart) echo 'Max open files 65535 65535 files' > '" +
                             (t / "limits") +
                             "' ;;\n"
                             "esac");
  // The namespace set-up itself needs a shell and mount.
  ASSERT_EQ(::symlink("/bin/sh", (bin + "/sh").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/bin/mount", (bin + "/mount").c_str()), 0);

  const mt::RunOutcome o = mt::RunMarloxctlWithBinds(
      {{t / "system", "/etc/systemd/system"}, {t / "limits", "/proc/1/limits"}},
      {"wanderung", "W-002-nginx-dateigrenze"}, {{"PATH", bin}});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(
      o.out,
      "W-002-nginx-dateigrenze: Hebt die Dateigrenze von nginx auf 65535 an und startet ihn "
      "dafür neu. Je Domain hält der Masterprozess zwei Protokolle offen; mit der Vorgabe 1024 "
      "bricht der Reload ab rund 400 Domains ab, und nginx behält still die alte "
      "Konfiguration.\n"
      "/etc/systemd/system/nginx.service.d/marlox-dateigrenze.conf geschrieben "
      "(LimitNOFILE=65535).\n"
      "nginx neu gestartet; Grenze jetzt 65535.\n");
  EXPECT_EQ(mt::ReadFile(t / "log"),
            "systemctl is-active nginx\nsystemctl show nginx -p MainPID --value\n"
            "systemctl daemon-reload\nsystemctl reset-failed nginx\n"
            "systemctl restart nginx\nsystemctl show nginx -p MainPID --value\n");
  EXPECT_EQ(mt::ReadFile(t / "system/nginx.service.d/marlox-dateigrenze.conf"),
            DateigrenzeInhalt());
}

}  // namespace
}  // namespace marlox::nginx
