// The swap step's plan against its run, on every state of a node the step
// knows: fresh, done, not applicable, would fail, and what interrupted or
// killed runs leave. The preview changes nothing and starts no changing
// program; the run then changes exactly the files the preview names and
// starts exactly the programs it names, in order; a second preview finds
// nothing to do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "base/fd.h"
#include "logrotate/baum_test.h"
#include "support/prozess.h"
#include "swap/swap.h"

namespace marlox::swap {
namespace {

namespace mt = marlox::testing;

/// Everything of an entry that a write, removal, rename, creation or change
/// of owner would change; of a file's content its first 64 KiB (the swap
/// file's signature among them; the rest of a file of a GiB is never read).
struct Stand {
  unsigned mode;
  uid_t uid;
  ino_t ino;
  nlink_t nlink;
  off_t size;
  std::int64_t mtime_ns, ctime_ns;
  std::string anfang;

  bool operator==(const Stand&) const = default;
};
using Aufnahme = std::map<std::string, Stand>;

Aufnahme Blick(const std::string& wurzel, const std::string& praefix) {
  Aufnahme a;
  for (const auto& e : std::filesystem::recursive_directory_iterator(wurzel)) {
    struct stat st;
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    Stand s{st.st_mode,
            st.st_uid,
            st.st_ino,
            st.st_nlink,
            st.st_size,
            logrotate::ns(st.st_mtim),
            logrotate::ns(st.st_ctim),
            ""};
    if (S_ISREG(st.st_mode)) {
      const Fd fd(::open(e.path().c_str(), O_RDONLY | O_CLOEXEC));
      s.anfang.resize(65536);
      const ssize_t n = fd ? ::read(fd.get(), s.anfang.data(), s.anfang.size()) : -1;
      s.anfang.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    a[praefix + e.path().lexically_relative(wurzel).string()] = s;
  }
  return a;
}

constexpr const char* kFstabZeile = "UUID=abc / ext4 errors=remount-ro 0 1\n";
constexpr const char* kSwapZeile =
    "# Marlox: Swapdatei (W-003-swapdatei)\n/marlox.swap none swap sw 0 0\n";
constexpr const char* kSwapAn = "MemTotal: 2097152 kB\nSwapTotal: 1048572 kB\n";

/// A node of 2 GiB memory without swap (a swap file of 1024 MiB), ext4, not
/// a container, below a temporary root: its files under "wurzel", what the
/// kernel shows under "proc", fakes that keep the kernel's swap rules
/// (mkswap signs the first page, swapon refuses an unsigned file and lists
/// the one it enables, sysctl sets the swappiness), each logging its call.
class Knoten {
 public:
  Knoten() {
    mt::WriteFile(p.fstab, kFstabZeile);
    ::mkdir((w_ + "/etc/sysctl.d").c_str(), 0755);
    mt::WriteFile(p.meminfo, "MemTotal: 2097152 kB\nSwapTotal: 0 kB\n");
    mt::WriteFile(p.swaps, "Filename\tType\tSize\tUsed\tPriority\n");
    mt::WriteFile(p.swappiness, "60\n");
    Fake("systemd-detect-virt", "echo none; exit 1");
    Fake("findmnt", "echo ext4");
    Fake("fallocate", "[ \"$1\" = -l ] && [ -f \"$3\" ] && truncate -s \"$2\" \"$3\"");
    Fake("dd", "exit 1");
    Fake("mkswap",
         "printf SWAPSPACE2 | /usr/bin/dd of=\"$1\" bs=1 seek=$(($(getconf PAGESIZE) - 10)) "
         "conv=notrunc status=none || exit 1\necho 'Setting up swapspace version 1'");
    const std::string swaps = p.swaps, meminfo = p.meminfo;
    Fake("swapon",
         "[ \"$(/usr/bin/dd if=\"$1\" bs=1 skip=$(($(getconf PAGESIZE) - 10)) count=10 "
         "status=none)\" = SWAPSPACE2 ] || { echo 'swapon: read swap header failed' "
         ">&2; exit 255; }\nprintf '%s\\tfile\\t1048572\\t0\\t-2\\n' \"$1\" >> '" +
             swaps + "'\nprintf '" + kSwapAn + "' > '" + meminfo + "'");
    Fake("sysctl", "echo \"${2#vm.swappiness=}\" > '" + p.swappiness + "'; echo \"$2\"");
  }

  void Fake(const std::string& name, const std::string& body) {
    mt::WriteLoggingScript(t_ / "bin", name, t_ / "log", body);
  }
  std::string Aufrufe() const { return mt::ReadFileIfAny(t_ / "log"); }
  void AufrufeVergessen() const { ::unlink((t_ / "log").c_str()); }
  /// `s` with every "@" replaced by the node's root, every "%" by the kernel's side.
  std::string Pfad(const std::string& s) const {
    return logrotate::Ersetzt(logrotate::Ersetzt(s, "@", w_), "%", t_ / "proc");
  }
  /// Everything the step could change, the kernel's side included.
  Aufnahme Alles() const {
    Aufnahme a = Dateien();
    a.merge(Blick(t_ / "proc", "proc/"));
    return a;
  }
  /// The node's files, as the step names them.
  Aufnahme Dateien() const { return Blick(w_, w_ + "/"); }

  /// The swap file with `inhalt` (at `groesse` bytes when given), mode 0600.
  void Swapdatei(const std::string& inhalt, off_t groesse = -1) const {
    mt::WriteFile(p.swapdatei, inhalt, 0600);
    if (groesse >= 0) {
      ASSERT_EQ(::truncate(p.swapdatei.c_str(), groesse), 0);
    }
  }
  /// A formatted swap file of 1 GiB.
  void Signiert() const {
    const auto seite = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    Swapdatei(std::string(seite - 10, '\0') + "SWAPSPACE2", 1073741824);
  }
  /// The formatted swap file enabled, as after swapon.
  void Eingehaengt() const {
    Signiert();
    mt::WriteFile(p.meminfo, kSwapAn);
    mt::WriteFile(p.swaps, "Filename\tType\tSize\tUsed\tPriority\n" + p.swapdatei +
                               "\tfile\t1048572\t0\t-2\n");
  }
  /// All of the step done.
  void Fertig() const {
    Eingehaengt();
    mt::WriteFile(p.fstab, std::string(kFstabZeile) + kSwapZeile);
    mt::WriteFile(p.sysctl, SysctlInhalt());
    mt::WriteFile(p.swappiness, "10\n");
  }

  mt::TempDir t_;
  const std::string w_ = t_ / "wurzel";
  std::int64_t frei = 64LL << 30;
  Pfade p{.meminfo = t_ / "proc/meminfo",
          .swapdatei = w_ + "/marlox.swap",
          .wurzel = w_,
          .fstab = w_ + "/etc/fstab",
          .sysctl = w_ + "/etc/sysctl.d/90-marlox-swap.conf",
          .swaps = t_ / "proc/swaps",
          .swappiness = t_ / "proc/swappiness",
          .frei = [this](const std::string&) { return frei; }};

 private:
  const mt::ScopedPath pfad_{mt::PathWith(t_ / "bin")};
};

/// The preview's lines that name an action (the diffs left out).
std::string Kopfzeilen(const std::string& vorschau) {
  std::istringstream in(vorschau);
  std::string aus;
  for (std::string z; std::getline(in, z);) {
    if (z.starts_with("würde ")) aus += z + "\n";
  }
  return aus;
}

/// The files the preview names, and the programs it would start in order.
void Benannt(const std::string& vorschau, std::set<std::string>& dateien, std::string& programme) {
  std::istringstream in(vorschau);
  for (std::string z; std::getline(in, z);) {
    for (const std::string art : {"schreiben: ", "anlegen: ", "entfernen: "}) {
      if (z.starts_with("würde " + art)) {
        std::string pfad = z.substr(std::string("würde ").size() + art.size());
        dateien.insert(pfad.substr(0, pfad.find(" (")));
      }
    }
    if (z.starts_with("würde ausführen: ")) {
      programme += z.substr(std::string("würde ausführen: ").size()) + "\n";
    }
  }
}

/// The files that differ between two looks at the node (directories aside).
std::set<std::string> Geaendert(const Aufnahme& vorher, const Aufnahme& nachher) {
  std::set<std::string> anders;
  for (const Aufnahme* a : {&vorher, &nachher}) {
    const Aufnahme& b = a == &vorher ? nachher : vorher;
    for (const auto& [pfad, stand] : *a) {
      if (S_ISDIR(stand.mode)) continue;
      const auto it = b.find(pfad);
      if (it == b.end() || !(it->second == stand)) anders.insert(pfad);
    }
  }
  return anders;
}

/// The calls of changing programs in a call log.
std::string Aendernde(const std::string& aufrufe) {
  std::istringstream in(aufrufe);
  std::string aus;
  for (std::string z; std::getline(in, z);) {
    if (!z.starts_with("systemd-detect-virt ") && !z.starts_with("findmnt ")) aus += z + "\n";
  }
  return aus;
}

const std::string kLiegt =
    "@/marlox.swap liegt bereits da, ist aber nicht eingehängt. Das war vermutlich eine bewusste "
    "Entscheidung; die Datei bleibt unberührt.";
const std::string kNeu =
    "würde anlegen: @/marlox.swap (1024 MiB)\n"
    "würde ausführen: fallocate -l 1073741824 @/marlox.swap\n"
    "würde ausführen: mkswap @/marlox.swap\n"
    "würde ausführen: swapon @/marlox.swap\n";
const std::string kDanach =
    "würde schreiben: @/etc/fstab\n"
    "würde schreiben: @/etc/sysctl.d/90-marlox-swap.conf\n"
    "würde ausführen: sysctl -w vm.swappiness=10\n";

TEST(SwapVorschau, NamesWhatTheRunThenDoesOnEveryNodeState) {
  const bool root = ::geteuid() == 0;
  struct Fall {
    std::string name;
    std::function<void(Knoten&)> vorher;
    std::string vorschau;  ///< the lines that name actions
    std::string ende;      ///< the last line when nothing is changed; the run's error when it fails
    bool scheitert = false;
    bool nur_root = false;  ///< the file's owner matters
  } faelle[] = {
      {"fresh", [](Knoten&) {}, kNeu + kDanach, ""},
      {"done", [](Knoten& k) { k.Fertig(); }, "",
       "Swap ist bereits eingerichtet (1023 MiB). Es wurde nichts verändert."},
      {"a swap partition",
       [](Knoten& k) {
         mt::WriteFile(k.p.meminfo, kSwapAn);
         mt::WriteFile(k.p.swaps,
                       "Filename\tType\tSize\tUsed\tPriority\n/dev/vda2\tpartition\t"
                       "1048572\t0\t-2\n");
       },
       "", "Swap ist bereits eingerichtet (1023 MiB). Es wurde nichts verändert."},
      {"container", [](Knoten& k) { k.Fake("systemd-detect-virt", "echo lxc"); }, "",
       "Der Node läuft in einem Container (lxc). Swap richtet dort der Wirt ein. Es wurde nichts "
       "verändert."},
      {"btrfs", [](Knoten& k) { k.Fake("findmnt", "echo btrfs"); }, "",
       "Das Dateisystem unter @ ist btrfs. Marlox legt eine Swapdatei nur auf ext4 und xfs an. Es "
       "wurde nichts verändert."},
      {"too little space", [](Knoten& k) { k.frei = (4LL << 30) - 1; }, "",
       "Unter @ sind nur 4095 MiB frei; eine Swapdatei würde den Platz zu knapp machen. Es wurde "
       "nichts verändert."},
      {"the operator's file", [](Knoten& k) { mt::WriteFile(k.p.swapdatei, "", 0644); }, "",
       kLiegt},
      {"planted: owned by uid 1000",
       [](Knoten& k) {
         k.Swapdatei("");
         ASSERT_EQ(::chown(k.p.swapdatei.c_str(), 1000, 1000), 0);
       },
       "", kLiegt, false, true},
      {"planted: formatted, owned by uid 1000",
       [](Knoten& k) {
         k.Signiert();
         ASSERT_EQ(::chown(k.p.swapdatei.c_str(), 1000, 1000), 0);
       },
       "", kLiegt, false, true},
      {"planted: a second link",
       [](Knoten& k) {
         k.Swapdatei("");
         ASSERT_EQ(::mkdir((k.w_ + "/home").c_str(), 0755), 0);
         ASSERT_EQ(::link(k.p.swapdatei.c_str(), (k.w_ + "/home/datei").c_str()), 0);
       },
       "", kLiegt, false, true},
      {"planted: formatted, a second link",
       [](Knoten& k) {
         k.Signiert();
         ASSERT_EQ(::mkdir((k.w_ + "/home").c_str(), 0755), 0);
         ASSERT_EQ(::link(k.p.swapdatei.c_str(), (k.w_ + "/home/datei").c_str()), 0);
       },
       "", kLiegt, false, true},
      {"killed after the creation", [](Knoten& k) { k.Swapdatei(""); },
       "würde entfernen: @/marlox.swap\n" + kNeu + kDanach, "", false, true},
      // The leftover's blocks count as free: the run removes it first.
      {"killed during the allocation, its blocks needed",
       [](Knoten& k) {
         k.Swapdatei(std::string(1 << 20, 'x'));
         k.frei = (4LL << 30) - (512 << 10);
       },
       "würde entfernen: @/marlox.swap\n" + kNeu + kDanach, "", false, true},
      {"killed before swapon", [](Knoten& k) { k.Signiert(); },
       "würde ausführen: swapon @/marlox.swap\n" + kDanach, "", false, true},
      {"switched off on purpose",
       [](Knoten& k) {
         k.Signiert();
         mt::WriteFile(k.p.fstab, std::string(kFstabZeile) + kSwapZeile);
       },
       "", kLiegt, false, true},
      {"killed after swapon", [](Knoten& k) { k.Eingehaengt(); }, kDanach, ""},
      {"killed before the rename of the fstab",
       [](Knoten& k) {
         k.Fertig();
         mt::WriteFile(k.p.fstab + ".marlox-neu", "halb");
         mt::WriteFile(k.p.swappiness, "60\n");
       },
       "würde entfernen: @/etc/fstab.marlox-neu\nwürde ausführen: sysctl -w vm.swappiness=10\n",
       ""},
      {"killed before the rename of the drop-in",
       [](Knoten& k) {
         k.Fertig();
         ::unlink(k.p.sysctl.c_str());
         mt::WriteFile(k.p.sysctl + ".marlox-neu", "halb");
       },
       "würde schreiben: @/etc/sysctl.d/90-marlox-swap.conf\n"
       "würde entfernen: @/etc/sysctl.d/90-marlox-swap.conf.marlox-neu\n",
       ""},
      {"killed before the drop-in",
       [](Knoten& k) {
         k.Fertig();
         ::unlink(k.p.sysctl.c_str());
       },
       "würde schreiben: @/etc/sysctl.d/90-marlox-swap.conf\n", ""},
      {"no meminfo", [](Knoten& k) { ::unlink(k.p.meminfo.c_str()); }, "",
       "%/meminfo ließ sich nicht lesen: open %/meminfo: no such file or directory", true},
      {"no fstab", [](Knoten& k) { ::unlink(k.p.fstab.c_str()); }, "",
       "@/etc/fstab ließ sich nicht lesen: open @/etc/fstab: no such file or directory", true},
  };
  for (Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    if (f.nur_root && !root) continue;
    Knoten k;
    f.vorher(k);
    const Aufnahme anfang = k.Alles();

    const plan::Plan plan = Planen(k.p);
    const std::string vorschau = plan::Vorschau(plan);
    EXPECT_EQ(Kopfzeilen(vorschau), k.Pfad(f.vorschau));
    EXPECT_EQ(k.Alles(), anfang) << "planning changed the node";
    EXPECT_EQ(Aendernde(k.Aufrufe()), "") << "planning started a changing program";
    EXPECT_EQ(plan.fehler.ok() ? "" : plan.fehler.message(), f.scheitert ? k.Pfad(f.ende) : "");
    if (f.vorschau.empty() && !f.scheitert) {
      EXPECT_EQ(plan.LetzteZeile(), k.Pfad(f.ende));
    }

    k.AufrufeVergessen();
    const Aufnahme vorher = k.Dateien();
    const Report r = Sicherstellen(k.p);
    EXPECT_EQ(r.error.ok(), !f.scheitert) << r.error.message();
    std::set<std::string> dateien;
    std::string programme;
    Benannt(vorschau, dateien, programme);
    EXPECT_EQ(Geaendert(vorher, k.Dateien()), dateien);
    EXPECT_EQ(Aendernde(k.Aufrufe()), programme);

    const plan::Plan wieder = Planen(k.p);
    EXPECT_EQ(wieder.Aenderungen(), 0) << plan::Vorschau(wieder);
  }
}

// Until swapon has succeeded a failure takes the swap file away again, but
// only the file this run made or took for its own: one that another hand
// has put under the name meanwhile stays.
TEST(SwapVorschau, AnUndoRemovesOnlyTheFileTheRunTookForItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a leftover is the step's own only when root owns it";
  // Puts another file under the name, then fails as the program would.
  const std::string ersetzen = "mv \"$1\" \"$1.alt\" && printf fremd > \"$1\"; exit 1";
  struct Fall {
    std::string name;
    bool rest;  ///< a formatted file of a killed run is there
    std::string programm, body;
    std::string fehler, bleibt;  ///< the run's error; what is left at the name ("": nothing)
  } faelle[] = {
      {"own file, mkswap fails", false, "mkswap", "exit 1", "mkswap ist fehlgeschlagen", ""},
      {"own file replaced, mkswap fails", false, "mkswap", ersetzen, "mkswap ist fehlgeschlagen",
       "fremd"},
      {"leftover, swapon fails", true, "swapon", "exit 255", "swapon ist fehlgeschlagen", ""},
      {"leftover replaced, swapon fails", true, "swapon", ersetzen, "swapon ist fehlgeschlagen",
       "fremd"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    Knoten k;
    if (f.rest) k.Signiert();
    k.Fake(f.programm, f.body);
    const Report r = Sicherstellen(k.p);
    EXPECT_EQ(r.error.ok() ? "" : r.error.message(), f.fehler);
    struct stat st;
    const bool da = ::lstat(k.p.swapdatei.c_str(), &st) == 0;
    EXPECT_EQ(da ? mt::ReadFile(k.p.swapdatei) : "", f.bleibt);
    EXPECT_EQ(da, !f.bleibt.empty());
    EXPECT_EQ(mt::ReadFile(k.p.fstab), kFstabZeile);
  }
}

// The whole preview of a fresh node: the diffs of /etc/fstab and the drop-in.
TEST(SwapVorschau, ShowsTheDiffsOfTheFstabAndTheDropIn) {
  Knoten k;
  const std::string fstab = k.p.fstab, dropin = k.p.sysctl;
  EXPECT_EQ(plan::Vorschau(Planen(k.p)),
            k.Pfad(kNeu) + "würde schreiben: " + fstab + "\n--- " + fstab + "\n+++ " + fstab +
                "\n"
                "@@ -1 +1,3 @@\n"
                " UUID=abc / ext4 errors=remount-ro 0 1\n"
                "+# Marlox: Swapdatei (W-003-swapdatei)\n"
                "+/marlox.swap none swap sw 0 0\n"
                "würde schreiben: " +
                dropin + "\n--- /dev/null\n+++ " + dropin +
                "\n"
                "@@ -0,0 +1,3 @@\n"
                "+# MANAGED BY MARLOX - DO NOT EDIT\n"
                "+# Swap faengt Lastspitzen ab; im Normalbetrieb bleibt der Speicher im RAM.\n"
                "+vm.swappiness = 10\n"
                "würde ausführen: sysctl -w vm.swappiness=10\n");
}

}  // namespace
}  // namespace marlox::swap
