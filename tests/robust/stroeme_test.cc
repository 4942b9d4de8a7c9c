// Control Plane commands started with a standard stream closed (`>&-` in a
// shell script, a service without one): the database connection must not
// take that number, or the report and the messages would go into it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/pg.h"
#include "support/prozess.h"

namespace marlox {
namespace {

namespace mt = marlox::testing;

std::string serverLog() {
  std::ifstream f(mt::PgServer::Get().data + "/server.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(GeschlosseneStroeme, NothingButTheProtocolReachesTheServer) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
  if (::access("/etc/marlox/control-plane.env", F_OK) == 0) {
    GTEST_SKIP() << "a real environment file would be read";
  }
  mt::TestDb db;
  db.Exec(
      "INSERT INTO server (id, hostname, applied_generation, desired_generation) VALUES "
      "(1, 'n1', 4, 4)");
  const std::string bericht = mt::RunMarloxctl({"status"}, db.Env()).out;
  ASSERT_NE(bericht, "");
  const std::string kein_stdout =
      "Die Ausgabe ließ sich nicht schreiben: write /dev/stdout: bad file descriptor\n";
  struct Fall {
    std::vector<std::string> args;
    const char* zu;  // the redirection that closes a stream
    int status;
    std::string out, err;
  } const faelle[] = {
      {{"status"}, ">&-", 1, "", kein_stdout},
      {{"status"}, "<&-", 0, bericht, ""},
      {{"node", "role", "--hostname", "n1", "--add", "dns"}, "2>&-", 0, "Rollen von n1: dns\n", ""},
      {{"node", "role", "--hostname", "n9", "--add", "dns"}, "2>&-", 1, "", ""},
      {{"node", "role", "--hostname", "n1", "--add", "db"}, ">&- 2>&-", 1, "", ""},
      {{"node", "role", "--hostname", "n1", "--add", "mail"}, "<&- >&- 2>&-", 1, "", ""},
  };
  const std::size_t vorher = serverLog().size();
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.args[0] + " " + f.args.back() + " " + f.zu);
    const mt::RunOutcome o = mt::RunMarloxctlWithBinds(
        {}, f.args, db.Env(), false, {"sh", "-c", std::string("exec \"$@\" ") + f.zu, "sh"});
    EXPECT_EQ(o.status, f.status) << o.err;
    EXPECT_EQ(o.out, f.out);
    EXPECT_EQ(o.err, f.err);
  }
  // The changes were made all the same, whether their report was seen or not.
  EXPECT_EQ(db.Rows("SELECT role FROM server_role WHERE server_id = 1 ORDER BY role"),
            (std::vector<std::string>{"db", "dns", "mail"}));
  // What the server says when bytes that are no message of the protocol
  // arrive ("Den Node ..." reads as a message of type D with a length of
  // "en N").
  const std::string log = serverLog().substr(vorher);
  for (const char* fehler :
       {"invalid frontend message", "invalid message length", "incomplete message",
        "invalid string in message", "got message type", "insufficient data left in message"}) {
    EXPECT_EQ(log.find(fehler), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace marlox
