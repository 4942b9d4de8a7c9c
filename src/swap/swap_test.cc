/*
 * Checks the swap step from its pure helpers up to whole runs on a made-up node. The helper tests
 * run tables of inputs against wanted values. The run tests build a Node, bend its meminfo, fstab,
 * free space or fake programs, call Sicherstellen and compare the report, the error and what is
 * left on disk. Where the log of program calls is compared, it is compared whole, so the order of
 * the calls and the absence of further ones count too. A Node changes PATH for the whole process
 * while it lives, so the tests hold one at a time.
 */
#include "swap/swap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include "base/files.h"
#include "base/paths.h"
#include "support/prozess.h"

namespace marlox::swap {
namespace {

using marlox::testing::TempDir;

constexpr std::int64_t kGiB = 1024 * kMiB;
// What FstabMitSwap appends, spelled out instead of built from the step's constants, so that a
// change to either constant shows up here. It holds the fixed name /marlox.swap even when the
// run's swap file lies in a temporary directory.
const std::string kEintrag =
    "# Marlox: Swapdatei (W-003-swapdatei)\n/marlox.swap none swap sw 0 0\n";
const std::string kFstab = "UUID=abc / ext4 errors=remount-ro 0 1";  // no final line end

// The first line with the key settles the value: an unreadable number gives 0 and the search does
// not go on. Signs are accepted, so -4 gives -4096. A number that fits 64 bits but overflows when
// multiplied by 1024 saturates at the maximum, while one of twenty digits does not parse at all
// and gives 0.
TEST(MeminfoWert, ReadsTheFirstLineOfTheKeyInKiB) {
  const std::string lang(70000, 'x');
  struct Fall {
    std::string content, key;
    std::int64_t want;
  } faelle[] = {
      {"MemTotal:        8388608 kB\nSwapTotal: 0 kB\n", "MemTotal", 8 * kGiB},
      {"MemTotal: 8388608 kB\n", "SwapTotal", 0},
      {"MemTotal:\n", "MemTotal", 0},
      {"MemTotal: viel kB\n", "MemTotal", 0},
      {"MemTotal: 12abc kB\n", "MemTotal", 0},
      {"MemTotal: +4 kB\n", "MemTotal", 4096},
      {"MemTotal: -4 kB\n", "MemTotal", -4096},
      {"MemTotalX: 4 kB\nMemTotal: 8 kB\n", "MemTotal", 8192},
      {"MemTotal: kaputt\nMemTotal: 8 kB\n", "MemTotal", 0},  // the first line decides
      {"MemTotal: 99999999999999999999 kB\n", "MemTotal", 0},
      {"MemTotal: 9223372036854775807 kB\n", "MemTotal", std::numeric_limits<std::int64_t>::max()},
      {"MemTotal:\t5\r\n", "MemTotal", 5120},
      {lang + "\nMemTotal: 8 kB\n", "MemTotal", 0},  // reading stops at the overlong line
  };
  for (const Fall& f : faelle) {
    // The content is cut to 60 characters because one case carries a line of 70000.
    EXPECT_EQ(MeminfoWert(f.content, f.key), f.want) << f.content.substr(0, 60);
  }
}

// Pairs of cases sit on either side of the free-space limit. With 2 GiB of memory the quarter is
// 512 MiB, raised to 1024 MiB, so 4096 MiB must be free and one byte less gives 0. 6000000 KiB
// make a quarter of 1464.8 MiB, cut to 1464 whole MiB. Zero or negative memory ends at the
// minimum.
TEST(Groesse, AQuarterOfTheMemoryWithinBoundsAndFourTimesFree) {
  struct Fall {
    std::int64_t total, frei, want;
  } faelle[] = {
      {8 * kGiB, 9 * kGiB, 2048 * kMiB},
      {2 * kGiB, 4096 * kMiB, 1024 * kMiB},
      {2 * kGiB, 4096 * kMiB - 1, 0},
      {0, 100 * kGiB, 1024 * kMiB},
      {-5, 100 * kGiB, 1024 * kMiB},
      {32 * kGiB, 16384 * kMiB, 4096 * kMiB},
      {32 * kGiB, 16384 * kMiB - 1, 0},
      {6000000 * 1024LL, 100 * kGiB, 1464 * kMiB},
      {std::numeric_limits<std::int64_t>::max(), 100 * kGiB, 4096 * kMiB},
  };
  for (const Fall& f : faelle) {
    EXPECT_EQ(Groesse(f.total, f.frei), f.want) << f.total << " " << f.frei;
  }
}

// The first field must equal the file name exactly: a commented-out line or a longer name does not
// count, while leading blanks, tabs and other mount options do not matter. Content that already
// has the entry comes back byte for byte, even without a final line end.
TEST(FstabMitSwap, AddsTheEntryUnlessALineNamesTheFile) {
  struct Fall {
    std::string content, want;
  } faelle[] = {
      {"", kEintrag},
      {"a b\n", "a b\n" + kEintrag},
      {"a b", "a b\n" + kEintrag},
      {"/marlox.swap swap swap defaults 0 0\n", "/marlox.swap swap swap defaults 0 0\n"},
      {"x\n  /marlox.swap\tnone swap sw\nz", "x\n  /marlox.swap\tnone swap sw\nz"},
      {"#/marlox.swap none swap sw 0 0\n", "#/marlox.swap none swap sw 0 0\n" + kEintrag},
      {"/marlox.swap.alt none swap sw 0 0\n", "/marlox.swap.alt none swap sw 0 0\n" + kEintrag},
  };
  for (const Fall& f : faelle) EXPECT_EQ(FstabMitSwap(f.content), f.want) << f.content;
}

// Permission bits without the file type, setuid, setgid and sticky included. A name that is not
// there gives 0, which fails every comparison made here.
mode_t modeOf(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// lstat does not follow links, so a dangling link counts as existing.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

/// A node in a temporary directory: meminfo, fstab and the sysctl directory,
/// and fake outside programs as the only ones on PATH, each logging its call.
/// PATH is put back when it goes.
class Node {
 public:
  // The members are initialised before this body runs, so PATH already points at the fakes'
  // directory. The defaults describe a node on which the step goes through to the end. The paths
  // `swaps` and `swappiness` are not set below and stay the machine's own; /proc/swaps does not
  // list the temporary swap file, so the step never finds it in use.
  Node() {
    // 0640 differs from the usual 0644, so a replacement that did not take over the old mode would
    // be noticed.
    marlox::testing::WriteFile(p.fstab, kFstab, 0640);
    ::mkdir((t_ / "etc/sysctl.d").c_str(), 0755);
    // 8388608 kB are 8 GiB, a quarter of which is the 2048 MiB, or 2147483648 bytes, that the
    // expected texts and calls name.
    Meminfo("MemTotal:        8388608 kB\nMemFree:  1000 kB\nSwapTotal:       0 kB\n");
    // systemd-detect-virt reports a container by exit status 0; the failure here means there is
    // none.
    Fake("systemd-detect-virt", "echo none; exit 1");
    Fake("findmnt", "echo ext4");
    // Fails unless the file already exists: it must be created before allocation.
    Fake("fallocate", "[ -f \"$3\" ]");
    Fake("mkswap", "echo 'Setting up swapspace version 1, size = 2 GiB'; echo 'no label'");
    Fake("swapon", "");
    Fake("sysctl", "echo 'vm.swappiness = 10'");
  }

  void Meminfo(const std::string& content) { marlox::testing::WriteFile(t_ / "meminfo", content); }
  // Replaces an earlier fake of the same name. The bodies keep to what the shell has built in,
  // such as echo, printf and [, because PATH leads to the fakes alone.
  void Fake(const std::string& name, const std::string& body) {
    marlox::testing::WriteLoggingScript(t_ / "bin", name, t_ / "log", body);
  }
  // Takes a program off the node, so that starting it fails as it does where it is not installed.
  // Such a call leaves no line in the log.
  void Entfernen(const std::string& name) { ::unlink((t_ / "bin/" + name).c_str()); }
  // Empty when no program has run, which the cases that stop before the first call rely on.
  std::string Aufrufe() const { return marlox::testing::ReadFileIfAny(t_ / "log"); }
  /// `s` with every "@" replaced by the temporary root.
  std::string Pfad(std::string s) const {
    // The search goes on behind the inserted root, so an "@" in the temporary path itself is not
    // replaced again and the loop ends.
    for (std::size_t i = s.find('@'); i != std::string::npos;
         i = s.find('@', i + t_.path().size())) {
      s.replace(i, 1, t_.path());
    }
    return s;
  }
  std::string Swap() const { return t_ / "marlox.swap"; }
  /// The calls up to and including fallocate.
  std::string Vorspann(const std::string& bytes = "2147483648") const {
    // The size is the argument in bytes, while dd and the report count in MiB.
    return Pfad("systemd-detect-virt --container\nfindmnt -no FSTYPE -T @\nfallocate -l " + bytes +
                " @/marlox.swap\n");
  }

  TempDir t_;
  /// What the step's free-space query reports, whatever this machine has.
  std::int64_t frei = 64 * kGiB;
  /// The path the step asked the free space of.
  std::string gefragt;
  /// The step's paths, all in the temporary directory.
  Pfade p{.meminfo = t_ / "meminfo",
          .swapdatei = t_ / "marlox.swap",
          .wurzel = t_.path(),
          .fstab = t_ / "etc/fstab",
          .sysctl = t_ / "etc/sysctl.d/90-marlox-swap.conf",
          .frei = [this](const std::string& pfad) {
            // Captures `this`, so a Node must stay where it was built: a copy's query would still
            // read and write the first object.
            gefragt = pfad;
            return frei;
          }};

 private:
  // Declared last so that it is built after t_, whose path it needs, and is destroyed first: PATH
  // is back before the directory goes.
  const marlox::testing::ScopedPath path_{t_ / "bin"};  // the fakes alone
};

// The lines printed once the swap is on. Only the paths handed in carry "@"; the fstab entry is
// the step's constant and names /marlox.swap as it is.
const std::string kFertig =
    "@/marlox.swap eingehängt (2048 MiB).\n@/etc/fstab ergänzt: /marlox.swap none swap sw 0 0\n";

TEST(Sicherstellen, CreatesEnablesAndEntersTheSwapFile) {
  Node k;
  const Report r = Sicherstellen(k.p);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // The space is measured on the file system that is to hold the file, not at the file's own path,
  // which does not exist yet.
  EXPECT_EQ(k.gefragt, k.p.wurzel);
  EXPECT_EQ(r.text, k.Pfad("Setting up swapspace version 1, size = 2 GiB\nno label\n" + kFertig +
                           "vm.swappiness = 10\n"));
  EXPECT_EQ(k.Aufrufe(),
            k.Vorspann() + k.Pfad("mkswap @/marlox.swap\nswapon @/marlox.swap\nsysctl -w "
                                  "vm.swappiness=10\n"));
  EXPECT_EQ(modeOf(k.Swap()), 0600u);
  EXPECT_EQ(marlox::testing::ReadFile(k.p.fstab), kFstab + "\n" + kEintrag);
  EXPECT_EQ(modeOf(k.p.fstab), 0640u);
  // The new fstab is written under a temporary name and renamed into place; none may stay behind.
  EXPECT_FALSE(exists(files::TempName(k.p.fstab)));
  EXPECT_EQ(marlox::testing::ReadFile(k.p.sysctl),
            std::string(files::kVerwaltet) +
                "\n# Swap faengt Lastspitzen ab; im Normalbetrieb bleibt der Speicher im RAM.\n"
                "vm.swappiness = 10\n");
  EXPECT_EQ(modeOf(k.p.sysctl), 0644u);
}

// A failed fallocate is no error of the run as long as dd succeeds, yet its message stays in the
// report. The fake dd writes nothing: the 1464 MiB reported come from the plan, not from the file.
// The file system type is padded with blanks to show that it is trimmed, and a silent mkswap adds
// no line.
TEST(Sicherstellen, FillsTheFileWithDdWhenFallocateFails) {
  Node k;
  k.Meminfo("MemTotal: 6000000 kB\n");  // no SwapTotal line: no swap
  k.Fake("findmnt", "echo ' ext3 '");
  k.Fake("fallocate", "echo 'fallocate: nicht unterstützt' >&2; exit 1");
  k.Fake("dd", "");
  k.Fake("mkswap", "");
  const Report r = Sicherstellen(k.p);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.text, k.Pfad("fallocate: nicht unterstützt\n@/marlox.swap eingehängt (1464 MiB).\n"
                           "@/etc/fstab ergänzt: /marlox.swap none swap sw 0 0\n"
                           "vm.swappiness = 10\n"));
  EXPECT_EQ(k.Aufrufe(),
            k.Vorspann("1535115264") +
                k.Pfad("dd if=/dev/zero of=@/marlox.swap bs=1M count=1464 status=none\n"
                       "mkswap @/marlox.swap\nswapon @/marlox.swap\n"
                       "sysctl -w vm.swappiness=10\n"));
}

// An entry with other options, here pri=5, still counts, since only the first field is compared.
// The report names the entry although nothing was written.
TEST(Sicherstellen, LeavesAnExistingFstabEntryAlone) {
  Node k;
  const std::string fstab = "/marlox.swap none swap pri=5 0 0\n";
  marlox::testing::WriteFile(k.p.fstab, fstab);
  struct stat vorher, nachher;
  ASSERT_EQ(::stat(k.p.fstab.c_str(), &vorher), 0);
  const Report r = Sicherstellen(k.p);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_NE(r.text.find(k.Pfad(kFertig)), std::string::npos) << r.text;
  ASSERT_EQ(::stat(k.p.fstab.c_str(), &nachher), 0);
  // A rewrite goes through a temporary file and a rename and would give the fstab a new inode,
  // even with the same content.
  EXPECT_EQ(vorher.st_ino, nachher.st_ino);
  EXPECT_EQ(marlox::testing::ReadFile(k.p.fstab), fstab);
}

// The fstab entry is written minutes after the look at the node when dd
// fills the file: an edit made in between stays.
TEST(Sicherstellen, KeepsAnEditOfTheFstabMadeDuringTheAllocation) {
  Node k;
  const std::string zeile = "/dev/sdb1 /daten ext4 defaults 0 2";
  // The fake allocation doubles as the operator's edit. The line starts with a line end because
  // kFstab has none, and the test before && keeps the check that the file was created first.
  k.Fake("fallocate", "[ -f \"$3\" ] && printf '\\n" + zeile + "\\n' >> '" + k.p.fstab + "'");
  const Report r = Sicherstellen(k.p);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // The entry follows the edit only because the content is made from the fstab as it is at the
  // time of writing; the content computed in the plan would have dropped the line.
  EXPECT_EQ(marlox::testing::ReadFile(k.p.fstab), kFstab + "\n" + zeile + "\n" + kEintrag);
  EXPECT_EQ(modeOf(k.p.fstab), 0640u);
}

// A refusal is not an error: the report says why and the run succeeds. The call log shows how far
// each case came, in the order swap, container, file present, file system, free space. The file
// that is present has mode 0644, not the step's 0600, so it counts as someone else's although it
// is empty. With 2 GiB of swap to make, one byte under 8 GiB free is too little and is shown as
// 8191 MiB.
TEST(Sicherstellen, RefusesWithoutChangingAnything) {
  struct Fall {
    std::string name;
    std::function<void(Node&)> vorbereiten;
    std::string text;
    std::string aufrufe;
  } faelle[] = {
      {"swap present",
       [](Node& k) { k.Meminfo("MemTotal: 8388608 kB\nSwapTotal:   2097148 kB\n"); },
       "Swap ist bereits eingerichtet (2047 MiB). Es wurde nichts verändert.\n", ""},
      {"container", [](Node& k) { k.Fake("systemd-detect-virt", "echo ' lxc '"); },
       "Der Node läuft in einem Container (lxc). Swap richtet dort der Wirt ein. Es wurde nichts "
       "verändert.\n",
       "systemd-detect-virt --container\n"},
      {"file present", [](Node& k) { marlox::testing::WriteFile(k.Swap(), "", 0644); },
       "@/marlox.swap liegt bereits da, ist aber nicht eingehängt. Das war vermutlich eine "
       "bewusste Entscheidung; die Datei bleibt unberührt.\n",
       "systemd-detect-virt --container\n"},
      {"btrfs", [](Node& k) { k.Fake("findmnt", "echo btrfs"); },
       "Das Dateisystem unter @ ist btrfs. Marlox legt eine Swapdatei nur auf ext4 und xfs an. Es "
       "wurde nichts verändert.\n",
       "systemd-detect-virt --container\nfindmnt -no FSTYPE -T @\n"},
      {"type unknown, detect-virt missing",
       [](Node& k) {
         k.Entfernen("systemd-detect-virt");
         k.Fake("findmnt", "exit 1");
       },
       "Das Dateisystem unter @ ist unbekannt. Marlox legt eine Swapdatei nur auf ext4 und xfs an. "
       "Es wurde nichts verändert.\n",
       "findmnt -no FSTYPE -T @\n"},
      {"upper-case type", [](Node& k) { k.Fake("findmnt", "echo EXT4"); },
       "Das Dateisystem unter @ ist EXT4. Marlox legt eine Swapdatei nur auf ext4 und xfs an. Es "
       "wurde nichts verändert.\n",
       "systemd-detect-virt --container\nfindmnt -no FSTYPE -T @\n"},
      {"less than four times the size free", [](Node& k) { k.frei = 8 * kGiB - 1; },
       "Unter @ sind nur 8191 MiB frei; eine Swapdatei würde den Platz zu knapp machen. Es wurde "
       "nichts verändert.\n",
       "systemd-detect-virt --container\nfindmnt -no FSTYPE -T @\n"},
      {"no free space (statistics fail)",
       [](Node& k) {
         k.p.frei = FreierPlatz;  // the node's own query, on a path that is not there
         k.p.wurzel = k.t_ / "fehlt";
       },
       "Unter @/fehlt sind nur 0 MiB frei; eine Swapdatei würde den Platz zu knapp machen. Es "
       "wurde nichts verändert.\n",
       "systemd-detect-virt --container\nfindmnt -no FSTYPE -T @/fehlt\n"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    Node k;
    f.vorbereiten(k);
    // One case starts with a file under the name, so the check below is for no change, not for
    // absence.
    const bool datei_vorher = exists(k.Swap());
    const Report r = Sicherstellen(k.p);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.text, k.Pfad(f.text));
    EXPECT_EQ(k.Aufrufe(), k.Pfad(f.aufrufe));
    EXPECT_EQ(exists(k.Swap()), datei_vorher);
    EXPECT_EQ(marlox::testing::ReadFile(k.p.fstab), kFstab);
    EXPECT_FALSE(exists(k.p.sysctl));
  }
}

// swapon is the dividing line: a failure up to and including it removes the new file, a later one
// leaves the enabled swap in place. After it come fstab, drop-in and sysctl, and the first failure
// ends the run. So a drop-in that cannot be written leaves the fstab entry made and sysctl
// uncalled. The write failures come from a directory in the way or a missing one, which stop root
// too, unlike permission bits.
TEST(Sicherstellen, PutsTheFileBackOrKeepsItAsFailuresRequire) {
  const std::string mkswap = "Setting up swapspace version 1, size = 2 GiB\nno label\n";
  // The calls after fallocate when the run gets as far as swapon; Vorspann supplies those before.
  const std::string bis_swapon = "mkswap @/marlox.swap\nswapon @/marlox.swap\n";
  struct Fall {
    std::string name;
    std::function<void(Node&)> vorbereiten;
    std::string text, fehler, aufrufe;
    bool datei_bleibt;
    std::string fstab = kFstab;
  } faelle[] = {
      {"dd fails after fallocate",
       [](Node& k) {
         k.Fake("fallocate", "echo 'fallocate: kaputt' >&2; exit 1");
         k.Fake("dd", "echo 'dd: kein Platz' >&2; exit 1");
       },
       "fallocate: kaputtdd: kein Platz", "die Swapdatei ließ sich nicht anlegen",
       "dd if=/dev/zero of=@/marlox.swap bs=1M count=2048 status=none\n", false},
      {"mkswap fails", [](Node& k) { k.Fake("mkswap", "echo 'mkswap: Fehler' >&2; exit 1"); },
       "mkswap: Fehler\n", "mkswap ist fehlgeschlagen", "mkswap @/marlox.swap\n", false},
      {"swapon fails", [](Node& k) { k.Fake("swapon", "echo 'swapon: ungültig' >&2; exit 255"); },
       mkswap + "swapon: ungültig", "swapon ist fehlgeschlagen", bis_swapon, false},
      {"swapon missing", [](Node& k) { k.Entfernen("swapon"); },
       mkswap + "exec: \"swapon\": executable file not found in $PATH", "swapon ist fehlgeschlagen",
       "mkswap @/marlox.swap\n", false},
      {"temporary fstab not writable",
       [](Node& k) { ::mkdir(files::TempName(k.p.fstab).c_str(), 0755); },
       mkswap + "@/marlox.swap eingehängt (2048 MiB).\n",
       files::TempName("@/etc/fstab") + " ließ sich nicht schreiben: open " +
           files::TempName("@/etc/fstab") + ": file exists",
       bis_swapon, true},
      {"sysctl drop-in not writable", [](Node& k) { ::rmdir(paths::Dir(k.p.sysctl).c_str()); },
       mkswap + kFertig,
       "@/etc/sysctl.d/90-marlox-swap.conf ließ sich nicht schreiben: open " +
           files::TempName("@/etc/sysctl.d/90-marlox-swap.conf") + ": no such file or directory",
       bis_swapon, true, kFstab + "\n" + kEintrag},
      {"sysctl fails",
       [](Node& k) { k.Fake("sysctl", "echo 'sysctl: permission denied' >&2; exit 1"); },
       mkswap + kFertig + "sysctl: permission denied\n", "vm.swappiness ließ sich nicht setzen",
       bis_swapon + "sysctl -w vm.swappiness=10\n", true, kFstab + "\n" + kEintrag},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    Node k;
    f.vorbereiten(k);
    const Report r = Sicherstellen(k.p);
    // Leaves the whole test, not just this case, when a run succeeds: the later cases are then not
    // run.
    ASSERT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.message(), k.Pfad(f.fehler));
    EXPECT_EQ(r.text, k.Pfad(f.text));
    EXPECT_EQ(k.Aufrufe(), k.Vorspann() + k.Pfad(f.aufrufe));
    EXPECT_EQ(exists(k.Swap()), f.datei_bleibt);
    if (!f.fstab.empty()) {
      // Cases that name no fstab of their own expect the original, byte for byte.
      EXPECT_EQ(marlox::testing::ReadFile(k.p.fstab), f.fstab);
    }
  }
}

TEST(Sicherstellen, FailsEarlyWithoutMeminfoOrFstabOrWhenTheFileAppearsMeanwhile) {
  {
    Node k;
    ::unlink(k.p.meminfo.c_str());
    const Report r = Sicherstellen(k.p);
    ASSERT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.message(),
              k.Pfad("@/meminfo ließ sich nicht lesen: open @/meminfo: no such file or directory"));
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(k.Aufrufe(), "");
  }
  {
    // The entry is written once the swap is on: an fstab that cannot be
    // read stops the step before it creates anything.
    Node k;
    ::unlink(k.p.fstab.c_str());
    const Report r = Sicherstellen(k.p);
    ASSERT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.message(),
              k.Pfad("@/etc/fstab ließ sich nicht lesen: open @/etc/fstab: no such file or "
                     "directory"));
    EXPECT_EQ(r.text, "");
    // Both looks at the node still run, because the unreadable fstab is reported only after the
    // file system and the free space have passed.
    EXPECT_EQ(k.Aufrufe(), k.Pfad("systemd-detect-virt --container\nfindmnt -no FSTYPE -T @\n"));
    EXPECT_FALSE(exists(k.Swap()));
    EXPECT_FALSE(exists(k.p.sysctl));
  }
  {
    // A dangling link passes the status query but must not be followed when
    // the file is created: the link's target stays absent.
    Node k;
    // stat follows the link and fails, so the step takes the name for free; the exclusive creation
    // then refuses the link itself, before fallocate is called.
    ASSERT_EQ(::symlink((k.t_ / "ziel").c_str(), k.Swap().c_str()), 0);
    const Report r = Sicherstellen(k.p);
    ASSERT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.message(),
              k.Pfad("@/marlox.swap ließ sich nicht anlegen: open @/marlox.swap: file exists"));
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(k.Aufrufe(), k.Pfad("systemd-detect-virt --container\nfindmnt -no FSTYPE -T @\n"));
    EXPECT_FALSE(exists(k.t_ / "ziel"));
  }
}

}  // namespace
}  // namespace marlox::swap
