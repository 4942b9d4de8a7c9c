// The swap step through the binary on a fake node root (see
// support/swapknoten.h): a signal while fallocate or dd runs, and what an
// earlier run left at /marlox.swap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/killpunkte.h"
#include "support/swapknoten.h"

namespace marlox {
namespace {

namespace kp = marlox::testing::killpunkte;
namespace sk = marlox::testing::swapknoten;
namespace mt = marlox::testing;

const std::string kZweck =
    "W-003-swapdatei: Legt auf einem Node ohne Swap die Swapdatei /marlox.swap an (ein Viertel "
    "des Arbeitsspeichers, 1 bis 4 GiB), trägt sie in /etc/fstab ein und setzt vm.swappiness auf "
    "10. Ohne Swap beendet der Kernel bei der ersten Lastspitze einen Prozess, meist den "
    "größten.\n";
const std::string kMkswap = "Setting up swapspace version 1, size = 1024 MiB\n";
const std::string kFertig =
    "/marlox.swap eingehängt (1024 MiB).\n/etc/fstab ergänzt: /marlox.swap none swap sw 0 0\n"
    "vm.swappiness = 10\n";
const std::string kSwaps = "/marlox.swap\tfile\t\t1048572\t\t0\t\t-2\n";

bool da(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

/// What a write, a removal, a rename or a change of owner or mode changes.
std::string stand(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return "fehlt";
  return std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " " +
         std::to_string(st.st_uid) + " " + std::to_string(st.st_nlink) + " " +
         std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

class SwapAbbruch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kp::Verfuegbar()) GTEST_SKIP() << "needs root and mount namespaces";
  }
  mt::TempDir t_;
};

// The fake announces itself by signalling its parent, the tool, and would
// then run for half a minute: the tool ends it, removes the file, starts
// nothing more, and ends with the signal.
TEST_F(SwapAbbruch, SignalDuringFallocateOrDdRemovesTheFile) {
  struct Fall {
    const char* name;
    std::string fallocate, dd;
    const char* sig;
    int status;
    std::string out, aufrufe;
  } faelle[] = {
      {"SIGINT during fallocate", "kill -INT $PPID\nexec sleep 30\n", "", "INT", 130,
       "Der Befehl wurde von außen beendet (signal: terminated)\n/marlox.swap wurde wieder "
       "entfernt.\n",
       "fallocate -l 1073741824 /marlox.swap\n"},
      {"SIGTERM during fallocate", "kill -TERM $PPID\nexec sleep 30\n", "", "TERM", 143,
       "Der Befehl wurde von außen beendet (signal: terminated)\n/marlox.swap wurde wieder "
       "entfernt.\n",
       "fallocate -l 1073741824 /marlox.swap\n"},
      {"SIGINT during dd", "echo 'fallocate: Operation not supported' >&2; exit 1\n",
       "kill -INT $PPID\nexec sleep 30\n", "INT", 130,
       // fallocate's output runs into dd's, as outputs do in the step's report.
       "fallocate: Operation not supportedDer Befehl wurde von außen beendet (signal: "
       "terminated)\n/marlox.swap wurde wieder entfernt.\n",
       "fallocate -l 1073741824 /marlox.swap\n"
       "dd if=/dev/zero of=/marlox.swap bs=1M count=1024 status=none\n"},
      {"SIGTERM during dd", "exit 1\n", "kill -TERM $PPID\nexec sleep 30\n", "TERM", 143,
       "Der Befehl wurde von außen beendet (signal: terminated)\n/marlox.swap wurde wieder "
       "entfernt.\n",
       "fallocate -l 1073741824 /marlox.swap\n"
       "dd if=/dev/zero of=/marlox.swap bs=1M count=1024 status=none\n"},
  };
  int i = 0;
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const kp::Fall fall = sk::Fall(f.fallocate, f.dd);
    const kp::Knoten k = kp::Bauen(t_ / ("n" + std::to_string(i++)), fall);
    const mt::RunOutcome o = kp::Laufen(k, fall);
    EXPECT_EQ(o.err, std::string("Abgebrochen durch SIG") + f.sig + ".\n");
    EXPECT_EQ(o.status, f.status);
    EXPECT_EQ(o.out, kZweck + f.out);
    EXPECT_EQ(mt::ReadFile(k / "/fakes/aufrufe"),
              "systemd-detect-virt --container\nfindmnt -no FSTYPE -T /\n" + f.aufrufe);
    EXPECT_FALSE(da(k / "/marlox.swap"));
    EXPECT_EQ(mt::ReadFile(k / "/etc/fstab"), sk::kFstab);
    EXPECT_FALSE(da(k / "/etc/sysctl.d/90-marlox-swap.conf"));
  }
}

// What an earlier run left at /marlox.swap: the rest of an allocation (no
// signature; empty or at full size) goes and the step starts afresh; a
// formatted file that /etc/fstab does not name is enabled and finished; one
// that /etc/fstab names, one not of the step's shape, and one that root did
// not make under this one name (another owner, a second link) stay as they are.
TEST_F(SwapAbbruch, LeftoversOfAnEarlierRun) {
  const std::string neu =
      "systemd-detect-virt --container\nfindmnt -no FSTYPE -T /\n"
      "fallocate -l 1073741824 /marlox.swap\nmkswap /marlox.swap\n"
      "swapon /marlox.swap\nsysctl -w vm.swappiness=10\n";
  const std::string rest =
      "/marlox.swap ist der Rest einer abgebrochenen Anlage und wird entfernt.\n";
  const std::string signiert = std::string(4086, '\0') + "SWAPSPACE2";
  const std::string liegt =
      "/marlox.swap liegt bereits da, ist aber nicht eingehängt. Das war vermutlich eine bewusste "
      "Entscheidung; die Datei bleibt unberührt.\n";
  struct Fall {
    const char* name;
    std::function<void(const kp::Knoten&)> vorher;
    std::string out, aufrufe;
    bool swap_an;
  } faelle[] = {
      {"empty", [](const kp::Knoten& k) { k.Datei("/marlox.swap", "", 0600); },
       rest + kMkswap + kFertig, neu, true},
      {"full size, no signature",
       [](const kp::Knoten& k) {
         k.Datei("/marlox.swap", "", 0600);
         ASSERT_EQ(::truncate((k / "/marlox.swap").c_str(), 1073741824), 0);
       },
       rest + kMkswap + kFertig, neu, true},
      {"formatted, not in fstab",
       [&](const kp::Knoten& k) {
         k.Datei("/marlox.swap", signiert, 0600);
         ASSERT_EQ(::truncate((k / "/marlox.swap").c_str(), 1073741824), 0);
       },
       "/marlox.swap ist der Rest eines abgebrochenen Laufs und wird eingehängt.\n" + kFertig,
       "systemd-detect-virt --container\nswapon /marlox.swap\nsysctl -w vm.swappiness=10\n", true},
      {"formatted, in fstab (switched off on purpose)",
       [&](const kp::Knoten& k) {
         k.Datei("/marlox.swap", signiert, 0600);
         k.Datei("/etc/fstab", std::string(sk::kFstab) + "/marlox.swap none swap sw 0 0\n");
       },
       liegt, "systemd-detect-virt --container\n", false},
      {"not the step's shape (mode 0644)",
       [](const kp::Knoten& k) { k.Datei("/marlox.swap", "", 0644); }, liegt,
       "systemd-detect-virt --container\n", false},
      {"not the step's shape (not whole MiB)",
       [](const kp::Knoten& k) { k.Datei("/marlox.swap", "x", 0600); }, liegt,
       "systemd-detect-virt --container\n", false},
      // Of the step's shape, but not made by root under this one name.
      {"empty, owned by uid 1000",
       [](const kp::Knoten& k) {
         k.Datei("/marlox.swap", "", 0600);
         ASSERT_EQ(::chown((k / "/marlox.swap").c_str(), 1000, 1000), 0);
       },
       liegt, "systemd-detect-virt --container\n", false},
      {"formatted, not in fstab, owned by uid 1000",
       [&](const kp::Knoten& k) {
         k.Datei("/marlox.swap", signiert, 0600);
         ASSERT_EQ(::truncate((k / "/marlox.swap").c_str(), 1073741824), 0);
         ASSERT_EQ(::chown((k / "/marlox.swap").c_str(), 1000, 1000), 0);
       },
       liegt, "systemd-detect-virt --container\n", false},
      {"empty, a second link",
       [](const kp::Knoten& k) {
         k.Datei("/home/benutzer/datei", "", 0600);
         ASSERT_EQ(::link((k / "/home/benutzer/datei").c_str(), (k / "/marlox.swap").c_str()), 0);
       },
       liegt, "systemd-detect-virt --container\n", false},
      {"formatted, not in fstab, a second link",
       [&](const kp::Knoten& k) {
         k.Datei("/home/benutzer/datei", signiert, 0600);
         ASSERT_EQ(::truncate((k / "/home/benutzer/datei").c_str(), 1073741824), 0);
         ASSERT_EQ(::link((k / "/home/benutzer/datei").c_str(), (k / "/marlox.swap").c_str()), 0);
       },
       liegt, "systemd-detect-virt --container\n", false},
  };
  int i = 0;
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const kp::Fall fall = sk::Fall();
    const kp::Knoten k = kp::Bauen(t_ / ("n" + std::to_string(i++)), fall);
    f.vorher(k);
    const std::string vorher = stand(k / "/marlox.swap");
    const mt::RunOutcome o = kp::Laufen(k, fall);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kZweck + f.out);
    EXPECT_EQ(mt::ReadFile(k / "/fakes/aufrufe"), f.aufrufe);
    const std::string swaps = mt::ReadFile(k.zustand + "/swaps");
    EXPECT_EQ(swaps.find(kSwaps) != std::string::npos, f.swap_an) << swaps;
    EXPECT_TRUE(da(k / "/marlox.swap"));
    // A file left alone is exactly as it was.
    if (f.out == liegt) {
      EXPECT_EQ(stand(k / "/marlox.swap"), vorher);
    }
  }
}

// Swap on the step's file, but a run was killed after swapon: the rerun
// completes the fstab entry, removes the temporary fstab, writes the
// drop-in and sets the swappiness, each with its line.
TEST_F(SwapAbbruch, SwapOnTheFileIsFinished) {
  const kp::Fall fall = sk::Fall();
  kp::Knoten k = kp::Bauen(t_ / "n", fall);
  k.Datei("/marlox.swap", "", 0600);
  mt::WriteFile(k.zustand + "/meminfo",
                "MemTotal:        2097152 kB\nSwapTotal:       1048572 kB\n");
  mt::WriteFile(k.zustand + "/swaps", "Filename\tType\tSize\tUsed\tPriority\n" + kSwaps);
  k.Datei("/etc/fstab.marlox-neu", "halb");
  const mt::RunOutcome o = kp::Laufen(k, fall);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  // The temporary fstab is the one the replacement writes anew.
  EXPECT_EQ(o.out, kZweck +
                       "/etc/fstab ergänzt: /marlox.swap none swap sw 0 0\n"
                       "/etc/sysctl.d/90-marlox-swap.conf geschrieben (vm.swappiness = 10).\n"
                       "vm.swappiness = 10\n");
  EXPECT_FALSE(da(k / "/etc/fstab.marlox-neu"));
  EXPECT_EQ(mt::ReadFile(k.zustand + "/sys_vm_swappiness"), "10\n");

  // Killed between writing the temporary fstab and its rename, with the
  // entry in place already: only the temporary file goes.
  k.Datei("/etc/fstab.marlox-neu", "halb");
  const mt::RunOutcome rest = kp::Laufen(k, fall);
  EXPECT_EQ(rest.status, 0);
  EXPECT_EQ(rest.out, kZweck +
                          "/etc/fstab.marlox-neu war der Rest eines abgebrochenen Laufs und ist "
                          "entfernt.\n");
  EXPECT_FALSE(da(k / "/etc/fstab.marlox-neu"));

  // Now all of it holds: the step's line, nothing run.
  const mt::RunOutcome wieder = kp::Laufen(k, fall);
  EXPECT_EQ(wieder.status, 0);
  EXPECT_EQ(wieder.out,
            kZweck + "Swap ist bereits eingerichtet (1023 MiB). Es wurde nichts verändert.\n");
}

}  // namespace
}  // namespace marlox
