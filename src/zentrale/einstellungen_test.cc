#include "zentrale/einstellungen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/prozess.h"
#include "zentrale/verbindung.h"

namespace marlox::zentrale {
namespace {

using testing::TempDir;

TEST(ReadEnvFile, LineRules) {
  TempDir dir;
  testing::WriteFile(dir / "env",
                     "# comment=ignored\n"
                     "   MARLOX_DB_URL=\"\"jdbc:postgresql://db:5432/marlox\"\"  \n"
                     "MARLOX_DB_USER = spaced\n"
                     "export MARLOX_DB_PASSWORD=exported\n"
                     "NO_EQUALS_SIGN\n"
                     "\n"
                     "QUOTES='single' \"inner\" stay\n"
                     "HASH=a#b # not a comment\n"
                     "EMPTY=\n"
                     "EQ=a=b\n"
                     "LATER=first\n"
                     "LATER=second\r\n"
                     "=no key\n");
  const EnvDatei want = {{"MARLOX_DB_URL", "jdbc:postgresql://db:5432/marlox"},
                         {"MARLOX_DB_USER ", " spaced"},
                         {"export MARLOX_DB_PASSWORD", "exported"},
                         {"QUOTES", "'single' \"inner\" stay"},
                         {"HASH", "a#b # not a comment"},
                         {"EMPTY", ""},
                         {"EQ", "a=b"},
                         {"LATER", "second"},
                         {"", "no key"}};
  EXPECT_EQ(EnvDateiLesen(dir / "env"), want);
}

TEST(ReadEnvFile, StopsAtTheFirstLineLongerThan64KiB) {
  TempDir dir;
  // 65535 bytes plus "\n" still fit; one byte more does not.
  const std::string fits = "A=" + std::string(65533, 'x');
  testing::WriteFile(dir / "env", "FIRST=1\n" + fits + "\n" + "B=" + std::string(65534, 'y') +
                                      "\nMARLOX_DB_URL=after\n");
  const EnvDatei got = EnvDateiLesen(dir / "env");
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("FIRST"), "1");
  EXPECT_EQ(got.at("A").size(), 65533u);
  EXPECT_FALSE(got.contains("MARLOX_DB_URL"));
}

// Only a regular file is read; a FIFO is not even waited for. Should it be
// opened for reading all the same, a writer comes after a few seconds, and
// the time shows it.
TEST(ReadEnvFile, MissingOrUnreadableFileIsEmpty) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "null");
  std::filesystem::create_symlink("fifo", dir / "zur-fifo");
  testing::WriteFile(dir / "echt", "A=1\n");
  std::filesystem::create_symlink("echt", dir / "zur-datei");
  std::atomic<bool> fertig = false;
  std::thread schreiber([&] {
    for (int i = 0; i < 500 && !fertig; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int fd = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  const auto anfang = std::chrono::steady_clock::now();
  for (const char* name : {"missing", ".", "fifo", "zur-fifo", "null"}) {
    EXPECT_TRUE(EnvDateiLesen(dir / name).empty()) << name;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - anfang, std::chrono::seconds(4));
  fertig = true;
  schreiber.join();
  EXPECT_EQ(EnvDateiLesen(dir / "zur-datei"), (EnvDatei{{"A", "1"}}));
}

// A file far larger than memory (sparse, so it costs no disk): the lines
// before the first one that is too long count, and reading stops there
// without holding the file.
TEST(ReadEnvFile, ReadLineByLineInFlatMemory) {
  TempDir dir;
  testing::WriteFile(dir / "gross", "MARLOX_DB_URL=vorne\n");
  ASSERT_EQ(::truncate((dir / "gross").c_str(), off_t{1} << 30), 0);
  unsetenv("MARLOX_DB_URL");
  struct rusage vorher {};
  ::getrusage(RUSAGE_SELF, &vorher);
  EXPECT_EQ(EinstellungenLesen(dir / "gross", "h").db_url, "vorne");
  EXPECT_EQ(EnvDateiLesen(dir / "gross"), (EnvDatei{{"MARLOX_DB_URL", "vorne"}}));
  struct rusage nachher {};
  ::getrusage(RUSAGE_SELF, &nachher);
  EXPECT_LT(nachher.ru_maxrss - vorher.ru_maxrss, 16 * 1024);  // KiB
}

// The process environment beats the file, an empty value never counts.
TEST(Einstellung, LookupRule) {
  struct Case {
    const char* env;   // nullptr: unset
    const char* file;  // nullptr: absent
    std::string want;
  } cases[] = {
      {nullptr, nullptr, "standard"},    {"", nullptr, "standard"},
      {nullptr, "", "standard"},         {"", "", "standard"},
      {nullptr, "datei", "datei"},       {"", "datei", "datei"},
      {"umgebung", "datei", "umgebung"},
  };
  for (const auto& c : cases) {
    if (c.env != nullptr) {
      setenv("MARLOX_TEST_SETTING", c.env, 1);
    } else {
      unsetenv("MARLOX_TEST_SETTING");
    }
    EnvDatei datei;
    if (c.file != nullptr) datei["MARLOX_TEST_SETTING"] = c.file;
    EXPECT_EQ(Einstellung(datei, "MARLOX_TEST_SETTING", "standard"), c.want)
        << "env=" << (c.env ? c.env : "(unset)") << " file=" << (c.file ? c.file : "(absent)");
  }
  unsetenv("MARLOX_TEST_SETTING");
}

// Every setting of the record by the rule, each from its own key, the RP
// id's default the host name given; the record names its file.
TEST(EinstellungenLesen, EachSettingFromItsKeyOrItsDefault) {
  for (const char* v : {"MARLOX_DB_URL", "MARLOX_DB_USER", "MARLOX_DB_PASSWORD",
                        "MARLOX_SECRET_KEY", "MARLOX_RP_ID"}) {
    unsetenv(v);
  }
  TempDir dir;
  const Einstellungen leer = EinstellungenLesen(dir / "missing", "cp.example");
  EXPECT_EQ(leer.db_url, "jdbc:postgresql://localhost:5432/marlox");
  EXPECT_EQ(leer.db_user, "marlox");
  EXPECT_EQ(leer.db_password, "");
  EXPECT_EQ(leer.secret_key, "");
  EXPECT_EQ(leer.rp_id, "cp.example");
  EXPECT_EQ(leer.datei, dir / "missing");

  testing::WriteFile(dir / "env",
                     "MARLOX_DB_URL=u\nMARLOX_DB_USER=n\nMARLOX_DB_PASSWORD=p\n"
                     "MARLOX_SECRET_KEY=s\nMARLOX_RP_ID=panel.example\n");
  setenv("MARLOX_DB_USER", "aus-der-umgebung", 1);
  const Einstellungen e = EinstellungenLesen(dir / "env", "cp.example");
  unsetenv("MARLOX_DB_USER");
  EXPECT_EQ(e.db_url, "u");
  EXPECT_EQ(e.db_user, "aus-der-umgebung");
  EXPECT_EQ(e.db_password, "p");
  EXPECT_EQ(e.secret_key, "s");
  EXPECT_EQ(e.rp_id, "panel.example");
  EXPECT_EQ(e.datei, dir / "env");
}

using Paare = std::map<std::string, std::string>;

TEST(Verbindungsdaten, UserAndPasswordAlwaysComeFromTheSettings) {
  struct Case {
    std::string conninfo, user, password;
    Paare want;
  } cases[] = {
      {"postgresql://alt:altpw@db.example:6432/cp?sslmode=disable",
       "marlox",
       "neu",
       {{"host", "db.example"},
        {"port", "6432"},
        {"dbname", "cp"},
        {"sslmode", "disable"},
        {"user", "marlox"},
        {"password", "neu"}}},
      // An empty setting removes the password of the string.
      {"postgresql://alt:altpw@localhost:5432/marlox",
       "marlox",
       "",
       {{"host", "localhost"}, {"port", "5432"}, {"dbname", "marlox"}, {"user", "marlox"}}},
      {"host=/run/pg user=alt password='a b' dbname=cp",
       "ops",
       "",
       {{"host", "/run/pg"}, {"dbname", "cp"}, {"user", "ops"}}},
      {"postgresql://localhost/marlox?user=alt&password=altpw",
       "marlox",
       "pw",
       {{"host", "localhost"}, {"dbname", "marlox"}, {"user", "marlox"}, {"password", "pw"}}},
      {"", "marlox", "", {{"user", "marlox"}}},
  };
  for (const auto& c : cases) {
    Einstellungen e;
    e.db_url = c.conninfo;
    e.db_user = c.user;
    e.db_password = c.password;
    auto got = Verbindungsdaten(e);
    ASSERT_TRUE(got) << c.conninfo << ": " << got.error().message();
    EXPECT_EQ(Paare(got->optionen.begin(), got->optionen.end()), c.want) << c.conninfo;
    EXPECT_EQ(got->optionen.size(), c.want.size()) << c.conninfo;
  }
}

// From the environment file's text to what libpq is given.
TEST(Verbindungsdaten, FromTheEnvironmentFile) {
  for (const char* v : {"MARLOX_DB_URL", "MARLOX_DB_USER", "MARLOX_DB_PASSWORD"}) unsetenv(v);
  const Paare standard = {
      {"host", "localhost"}, {"port", "5432"}, {"dbname", "marlox"}, {"user", "marlox"}};
  struct Case {
    std::string file;
    Paare want;
  } cases[] = {
      {"", standard},
      {"MARLOX_DB_URL=\"jdbc:postgresql://db.example:6432/cp\"\nMARLOX_DB_PASSWORD=pw\n",
       {{"host", "db.example"},
        {"port", "6432"},
        {"dbname", "cp"},
        {"user", "marlox"},
        {"password", "pw"}}},
      {"MARLOX_DB_USER = ops\nexport MARLOX_DB_USER=ops\n", standard},
      {"X=" + std::string(70000, 'x') + "\nMARLOX_DB_URL=postgresql://elsewhere/x\n", standard},
  };
  TempDir dir;
  for (const auto& c : cases) {
    testing::WriteFile(dir / "env", c.file);
    auto got = Verbindungsdaten(EinstellungenLesen(dir / "env", "h"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Paare(got->optionen.begin(), got->optionen.end()), c.want) << c.file.substr(0, 80);
  }
  // An empty variable does not hide the file's value.
  testing::WriteFile(dir / "env", "MARLOX_DB_URL=postgresql://from-file/x\n");
  setenv("MARLOX_DB_URL", "", 1);
  auto got = Verbindungsdaten(EinstellungenLesen(dir / "env", "h"));
  unsetenv("MARLOX_DB_URL");
  ASSERT_TRUE(got);
  EXPECT_EQ(Paare(got->optionen.begin(), got->optionen.end()),
            (Paare{{"host", "from-file"}, {"dbname", "x"}, {"user", "marlox"}}));
}

// A NUL byte in the file must not cut a value short on its way into libpq's
// C strings: the URL, user or password would silently be another one.
TEST(Verbindungsdaten, NulInASettingIsRefused) {
  for (const char* v : {"MARLOX_DB_URL", "MARLOX_DB_USER", "MARLOX_DB_PASSWORD"}) unsetenv(v);
  TempDir dir;
  const std::string nul(1, '\0');
  struct Case {
    std::string line, want;
  } cases[] = {
      {"MARLOX_DB_URL=postgresql://localhost/marlox" + nul + "-x",
       "MARLOX_DB_URL enthält ein NUL-Zeichen"},
      {"MARLOX_DB_USER=marlox" + nul + "root", "MARLOX_DB_USER enthält ein NUL-Zeichen"},
      {"MARLOX_DB_PASSWORD=geheim" + nul + "-rest", "MARLOX_DB_PASSWORD enthält ein NUL-Zeichen"},
  };
  for (const auto& c : cases) {
    // A key with a NUL in it is just another key.
    testing::WriteFile(dir / "env", "MARLOX_DB_USER" + nul + "=x\n" + c.line + "\n");
    auto got = Verbindungsdaten(EinstellungenLesen(dir / "env", "h"));
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// "jdbc:" goes exactly once and only in lower case; what is left is libpq's to judge.
TEST(Verbindungsdaten, JdbcPrefixRemovedOnceAndOnlyInLowerCase) {
  Einstellungen e;
  for (const char* url : {"jdbc:jdbc:postgresql://db/x", "JDBC:postgresql://db/x"}) {
    e.db_url = url;
    EXPECT_FALSE(Verbindungsdaten(e)) << url;
  }
  e.db_url = "jdbc:host=db dbname=x";
  auto got = Verbindungsdaten(e);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Paare(got->optionen.begin(), got->optionen.end()),
            (Paare{{"host", "db"}, {"dbname", "x"}, {"user", "marlox"}}));
}

TEST(Verbindungsdaten, ParseErrorIsLibpqs) {
  Einstellungen e;
  e.db_url = "host=a port";
  auto got = Verbindungsdaten(e);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "missing \"=\" after \"port\" in connection info string");
  e.db_url = "postgresql://h:5432/x?nosuchoption=1";
  EXPECT_FALSE(Verbindungsdaten(e));
}

}  // namespace
}  // namespace marlox::zentrale
