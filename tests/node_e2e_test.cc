// `node token` and `node role` as processes against the test database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "support/cp_fall.h"
#include "support/pki.h"
#include "support/usage.h"

namespace marlox::testing {
namespace {

// The buffer starts zeroed and gethostname gets one byte less than its size, so the result is
// terminated even if the name is cut off.
std::string hostName() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

/// PostgreSQL's own SHA-256 of `token`, hex.
std::string digestSql(const std::string& token) {
  // `token` goes into the SQL text unescaped. That holds for tokens taken from the program's
  // answer, because the patterns used here admit only letters, digits, `_` and `-`.
  return "encode(sha256(convert_to('" + token + "', 'UTF8')), 'hex')";
}

// Runs `node token` against a database whose pki row holds a real CA certificate. The key material
// is made once for the suite, while the row is written anew before each test, so a test may
// replace or encrypt it without affecting the next one.
class NodeToken : public CpFall {
 protected:
  // The order matters: the PKI is made in the directory, and the fingerprint is computed from the
  // finished certificate. Antwort later compares that fingerprint with the one the program prints.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    pki_ = new Pki(PkiMachen(dir_->path()));
    fp_ = new std::string(OpensslFingerabdruck(dir_->path(), pki_->ca_cert));
  }
  static void TearDownTestSuite() {
    delete fp_;
    delete pki_;
    delete dir_;
  }

  // A skip in the base SetUp only returns from that function. Without the check the insert below
  // would still run in a skipped test.
  void SetUp() override {
    CpFall::SetUp();
    if (IsSkipped()) return;
    PkiSpeichern(pki_->ca_cert);
  }

  // Deletes first, so a test can call it again after SetUp and still leave exactly one row with id
  // 1. The placeholders 'x' and 'y' suffice because these tests expect success with them; only the
  // CA has to be genuine.
  void PkiSpeichern(const std::string& ca) {
    db.Exec("DELETE FROM pki");
    db.Exec("INSERT INTO pki (id, ca_cert_pem, server_cert_pem, server_key_pem) VALUES (1, '" + ca +
            "', 'x', 'y')");
  }

  /// Checks the whole answer and returns the token printed in it.
  std::string Antwort(const std::string& out, const std::string& rollen, const std::string& minuten,
                      const std::string& server, const std::string& host_teil) {
    // The token occurs twice in the answer. Two leading blanks and the line break directly after
    // it match only the line where it stands alone, not the enroll command, where `--server`
    // follows.
    const std::regex token_form("  (mbt_[A-Za-z0-9_-]{32})\n");
    std::smatch m;
    // The fatal ASSERT macros need a void function, so the failure is recorded without aborting
    // and the caller gets an empty string.
    if (!std::regex_search(out, m, token_form)) {
      ADD_FAILURE() << "no token in:\n" << out;
      return "";
    }
    // The complete output is rebuilt around the token found, so the enroll command must carry the
    // same token and any extra line fails. `server` is passed without its port, and `host_teil`
    // brings its own leading blank.
    const std::string token = m[1];
    EXPECT_EQ(out, "Bootstrap-Token (Rollen: " + rollen + ", gültig " + minuten +
                       " Minuten)\n\n  " + token +
                       "\n\n"
                       "Auf dem Node ausführen:\n"
                       "  marlox-agent enroll --token " +
                       token + " --server " + server + ":8445" + host_teil +
                       " \\\n"
                       "    --ca-fingerprint " +
                       *fp_ +
                       "\n"
                       "  systemctl enable --now marlox-agent\n");
    return token;
  }

  static TempDir* dir_;
  static Pki* pki_;
  static std::string* fp_;
};
TempDir* NodeToken::dir_ = nullptr;
Pki* NodeToken::pki_ = nullptr;
std::string* NodeToken::fp_ = nullptr;

TEST_F(NodeToken, DefaultsStoreDigestRolesAndExpiry) {
  // Both moments come from the database clock and enclose the run, so the expiry check needs no
  // tolerance. With a start at 1000.2 and an end at 1000.9 seconds, expires_at must lie between
  // 4600.2 and 4600.9.
  const std::string vorher = db.Value("SELECT extract(epoch FROM clock_timestamp())");
  const RunOutcome r = Run({"node", "token"});
  const std::string nachher = db.Value("SELECT extract(epoch FROM clock_timestamp())");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string token = Antwort(r.out, "web", "60", hostName(), "");
  ASSERT_FALSE(token.empty());
  // There is no WHERE clause, so the comparison with a single expected line also proves that the
  // run stored exactly one row.
  EXPECT_EQ(db.Rows("SELECT token_hash = " + digestSql(token) +
                    ", hostname IS NULL, array_to_json(roles), expires_at BETWEEN to_timestamp(" +
                    vorher + ") + interval '60 minutes' AND to_timestamp(" + nachher +
                    ") + interval '60 minutes' FROM bootstrap_token"),
            std::vector<std::string>{"t|t|[\"web\"]|t"});
}

TEST_F(NodeToken, RolesAreSplitTrimmedAndKeptAsGiven) {
  struct Fall {
    std::string roles;
    std::string gezeigt;
    std::string gespeichert;
  };
  // Names are split at commas and trimmed, including the no-break space and the tab, but neither
  // dropped nor checked against known roles. An empty argument therefore gives one empty name, not
  // an empty list. The last case carries quote, backslash and braces, which have a meaning in
  // array literals; `c\d` must come back as one name, shown by JSON as `c\\d`.
  const Fall faelle[] = {
      {" web , db ", "web,db", "[\"web\",\"db\"]"},
      {"web,,db", "web,,db", "[\"web\",\"\",\"db\"]"},
      {"", "", "[\"\"]"},
      {"quantencomputer,\u00a0dns\t", "quantencomputer,dns", "[\"quantencomputer\",\"dns\"]"},
      {"a\"b,c\\d,{e}", "a\"b,c\\d,{e}", "[\"a\\\"b\",\"c\\\\d\",\"{e}\"]"},
  };
  for (const Fall& f : faelle) {
    db.Exec("DELETE FROM bootstrap_token");
    // Minutes are also accepted in hexadecimal: 0x1e is 16 + 14 = 30, the number expected in the
    // answer.
    const RunOutcome r = Run({"node", "token", "--roles", f.roles, "--minutes", "0x1e"});
    ASSERT_EQ(r.status, 0) << f.roles << r.err;
    const std::string token = Antwort(r.out, f.gezeigt, "30", hostName(), "");
    EXPECT_EQ(db.Value("SELECT array_to_json(roles) FROM bootstrap_token WHERE token_hash = " +
                       digestSql(token)),
              f.gespeichert)
        << f.roles;
  }
}

TEST_F(NodeToken, HostnameGoesIntoRowAndCommand) {
  const RunOutcome r = Run({"node", "token", "--hostname", "node7", "--roles", "db"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string token = Antwort(r.out, "db", "60", hostName(), " --hostname node7");
  EXPECT_EQ(db.Value("SELECT hostname FROM bootstrap_token WHERE token_hash = " + digestSql(token)),
            "node7");
}

TEST_F(NodeToken, NamesTheShellWouldActOnAreQuotedInTheCommand) {
  // The row keeps the name as given; the pasted command must not run any of it.
  const RunOutcome r = Run({"node", "token", "--hostname", "node7; rm -rf /", "--roles", "db"},
                           {{"MARLOX_RP_ID", "cp's $(host)"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Antwort puts the port behind the server name, which does not fit here because the port belongs
  // inside the quotes. The pattern captures everything between the token and the backslash that
  // continues the line.
  const std::regex zeile("  marlox-agent enroll --token (mbt_[A-Za-z0-9_-]{32}) (.*) \\\\\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, zeile)) << r.out;
  // Inside single quotes the shell expands nothing. An apostrophe has to close the quotes, follow
  // escaped and open them again, so `cp's` becomes `'cp'\''s'`.
  EXPECT_EQ(m[2].str(), "--server 'cp'\\''s $(host):8445' --hostname 'node7; rm -rf /'");
  EXPECT_EQ(
      db.Value("SELECT hostname FROM bootstrap_token WHERE token_hash = " + digestSql(m[1].str())),
      "node7; rm -rf /");
}

// The environment file takes part only where the program can be given an /etc
// of its own; the cases without one run everywhere.
struct ServerFall {
  std::optional<std::string> datei;  // MARLOX_RP_ID line of the environment file
  // No value and an empty value are different cases; the latter sets the variable to an empty
  // string.
  std::optional<std::string> env;
  std::string server;
};

TEST_F(NodeToken, ServerNameFromEnvironmentThenHostName) {
  const ServerFall faelle[] = {
      {std::nullopt, std::nullopt, hostName()},
      {std::nullopt, "cp.env.example", "cp.env.example"},
  };
  for (const ServerFall& f : faelle) {
    EtcSchicht eigene;
    const RunOutcome r = eigene.Run({"node", "token"}, Umgebung({{"MARLOX_RP_ID", f.env}}));
    ASSERT_EQ(r.status, 0) << r.err;
    Antwort(r.out, "web", "60", f.server, "");
  }
}

TEST_F(NodeToken, ServerNameFromTheEnvironmentFileAfterTheEnvironment) {
  if (!EtcSchicht::Isoliert()) GTEST_SKIP() << "needs a private /etc";
  // The environment wins over the file, but an empty variable counts as not set and lets the file
  // decide. Double quotes around the file's value are removed, and an empty value there leads on
  // to the host name.
  const ServerFall faelle[] = {
      {"cp.datei.example", std::nullopt, "cp.datei.example"},
      {"cp.datei.example", "cp.env.example", "cp.env.example"},
      {"\"cp.datei.example\"", "", "cp.datei.example"},
      {"", std::nullopt, hostName()},
  };
  for (const ServerFall& f : faelle) {
    EtcSchicht eigene;
    // `datei` is dereferenced unchecked, so each case of this table must set it.
    eigene.EnvDatei("# Control Plane\nMARLOX_RP_ID=" + *f.datei + "\n");
    const RunOutcome r = eigene.Run({"node", "token"}, Umgebung({{"MARLOX_RP_ID", f.env}}));
    ASSERT_EQ(r.status, 0) << r.err;
    Antwort(r.out, "web", "60", f.server, "");
  }
}

TEST_F(NodeToken, EncryptedCaNeedsTheSecret) {
  PkiSpeichern(Verschluesseln(pki_->ca_cert, "cp-geheim"));
  const RunOutcome mit = Run({"node", "token"}, {{"MARLOX_SECRET_KEY", "cp-geheim"}});
  ASSERT_EQ(mit.status, 0) << mit.err;
  Antwort(mit.out, "web", "60", hostName(), "");
  // Removes the row of the successful run, so the count of 0 at the end speaks for the two failing
  // runs alone.
  db.Exec("DELETE FROM bootstrap_token");

  const RunOutcome ohne = Run({"node", "token"});
  EXPECT_EQ(ohne.status, 1);
  EXPECT_EQ(ohne.out, "");
  EXPECT_EQ(ohne.err,
            "ca_cert_pem: der Wert ist verschlüsselt, aber MARLOX_SECRET_KEY fehlt (gesucht in der "
            "Umgebung und in /etc/marlox/control-plane.env)\n");
  // A wrong secret is noticed by the cipher's authentication, so the run ends with an error
  // instead of going on with garbage as the certificate.
  const RunOutcome falsch = Run({"node", "token"}, {{"MARLOX_SECRET_KEY", "anderes"}});
  EXPECT_EQ(falsch.status, 1);
  EXPECT_EQ(falsch.out, "");
  EXPECT_EQ(falsch.err,
            "ca_cert_pem: der Wert ließ sich nicht entschlüsseln. Ist MARLOX_SECRET_KEY seit dem "
            "Speichern geändert worden? (cipher: message authentication failed)\n");
  EXPECT_EQ(db.Value("SELECT count(*) FROM bootstrap_token"), "0");
}

TEST_F(NodeToken, EncryptedCaTakesTheSecretFromTheEnvironmentFile) {
  if (!EtcSchicht::Isoliert()) GTEST_SKIP() << "needs a private /etc";
  PkiSpeichern(Verschluesseln(pki_->ca_cert, "cp-geheim"));
  EtcSchicht aus_datei;
  // The secret is quoted in the file and was used without quotes for encrypting, so the run
  // succeeds only if the quotes are stripped.
  aus_datei.EnvDatei("MARLOX_SECRET_KEY=\"cp-geheim\"\n");
  const RunOutcome r = aus_datei.Run({"node", "token"}, Umgebung());
  ASSERT_EQ(r.status, 0) << r.err;
  Antwort(r.out, "web", "60", hostName(), "");
}

TEST_F(NodeToken, Failures) {
  const std::string keine_ca = "Die interne CA ist noch nicht angelegt: ";
  struct Fall {
    std::string name;
    std::string sql;
    Env env;
    std::string err;  // exact, or a prefix when it ends in ": "
  };
  // "key in front" expects the certificate to be the first PEM block, even though a valid one
  // follows. NOT VALID spares existing rows from the check, while CHECK (false) still refuses
  // every new one.
  const Fall faelle[] = {
      {"no server", "", KeinServer(), "Datenbankzugriff nicht möglich: "},
      {"no pki row", "DELETE FROM pki", {}, keine_ca + "keine passende Zeile in der Tabelle pki\n"},
      {"pki query fails", "ALTER TABLE pki RENAME TO pki_alt", {}, keine_ca + "ERROR: "},
      {"NULL ca",
       "ALTER TABLE pki ALTER ca_cert_pem DROP NOT NULL; UPDATE pki SET ca_cert_pem = NULL",
       {},
       keine_ca},
      {"key in front of the certificate",
       "UPDATE pki SET ca_cert_pem = server_key_pem || ca_cert_pem",
       {},
       "die CA der Control Plane liegt nicht als PEM-Zertifikat vor\n"},
      {"not PEM",
       "UPDATE pki SET ca_cert_pem = 'kein Zertifikat'",
       {},
       "die CA der Control Plane liegt nicht als PEM-Zertifikat vor\n"},
      {"insert refused",
       "ALTER TABLE bootstrap_token ADD CONSTRAINT nie CHECK (false) NOT VALID",
       {},
       "Token konnte nicht gespeichert werden: ERROR: "},
  };
  for (const Fall& f : faelle) {
    // The cases rename tables and change constraints, so each gets a database of its own.
    TestDb eigene;
    // Unlike in PkiSpeichern the server key is real here, because one case puts it in front of the
    // certificate.
    eigene.Exec("INSERT INTO pki (id, ca_cert_pem, server_cert_pem, server_key_pem) VALUES (1, '" +
                pki_->ca_cert + "', 'x', '" + pki_->server_key + "')");
    if (!f.sql.empty()) eigene.Exec(f.sql);
    Env env = eigene.Env();
    for (const auto& [k, v] : f.env) env[k] = v;
    const RunOutcome r = etc.Run({"node", "token", "--roles", "web,db"}, env);
    EXPECT_EQ(r.status, 1) << f.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << f.name;
    // The trailing ": " selects the comparison: such an expectation is only the beginning, as the
    // database's own message follows. The others must match to the last character.
    if (f.err.ends_with(": ")) {
      EXPECT_TRUE(r.err.starts_with(f.err) && r.err.ends_with("\n")) << f.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, f.err) << f.name;
    }
    if (f.sql != "ALTER TABLE pki RENAME TO pki_alt" && f.env.empty()) {
      EXPECT_EQ(PgQuery(eigene.name(), "SELECT count(*) FROM bootstrap_token"),
                std::vector<std::string>{"0"})
          << f.name;
    }
  }
}

class NodeRole : public CpFall {
 protected:
  void SetUp() override {
    CpFall::SetUp();
    if (IsSkipped()) return;
    // n1 is the node the tests change. n2 has its own role and generation so that a statement
    // reaching beyond the named node would show.
    db.Exec(
        "INSERT INTO server (id, hostname, applied_generation, desired_generation) VALUES "
        "(1, 'n1', 4, 4), (2, 'n2', 1, 1);"
        "INSERT INTO server_role (server_id, role) VALUES (1, 'web'), (2, 'mail')");
  }
  std::string Generation(int id = 1) {
    return db.Value("SELECT desired_generation FROM server WHERE id = " + std::to_string(id));
  }
};

TEST_F(NodeRole, StepsChangeRolesAndRaiseTheGeneration) {
  struct Schritt {
    std::vector<std::string> args;
    std::string out;
    std::string generation;
  };
  // The steps build on each other, so their order is fixed. Each run raises the generation by
  // exactly one, whether it changes nothing or both adds and removes. Adding comes before
  // removing, so `backup` is gone again after its step. In the last step the empty `--remove`
  // counts as not given, and the empty role from the step before stays in the list.
  const Schritt schritte[] = {
      {{"--add", "dns"}, "Rollen von n1: dns, web\n", "5"},
      {{"--add", " db\t"}, "Rollen von n1: db, dns, web\n", "6"},
      {{"--add", "web"}, "Rollen von n1: db, dns, web\n", "7"},      // present: no error
      {{"--remove", "mail"}, "Rollen von n1: db, dns, web\n", "8"},  // absent: no error
      {{"--add", "backup", "--remove", "backup"}, "Rollen von n1: db, dns, web\n", "9"},
      {{"--remove", "db", "--add", "mail"}, "Rollen von n1: dns, mail, web\n", "10"},
      {{"--remove", " dns ", "--hostname", "n1"}, "Rollen von n1: mail, web\n", "11"},
      {{"--add", "   "}, "Rollen von n1: , mail, web\n", "12"},  // blanks only: an empty name
      {{"--remove", "", "--add", "exotisch"}, "Rollen von n1: , exotisch, mail, web\n", "13"},
  };
  for (const Schritt& s : schritte) {
    std::vector<std::string> args = {"node", "role", "--hostname", "n1"};
    args.insert(args.end(), s.args.begin(), s.args.end());
    const RunOutcome r = Run(args);
    const std::string wie = ::testing::PrintToString(s.args);
    EXPECT_EQ(r.status, 0) << wie << r.err;
    EXPECT_EQ(r.err, "") << wie;
    EXPECT_EQ(r.out, s.out) << wie;
    EXPECT_EQ(Generation(), s.generation) << wie;
  }
  for (const std::string rolle : {"", "exotisch", "mail", "web"}) {
    // An empty value would count as a missing option, so the role with the empty name is removed
    // by passing a blank, which is trimmed to nothing.
    const RunOutcome r =
        Run({"node", "role", "--hostname", "n1", "--remove", rolle.empty() ? " " : rolle});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // All roles are gone by now; removing an absent one still succeeds and prints an empty list.
  EXPECT_EQ(Run({"node", "role", "--hostname", "n1", "--remove", "x"}).out, "Rollen von n1: \n");
  // The other node is untouched.
  EXPECT_EQ(Generation(2), "1");
  EXPECT_EQ(db.Rows("SELECT role FROM server_role WHERE server_id = 2"),
            std::vector<std::string>{"mail"});
}

TEST_F(NodeRole, InvocationErrorsShowTheUsage) {
  const std::string usage =
      std::string("Es fehlen --hostname und --add oder --remove.\n") + testing::kRoleUsage;
  // Options with an empty value count as missing, in both spellings, `--add ""` and `--remove=`.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--add", "dns"},
                                             {"--hostname", "n1"},
                                             {"--hostname", "n1", "--add", "", "--remove="},
                                             {"--hostname=", "--add", "dns"}}) {
    std::vector<std::string> full = {"node", "role"};
    full.insert(full.end(), args.begin(), args.end());
    // No database is reachable here, so status 2 with the usage shows that the arguments are
    // checked before any connection is made.
    const RunOutcome r = Run(full, KeinServer());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage) << ::testing::PrintToString(args);
  }
}

TEST_F(NodeRole, Failures) {
  // Runs one command on a fresh database with n1 at generation 4 and role web, after `sql` has
  // prepared the fault. Returns the outcome together with the roles and the generation found
  // afterwards.
  const auto fall = [&](const std::string& sql, const std::vector<std::string>& args,
                        const Env& env = {}) {
    TestDb eigene;
    eigene.Exec(
        "INSERT INTO server (id, hostname, desired_generation) VALUES (1, 'n1', 4);"
        "INSERT INTO server_role (server_id, role) VALUES (1, 'web')");
    if (!sql.empty()) eigene.Exec(sql);
    Env e = eigene.Env();
    for (const auto& [k, v] : env) e[k] = v;
    std::vector<std::string> full = {"node", "role"};
    full.insert(full.end(), args.begin(), args.end());
    struct {
      RunOutcome r;
      std::vector<std::string> rollen;
      std::string generation;
    } ergebnis{etc.Run(full, e), {}, {}};
    // Where a table was renamed or the environment was overridden, nothing is read back and both
    // fields stay empty, so those cases check only the outcome.
    if (sql.find("RENAME TO") == std::string::npos && env.empty()) {
      // Read separately from the program under test; the REVOKE case below depends on this query
      // still being allowed.
      ergebnis.rollen = PgQuery(eigene.name(), "SELECT role FROM server_role ORDER BY role");
      ergebnis.generation = PgQuery(eigene.name(), "SELECT desired_generation FROM server")[0];
    }
    return ergebnis;
  };
  // Only defines the function. Each case attaches it to the table and operation that should fail,
  // and the exception aborts that statement.
  const std::string refuse =
      "CREATE FUNCTION nein() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'abgelehnt'; END$$; ";

  auto r = fall("", {"--hostname", "n1", "--add", "dns"}, KeinServer());
  EXPECT_EQ(r.r.status, 1);
  EXPECT_TRUE(r.r.err.starts_with("Datenbankzugriff nicht möglich: ")) << r.r.err;

  r = fall("", {"--hostname", "n9", "--add", "dns"});
  EXPECT_EQ(r.r.status, 1);
  EXPECT_EQ(r.r.err, "Den Node n9 gibt es nicht: keine passende Zeile in der Tabelle server\n");
  EXPECT_EQ(r.rollen, std::vector<std::string>{"web"});
  EXPECT_EQ(r.generation, "4");

  r = fall("ALTER TABLE server RENAME TO server_alt", {"--hostname", "n1", "--add", "dns"});
  EXPECT_EQ(r.r.status, 1);
  // A failing lookup has the same opening as an unknown node; only the part after the colon tells
  // them apart.
  EXPECT_TRUE(r.r.err.starts_with("Den Node n1 gibt es nicht: ERROR: ")) << r.r.err;

  r = fall(
      refuse + "CREATE TRIGGER t BEFORE INSERT ON server_role FOR EACH ROW EXECUTE FUNCTION nein()",
      {"--hostname", "n1", "--add", "dns"});
  EXPECT_EQ(r.r.status, 1);
  EXPECT_TRUE(r.r.err.starts_with("Die Rolle konnte nicht gesetzt werden: ERROR: abgelehnt"))
      << r.r.err;
  EXPECT_EQ(r.r.out, "");
  // The generation is raised only after the role changes succeeded, so a refused insert leaves it
  // at 4.
  EXPECT_EQ(r.generation, "4");

  // A failed removal keeps the addition before it, without a new generation.
  r = fall(
      refuse + "CREATE TRIGGER t BEFORE DELETE ON server_role FOR EACH ROW EXECUTE FUNCTION nein()",
      {"--hostname", "n1", "--add", "dns", "--remove", "web"});
  EXPECT_EQ(r.r.status, 1);
  EXPECT_TRUE(r.r.err.starts_with("Die Rolle konnte nicht entfernt werden: ERROR: abgelehnt"))
      << r.r.err;
  EXPECT_EQ(r.rollen, (std::vector<std::string>{"dns", "web"}));
  EXPECT_EQ(r.generation, "4");

  // The generation update is not examined.
  r = fall(refuse + "CREATE TRIGGER t BEFORE UPDATE ON server FOR EACH ROW EXECUTE FUNCTION nein()",
           {"--hostname", "n1", "--add", "dns"});
  EXPECT_EQ(r.r.status, 0) << r.r.err;
  EXPECT_EQ(r.r.err, "");
  EXPECT_EQ(r.r.out, "Rollen von n1: dns, web\n");
  EXPECT_EQ(r.generation, "4");

  // Listing the roles fails: the bare error.
  r = fall("REVOKE SELECT ON server_role FROM marlox", {"--hostname", "n1", "--add", "dns"});
  EXPECT_EQ(r.r.status, 1);
  EXPECT_EQ(r.r.out, "");
  EXPECT_TRUE(r.r.err.starts_with("ERROR: permission denied for table server_role")) << r.r.err;
  // Listing comes last: the role is already stored and the generation raised from 4 to 5 when the
  // command ends with status 1.
  EXPECT_EQ(r.rollen, (std::vector<std::string>{"dns", "web"}));
  EXPECT_EQ(r.generation, "5");
}

}  // namespace
}  // namespace marlox::testing
