// The Control Plane operations on a real connection, without a process:
// what they store, what they hand back, and how they fail.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "geheimnis/geheimnis.h"
#include "support/pg.h"
#include "support/pki.h"
#include "support/prozess.h"
#include "zentrale/konten.h"
#include "zentrale/nodes.h"
#include "zentrale/panel.h"
#include "zentrale/status.h"
#include "zentrale/verbindung.h"

namespace marlox::zentrale {
namespace {

using namespace std::chrono_literals;
using testing::PgServer;
using testing::TestDb;

class OperationenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    einstellungen_.db_url = db_.Url();
    einstellungen_.db_password = PgServer::Get().password;
    einstellungen_.secret_key = "cp-geheim";
    einstellungen_.rp_id = "cp.example";
    einstellungen_.datei = "/srv/cp.env";
    auto c = Verbinden(einstellungen_, Lauf(Deadline::In(15s)));
    ASSERT_TRUE(c) << c.error().message();
    conn_.emplace(std::move(*c));
  }
  /// The pki row with the three values as given.
  void pkiSpeichern(const std::string& ca, const std::string& cert, const std::string& key) {
    db_.Exec("INSERT INTO pki (id, ca_cert_pem, server_cert_pem, server_key_pem) VALUES (1, '" +
             ca + "', '" + cert + "', '" + key + "')");
  }
  static std::chrono::system_clock::time_point in(std::chrono::minutes m) {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now() + m);
  }

  TestDb db_;
  Einstellungen einstellungen_;
  std::optional<pg::Conn> conn_;
};

TEST_F(OperationenTest, EmergencyTokenStoresOnlyItsDigestAndAnAuditRow) {
  db_.Exec("INSERT INTO app_user (username) VALUES ('anna')");
  const auto ablauf = in(15min);
  auto t = NotfallTokenAusstellen(*conn_, "anna", ablauf);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->token.size(), 32u);
  EXPECT_EQ(t->ablauf, ablauf);
  EXPECT_EQ(db_.Value("SELECT token_hash FROM emergency_token"),
            geheimnis::sha256Hex(t->token).value_or(""));
  EXPECT_EQ(db_.Value("SELECT (extract(epoch FROM expires_at) * 1000000)::bigint FROM "
                      "emergency_token"),
            std::to_string(
                std::chrono::duration_cast<std::chrono::microseconds>(ablauf.time_since_epoch())
                    .count()));
  EXPECT_EQ(db_.Rows("SELECT username, action, target_type, target_id, result FROM audit_log"),
            std::vector<std::string>{"console|AUTH_EMERGENCY_TOKEN_CREATED|user|1|OK"});

  // Whatever the lookup fails on, the user is "not there"; nothing is stored.
  auto fehlt = NotfallTokenAusstellen(*conn_, "bert\n", ablauf);
  ASSERT_FALSE(fehlt);
  EXPECT_EQ(fehlt.error().message(), "Der Benutzer \"bert\\n\" existiert nicht.");
  EXPECT_EQ(db_.Value("SELECT count(*) FROM emergency_token"), "1");
}

TEST_F(OperationenTest, UnlockClearsTheLockOrSaysTheUserIsMissing) {
  db_.Exec(
      "INSERT INTO app_user (username, status, failed_logins, locked_until) "
      "VALUES ('anna', 'LOCKED', 5, now() + interval '1 hour')");
  EXPECT_TRUE(KontoEntsperren(*conn_, "anna").ok());
  EXPECT_EQ(db_.Rows("SELECT status, failed_logins, locked_until IS NULL FROM app_user"),
            std::vector<std::string>{"ACTIVE|0|t"});
  const Status fehlt = KontoEntsperren(*conn_, "bert");
  ASSERT_FALSE(fehlt.ok());
  EXPECT_EQ(fehlt.message(), "Der Benutzer \"bert\" existiert nicht.");
}

TEST_F(OperationenTest, RoleChangesRaiseTheGenerationAndListTheRoles) {
  db_.Exec("INSERT INTO server (hostname, desired_generation) VALUES ('web1', 3)");
  db_.Exec("INSERT INTO server_role VALUES (1, 'web'), (1, 'dns')");
  auto rollen = RollenAendern(*conn_, "web1", " mail ", "dns");
  ASSERT_TRUE(rollen) << rollen.error().message();
  EXPECT_EQ(*rollen, (std::vector<std::string>{"mail", "web"}));
  EXPECT_EQ(db_.Value("SELECT desired_generation FROM server"), "4");

  auto fehlt = RollenAendern(*conn_, "web2", "dns", "");
  ASSERT_FALSE(fehlt);
  EXPECT_EQ(fehlt.error().message(),
            "Den Node web2 gibt es nicht: keine passende Zeile in der Tabelle server");
  EXPECT_EQ(db_.Value("SELECT desired_generation FROM server"), "4");
}

/// Collects what the report hands out.
struct Sammler : Statusausgabe {
  std::string text;
  std::vector<std::string> fehler;
  void Zeile(std::string_view z) override { text += z; }
  void Abgebrochen(const Error& e) override { fehler.push_back(e.message()); }
};

TEST_F(OperationenTest, StatusHandsOutEverySectionLineByLine) {
  db_.Exec(
      "INSERT INTO server (hostname, status, agent_version, applied_generation, "
      "desired_generation) VALUES ('web1', 'ONLINE', '1.4', 4, 5)");
  Sammler s;
  auto bericht = StatusLesen(*conn_, s);
  ASSERT_TRUE(bericht) << bericht.error().message();
  EXPECT_EQ(*bericht, Bericht::kVollstaendig);
  EXPECT_EQ(s.text,
            "Nodes\n  1    web1                             ONLINE    1.4          "
            "Rollout ausstehend (4/5)\n\nSubscriptions\n\nDomains\n");
  EXPECT_TRUE(s.fehler.empty());

  // A statement that fails stops the report with its error.
  db_.Exec("DROP TABLE vhost CASCADE");
  Sammler t;
  auto fehler = StatusLesen(*conn_, t);
  ASSERT_FALSE(fehler);
  EXPECT_EQ(fehler.error().message(), "ERROR: relation \"vhost\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(t.text,
            "Nodes\n  1    web1                             ONLINE    1.4          "
            "Rollout ausstehend (4/5)\n\nSubscriptions\n");
}

// The document in whole lines, one to each call, closed also when a
// statement fails.
TEST_F(OperationenTest, StatusDocumentInWholeLines) {
  db_.Exec(
      "INSERT INTO server (hostname, status, agent_version) VALUES ('web1', 'ONLINE', NULL),"
      " ('web2', 'ONLINE', '1.4');"
      "INSERT INTO server_role VALUES (2, 'web'), (2, 'db')");
  struct Zeilen : Statusausgabe {
    std::vector<std::string> zeilen;
    void Zeile(std::string_view z) override { zeilen.emplace_back(z); }
    void Abgebrochen(const Error&) override { zeilen.emplace_back("abgebrochen"); }
  };
  Zeilen s;
  auto bericht = StatusJsonLesen(*conn_, s);
  ASSERT_TRUE(bericht) << bericht.error().message();
  EXPECT_EQ(*bericht, Bericht::kVollstaendig);
  const std::vector<std::string> erwartet = {
      "{\n",
      "  \"nodes\": [\n",
      "    {\"id\": 1, \"hostname\": \"web1\", \"status\": \"ONLINE\", \"agent_version\": null, "
      "\"applied_generation\": 0, \"desired_generation\": 0, \"rollout_pending\": false, "
      "\"roles\": []},\n",
      "    {\"id\": 2, \"hostname\": \"web2\", \"status\": \"ONLINE\", \"agent_version\": "
      "\"1.4\", \"applied_generation\": 0, \"desired_generation\": 0, \"rollout_pending\": "
      "false, \"roles\": [\"db\", \"web\"]}\n",
      "  ],\n",
      "  \"subscriptions\": [],\n",
      "  \"domains\": [],\n",
      "  \"complete\": true\n",
      "}\n"};
  EXPECT_EQ(s.zeilen, erwartet);

  db_.Exec("DROP TABLE subscription CASCADE");
  Zeilen t;
  auto fehler = StatusJsonLesen(*conn_, t);
  ASSERT_FALSE(fehler);
  EXPECT_EQ(fehler.error().message(),
            "ERROR: relation \"subscription\" does not exist (SQLSTATE 42P01)");
  ASSERT_EQ(t.zeilen.size(), erwartet.size());
  EXPECT_EQ(std::vector(t.zeilen.begin(), t.zeilen.begin() + 6),
            std::vector(erwartet.begin(), erwartet.begin() + 6));
  EXPECT_EQ(t.zeilen[7], "  \"complete\": false\n");
  EXPECT_EQ(t.zeilen[8], "}\n");
}

// The bootstrap token: the CA decrypted with the settings' secret and
// fingerprinted, the server named by their RP id, and only the token's
// digest stored with its node, roles and expiry.
TEST_F(OperationenTest, BootstrapTokenFromTheSettingsAndTheStoredCa) {
  testing::TempDir dir;
  const testing::Pki pki = testing::PkiMachen(dir.path());
  pkiSpeichern(testing::Verschluesseln(pki.ca_cert, "cp-geheim"), "x", "y");
  const auto ablauf = in(30min);
  auto t = BootstrapTokenAusstellen(*conn_, einstellungen_, "web1", "web, mail", ablauf);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->token.starts_with("mbt_")) << t->token;
  EXPECT_EQ(t->token.size(), 36u);
  EXPECT_EQ(t->rollen, (std::vector<std::string>{"web", "mail"}));
  EXPECT_EQ(t->server, "cp.example");
  EXPECT_EQ(t->fingerabdruck, testing::OpensslFingerabdruck(dir.path(), pki.ca_cert));
  EXPECT_EQ(
      db_.Rows("SELECT token_hash, hostname, array_to_string(roles, ',') FROM "
               "bootstrap_token"),
      std::vector<std::string>{geheimnis::sha256Hex(t->token).value_or("") + "|web1|web,mail"});

  // Any node name is NULL; a missing secret names the settings' file.
  auto jeder = BootstrapTokenAusstellen(*conn_, einstellungen_, "", "", ablauf);
  ASSERT_TRUE(jeder) << jeder.error().message();
  EXPECT_EQ(db_.Value("SELECT count(*) FROM bootstrap_token WHERE hostname IS NULL"), "1");
  Einstellungen ohne = einstellungen_;
  ohne.secret_key.clear();
  auto fehlt = BootstrapTokenAusstellen(*conn_, ohne, "web1", "web", ablauf);
  ASSERT_FALSE(fehlt);
  EXPECT_EQ(fehlt.error().message(),
            "ca_cert_pem: der Wert ist verschlüsselt, aber MARLOX_SECRET_KEY fehlt (gesucht in der "
            "Umgebung und in /srv/cp.env)");
  db_.Exec("DELETE FROM pki");
  auto keine = BootstrapTokenAusstellen(*conn_, einstellungen_, "web1", "web", ablauf);
  ASSERT_FALSE(keine);
  EXPECT_EQ(keine.error().message(),
            "Die interne CA ist noch nicht angelegt: keine passende Zeile in der Tabelle pki");
  EXPECT_EQ(db_.Value("SELECT count(*) FROM bootstrap_token"), "2");
}

// The panel's material: all three values decrypted with the settings'
// secret (a plain one passes as it is), or the first column that fails.
TEST_F(OperationenTest, PanelPkiDecryptsAllThreeOrNamesTheColumn) {
  pkiSpeichern(testing::Verschluesseln("CA", "cp-geheim"), "CERT",
               testing::Verschluesseln("KEY", "cp-geheim"));
  auto pki = PanelPkiLesen(*conn_, einstellungen_);
  ASSERT_TRUE(pki) << pki.error().message();
  EXPECT_EQ(pki->ca_cert, "CA");
  EXPECT_EQ(pki->server_cert, "CERT");
  EXPECT_EQ(pki->server_key, "KEY");

  Einstellungen falsch = einstellungen_;
  falsch.secret_key = "anderer";
  auto e = PanelPkiLesen(*conn_, falsch);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("ca_cert_pem: ")) << e.error().message();
  db_.Exec("UPDATE pki SET ca_cert_pem = 'CA'");
  e = PanelPkiLesen(*conn_, falsch);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("server_key_pem: ")) << e.error().message();

  db_.Exec("DELETE FROM pki");
  e = PanelPkiLesen(*conn_, einstellungen_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "Die interne CA ist noch nicht angelegt: keine passende Zeile in der Tabelle pki");
}

}  // namespace
}  // namespace marlox::zentrale
