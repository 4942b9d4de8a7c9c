// `panel cert` replacing a set of files that nginx uses: under a kill at any
// system call of the run, on a read-only or full file system (a small tmpfs
// in a private mount namespace; root only). Every file is whole, old or new,
// at every moment; a key never stands beside a certificate it does not fit,
// but in the moment between the renames.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "support/pg.h"
#include "support/pki.h"
#include "support/prozess.h"
#include "tmpfs.h"

namespace marlox {
namespace {

namespace fs = std::filesystem;
namespace mt = marlox::testing;

const char* const kNamen[] = {"ca.crt", "panel.crt", "panel.key"};

/// The contents of the three files for one set of material.
struct Satz {
  std::string inhalt[3];
  explicit Satz(const mt::Pki& p)
      : inhalt{p.ca_cert, p.server_cert + "\n" + p.ca_cert, p.server_key} {}
};

/// Modes and owners of the files of an earlier run, none of them the defaults.
struct Rechte {
  mode_t mode;
  uid_t uid;
  gid_t gid;
} const kRechte[] = {{0604, 0, 0}, {0640, 4321, 0}, {0640, 4321, 4322}};

void satzLegen(const std::string& dir, const Satz& s) {
  for (int i = 0; i < 3; ++i) {
    const std::string p = dir + "/" + kNamen[i];
    mt::WriteFile(p, s.inhalt[i]);
    ASSERT_EQ(::chmod(p.c_str(), kRechte[i].mode), 0);
    ASSERT_EQ(::chown(p.c_str(), kRechte[i].uid, kRechte[i].gid), 0);
  }
}

std::set<std::string> eintraege(const std::string& dir) {
  std::set<std::string> namen;
  for (const auto& e : fs::directory_iterator(dir)) namen.insert(e.path().filename());
  return namen;
}

std::string openssl(const std::vector<std::string>& args) {
  mt::RunSpec aufruf;
  aufruf.argv = {"openssl"};
  aufruf.argv.insert(aufruf.argv.end(), args.begin(), args.end());
  const mt::RunOutcome o = mt::RunProcess(aufruf);
  EXPECT_EQ(o.status, 0) << o.err;
  return o.out;
}

/// How many of the three files hold the new set; each one must be whole,
/// old or new, and keep the mode and owner it had. (Each set's key is the
/// one of its certificate, see `SetUp`.)
int pruefen(const std::string& dir, const Satz& alt, const Satz& neu) {
  int neue = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kNamen[i]);
    const std::string p = dir + "/" + kNamen[i];
    const std::string inhalt = mt::ReadFile(p);
    EXPECT_TRUE(inhalt == alt.inhalt[i] || inhalt == neu.inhalt[i]) << inhalt.size() << " bytes";
    neue += inhalt == neu.inhalt[i];
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, kRechte[i].mode);
    EXPECT_EQ(st.st_uid, kRechte[i].uid);
    EXPECT_EQ(st.st_gid, kRechte[i].gid);
  }
  return neue;
}

class PanelFehler : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mt::EigenerMountNamensraum()) GTEST_SKIP() << mt::MountNamespaceReason();
    fs::create_directories(t_ / "alt");
    fs::create_directories(t_ / "neu");
    alt_ = std::make_unique<Satz>(mt::PkiMachen(t_ / "alt"));
    const mt::Pki pki = mt::PkiMachen(t_ / "neu");
    neu_ = std::make_unique<Satz>(pki);
    db_.Exec("INSERT INTO pki (id, ca_cert_pem, server_cert_pem, server_key_pem) VALUES (1, '" +
             pki.ca_cert + "', '" + pki.server_cert + "', '" + pki.server_key + "')");
    env_ = db_.Env();
    // Whole sets are what nginx can load: the key belongs to the certificate.
    for (const Satz* s : {alt_.get(), neu_.get()}) {
      mt::WriteFile(t_ / "probe.crt", s->inhalt[1]);
      mt::WriteFile(t_ / "probe.key", s->inhalt[2]);
      ASSERT_EQ(openssl({"x509", "-pubkey", "-noout", "-in", t_ / "probe.crt"}),
                openssl({"pkey", "-pubout", "-in", t_ / "probe.key"}));
    }
    ASSERT_NE(alt_->inhalt[2], neu_->inhalt[2]);
  }

  mt::TempDir t_;
  mt::TestDb db_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<Satz> alt_, neu_;
};

TEST_F(PanelFehler, ReadOnlyOrFullOutputDirectory) {
  struct Fall {
    const char* name;
    bool frueher;  // the files of an earlier run are there
    void (mt::Tmpfs::*fehler)();
    std::string unter;  // --out below the mount
    std::string err;    // %s: the mount
  } faelle[] = {
      {"read-only, directory missing", false, &mt::Tmpfs::NurLesen, "/panel",
       "mkdir %s/panel: read-only file system\n"},
      {"read-only, earlier files", true, &mt::Tmpfs::NurLesen, "",
       "open %s/ca.crt.marlox-neu: read-only file system\n"},
      {"full, directory missing", false, &mt::Tmpfs::Fuellen, "/panel",
       "write %s/panel/ca.crt.marlox-neu: no space left on device\n"},
      {"full, earlier files", true, &mt::Tmpfs::Fuellen, "",
       "write %s/ca.crt.marlox-neu: no space left on device\n"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    mt::Tmpfs m(t_ / (std::string("m-") + std::to_string(&f - faelle)), "64k");
    // A fresh tmpfs is 1777, as /tmp is; panel cert writes into no such directory.
    ASSERT_EQ(::chmod(m.path().c_str(), 0755), 0);
    if (f.frueher) satzLegen(m.path(), *alt_);
    (m.*f.fehler)();
    const std::vector<std::string> args = {"panel", "cert", "--out", m.path() + f.unter};
    const mt::RunOutcome o = mt::RunMarloxctl(args, env_);
    std::string err = f.err;
    err.replace(err.find("%s"), 2, m.path());
    EXPECT_EQ(mt::TempNamesUnnumbered(o.err), err);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 1);
    // No temporary file is left, and no file of the earlier run has changed.
    std::set<std::string> erwartet;
    if (f.frueher) {
      EXPECT_EQ(pruefen(m.path(), *alt_, *neu_), 0);
      erwartet = {"ca.crt", "panel.crt", "panel.key"};
    }
    if (f.fehler == &mt::Tmpfs::Fuellen) {
      erwartet.insert(".fueller");
      EXPECT_EQ(eintraege(m.path() + f.unter), f.frueher ? erwartet : std::set<std::string>{});
      // With room again, a second run writes the whole new set.
      fs::remove(m / ".fueller");
      EXPECT_EQ(mt::RunMarloxctl(args, env_).status, 0);
      if (f.frueher) {
        EXPECT_EQ(pruefen(m.path(), *alt_, *neu_), 3);
      }
    } else if (f.frueher) {
      EXPECT_EQ(eintraege(m.path()), erwartet);
    }
  }
}

// The run is killed with SIGKILL as it enters its N-th call of one kind
// (strace delivers the signal then, so that call never happens), for every
// N the run reaches: opening, writing, syncing, closing, renaming and
// removing of files and the database session alike. Before the first rename
// the old set is there, after the last the new one, in between each file is
// whole; a second run writes the whole new set and leaves nothing behind.
TEST_F(PanelFehler, AKillAtAnyCallLeavesWholeFiles) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  const std::string dir = t_ / "panel";
  fs::create_directories(dir);
  const std::vector<std::string> args = {"panel", "cert", "--out", dir};
  int getoetet = 0;
  for (const std::string aufruf :
       {"openat", "write", "sendto", "fsync", "close", "rename", "unlink"}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE("killed at " + aufruf + " " + std::to_string(n));
      ASSERT_LT(n, 300);
      satzLegen(dir, *alt_);
      // A run removes only what an ended run left beside its files.
      if (aufruf == "unlink") mt::WriteFile(dir + "/ca.crt.marlox-neu", "halb");
      const mt::RunOutcome o = mt::RunMarloxctlWithBinds(
          {}, args, env_, false,
          {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + aufruf, "-e",
           "inject=" + aufruf + ":signal=SIGKILL:when=" + std::to_string(n)});
      const bool tot = o.signal == SIGKILL || o.status == 128 + SIGKILL;
      const int neue = pruefen(dir, *alt_, *neu_);
      if (!tot) {
        // N is past the last such call: the run was complete.
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(neue, 3);
        EXPECT_GT(n, 1);
        break;
      }
      ++getoetet;
      if (aufruf == "rename") {
        EXPECT_EQ(neue, n - 1);
      } else {
        EXPECT_TRUE(neue == 0 || neue == 3) << neue;
      }
      const mt::RunOutcome nochmal = mt::RunMarloxctl(args, env_);
      EXPECT_EQ(nochmal.status, 0) << nochmal.err;
      EXPECT_EQ(pruefen(dir, *alt_, *neu_), 3);
      EXPECT_EQ(eintraege(dir), (std::set<std::string>{"ca.crt", "panel.crt", "panel.key"}));
    }
  }
  EXPECT_GT(getoetet, 20);
}

}  // namespace
}  // namespace marlox
