// The Control Plane's connection from its settings, against the test run's
// own PostgreSQL server.
#include "zentrale/verbindung.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "support/pg.h"
#include "support/prozess.h"
#include "zentrale/einstellungen.h"

namespace marlox::zentrale {
namespace {

using namespace std::chrono_literals;
using testing::PgServer;
using testing::TempDir;
using testing::TestDb;

// Each test hands in the settings it needs; libpq's own variables would
// fill in what the connection string leaves open.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"MARLOX_DB_URL", "MARLOX_DB_USER", "MARLOX_DB_PASSWORD",
                          "MARLOX_SECRET_KEY", "PGPASSWORD", "PGUSER", "PGHOST", "PGPORT"}) {
      unsetenv(v);
    }
  }

  std::string tcpUrl(const std::string& userinfo = "") const {
    return "postgresql://" + userinfo + "127.0.0.1:" + PgServer::Get().port + "/" + db_.name();
  }
  [[nodiscard]] static Expected<pg::Conn> open(const Einstellungen& e) {
    return Verbinden(e, Lauf(Deadline::In(15s)));
  }
  static Einstellungen mit(std::string url, std::string password = "") {
    Einstellungen e;
    e.db_url = std::move(url);
    e.db_password = std::move(password);
    return e;
  }

  TempDir dir_;
  TestDb db_;
};

std::string value(pg::Conn& c, const std::string& sql, const pg::Params& p = {}) {
  auto r = c.QueryRow("-", sql, p);
  if (!r) return "error: " + r.error().message();
  std::optional<std::string> v;
  if (Status e = r->Scan(v); !e.ok()) return "scan: " + e.message();
  return v.value_or("NULL");
}

TEST_F(DbTest, SettingsFromFileAndEnvironment) {
  // Quoted JDBC form in the file; user and password from the environment
  // replace the ones written in the URL.
  testing::WriteFile(dir_ / "env",
                     "MARLOX_DB_URL=\"jdbc:" + tcpUrl("alt:falsch@") + "\"\nMARLOX_DB_USER=alt\n");
  setenv("MARLOX_DB_USER", "marlox", 1);
  setenv("MARLOX_DB_PASSWORD", PgServer::Get().password.c_str(), 1);
  auto c = open(EinstellungenLesen(dir_ / "env", "cp"));
  unsetenv("MARLOX_DB_USER");
  unsetenv("MARLOX_DB_PASSWORD");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(value(*c, "SELECT current_user || '@' || current_database()"), "marlox@" + db_.name());
}

TEST_F(DbTest, EmptyEnvironmentValueFallsBackToTheFile) {
  testing::WriteFile(dir_ / "env", "MARLOX_DB_URL=" + tcpUrl() +
                                       "\nMARLOX_DB_PASSWORD=" + PgServer::Get().password + "\n");
  setenv("MARLOX_DB_URL", "", 1);
  auto c = open(EinstellungenLesen(dir_ / "env", "cp"));
  unsetenv("MARLOX_DB_URL");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(value(*c, "SELECT current_user"), "marlox");
}

TEST_F(DbTest, EmptyPasswordSettingRemovesThePasswordOfTheUrl) {
  auto c = open(mit(tcpUrl("marlox:" + PgServer::Get().password + "@")));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "connection to server at \"127.0.0.1\", port " +
                                     PgServer::Get().port +
                                     " failed: fe_sendauth: no password supplied");
}

TEST_F(DbTest, SecretsNeverAppearInErrors) {
  Einstellungen e = mit(tcpUrl(), "falsches-passwort-42");
  e.secret_key = "streng-geheimer-schluessel";
  auto c = open(e);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("password authentication failed for user \"marlox\""),
            std::string::npos)
      << c.error().message();
  // libpq quotes a malformed URI whole, password included, wherever it stands.
  for (const char* url :
       {"postgresql://u:url-passwort-7@[::1/marlox", "postgresql://[::1/x?password=url-passwort-7",
        "postgresql://[::1/x?sslmode=disable&pass%77ord=url%2Dpasswort-7",
        "postgresql://u:url%2dpasswort-7@[::1/x"}) {
    e.db_url = url;
    c = open(e);
    ASSERT_FALSE(c);
    const std::string m = c.error().message();
    EXPECT_NE(m.find("IPv6 host address"), std::string::npos) << m;
    EXPECT_EQ(m.find("passwort-7"), std::string::npos) << m;
  }
  // A password in quotes is blacked out whole, not word by word; the later
  // words of an unquoted one, which libpq takes for keywords, are blacked
  // out, the real keywords after them are not.
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"host=h password='value geheim' port=x",
       "invalid integer value \"x\" for connection option \"port\""},
      {"host=h password=mein geheimes port=5",
       "missing \"=\" after \"xxxxx\" in connection info string"},
      {"host=h password=mein geheimes=wort port=5", "invalid connection option \"xxxxx\""},
      {"host=h password=mein port = x",
       "invalid integer value \"x\" for connection option \"port\""},
  };
  for (const auto& k : cases) {
    e.db_url = k.url;
    c = open(e);
    ASSERT_FALSE(c) << k.url;
    EXPECT_EQ(c.error().message(), k.want) << k.url;
  }
}

// Exactly the values of secret options are blacked out, in the parse errors
// that quote the connection string; every other text stays as libpq wrote
// it, whatever the password looks like.
TEST_F(DbTest, BlackingOutTouchesOnlySecretValues) {
  const std::string ipv6 =
      "end of string reached when looking for matching \"]\" in IPv6 host "
      "address in URI: ";
  const auto fehlt = [](const std::string& wort) {
    return "missing \"=\" after \"" + wort + "\" in connection info string";
  };
  const auto ausDatei = [this](const std::string& zeile) {
    testing::WriteFile(dir_ / "control-plane.env", zeile);
    return EinstellungenLesen(dir_ / "control-plane.env", "h").db_url;
  };
  struct Case {
    std::string url, password, want;
  } cases[] = {
      {"postgresql://u:e@[::1/x", "", ipv6 + "\"postgresql://u:xxxxx@[::1/x\""},
      {"postgresql://[::1/e?sslpassword=ssl-geheim&password=e&user=e", "e",
       ipv6 + "\"postgresql://[::1/e?sslpassword=xxxxx&password=xxxxx&user=e\""},
      {"postgresql://h/x?password=a=b", "",
       "extra key/value separator \"=\" in URI query parameter: \"password\""},
      // A raw "&" in a password: what follows it, up to the next parameter
      // libpq takes, is the password still.
      {"postgresql://h/x?password=PW-1&PW-2&port=5", "",
       "missing key/value separator \"=\" in URI query parameter: \"xxxxx\""},
      {"postgresql://h/x?password=PW-1&PW-2=x&PW-3&port=5", "",
       "invalid URI query parameter: \"xxxxx\""},
      {"postgresql://h/x?sslpassword=PW-1&port&port=5", "",
       "missing key/value separator \"=\" in URI query parameter: \"xxxxx\""},
      {"postgresql://h/x?password=PW-1&port=x&PW", "",
       "missing key/value separator \"=\" in URI query parameter: \"PW\""},
      {"host=h sslpassword=mein geheimes port=5", "",
       "missing \"=\" after \"xxxxx\" in connection info string"},
      // A URL that libpq does not read as one: its password is blacked out
      // in the word libpq quotes, whatever stands before or in its scheme.
      {"JDBC:postgresql://u:PW-1@h/db", "", fehlt("JDBC:postgresql://u:xxxxx@h/db")},
      {"jdbc:jdbc:postgresql://u:PW-1@h/db", "", fehlt("jdbc:postgresql://u:xxxxx@h/db")},
      {" postgresql://u:PW-1@h/db", "", fehlt("postgresql://u:xxxxx@h/db")},
      {"Postgresql://u:PW-1@h/db", "", fehlt("Postgresql://u:xxxxx@h/db")},
      {"postgresql+psycopg://u:PW-1@h/db", "", fehlt("postgresql+psycopg://u:xxxxx@h/db")},
      {"JDBC:postgresql://u:PW-1@h/db?password=PW-2", "",
       "invalid connection option \"JDBC:postgresql://u:xxxxx@h/db?password\""},
      // The environment file keeps single quotes in a value.
      {ausDatei("MARLOX_DB_URL='jdbc:postgresql://marlox:PW-1@db/marlox'\n"), "",
       fehlt("'jdbc:postgresql://marlox:xxxxx@db/marlox'")},
      // Errors at connecting never show a secret: nothing is replaced there.
      {"postgresql://127.0.0.1:1/x", "e",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the "
       "server running on that host and accepting TCP/IP connections?"},
      {tcpUrl() + "?connect_timeout=2", "marlox",
       "connection to server at \"127.0.0.1\", port " + PgServer::Get().port +
           " failed: FATAL:  password authentication failed for user \"marlox\""},
  };
  for (const auto& k : cases) {
    auto c = open(mit(k.url, k.password));
    ASSERT_FALSE(c) << k.url;
    EXPECT_EQ(c.error().message(), k.want) << k.url;
    EXPECT_EQ(c.error().message().find("PW-"), std::string::npos) << k.url;
  }
}

// A database name that reads like a connection string stays a name: it cannot
// bring in another host, user or password behind the settings' back.
TEST_F(DbTest, DatabaseNameIsNotExpandedIntoSettings) {
  auto c = open(mit("host=" + PgServer::Get().host + " port=" + PgServer::Get().port +
                        " dbname='host=127.0.0.9 user=postgres'",
                    PgServer::Get().password));
  ASSERT_FALSE(c);
  EXPECT_NE(
      c.error().message().find("FATAL:  database \"host=127.0.0.9 user=postgres\" does not exist"),
      std::string::npos)
      << c.error().message();
}

}  // namespace
}  // namespace marlox::zentrale
