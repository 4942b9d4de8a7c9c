// `panel cert` writing into a read-only or full output directory (a small
// tmpfs in a private mount namespace; root only).
#include <gtest/gtest.h>

#include <filesystem>

#include "support/pg.h"
#include "support/pki.h"
#include "support/prozess.h"
#include "tmpfs.h"

namespace marlox {
namespace {

namespace fs = std::filesystem;
namespace mt = marlox::testing;

TEST(PanelFehler, ReadOnlyOrFullOutputDirectory) {
  if (!mt::EigenerMountNamensraum()) GTEST_SKIP() << "needs root and a private mount namespace";
  mt::TempDir t;
  const mt::Pki pki = mt::PkiMachen(t.path());
  mt::TestDb db;
  db.Exec("INSERT INTO pki (id, ca_cert_pem, server_cert_pem, server_key_pem) VALUES (1, '" +
          pki.ca_cert + "', '" + pki.server_cert + "', '" + pki.server_key + "')");
  auto env = db.Env();
  env["MARLOX_SECRET_KEY"] = std::nullopt;

  struct Fall {
    const char* name;
    bool frueher;  // the files of an earlier run are there
    void (mt::Tmpfs::*fehler)();
    std::string unter;  // --out below the mount
    std::string err;    // %s: the mount
    std::string out;
  } faelle[] = {
      {"read-only, directory missing", false, &mt::Tmpfs::NurLesen, "/panel",
       "mkdir %s/panel: read-only file system\n", ""},
      {"read-only, earlier files", true, &mt::Tmpfs::NurLesen, "",
       "open %s/ca.crt: read-only file system\n", ""},
      {"full, directory missing", false, &mt::Tmpfs::Fuellen, "/panel",
       "write %s/panel/ca.crt: no space left on device\n", ""},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    mt::Tmpfs m(t / (std::string("m-") + std::to_string(&f - faelle)), "64k");
    if (f.frueher) {
      for (const char* name : {"ca.crt", "panel.crt", "panel.key"}) {
        mt::WriteFile(m / name, std::string("frueher ") + name);
      }
    }
    (m.*f.fehler)();
    const mt::RunOutcome o = mt::RunMarloxctl({"panel", "cert", "--out", m.path() + f.unter}, env);
    std::string err = f.err;
    err.replace(err.find("%s"), 2, m.path());
    EXPECT_EQ(o.err, err);
    EXPECT_EQ(o.out, f.out);
    EXPECT_EQ(o.status, 1);
    if (f.frueher) {
      for (const char* name : {"ca.crt", "panel.crt", "panel.key"}) {
        EXPECT_EQ(mt::ReadFile(m / name), std::string("frueher ") + name);
      }
    }
    if (f.fehler == &mt::Tmpfs::Fuellen) {
      // The file that met the full disk stays behind empty; nothing after it was begun.
      EXPECT_EQ(mt::ReadFile(m / "panel/ca.crt"), "");
      EXPECT_FALSE(fs::exists(m / "panel/panel.crt"));
      EXPECT_FALSE(fs::exists(m / "panel/panel.key"));
    }
  }
}

}  // namespace
}  // namespace marlox
