// `auth emergency-token` and `auth unlock` as processes against the test database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include "support/cp_fall.h"
#include "support/pki.h"

namespace marlox::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The buffer is zeroed and the call gets one byte less than its size, so a name cut off at 255
// bytes still ends in a NUL. The audit row's expected detail is built from this.
std::string eigenerHostname() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Runs the commands as processes against a database holding three accounts: anna (7) locked with
// five failed logins, bob (8) active, and a"b (9) locked, whose name has a quote to be carried
// through the SQL and the output unchanged.
class Auth : public CpFall {
 protected:
  void SetUp() override {
    CpFall::SetUp();
    // A skip in the base SetUp only leaves that function, so without this return the insert would
    // still run.
    if (IsSkipped()) return;
    db.Exec(
        "INSERT INTO app_user (id, username, status, failed_logins, locked_until) VALUES "
        "(7, 'anna', 'LOCKED', 5, now() + interval '1 hour'), "
        "(8, 'bob', 'ACTIVE', 0, NULL), "
        "(9, 'a\"b', 'LOCKED', 3, now() + interval '1 hour')");
  }

  /// The token of an emergency-token answer, after checking the answer's shape.
  static std::string tokenAus(const std::string& out, const std::string& user,
                              const std::string& minutes, std::string* uhrzeit) {
    // `user` and `minutes` go into the pattern unescaped, so callers may pass only text without
    // regex characters; "-16" is fine, since a minus means itself outside brackets. Group 1 is the
    // token, group 2 the time of day.
    const std::regex form(
        "Einmal-Token für " + user +
        "\n\n  ([A-Za-z0-9_-]{32})\n\nGültig bis ([0-2][0-9]:[0-5][0-9]:[0-5][0-9]) \\(" + minutes +
        " Minuten\\)\\.\nDas Token ist genau einmal verwendbar\\. Jede Verwendung wird "
        "protokolliert\\.\n");
    std::smatch m;
    // The match covers the whole output, so an extra line before or after the answer fails too.
    // ASSERT macros need a void function; hence the failure is recorded here and "" returned,
    // which callers can test for.
    if (!std::regex_match(out, m, form)) {
      ADD_FAILURE() << "unexpected output:\n" << out;
      return "";
    }
    if (uhrzeit != nullptr) *uhrzeit = m[2];
    return m[1];
  }
};

TEST_F(Auth, EmergencyTokenStoresOnlyTheDigestWithAuditRow) {
  // Times are taken from the database server before and after the run. The moment of issue lies
  // between them, so the expiry can be bounded without knowing it exactly. Unlike now(),
  // clock_timestamp() does not stand still within a transaction.
  const std::string vorher = db.Value("SELECT extract(epoch FROM clock_timestamp())");
  // 1500 minutes are 25 hours, so the expiry's time of day normally differs from that of the
  // issue, and printing the wrong one would show. TZ fixes the zone the printed time is compared
  // in below.
  const RunOutcome r = Run({"auth", "emergency-token", "--user", "anna", "--minutes", "1500"},
                           {{"TZ", "Europe/Berlin"}});
  const std::string nachher = db.Value("SELECT extract(epoch FROM clock_timestamp())");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string uhrzeit;
  const std::string token = tokenAus(r.out, "anna", "1500", &uhrzeit);
  ASSERT_FALSE(token.empty());

  // The digest is PostgreSQL's own SHA-256 of the printed token; the token itself is nowhere.
  EXPECT_EQ(db.Value("SELECT count(*) FROM emergency_token WHERE user_id = 7 AND token_hash = "
                     "encode(sha256(convert_to('" +
                     token + "', 'UTF8')), 'hex')"),
            "1");
  // Together with the query above, this shows that the one row stored is the one with the digest.
  EXPECT_EQ(db.Value("SELECT count(*) FROM emergency_token"), "1");
  // 1500 minutes from the moment of issue: the next day, shown as its local time of day.
  EXPECT_EQ(db.Value("SELECT expires_at BETWEEN to_timestamp(" + vorher +
                     ") + interval '1500 minutes' AND to_timestamp(" + nachher +
                     ") + interval '1500 minutes' FROM emergency_token"),
            "t");
  // to_char drops fractions of a second, so the printed time has to be cut off to the second as
  // well, not rounded.
  EXPECT_EQ(db.Value("SELECT to_char(expires_at AT TIME ZONE 'Europe/Berlin', 'HH24:MI:SS') "
                     "FROM emergency_token"),
            uhrzeit);
  // Comparing whole rows also shows that the detail holds just the command and the host, and no
  // token. The target is the account's id, not its name.
  EXPECT_EQ(
      db.Rows("SELECT username, action, target_type, target_id, result, detail "
              "FROM audit_log"),
      std::vector<std::string>{"console|AUTH_EMERGENCY_TOKEN_CREATED|user|7|OK|marloxctl auf " +
                               eigenerHostname()});

  // A second token for the same user is stored beside the first.
  const RunOutcome zwei = Run({"auth", "emergency-token", "--user=anna"});
  ASSERT_EQ(zwei.status, 0) << zwei.err;
  // This run gave no --minutes, so 15 is the default being checked here.
  EXPECT_NE(tokenAus(zwei.out, "anna", "15", nullptr), token);
  EXPECT_EQ(db.Value("SELECT count(DISTINCT token_hash) FROM emergency_token WHERE user_id = 7"),
            "2");
  EXPECT_EQ(db.Value("SELECT count(*) FROM audit_log"), "2");
}

TEST_F(Auth, MinutesAsEnteredGiveTheExpiry) {
  struct Fall {
    std::string arg;
    std::string shown;
    long long minuten;
  };
  // A leading 0 means octal (010 is 8), 0x hexadecimal, and an underscore may separate digits.
  // Zero and negative values are accepted as well: the command succeeds with a token whose expiry
  // is not after its issue.
  const Fall faelle[] = {
      {"010", "8", 8}, {"0", "0", 0}, {"-0x10", "-16", -16}, {"1_000", "1000", 1000}};
  for (const Fall& f : faelle) {
    // Leaves one row per round, so the expiry query below reads the token just issued.
    db.Exec("DELETE FROM emergency_token");
    const std::string vorher = db.Value("SELECT extract(epoch FROM clock_timestamp())");
    const RunOutcome r = Run({"auth", "emergency-token", "--user", "bob", "--minutes", f.arg});
    const std::string nachher = db.Value("SELECT extract(epoch FROM clock_timestamp())");
    ASSERT_EQ(r.status, 0) << f.arg << ": " << r.err;
    EXPECT_FALSE(tokenAus(r.out, "bob", f.shown, nullptr).empty()) << f.arg;
    const std::string m = std::to_string(f.minuten);
    EXPECT_EQ(db.Value("SELECT expires_at BETWEEN to_timestamp(" + vorher + ") + interval '" + m +
                       " minutes' AND to_timestamp(" + nachher + ") + interval '" + m +
                       " minutes' FROM emergency_token WHERE user_id = 8"),
              "t")
        << f.arg;
  }
}

TEST_F(Auth, UnrepresentableExpiryIsRefusedBeforeAnyDatabaseWork) {
  // The first two are the ends of the signed 64-bit range. The third, times 60, is
  // 9223372036854775800 seconds, which still fits, but adding the present time overflows. The last
  // two fit easily as seconds, yet lie about 380 years away in either direction.
  for (const std::string m : {"9223372036854775807", "-9223372036854775808", "153722867280912930",
                              "200000000", "-200000000"}) {
    for (const std::string cmd : {"auth", "node"}) {
      const std::vector<std::string> args =
          cmd == "auth" ? std::vector<std::string>{"auth", "emergency-token", "--user",
                                                   "anna", "--minutes",       m}
                        : std::vector<std::string>{"node", "token", "--minutes", m};
      // With these settings a command that tries to connect ends with status 1 and a database
      // error, as the Failures cases show. Status 2 and this message therefore mean that the
      // minutes were judged first.
      const RunOutcome r = Run(args, KeinServer());
      EXPECT_EQ(r.status, 2) << cmd << " " << m;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "--minutes " + m +
                           " ergibt einen Ablauf außerhalb des darstellbaren "
                           "Zeitraums.\n");
    }
  }
  // Far, but within what the clock holds: accepted.
  const RunOutcome r = Run({"auth", "emergency-token", "--user", "anna", "--minutes", "100000000"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 100000000 minutes are about 190 years; the year shows that the expiry was stored in full and
  // not cut down to some nearer limit.
  EXPECT_EQ(db.Value("SELECT extract(year FROM expires_at) > 2200 FROM emergency_token"), "t");
}

TEST_F(Auth, UnlockLiftsTheLockWhateverItWas) {
  for (const std::string user : {"anna", "bob", "a\"b"}) {
    const RunOutcome r = Run({"auth", "unlock", "--user", user});
    EXPECT_EQ(r.status, 0) << r.err;
    // bob was not locked, and gets the same answer. The quote in a"b is printed as it is here,
    // whereas the unknown-user message escapes it.
    EXPECT_EQ(r.out, "Konto " + user + " entsperrt.\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(db.Rows("SELECT id, status, failed_logins, locked_until IS NULL FROM app_user ORDER "
                    "BY id"),
            (std::vector<std::string>{"7|ACTIVE|0|t", "8|ACTIVE|0|t", "9|ACTIVE|0|t"}));
  // Unlike issuing a token, unlocking leaves no audit row.
  EXPECT_EQ(db.Value("SELECT count(*) FROM audit_log"), "0");
}

TEST_F(Auth, Failures) {
  const std::string ohne_user = "Es fehlt --user.\n";
  const std::string kein_user = "Der Benutzer \"x\\\"y\\u00a0\" existiert nicht.\n";
  struct Fall {
    std::vector<std::string> args;
    Env env;
    std::string sql;  // breaks the database before the run
    int status;
    std::string err;  // exact, or a prefix when it ends in ": "
  };
  // Status 2 is for a command line that is refused, 1 for a failure at the database. CHECK (false)
  // NOT VALID spares existing rows but rejects each new one, so the lookup still works and only
  // the storing fails.
  const Fall faelle[] = {
      {{"auth", "emergency-token"}, {}, "", 2, ohne_user},
      {{"auth", "emergency-token", "--user="}, {}, "", 2, ohne_user},
      {{"auth", "unlock", "--minutes", "3"},
       {},
       "",
       2,
       "flag provided but not defined: -minutes\n"},
      {{"auth", "unlock"}, {}, "", 2, ohne_user},
      // Parsing stops at the word; it and what follows are refused, not dropped.
      {{"auth", "unlock", "x", "--user", "anna"},
       {},
       "",
       2,
       "\"x\" wird nicht verstanden. Es wurde nichts verändert.\n"},
      {{"auth", "emergency-token", "--user", "anna"},
       KeinServer(),
       "",
       1,
       "Datenbankzugriff nicht möglich: "},
      {{"auth", "unlock", "--user", "anna"},
       KeinServer(),
       "",
       1,
       "Datenbankzugriff nicht möglich: "},
      {{"auth", "emergency-token", "--user", "x\"y\u00a0"}, {}, "", 1, kein_user},
      {{"auth", "unlock", "--user", "x\"y\u00a0"}, {}, "", 1, kein_user},
      // Any failure of the lookup reads as an unknown user.
      {{"auth", "emergency-token", "--user", "x\"y\u00a0"},
       {},
       "ALTER TABLE app_user RENAME TO app_user_alt",
       1,
       kein_user},
      {{"auth", "emergency-token", "--user", "anna"},
       {},
       "ALTER TABLE emergency_token ADD CONSTRAINT nie CHECK (false) NOT VALID",
       1,
       "Token konnte nicht gespeichert werden: ERROR: "},
      {{"auth", "unlock", "--user", "anna"},
       {},
       "ALTER TABLE app_user RENAME COLUMN locked_until TO gesperrt_bis",
       1,
       "Konto konnte nicht entsperrt werden: ERROR: "},
  };
  for (const Fall& f : faelle) {
    // Each case gets its own database, because the SQL that breaks one would spoil the cases after
    // it.
    TestDb eigene;
    eigene.Exec("INSERT INTO app_user (id, username) VALUES (7, 'anna')");
    if (!f.sql.empty()) eigene.Exec(f.sql);
    Env env = eigene.Env();
    // The case's settings are laid over those of its database, so the ones from KeinServer win.
    for (const auto& [k, v] : f.env) env[k] = v;
    const RunOutcome r = etc.Run(f.args, env);
    const std::string wie = ::testing::PrintToString(f.args);
    EXPECT_EQ(r.status, f.status) << wie << r.err;
    EXPECT_EQ(r.out, "") << wie;
    // After such a prefix come the words of libpq or the server, which are not pinned down here
    // beyond the final line end.
    if (f.err.ends_with(": ")) {
      EXPECT_TRUE(r.err.starts_with(f.err)) << wie << r.err;
      EXPECT_TRUE(r.err.ends_with("\n")) << wie;
    } else if (f.status == 2 && f.err.starts_with("flag")) {
      // The expected text is the first line alone; whatever follows it on standard error is left
      // open.
      EXPECT_TRUE(r.err.starts_with(f.err)) << wie << r.err;
    } else {
      EXPECT_EQ(r.err, f.err) << wie;
    }
    if (f.status != 0) {
      // Asked by database name and not through the command's settings, so it also works for the
      // cases whose command could reach no server.
      EXPECT_EQ(PgQuery(eigene.name(), "SELECT count(*) FROM audit_log"),
                std::vector<std::string>{"0"})
          << wie;
    }
  }
}

TEST_F(Auth, DeadlineDuringTheLookupReadsAsUnknownUser) {
  // Another session holds app_user locked, so the lookup waits until the
  // command's deadline ends it.
  const PgServer& s = PgServer::Get();
  const std::string conninfo =
      "host=" + s.host + " port=" + s.port + " user=postgres dbname=" + db.name();
  // The owning pointer closes the session if an assertion leaves the test early, and the server
  // then drops the lock with it.
  std::unique_ptr<PGconn, decltype(&PQfinish)> sperre(PQconnectdb(conninfo.c_str()), PQfinish);
  ASSERT_EQ(PQstatus(sperre.get()), CONNECTION_OK) << PQerrorMessage(sperre.get());
  // LOCK TABLE is only allowed inside a transaction and holds until that ends, so the lock stays
  // for the whole run below.
  PQclear(PQexec(sperre.get(), "BEGIN"));
  // ACCESS EXCLUSIVE is the one mode that blocks even a plain SELECT; a weaker lock would let the
  // lookup through.
  PGresult* lock = PQexec(sperre.get(), "LOCK TABLE app_user IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(lock), PGRES_COMMAND_OK);
  PQclear(lock);

  const RunOutcome r = Run({"auth", "emergency-token", "--user", "anna"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Der Benutzer \"anna\" existiert nicht.\n");
  PQclear(PQexec(sperre.get(), "ROLLBACK"));
  EXPECT_EQ(db.Value("SELECT count(*) FROM emergency_token"), "0");
}

TEST_F(Auth, AuditFailureKeepsTheToken) {
  // New audit rows are rejected while tokens can still be stored. The command then succeeds
  // without a word about it, and the printed token matches the stored digest.
  db.Exec("ALTER TABLE audit_log ADD CONSTRAINT nie CHECK (false) NOT VALID");
  const RunOutcome r = Run({"auth", "emergency-token", "--user", "anna"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string token = tokenAus(r.out, "anna", "15", nullptr);
  EXPECT_EQ(db.Value("SELECT token_hash FROM emergency_token"),
            db.Value("SELECT encode(sha256(convert_to('" + token + "', 'UTF8')), 'hex')"));
}

TEST_F(Auth, SecretsNeverAppearInMessages) {
  const std::string pw = "Pw-ganz-geheim-4711";
  const std::string key = "Schluessel-geheim-0815";
  // The order matters: the last loop picks `node token` and `panel cert` by their positions 2 and
  // 4.
  const std::vector<std::vector<std::string>> befehle = {
      {"auth", "unlock", "--user", "anna"},
      {"auth", "emergency-token", "--user", "anna"},
      {"node", "token"},
      {"node", "role", "--hostname", "n1", "--add", "dns"},
      {"panel", "cert", "--out", leer / "panel"},
  };
  // A refused login, with the password given alone and also written into the URL.
  for (const Env& env : {Env{{"MARLOX_DB_PASSWORD", pw}, {"MARLOX_SECRET_KEY", key}},
                         Env{{"MARLOX_DB_URL", db.Url() + "&password=" + pw},
                             {"MARLOX_DB_PASSWORD", pw},
                             {"MARLOX_SECRET_KEY", key}}}) {
    for (const auto& args : befehle) {
      const RunOutcome r = Run(args, env);
      const std::string wie = ::testing::PrintToString(args);
      EXPECT_EQ(r.status, 1) << wie;
      // Shows that each command got as far as the login; without it, a command that stopped
      // earlier would pass the checks for secrets without having used them.
      EXPECT_THAT(r.err, HasSubstr("Datenbankzugriff nicht möglich: ")) << wie;
      EXPECT_THAT(r.err + r.out, Not(HasSubstr(pw))) << wie;
      EXPECT_THAT(r.err + r.out, Not(HasSubstr(key))) << wie;
    }
  }
  // Stored values that do not open with the secret given.
  const std::string fremd = Verschluesseln("x", "ein anderer Schluessel");
  db.Exec("INSERT INTO pki (id, ca_cert_pem, server_cert_pem, server_key_pem) VALUES (1, '" +
          fremd + "', '" + fremd + "', '" + fremd + "')");
  // No database password is overridden this time, so both commands log in and fail only when they
  // open the stored values with `key`.
  for (const auto& args : {befehle[2], befehle[4]}) {
    const RunOutcome r = Run(args, {{"MARLOX_SECRET_KEY", key}});
    const std::string wie = ::testing::PrintToString(args);
    EXPECT_EQ(r.status, 1) << wie;
    EXPECT_THAT(r.err, HasSubstr("ließ sich nicht entschlüsseln")) << wie;
    EXPECT_THAT(r.err + r.out, Not(HasSubstr(key))) << wie;
  }
}

}  // namespace
}  // namespace marlox::testing
