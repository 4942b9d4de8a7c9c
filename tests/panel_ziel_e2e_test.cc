// `panel cert` writes nowhere another user can change: directories of every
// kind of owner and mode (made by root as that user), a link or a file
// planted by another user, and a caller who is not root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "support/cp_fall.h"

namespace marlox::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kAnderer = 4321;
constexpr uid_t kDritter = 4322;

std::string refused(const std::string& dir) {
  return dir + " kann von anderen Benutzern verändert werden; panel cert schreibt dort nicht.\n";
}

/// Everything below `top` as lstat sees it (type, mode, owner, inode, time,
/// content or link target): equal snapshots mean nothing was touched.
std::map<std::string, std::string> abbild(const std::string& top) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    struct stat st {};
    const std::string p = e.path();
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string z = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                    std::to_string(st.st_gid) + " " + std::to_string(st.st_ino) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) z += " -> " + fs::read_symlink(p).string();
    if (S_ISREG(st.st_mode)) z += " " + ReadFile(p);
    out[p] = z;
  }
  return out;
}

void verzeichnis(const std::string& p, mode_t mode, uid_t uid = 0) {
  fs::create_directories(p);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
}

void verweis(const std::string& ziel, const std::string& p, uid_t uid) {
  fs::create_symlink(ziel, p);
  ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0);
}

class PanelZiel : public CpFall {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make directories of other users";
    CpFall::SetUp();
    if (IsSkipped()) return;
    db.Exec(
        "INSERT INTO pki (id, ca_cert_pem, server_cert_pem, server_key_pem) "
        "VALUES (1, 'CA', 'CERT', 'KEY')");
  }

  /// Checks a refused run: its line and status, and nothing below `t` changed.
  void abgelehnt(const std::vector<std::string>& args, const std::string& dir,
                 const std::function<RunOutcome()>& lauf = nullptr) {
    const auto vorher = abbild(t.path());
    const RunOutcome r = lauf ? lauf() : Run(args);
    EXPECT_EQ(r.err, refused(dir));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(abbild(t.path()), vorher);
  }

  static void geschrieben(const RunOutcome& r, const std::string& dir) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(dir + "/panel.crt"), "CERT\nCA");
    EXPECT_EQ(ReadFile(dir + "/panel.key"), "KEY");
  }

  TempDir t;
};

TEST_F(PanelZiel, DirectoriesOthersCanChangeAreRefusedTheOthersWritten) {
  struct Fall {
    std::string name;
    std::function<void()> anlegen;
    std::string out;
    std::string abgelehnt;  // the directory named; empty: written
  };
  const std::string T = t.path();
  const Fall faelle[] = {
      {"0777", [&] { verzeichnis(T + "/a", 0777); }, T + "/a", T + "/a"},
      {"1777", [&] { verzeichnis(T + "/b", 01777); }, T + "/b", T + "/b"},
      {"group-writable", [&] { verzeichnis(T + "/c", 0770); }, T + "/c", T + "/c"},
      {"another user's", [&] { verzeichnis(T + "/d", 0755, kAnderer); }, T + "/d", T + "/d"},
      {"below a 0777 parent",
       [&] {
         verzeichnis(T + "/e", 0777);
         verzeichnis(T + "/e/panel", 0755);
       },
       T + "/e/panel", T + "/e"},
      {"to be made below a 0777 parent", [&] { verzeichnis(T + "/f", 0777); }, T + "/f/neu/panel",
       T + "/f"},
      {"below another user's parent",
       [&] {
         verzeichnis(T + "/g", 0755, kAnderer);
         verzeichnis(T + "/g/panel", 0750);
       },
       T + "/g/panel", T + "/g"},
      {"a link's target in a 0777 directory",
       [&] {
         verzeichnis(T + "/h", 0755);
         verzeichnis(T + "/h-ziel", 0777);
         verweis("../h-ziel/schluessel", T + "/h/panel.key", 0);
       },
       T + "/h", T + "/h-ziel"},
      {"the directory is another user's link in a sticky one",
       [&] {
         verzeichnis(T + "/i", 01777);
         verzeichnis(T + "/i-ziel", 0755);
         verweis("../i-ziel", T + "/i/panel", kAnderer);
       },
       T + "/i/panel", T + "/i/panel"},
      {"0755 root", [&] { verzeichnis(T + "/j", 0755); }, T + "/j", ""},
      {"0750 root below a sticky 1777 parent",
       [&] {
         verzeichnis(T + "/k", 01777);
         verzeichnis(T + "/k/panel", 0750);
       },
       T + "/k/panel", ""},
      {"to be made below a sticky 1777 parent", [&] { verzeichnis(T + "/l", 01777); }, T + "/l/neu",
       ""},
      {"root's link in a sticky directory",
       [&] {
         verzeichnis(T + "/m", 01777);
         verzeichnis(T + "/m-ziel", 0755);
         verweis("../m-ziel", T + "/m/panel", 0);
       },
       T + "/m/panel", ""},
      {"a link's target owned by another user in a root directory",
       [&] {
         verzeichnis(T + "/n", 0755);
         verzeichnis(T + "/n-ziel", 0755);
         WriteFile(T + "/n-ziel/schluessel", "alt", 0600);
         ASSERT_EQ(::chown((T + "/n-ziel/schluessel").c_str(), kAnderer, kAnderer), 0);
         verweis("../n-ziel/schluessel", T + "/n/panel.key", kAnderer);
       },
       T + "/n", ""},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    f.anlegen();
    const std::vector<std::string> args = {"panel", "cert", "--out", f.out};
    if (!f.abgelehnt.empty()) {
      abgelehnt(args, f.abgelehnt);
      continue;
    }
    geschrieben(Run(args), f.out);
  }
  // A directory this run made is 0750 and root's, below the sticky one too.
  struct stat st {};
  ASSERT_EQ(::stat((T + "/l/neu").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ReadFile(T + "/n-ziel/schluessel"), "KEY");
  // A dangling link where the directory is to be stays an error, and what
  // it names is not made.
  verzeichnis(T + "/o", 0755);
  verweis(T + "/o-fehlt", T + "/o/panel", 0);
  const RunOutcome r = Run({"panel", "cert", "--out", T + "/o/panel"});
  EXPECT_EQ(r.err, "mkdir " + T + "/o/panel: file exists\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(T + "/o-fehlt"));
}

// Another user plants a link to a file only root may change, or a file of
// their own that would receive the key, in a directory they can write.
TEST_F(PanelZiel, WhatAnotherUserPlantedIsNeverWrittenThrough) {
  const std::string T = t.path();
  verzeichnis(T + "/etc", 0755);
  WriteFile(T + "/etc/shadow", "root:$y$geheim:19000::::::\n", 0640);
  struct Fall {
    std::string dir;
    mode_t mode;
    uid_t uid;
    bool link;
  } const faelle[] = {
      {T + "/welt", 01777, 0, true},
      {T + "/welt-offen", 0777, 0, true},
      {T + "/sein", 0755, kAnderer, true},
      {T + "/welt-datei", 01777, 0, false},
      {T + "/sein-datei", 0700, kAnderer, false},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.dir);
    verzeichnis(f.dir, f.mode, f.uid);
    if (f.link) {
      verweis(T + "/etc/shadow", f.dir + "/panel.key", kAnderer);
    } else {
      WriteFile(f.dir + "/panel.key", "", 0644);
      ASSERT_EQ(::chown((f.dir + "/panel.key").c_str(), kAnderer, kAnderer), 0);
    }
    abgelehnt({"panel", "cert", "--out", f.dir}, f.dir);
  }
  EXPECT_EQ(ReadFile(T + "/etc/shadow"), "root:$y$geheim:19000::::::\n");
}

// Another user takes, while the command reads the database, the name of the
// directory it is to make below /tmp: with a link to a directory of root's,
// or with a directory of their own. Nothing is made or written through it.
TEST_F(PanelZiel, ADirectoryAnotherUserPutInPlaceMeanwhileIsRefused) {
  const std::string T = t.path();
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "directory");
    const std::string tmp = T + (link ? "/tmp-a" : "/tmp-b"), ziel = T + "/woanders";
    verzeichnis(tmp, 01777);
    verzeichnis(ziel, 0755);
    PgSession halter(db.name());
    halter.Exec("BEGIN");
    halter.Exec("LOCK TABLE pki IN ACCESS EXCLUSIVE MODE");
    RunOutcome r;
    std::thread lauf([&] { r = Run({"panel", "cert", "--out", tmp + "/neu/panel"}); });
    // The command has judged the path and now waits for the pki row.
    bool wartet = false;
    for (int i = 0; i < 500 && !wartet; ++i) {
      wartet = PgQuery(db.name(),
                       "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                       "AND usename = 'marlox' AND wait_event_type = 'Lock'") ==
               std::vector<std::string>{"1"};
      if (!wartet) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(wartet);
    if (link) {
      verweis(ziel, tmp + "/neu", kAnderer);
    } else {
      verzeichnis(tmp + "/neu", 0755, kAnderer);
    }
    halter.Exec("COMMIT");
    lauf.join();
    EXPECT_EQ(r.err, refused(tmp + "/neu"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::is_empty(ziel));
    EXPECT_TRUE(fs::is_empty(tmp + "/neu"));
  }
}

// A caller who is not root may write where only root and they can change
// anything, and nowhere a third user can.
TEST_F(PanelZiel, ACallerWhoIsNotRoot) {
  const std::string T = t.path();
  ASSERT_EQ(::chmod(T.c_str(), 0755), 0);
  verzeichnis(T + "/eigen", 0755, kAnderer);
  verzeichnis(T + "/eigen/panel", 0700, kAnderer);
  verzeichnis(T + "/dritter", 0755, kDritter);
  const PgServer& s = PgServer::Get();
  Env env = db.Env();
  env["MARLOX_DB_URL"] = "postgresql://127.0.0.1:" + s.port + "/" + db.name();
  const auto als = [&](const std::string& out) {
    return RunMarloxctlWithBinds({}, {"panel", "cert", "--out", out}, env, false,
                                 {"setpriv", "--reuid=" + std::to_string(kAnderer),
                                  "--regid=" + std::to_string(kAnderer), "--clear-groups"});
  };
  geschrieben(als(T + "/eigen/panel"), T + "/eigen/panel");
  struct stat st {};
  ASSERT_EQ(::stat((T + "/eigen/panel/panel.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAnderer);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  abgelehnt({}, T + "/dritter", [&] { return als(T + "/dritter"); });
}

}  // namespace
}  // namespace marlox::testing
