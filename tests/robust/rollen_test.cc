// Several `node role` runs on one node at the same time. Each statement
// commits on its own and nothing is locked beyond what the statements lock
// themselves; the unique (server_id, role) pair and the row lock of the
// generation update are what keep the outcome consistent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/pg.h"
#include "support/prozess.h"

namespace marlox {
namespace {

namespace mt = marlox::testing;
using namespace std::chrono_literals;

/// Waits until `n` sessions of the role marlox wait for a lock in `db`.
bool WartenAuf(const mt::TestDb& db, std::size_t n) {
  for (int i = 0; i < 400; ++i) {
    if (mt::PgQuery("postgres", "SELECT pid FROM pg_stat_activity WHERE datname = '" + db.name() +
                                    "' AND usename = 'marlox' AND wait_event_type = 'Lock'")
            .size() >= n) {
      return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

std::set<std::string> Rollen(const std::string& zeile) {
  const std::string kopf = "Rollen von web1: ";
  std::set<std::string> r;
  if (!zeile.starts_with(kopf) || !zeile.ends_with("\n")) return {"<" + zeile + ">"};
  std::string rest = zeile.substr(kopf.size(), zeile.size() - kopf.size() - 1);
  for (std::size_t p; !rest.empty(); rest = p == std::string::npos ? "" : rest.substr(p + 2)) {
    p = rest.find(", ");
    r.insert(rest.substr(0, p));
  }
  return r;
}

// The runs are held at their first change by a lock on server_role until
// all of them have got there, then let go at once.
TEST(Gleichzeitig, NodeRoleRunsOnOneNodeLeaveAConsistentRoleSet) {
  struct Lauf {
    std::vector<std::string> args;
    std::set<std::string> hat, hat_nicht;  // what its own printed list must show
  };
  struct Fall {
    const char* name;
    std::vector<Lauf> laeufe;
    std::vector<std::set<std::string>> erlaubt;  // possible final role sets
  } faelle[] = {
      {"disjoint changes and a doubled add",
       {{{"--add", "dns"}, {"dns"}, {}},
        {{"--add", "dns"}, {"dns"}, {}},
        {{"--add", "mail"}, {"mail"}, {}},
        {{"--remove", "db"}, {}, {"db"}},
        {{"--add", "backup", "--remove", "web"}, {"backup"}, {"web"}}},
       {{"backup", "dns", "mail"}}},
      // Add and remove of one role race: either order is a consistent end.
      {"add against remove",
       {{{"--add", "dns"}, {}, {}}, {{"--remove", "dns"}, {}, {}}},
       {{"db", "web"}, {"db", "dns", "web"}}},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    mt::TestDb db;
    db.Exec(
        "INSERT INTO server (hostname, status, desired_generation) VALUES ('web1', 'ONLINE', 7);"
        "INSERT INTO server_role (server_id, role) VALUES (1, 'web'), (1, 'db');");
    mt::PgSession sperre(db.name());
    sperre.Exec("BEGIN");
    sperre.Exec("LOCK TABLE server_role IN SHARE ROW EXCLUSIVE MODE");
    std::vector<std::future<mt::RunOutcome>> laeufe;
    for (const Lauf& l : f.laeufe) {
      std::vector<std::string> args = {"node", "role", "--hostname", "web1"};
      args.insert(args.end(), l.args.begin(), l.args.end());
      laeufe.push_back(std::async(std::launch::async,
                                  [args, env = db.Env()] { return mt::RunMarloxctl(args, env); }));
    }
    EXPECT_TRUE(WartenAuf(db, f.laeufe.size())) << "not every run reached the lock";
    sperre.Exec("COMMIT");
    for (std::size_t i = 0; i < laeufe.size(); ++i) {
      const mt::RunOutcome o = laeufe[i].get();
      EXPECT_EQ(o.err, "") << i;
      EXPECT_EQ(o.status, 0) << i;
      const std::set<std::string> gezeigt = Rollen(o.out);
      for (const std::string& r : f.laeufe[i].hat) EXPECT_TRUE(gezeigt.contains(r)) << o.out;
      for (const std::string& r : f.laeufe[i].hat_nicht) EXPECT_FALSE(gezeigt.contains(r)) << o.out;
    }
    std::set<std::string> ende;
    for (const std::string& r : db.Rows("SELECT role FROM server_role WHERE server_id = 1")) {
      ende.insert(r);
    }
    EXPECT_THAT(f.erlaubt, ::testing::Contains(ende));
    // Every run raised the generation once; none of the raises was lost.
    EXPECT_EQ(db.Value("SELECT desired_generation FROM server WHERE id = 1"),
              std::to_string(7 + f.laeufe.size()));
  }
}

}  // namespace
}  // namespace marlox
