// The Control Plane operations on a real connection, without a process:
// what they store, what they hand back, and how they fail.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "geheimnis/geheimnis.h"
#include "support/pg.h"
#include "zentrale/konten.h"
#include "zentrale/nodes.h"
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
    auto params = Verbindungsparameter(db_.Url(), "marlox", PgServer::Get().password);
    ASSERT_TRUE(params) << params.error().message();
    auto c = pg::Conn::Open(*params, Context(Deadline::In(15s)));
    ASSERT_TRUE(c) << c.error().message();
    conn_.emplace(std::move(*c));
  }

  TestDb db_;
  std::optional<pg::Conn> conn_;
};

TEST_F(OperationenTest, EmergencyTokenStoresOnlyItsDigestAndAnAuditRow) {
  db_.Exec("INSERT INTO app_user (username) VALUES ('anna')");
  const auto vorher = std::chrono::system_clock::now();
  auto t = NotfallTokenAusstellen(*conn_, "anna", 15);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->token.size(), 32u);
  EXPECT_GE(t->ablauf, vorher + 15min);
  EXPECT_LE(t->ablauf, std::chrono::system_clock::now() + 15min);
  EXPECT_EQ(db_.Value("SELECT token_hash FROM emergency_token"), geheimnis::sha256Hex(t->token));
  EXPECT_EQ(db_.Rows("SELECT username, action, target_type, target_id, result FROM audit_log"),
            std::vector<std::string>{"console|AUTH_EMERGENCY_TOKEN_CREATED|user|1|OK"});

  // Whatever the lookup fails on, the user is "not there"; nothing is stored.
  auto fehlt = NotfallTokenAusstellen(*conn_, "bert\n", 15);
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
  EXPECT_EQ(fehlt.error().message(), "Den Node web2 gibt es nicht: no rows in result set");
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
  auto vollstaendig = StatusLesen(*conn_, s);
  ASSERT_TRUE(vollstaendig) << vollstaendig.error().message();
  EXPECT_TRUE(*vollstaendig);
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

}  // namespace
}  // namespace marlox::zentrale
