// Two runs of the same node operation at the same time. The operations take
// no locks; what keeps them apart is the exclusive creation of the swap
// file, and for the cleanup the removal itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/prozess.h"
#include "swap/swap.h"
#include "umgebung.h"

namespace marlox {
namespace {

namespace mt = marlox::testing;

/// Runs `f` in a child process; returns its pid. The child ends with `f`'s status.
template <class F>
pid_t ImKind(F f) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(f());
  return pid;
}

int Warten(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Both runs pass the look-around (no swap, no file) before either creates
// the file: the fake findmnt holds each run until the other has arrived.
TEST(Gleichzeitig, TwoSwapRunsLeaveOneSwapFile) {
  mt::TempDir t;
  const swap::Pfade alt = swap::pfade();
  swap::pfade() = swap::Pfade{.meminfo = t / "meminfo",
                              .swapdatei = t / "marlox.swap",
                              .wurzel = t.path(),
                              .fstab = t / "fstab",
                              .sysctl = t / "90-marlox-swap.conf"};
  if (swap::detail::freierPlatz(t.path()) < 4 * swap::kMindestgroesse) {
    swap::pfade() = alt;
    GTEST_SKIP() << "less than 4 GiB free under " << t.path();
  }
  mt::WriteFile(t / "meminfo", "MemTotal: 2097152 kB\nSwapTotal: 0 kB\n");
  mt::WriteFile(t / "fstab", "UUID=abc / ext4 defaults 0 1\n");
  const std::string log = "printf '%s\\n' \"$(basename \"$0\")\" >> '" + (t / "log") + "'\n";
  mt::WriteScript(t / "bin", "systemd-detect-virt", "exit 1\n");
  mt::WriteScript(t / "bin", "findmnt",
                  "touch '" + (t / "da.") +
                      "'$$\n"
                      "i=0\n"
                      "while [ \"$(ls '" +
                      t.path() +
                      "' | grep -c '^da\\.')\" -lt 2 ] && "
                      "[ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n"
                      "echo ext4\n");
  for (const char* name : {"fallocate", "mkswap", "swapon", "sysctl"}) {
    mt::WriteScript(t / "bin", name, log + "exit 0\n");
  }
  std::vector<pid_t> kinder;
  {
    mt::PfadVorne pfad(t / "bin");
    for (int i = 0; i < 2; ++i) {
      kinder.push_back(ImKind([&, i] {
        const Report r = swap::Sicherstellen();
        mt::WriteFile(t / ("bericht." + std::to_string(i)),
                      r.text + (r.error ? "FEHLER " + r.error->message() : std::string("OK")));
        return r.error ? 1 : 0;
      }));
    }
  }
  const int a = Warten(kinder[0]), b = Warten(kinder[1]);
  swap::pfade() = alt;
  EXPECT_EQ(a + b, 1) << a << " " << b;
  const std::string gewinner = mt::ReadFile(t / (a == 0 ? "bericht.0" : "bericht.1"));
  const std::string verlierer = mt::ReadFile(t / (a == 0 ? "bericht.1" : "bericht.0"));
  const std::string swapdatei = t / "marlox.swap";
  EXPECT_EQ(verlierer, "FEHLER " + swapdatei + " ließ sich nicht anlegen: open " + swapdatei +
                           ": file exists");
  EXPECT_THAT(gewinner, ::testing::EndsWith("OK"));
  struct stat st;
  EXPECT_EQ(::stat(swapdatei.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(mt::ReadFile(t / "fstab"),
            "UUID=abc / ext4 defaults 0 1\n"
            "# Marlox: Swapdatei (W-003-swapdatei)\n/marlox.swap none swap sw 0 0\n");
  EXPECT_EQ(mt::ReadFile(t / "log"), "fallocate\nmkswap\nswapon\nsysctl\n");
}

}  // namespace
}  // namespace marlox
