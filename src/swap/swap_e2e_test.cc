// The swap step run through the command line, with the real fixed paths:
// /proc/meminfo is a test file bound over it in a private mount namespace,
// and the outside programs are fakes, so the step stops at the file-system
// check before anything is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "support/prozess.h"

namespace marlox::swap {
namespace {

namespace mt = marlox::testing;

TEST(SwapE2E, RefusesAnUnsupportedRootFileSystem) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
  struct stat st;
  if (::lstat("/marlox.swap", &st) == 0) GTEST_SKIP() << "this machine holds /marlox.swap";
  mt::TempDir t;
  mt::WriteFile(t / "meminfo", "MemTotal:  8388608 kB\nSwapTotal:  0 kB\n");
  const std::string bin = t / "bin";
  mt::WriteLoggingScript(bin, "systemd-detect-virt", t / "log", "echo none; exit 1");
  mt::WriteLoggingScript(bin, "findmnt", t / "log", "echo btrfs");
  for (const char* name : {"fallocate", "dd", "mkswap", "swapon", "sysctl"}) {
    mt::WriteLoggingScript(bin, name, t / "log", "exit 1");
  }
  // The namespace set-up itself needs a shell and mount.
  for (const char* tool : {"/bin/sh", "/usr/bin/mount"}) {
    ASSERT_EQ(::symlink(tool, (bin + "/" + (std::strrchr(tool, '/') + 1)).c_str()), 0);
  }

  const mt::RunOutcome o = mt::RunMarloxctlWithBinds(
      {{t / "meminfo", "/proc/meminfo"}}, {"wanderung", "W-003-swapdatei"}, {{"PATH", bin}});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(
      o.out,
      "W-003-swapdatei: Legt auf einem Node ohne Swap die Swapdatei /marlox.swap an (ein Viertel "
      "des Arbeitsspeichers, 1 bis 4 GiB), trägt sie in /etc/fstab ein und setzt vm.swappiness "
      "auf 10. Ohne Swap beendet der Kernel bei der ersten Lastspitze einen Prozess, meist den "
      "größten.\n"
      "Das Dateisystem unter / ist btrfs. Marlox legt eine Swapdatei nur auf ext4 und xfs an. Es "
      "wurde nichts verändert.\n");
  EXPECT_EQ(mt::ReadFile(t / "log"), "systemd-detect-virt --container\nfindmnt -no FSTYPE -T /\n");
  EXPECT_NE(::lstat("/marlox.swap", &st), 0);
}

}  // namespace
}  // namespace marlox::swap
