// The swap step when the file systems under its writes fail: read-only or
// full, on small tmpfs mounts in a private mount namespace (root only), and
// when an outside program is killed while the step waits for it. The step's
// paths point into those mounts; the outside programs are fakes, except
// where the real fallocate and dd run against a full tmpfs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "base/files.h"
#include "support/prozess.h"
#include "swap/swap.h"
#include "tmpfs.h"
#include "umgebung.h"

namespace marlox::swap {
namespace {

namespace mt = marlox::testing;
using ::testing::HasSubstr;

bool Da(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

/// A node with 2 GiB of memory (swap size 1 GiB, 4 GiB must be free) whose
/// root, /etc and /etc/sysctl.d are separate tmpfs mounts.
class SwapAufTmpfs : public ::testing::Test {
 protected:
  static constexpr const char* kFstab = "UUID=abc / ext4 errors=remount-ro 0 1\n";

  void SetUp() override {
    if (!mt::EigenerMountNamensraum()) GTEST_SKIP() << mt::MountNamespaceReason();
    wurzel_ = std::make_unique<mt::Tmpfs>(t_ / "wurzel", "5g");
    etc_ = std::make_unique<mt::Tmpfs>(t_ / "etc", "64k");
    sysctl_ = std::make_unique<mt::Tmpfs>(t_ / "sysctl.d", "64k");
    mt::WriteFile(*etc_ / "fstab", kFstab);
    mt::WriteFile(t_ / "meminfo", "MemTotal: 2097152 kB\nSwapTotal: 0 kB\n");
    p_ = Pfade{.meminfo = t_ / "meminfo",
               .swapdatei = *wurzel_ / "marlox.swap",
               .wurzel = wurzel_->path(),
               .fstab = *etc_ / "fstab",
               .sysctl = *sysctl_ / "90-marlox-swap.conf"};
    mt::WriteLoggingScript(bin(), "systemd-detect-virt", t_ / "log", "exit 1");
    mt::WriteLoggingScript(bin(), "findmnt", t_ / "log", "echo ext4");
    for (const char* name : {"fallocate", "dd", "mkswap", "swapon", "sysctl"}) {
      mt::WriteLoggingScript(bin(), name, t_ / "log", "exit 0");
    }
    pfad_ = std::make_unique<mt::ScopedPath>(mt::PathWith(bin()));
  }

  void TearDown() override {
    pfad_.reset();
    sysctl_.reset();
    etc_.reset();
    wurzel_.reset();
  }

  std::string bin() const { return t_ / "bin"; }
  std::string Log() const { return mt::ReadFileIfAny(t_ / "log"); }

  mt::TempDir t_;
  Pfade p_;  ///< the step's paths, on the mounts above
  std::unique_ptr<mt::Tmpfs> wurzel_, etc_, sysctl_;
  std::unique_ptr<mt::ScopedPath> pfad_;
};

TEST_F(SwapAufTmpfs, ReadOnlyRootRefusesTheSwapFileBeforeAnyProgramRuns) {
  wurzel_->NurLesen();
  const Report r = Sicherstellen(p_);
  ASSERT_FALSE(r.error.ok());
  const std::string swap = p_.swapdatei;
  EXPECT_EQ(r.error.message(),
            swap + " ließ sich nicht anlegen: open " + swap + ": read-only file system");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(Log(),
            "systemd-detect-virt --container\nfindmnt -no FSTYPE -T " + wurzel_->path() + "\n");
  EXPECT_EQ(mt::ReadFile(p_.fstab), kFstab);
}

// Four times the swap size (1024 MiB here) must be free on the file system of
// the swap file: one page less refuses, with the free space in whole MiB
// rounded down; exactly that much goes ahead.
TEST_F(SwapAufTmpfs, FreeSpaceIsMeasuredAgainstFourTimesTheSize) {
  struct Fall {
    const char* groesse;
    std::string text;
  } faelle[] = {
      {"4294963200",
       "Unter @ sind nur 4095 MiB frei; eine Swapdatei würde den Platz zu knapp machen. Es wurde "
       "nichts verändert.\n"},
      {"4294967296", "\n@/marlox.swap eingehängt (1024 MiB).\n"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.groesse);
    std::filesystem::remove(t_ / "log");
    mt::Tmpfs platz(t_ / (std::string("platz-") + f.groesse), f.groesse);
    p_.wurzel = platz.path();
    p_.swapdatei = platz / "marlox.swap";
    const Report r = Sicherstellen(p_);
    std::string text = f.text;
    for (std::size_t i; (i = text.find('@')) != std::string::npos;) {
      text.replace(i, 1, platz.path());
    }
    const bool angelegt = text.find("eingehängt") != std::string::npos;
    if (angelegt) {
      EXPECT_THAT(r.text, ::testing::StartsWith(text));
    } else {
      EXPECT_EQ(r.text, text);
    }
    EXPECT_TRUE(r.error.ok());
    EXPECT_EQ(Da(p_.swapdatei), angelegt);
    std::filesystem::remove(p_.swapdatei);
  }
}

// The space is measured on a roomy file system but gone where the file is
// created, as when something else fills the disk between the check and the
// allocation: the real fallocate and dd fail, and the file is removed again.
TEST_F(SwapAufTmpfs, SpaceGoneBeforeTheAllocationRemovesTheSwapFile) {
  mt::Tmpfs eng(t_ / "eng", "64k");
  p_.swapdatei = eng / "marlox.swap";
  for (const char* name : {"fallocate", "dd"}) {
    std::filesystem::remove(bin() + "/" + name);
    std::filesystem::create_symlink(std::string("/usr/bin/") + name, bin() + "/" + name);
  }
  const Report r = Sicherstellen(p_);
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(), "die Swapdatei ließ sich nicht anlegen");
  EXPECT_THAT(r.text, HasSubstr("fallocate"));
  EXPECT_THAT(r.text, HasSubstr("dd: error writing"));
  EXPECT_FALSE(Da(p_.swapdatei));
  EXPECT_TRUE(std::filesystem::is_empty(eng.path()));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("mkswap")));
}

// /etc read-only or full when the fstab entry is written: the swap is on and
// stays on, the old fstab is untouched and no temporary file is left.
TEST_F(SwapAufTmpfs, FstabReplacementFailsAndLeavesTheOldFstab) {
  struct Fall {
    const char* name;
    void (mt::Tmpfs::*fehler)();
    std::string grund;
  } faelle[] = {
      {"read-only", &mt::Tmpfs::NurLesen, "open %s: read-only file system"},
      {"full", &mt::Tmpfs::Fuellen, "write %s: no space left on device"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    std::filesystem::remove(t_ / "log");
    std::filesystem::remove(p_.swapdatei);
    mt::Tmpfs etc(t_ / (std::string("etc-") + f.name), "64k");
    mt::WriteFile(etc / "fstab", kFstab);
    p_.fstab = etc / "fstab";
    (etc.*f.fehler)();

    const Report r = Sicherstellen(p_);
    ASSERT_FALSE(r.error.ok());
    const std::string tmp = files::TempName(etc / "fstab");
    std::string grund = f.grund;
    grund.replace(grund.find("%s"), 2, tmp);
    EXPECT_EQ(r.error.message(), tmp + " ließ sich nicht schreiben: " + grund);
    EXPECT_THAT(r.text, ::testing::EndsWith(p_.swapdatei + " eingehängt (1024 MiB).\n"));
    EXPECT_EQ(mt::ReadFile(etc / "fstab"), kFstab);
    EXPECT_FALSE(Da(tmp));
    EXPECT_TRUE(Da(p_.swapdatei));
    EXPECT_FALSE(Da(p_.sysctl));
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("sysctl")));
  }
}

TEST_F(SwapAufTmpfs, SysctlDropInOnAReadOnlyOrFullFileSystem) {
  struct Fall {
    const char* name;
    void (mt::Tmpfs::*fehler)();
    std::string grund;
  } faelle[] = {
      {"read-only", &mt::Tmpfs::NurLesen, "open %s: read-only file system"},
      // Creating the temporary file still works on a full tmpfs, its content
      // does not: it goes again, and no empty drop-in is left.
      {"full", &mt::Tmpfs::Fuellen, "write %s: no space left on device"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    std::filesystem::remove(t_ / "log");
    std::filesystem::remove(p_.swapdatei);
    mt::WriteFile(p_.fstab, kFstab);
    mt::Tmpfs d(t_ / (std::string("sysctl-") + f.name), "64k");
    p_.sysctl = d / "90-marlox-swap.conf";
    (d.*f.fehler)();

    const Report r = Sicherstellen(p_);
    ASSERT_FALSE(r.error.ok());
    std::string grund = f.grund;
    grund.replace(grund.find("%s"), 2, files::TempName(p_.sysctl));
    EXPECT_EQ(r.error.message(), p_.sysctl + " ließ sich nicht schreiben: " + grund);
    EXPECT_THAT(r.text,
                ::testing::EndsWith(p_.fstab + " ergänzt: /marlox.swap none swap sw 0 0\n"));
    EXPECT_THAT(mt::ReadFile(p_.fstab), HasSubstr("/marlox.swap none swap sw 0 0\n"));
    EXPECT_FALSE(Da(p_.sysctl));
    EXPECT_FALSE(Da(files::TempName(p_.sysctl)));
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("sysctl")));
  }
}

}  // namespace
}  // namespace marlox::swap
