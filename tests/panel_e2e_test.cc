// `panel cert` as a process against the test database.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "support/cp_fall.h"
#include "support/pki.h"

namespace marlox::testing {
namespace {

// Runs the command as a separate process and checks its exit status, both output streams and the
// files it leaves. One generated set of certificates is shared by the whole suite; before each
// test it is stored as the row in table pki that the command reads. Successful runs go through
// AntwortPruefen for the printed report and then DateienPruefen for the contents. Failing runs
// change the row, the environment or the target and check the message and that nothing was
// written.
constexpr const char* kHinweis =
    "\nDie Datei ca.crt kann als vertrauenswürdige CA im Browser hinterlegt werden.\n";

// Returns bare names without descending into subdirectories. The set makes comparisons independent
// of the unspecified iteration order, and a leftover temporary file shows up as an extra name.
std::set<std::string> eintraege(const std::string& dir) {
  std::set<std::string> namen;
  for (const auto& e : std::filesystem::directory_iterator(dir)) namen.insert(e.path().filename());
  return namen;
}

// Follows symbolic links, so a link yields its target's mode. The mask drops the file type but
// keeps the set-id and sticky bits. A missing path gives -1, which equals no mode, so the
// comparison fails.
int modus(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

class PanelCert : public CpFall {
 protected:
  // Runs once per suite, so the key material is made once. The directory must exist first because
  // PkiMachen is given its path. Tests treat pki_ as read-only and change the database row
  // instead.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    pki_ = new Pki(PkiMachen(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  void SetUp() override {
    CpFall::SetUp();
    // A skip in the base class only returns from that function, so this one has to stop by itself
    // before it uses db.
    if (IsSkipped()) return;
    Speichern(pki_->ca_cert, pki_->server_cert, pki_->server_key);
  }

  // Replaces whatever is stored with a single row of id 1, so a test may call it repeatedly. The
  // values are placed between SQL quotes as they are and must contain no single quote; PEM text
  // has none.
  void Speichern(const std::string& ca, const std::string& cert, const std::string& key) {
    db.Exec("DELETE FROM pki");
    db.Exec("INSERT INTO pki (id, ca_cert_pem, server_cert_pem, server_key_pem) VALUES (1, '" + ca +
            "', '" + cert + "', '" + key + "')");
  }

  /// The answer of a successful run naming `dir` as printed.
  static void AntwortPruefen(const RunOutcome& r, const std::string& dir) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Has to be an assertion: with output shorter than the note, the subtraction of sizes below
    // would wrap around. It ends only this helper, and the calling test goes on.
    ASSERT_TRUE(r.out.ends_with(kHinweis)) << r.out;
    std::set<std::string> zeilen;
    std::string rest = r.out.substr(0, r.out.size() - std::string(kHinweis).size());
    // Cuts off one complete line per round. Text after the last newline stays in rest, so the
    // check for an empty rest proves that the last path line ended with its own newline, besides
    // the one that opens kHinweis.
    for (std::size_t nl; (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1)) {
      zeilen.insert(rest.substr(0, nl));
    }
    EXPECT_EQ(rest, "");
    EXPECT_EQ(zeilen, (std::set<std::string>{"geschrieben: " + dir + "/ca.crt",
                                             "geschrieben: " + dir + "/panel.crt",
                                             "geschrieben: " + dir + "/panel.key"}));
  }

  /// The three files in `dir` hold the plain material.
  static void DateienPruefen(const std::string& dir) {
    EXPECT_EQ(ReadFile(dir + "/ca.crt"), pki_->ca_cert);
    // The server certificate comes first and the CA after it, the order in which a TLS server
    // presents its chain.
    EXPECT_EQ(ReadFile(dir + "/panel.crt"), pki_->server_cert + "\n" + pki_->ca_cert);
    EXPECT_EQ(ReadFile(dir + "/panel.key"), pki_->server_key);
  }

  static TempDir* dir_;
  static Pki* pki_;
};
TempDir* PanelCert::dir_ = nullptr;
Pki* PanelCert::pki_ = nullptr;

TEST_F(PanelCert, DefaultDirectoryIsCreatedWithItsModes) {
  if (!EtcSchicht::Isoliert()) GTEST_SKIP() << "needs a private /etc";
  // Without a umask the modes are exactly those the files are created with.
  const RunOutcome r = Run({"panel", "cert"}, {}, "", 0);
  AntwortPruefen(r, "/etc/marlox/panel");
  // The command reports the path as it sees it under /etc, while this process finds the same files
  // below etc.Oben().
  const std::string dir = etc.Oben() + "/marlox/panel";
  DateienPruefen(dir);
  EXPECT_EQ(modus(dir), 0750);
  EXPECT_EQ(modus(dir + "/ca.crt"), 0644);
  EXPECT_EQ(modus(dir + "/panel.crt"), 0644);
  EXPECT_EQ(modus(dir + "/panel.key"), 0600);
}

TEST_F(PanelCert, OutPathsAreCleaned) {
  TempDir t;
  // gezeigt is the path expected in the report, wirklich the place where the test reads the files.
  // They differ for relative arguments, which stay relative in the report.
  struct Fall {
    std::string out;
    std::string cwd;
    std::string gezeigt;
    std::string wirklich;
  };
  // Cleaning works on the text alone: "fehlt/../rel3" becomes "rel3" although fehlt does not
  // exist, and "//a/./b/c/" loses its doubled slash, dot and trailing slash.
  const Fall faelle[] = {
      {t / "mit/", "", t / "mit", t / "mit"},
      {t.path() + "//a/./b/c/", "", t / "a/b/c", t / "a/b/c"},
      {"rel", t.path(), "rel", t / "rel"},
      {"./rel2//x/", t.path(), "rel2/x", t / "rel2/x"},
      {"fehlt/../rel3", t.path(), "rel3", t / "rel3"},
  };
  for (const Fall& f : faelle) {
    AntwortPruefen(Run({"panel", "cert", "--out", f.out}, {}, f.cwd), f.gezeigt);
    DateienPruefen(f.wirklich);
  }
  // Every created parent gets 0750 (less the umask).
  EXPECT_EQ(modus(t / "a"), 0750);
  EXPECT_EQ(modus(t / "a/b"), 0750);
  EXPECT_EQ(modus(t / "rel2/x"), 0750);
  // The directory made is the one written to, nothing beside it.
  EXPECT_FALSE(std::filesystem::exists(t / "fehlt"));
}

TEST_F(PanelCert, ExistingFilesAreReplacedAndKeepTheirModesAndOwners) {
  TempDir t;
  const std::string dir = t / "panel";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0710);
  // 0600 differs from the 0644 that a new ca.crt gets, so the check below can tell a kept mode
  // from a default one.
  WriteFile(dir + "/ca.crt", "alt", 0600);
  ::chmod((dir + "/ca.crt").c_str(), 0600);
  // The key is a link into a directory of its own: the link stays, its
  // target is replaced, and the new key is made beside the target.
  WriteFile(t / "privat/schluessel.pem", std::string(5000, 'A'));
  ::chmod((t / "privat/schluessel.pem").c_str(), 0640);
  // A relative target is resolved from the directory holding the link, so this leads to privat
  // beside panel.
  std::filesystem::create_symlink("../privat/schluessel.pem", dir + "/panel.key");
  // Giving a file to another owner needs root; otherwise the ownership checks are left out. The
  // user and group ids differ so that swapping them would be noticed.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((t / "privat/schluessel.pem").c_str(), 4321, 4322), 0);
  }

  AntwortPruefen(Run({"panel", "cert", "--out", dir}), dir);
  DateienPruefen(dir);
  EXPECT_EQ(modus(dir), 0710);
  EXPECT_EQ(modus(dir + "/ca.crt"), 0600);
  // This file did not exist before the run, so it gets the default mode.
  EXPECT_EQ(modus(dir + "/panel.crt"), 0644);
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/panel.key"));
  // Equality also shows that no tail of the 5000 old bytes is left behind.
  EXPECT_EQ(ReadFile(t / "privat/schluessel.pem"), pki_->server_key);
  EXPECT_EQ(modus(t / "privat/schluessel.pem"), 0640);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat((t / "privat/schluessel.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  // No temporary file is left, neither beside the link nor beside its target.
  EXPECT_EQ(eintraege(dir), (std::set<std::string>{"ca.crt", "panel.crt", "panel.key"}));
  EXPECT_EQ(eintraege(t / "privat"), (std::set<std::string>{"schluessel.pem"}));
}

// A FIFO is never opened, so no reader is needed for the command to end: it
// is refused at once, before any file is written. Should the command open it
// all the same, a reader comes after a few seconds and the checks fail.
TEST_F(PanelCert, ANameThatIsNoRegularFileIsRefusedAtOnce) {
  TempDir t;
  const std::string dir = t / "panel";
  WriteFile(dir + "/panel.crt", "frueher crt");
  WriteFile(dir + "/panel.key", "frueher key", 0600);
  ASSERT_EQ(::mkfifo((dir + "/ca.crt").c_str(), 0644), 0);
  std::atomic<bool> fertig = false;
  // Waits up to 500 times 10 ms, about 5 seconds. Opening the read end then releases a writer
  // blocked in open; with O_NONBLOCK the reader itself cannot block.
  std::thread leser([&] {
    for (int i = 0; i < 500 && !fertig; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fertig) {
      const int fd = ::open((dir + "/ca.crt").c_str(), O_RDONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  });
  const auto anfang = std::chrono::steady_clock::now();
  const RunOutcome r = Run({"panel", "cert", "--out", dir});
  // Set before the join, which would otherwise wait for the full 5 seconds.
  fertig = true;
  leser.join();
  // The limit lies below the reader's 5 seconds, so a run that ended only because the reader came
  // is counted as a failure.
  EXPECT_LT(std::chrono::steady_clock::now() - anfang, std::chrono::seconds(4));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, dir + "/ca.crt ist keine reguläre Datei\n");
  EXPECT_EQ(ReadFile(dir + "/panel.crt"), "frueher crt");
  EXPECT_EQ(ReadFile(dir + "/panel.key"), "frueher key");
  EXPECT_EQ(eintraege(dir), (std::set<std::string>{"ca.crt", "panel.crt", "panel.key"}));
}

TEST_F(PanelCert, EncryptedValuesAreDecrypted) {
  TempDir t;
  // Only the key is encrypted, so the plain certificates must pass through unchanged even though a
  // secret is set.
  Speichern(pki_->ca_cert, pki_->server_cert, Verschluesseln(pki_->server_key, "pki-geheim"));
  AntwortPruefen(
      Run({"panel", "cert", "--out", t / "nur-key"}, {{"MARLOX_SECRET_KEY", "pki-geheim"}}),
      t / "nur-key");
  DateienPruefen(t / "nur-key");
}

TEST_F(PanelCert, EncryptedValuesTakeTheSecretFromTheEnvironmentFile) {
  if (!EtcSchicht::Isoliert()) GTEST_SKIP() << "needs root and a private mount namespace";
  TempDir t;
  Speichern(Verschluesseln(pki_->ca_cert, "pki-geheim"),
            Verschluesseln(pki_->server_cert, "pki-geheim"),
            Verschluesseln(pki_->server_key, "pki-geheim"));
  // A layer of its own carries the environment file. The run goes through this layer and not the
  // fixture's Run, so Umgebung() is passed explicitly.
  EtcSchicht aus_datei;
  aus_datei.EnvDatei("MARLOX_SECRET_KEY=pki-geheim\n");
  AntwortPruefen(aus_datei.Run({"panel", "cert", "--out", t / "alle"}, Umgebung()), t / "alle");
  DateienPruefen(t / "alle");
}

TEST_F(PanelCert, NothingIsWrittenWhenAValueDoesNotDecrypt) {
  TempDir t;
  const std::string dir = t / "panel";
  const std::string fehlt =
      "der Wert ist verschlüsselt, aber MARLOX_SECRET_KEY fehlt (gesucht in der Umgebung und in "
      "/etc/marlox/control-plane.env)\n";
  const std::string falsch =
      "der Wert ließ sich nicht entschlüsseln. Ist MARLOX_SECRET_KEY seit dem Speichern geändert "
      "worden? (cipher: message authentication failed)\n";
  struct Fall {
    std::string ca, cert, key;
    Env env;
    std::string err;
  };
  // Each case spoils one value, and the message must begin with that column's name. The cases
  // cover a missing secret, a wrong one, and a four-byte payload that is rejected for its length.
  const Fall faelle[] = {
      {pki_->ca_cert,
       pki_->server_cert,
       Verschluesseln(pki_->server_key, "s"),
       {},
       "server_key_pem: " + fehlt},
      {pki_->ca_cert,
       Verschluesseln(pki_->server_cert, "s"),
       pki_->server_key,
       {},
       "server_cert_pem: " + fehlt},
      {Verschluesseln(pki_->ca_cert, "s"),
       pki_->server_cert,
       pki_->server_key,
       {{"MARLOX_SECRET_KEY", "anders"}},
       "ca_cert_pem: " + falsch},
      {pki_->ca_cert,
       pki_->server_cert,
       "enc:v1:" + Base64("kurz"),
       {{"MARLOX_SECRET_KEY", "s"}},
       "server_key_pem: der verschlüsselte Wert ist zu kurz\n"},
  };
  for (const Fall& f : faelle) {
    Speichern(f.ca, f.cert, f.key);
    const RunOutcome r = Run({"panel", "cert", "--out", dir}, f.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, f.err);
    // Not even the directory may appear, so all values must be decrypted before anything is
    // created.
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
  // Files of an earlier run stay as they were.
  std::filesystem::create_directory(dir);
  WriteFile(dir + "/panel.key", "frueher", 0600);
  // The row of the last case is still stored and no secret is given, so this run fails too, now
  // with an existing directory.
  const RunOutcome r = Run({"panel", "cert", "--out", dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(dir + "/panel.key"), "frueher");
  EXPECT_FALSE(std::filesystem::exists(dir + "/ca.crt"));
}

TEST_F(PanelCert, Failures) {
  TempDir t;
  WriteFile(t / "datei", "x");
  // Creates a directory under the name of an output file, which must be refused like any other
  // non-regular file.
  std::filesystem::create_directories(t / "besetzt/panel.crt");
  const std::string keine_ca = "Die interne CA ist noch nicht angelegt: ";
  struct Fall {
    std::string name;
    std::string sql;
    std::string out;
    Env env;
    std::string err;  // exact, or a prefix when it ends in ": "
  };
  // Cases with SQL run against a database of their own. "neu" must never come into being, since
  // the database is read before the directory is made.
  const Fall faelle[] = {
      {"no server", "", t / "neu", KeinServer(), "Datenbankzugriff nicht möglich: "},
      {"no pki row",
       "DELETE FROM pki",
       t / "neu",
       {},
       keine_ca + "keine passende Zeile in der Tabelle pki\n"},
      {"NULL key",
       "ALTER TABLE pki ALTER server_key_pem DROP NOT NULL; "
       "UPDATE pki SET server_key_pem = NULL",
       t / "neu",
       {},
       keine_ca},
      {"query fails",
       "ALTER TABLE pki RENAME COLUMN server_key_pem TO k",
       t / "neu",
       {},
       keine_ca + "ERROR: "},
      {"out is a file", "", t / "datei", {}, "mkdir " + t / "datei" + ": not a directory\n"},
      {"parent is a file",
       "",
       t / "datei/panel",
       {},
       "mkdir " + t / "datei" + ": not a directory\n"},
      {"empty out", "", "", {}, "mkdir : no such file or directory\n"},
      {"a name is a directory",
       "",
       t / "besetzt",
       {},
       t / "besetzt/panel.crt" + " ist keine reguläre Datei\n"},
  };
  for (const Fall& f : faelle) {
    if (!f.sql.empty()) {
      // The statements alter the table itself, which would break later cases on the shared
      // database. The placeholder values suffice because these runs fail before any file is
      // written.
      TestDb eigene;
      eigene.Exec(
          "INSERT INTO pki (id, ca_cert_pem, server_cert_pem, server_key_pem) VALUES "
          "(1, 'a', 'b', 'c')");
      eigene.Exec(f.sql);
      Env env = eigene.Env();
      // Entries of the case override those of the separate database.
      for (const auto& [k, v] : f.env) env[k] = v;
      const RunOutcome r = etc.Run({"panel", "cert", "--out", f.out}, env);
      EXPECT_EQ(r.status, 1) << f.name;
      EXPECT_EQ(r.out, "") << f.name;
      EXPECT_TRUE(r.err.starts_with(f.err) && r.err.ends_with("\n")) << f.name << ": " << r.err;
    } else {
      const RunOutcome r = Run({"panel", "cert", "--out", f.out}, f.env);
      EXPECT_EQ(r.status, 1) << f.name;
      // A message ending in ": " is followed by system-dependent detail, so only its start and the
      // final newline are checked; other messages must match completely.
      if (f.err.ends_with(": ")) {
        EXPECT_TRUE(r.err.starts_with(f.err) && r.err.ends_with("\n")) << f.name << ": " << r.err;
      } else {
        EXPECT_EQ(r.err, f.err) << f.name;
      }
      EXPECT_EQ(r.out, "") << f.name;
    }
    EXPECT_FALSE(std::filesystem::exists(t / "neu")) << f.name;
  }
  EXPECT_EQ(ReadFile(t / "datei"), "x");
}

}  // namespace
}  // namespace marlox::testing
