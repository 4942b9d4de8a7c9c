// The connection against the test run's own PostgreSQL server: parameters,
// results, streaming, errors, and the deadline with its cancel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pg/pg.h"
#include "support/pg.h"
#include "support/prozess.h"

namespace marlox::pg {
namespace {

using namespace std::chrono_literals;
using testing::PgServer;
using testing::TestDb;

/// The options of the test database as the role marlox, over `host` and `port`.
ConnOptions optionen(const TestDb& db, const std::string& host = PgServer::Get().host,
                     const std::string& port = PgServer::Get().port) {
  return {{"host", host},
          {"port", port},
          {"dbname", db.name()},
          {"user", "marlox"},
          {"password", PgServer::Get().password}};
}

// libpq's own variables would fill in what the options leave open.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"PGPASSWORD", "PGUSER", "PGHOST", "PGPORT"}) unsetenv(v);
  }
  [[nodiscard]] Expected<Conn> open(std::chrono::milliseconds timeout = 15s) {
    return Conn::Open(optionen(db_), Lauf(Deadline::In(timeout)));
  }
  TestDb db_;
};

std::string value(Conn& c, const std::string& sql, const Params& p = {}) {
  auto r = c.QueryRow("-", sql, p);
  if (!r) return "error: " + r.error().message();
  std::optional<std::string> v;
  if (Status e = r->Scan(v); !e.ok()) return "scan: " + e.message();
  return v.value_or("NULL");
}

class ConnTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    auto c = open();
    ASSERT_TRUE(c) << c.error().message();
    conn_.emplace(std::move(*c));
  }
  std::optional<Conn> conn_;
};

TEST_F(ConnTest, ParametersArriveAsTheirKinds) {
  using P = Param;
  const std::vector<std::string> list = {"web", "a\"b", "c\\d", "x,y", "{z}", "NULL", "", "ä ö"};
  auto r = conn_->QueryRow(
      "-",
      "SELECT $1::bigint = -9223372036854775808, $2::text = 'O''Brien; DROP TABLE server;--',"
      " $3::text[] = ARRAY['web','a\"b','c\\d','x,y','{z}','NULL','','ä ö'],"
      " $4::text[] = '{}'::text[], $5::timestamptz = '2026-12-18 10:00:00.123456+00',"
      " $6::timestamptz = '1969-12-31 23:59:59.5+00', $7::text IS NULL",
      {P::Int(INT64_MIN), P::Text("O'Brien; DROP TABLE server;--"), P::TextArray(list),
       P::TextArray({}),
       P::Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 18) + 10h + 123456us),
       P::Time(std::chrono::system_clock::time_point(-500ms)), P::Null()});
  ASSERT_TRUE(r) << r.error().message();
  bool a, b, c, d, e, f, g;
  ASSERT_TRUE(r->Scan(a, b, c, d, e, f, g).ok());
  EXPECT_TRUE(a && b && c && d && e && f && g) << a << b << c << d << e << f << g;
}

TEST_F(ConnTest, TextWithNulIsRefused) {
  auto r = conn_->Exec("SELECT $1::text", {Param::Text(std::string("a\0b", 3))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Parameter $1 enthält ein NUL-Zeichen");
  EXPECT_EQ(value(*conn_, "SELECT 'still usable'"), "still usable");
}

TEST_F(ConnTest, ExecCountsChangedRows) {
  db_.Exec("INSERT INTO server (hostname) VALUES ('a'), ('b'), ('c')");
  auto n =
      conn_->Exec("UPDATE server SET desired_generation = desired_generation + 1 WHERE id > $1",
                  {Param::Int(1)});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(db_.Rows("SELECT desired_generation FROM server ORDER BY id"),
            (std::vector<std::string>{"0", "1", "1"}));
}

TEST_F(ConnTest, QueryRowWithoutRowsAndFailingStatements) {
  auto none =
      conn_->QueryRow("server", "SELECT id FROM server WHERE hostname = $1", {Param::Text("x")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "keine passende Zeile in der Tabelle server");
  auto bad = conn_->Query("SELECT * FROM no_such_table", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  auto dup = conn_->Exec("INSERT INTO server_role VALUES (1, 'web'), (1, 'web')", {});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("(SQLSTATE 23"), std::string::npos);
  EXPECT_EQ(value(*conn_, "SELECT 'next statement runs'"), "next statement runs");
}

// The server ends the session in the middle of a statement: the caller gets
// the server's one error, with its SQLSTATE, not libpq's account of the
// lost link with the error's CONTEXT lines in it.
TEST_F(ConnTest, ErrorThenBrokenLinkIsOneLine) {
  auto r = conn_->Exec(
      "DO $$BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5); END$$", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)");
}

TEST_F(ConnTest, StreamsRowsAndReportsErrorsPartWay) {
  auto rows = conn_->Query("SELECT g, 10 / (3 - g) FROM generate_series(1, 5) g", {});
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::int64_t> got;
  while (rows->Next()) {
    std::int64_t g, q;
    ASSERT_TRUE(rows->Row().Scan(g, q).ok());
    got.push_back(q);
  }
  EXPECT_EQ(got, (std::vector<std::int64_t>{5, 10}));
  ASSERT_FALSE(rows->Err().ok());
  EXPECT_EQ(rows->Err().message(), "ERROR: division by zero (SQLSTATE 22012)");
}

TEST_F(ConnTest, AbandonedStreamLeavesTheConnectionUsable) {
  {
    auto rows = conn_->Query("SELECT g FROM generate_series(1, 100000) g", {});
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());
  }
  auto empty = conn_->Query("SELECT 1 WHERE false", {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Next());
  EXPECT_TRUE(empty->Err().ok());
}

TEST_F(ConnTest, ScanChecksKindsNullsAndColumnCount) {
  auto r = conn_->QueryRow("-", "SELECT NULL::text, 'x', 'maybe', 1.5", {});
  ASSERT_TRUE(r);
  const Row row = r->Row(0);
  EXPECT_EQ(row.Text(0).error().message(), "Spalte 1 ist NULL");
  EXPECT_EQ(row.Int(1).error().message(), "Spalte 2 ist keine ganze Zahl: \"x\"");
  EXPECT_EQ(row.Bool(2).error().message(), "Spalte 3 ist kein Wahrheitswert: \"maybe\"");
  EXPECT_EQ(row.Int(3).error().message(), "Spalte 4 ist keine ganze Zahl: \"1.5\"");
  std::string s;
  std::optional<std::string> o = "set";
  EXPECT_FALSE(row.Scan(s, s, s, s).ok());  // NULL into a plain text
  EXPECT_FALSE(row.Scan(o, s, s).ok());     // three of four columns
  ASSERT_TRUE(row.Scan(o, s, s, s).ok());
  EXPECT_EQ(o, std::nullopt);
  EXPECT_EQ(s, "1.5");
}

// Arrays come back as the server writes them: every element that the server
// quotes (empty, NULL as a text, separators, quotes, braces, white space)
// and bounds other than the default read back to the same list.
TEST_F(ConnTest, TextArraysReadBackAsTheyWereSent) {
  const std::vector<std::vector<std::string>> listen = {
      {},
      {"web"},
      {"db", "dns", "web"},
      {"", "NULL", "null", "a b", "a\tb", "x,y", "{z}", "a\"b", "c\\d", "[1]", "ä ö", "\x01"},
  };
  for (const auto& liste : listen) {
    auto r = conn_->QueryRow("-", "SELECT $1::text[]", {Param::TextArray(liste)});
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> got = {"vorher"};
    ASSERT_TRUE(r->Scan(got).ok()) << ::testing::PrintToString(liste);
    EXPECT_EQ(got, liste);
  }
  auto r = conn_->QueryRow("-",
                           "SELECT '[0:1]={a,b}'::text[], ARRAY['a', NULL], "
                           "ARRAY[['a','b'],['c','d']], 'x', NULL::text[]",
                           {});
  ASSERT_TRUE(r) << r.error().message();
  const Row row = r->Row(0);
  auto bounds = row.TextArray(0);
  ASSERT_TRUE(bounds) << bounds.error().message();
  EXPECT_EQ(*bounds, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(row.TextArray(1).error().message(), "Spalte 2 enthält ein NULL-Element");
  EXPECT_EQ(row.TextArray(2).error().message(), "Spalte 3 ist keine Liste: \"{{a,b},{c,d}}\"");
  EXPECT_EQ(row.TextArray(3).error().message(), "Spalte 4 ist keine Liste: \"x\"");
  EXPECT_EQ(row.TextArray(4).error().message(), "Spalte 5 ist NULL");
}

// A statement waiting for a lock ends at the deadline, and the server stops
// working on it (a backend waiting for a lock never notices its client left).
TEST_F(DbTest, DeadlineCancelsABlockedStatement) {
  auto holder = open(60s);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec("BEGIN", {}));
  ASSERT_TRUE(holder->Exec("LOCK TABLE server IN ACCESS EXCLUSIVE MODE", {}));

  auto c = open(1500ms);
  ASSERT_TRUE(c);
  const auto start = Clock::now();
  auto rows = c->Query("SELECT id FROM server", {});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "timeout expired");
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 5s);
  // The lock is still held: only a cancel can have ended the waiting statement.
  EXPECT_TRUE(testing::NoStatementRunning(db_.name()));
  EXPECT_FALSE(c->Exec("SELECT 1", {}));  // the connection is spent
}

// A relay on 127.0.0.1 that passes its first connection through to the test
// server and takes every later one without ever answering (closing them after
// eight seconds): the link to the server stopped carrying anything new, such
// as a cancel request.
class StummesRelais {
 public:
  explicit StummesRelais(int ziel_port) {
    lauscher_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lauscher_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lauscher_, 8);
    socklen_t len = sizeof a;
    getsockname(lauscher_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    faden_ = std::thread([this, ziel_port] { laufen(ziel_port); });
  }
  ~StummesRelais() {
    ende_ = true;
    faden_.join();
    close(lauscher_);
  }
  int port() const { return port_; }

 private:
  void laufen(int ziel_port) {
    int kunde = -1, server = -1;
    std::vector<std::pair<int, Clock::time_point>> stumm;
    while (!ende_) {
      std::vector<pollfd> p = {{lauscher_, POLLIN, 0}};
      if (kunde >= 0) p.insert(p.end(), {{kunde, POLLIN, 0}, {server, POLLIN, 0}});
      poll(p.data(), p.size(), 20);
      if ((p[0].revents & POLLIN) != 0) {
        const int c = accept(lauscher_, nullptr, nullptr);
        if (kunde < 0) {
          kunde = c;
          server = socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(static_cast<uint16_t>(ziel_port));
          ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
          stumm.emplace_back(c, Clock::now());
        }
      }
      for (std::size_t i = 1; i < p.size(); ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        char buf[8192];
        const ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n > 0) (void)!write(p[i].fd == kunde ? server : kunde, buf, n);
      }
      std::erase_if(stumm, [](const auto& s) {
        if (Clock::now() - s.second < 8s) return false;
        close(s.first);
        return true;
      });
    }
    for (const auto& s : stumm) close(s.first);
    if (kunde >= 0) close(kunde), close(server);
  }

  int lauscher_ = -1, port_ = 0;
  std::atomic<bool> ende_{false};
  std::thread faden_;
};

// When the server no longer answers, not even the cancel request may hold the
// statement past its deadline for long.
TEST_F(DbTest, CancelThatGetsNoAnswerDoesNotHoldTheDeadline) {
  auto holder = open(60s);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec("BEGIN", {}));
  ASSERT_TRUE(holder->Exec("LOCK TABLE server IN ACCESS EXCLUSIVE MODE", {}));

  StummesRelais relais(std::stoi(PgServer::Get().port));
  auto c = Conn::Open(optionen(db_, "127.0.0.1", std::to_string(relais.port())),
                      Lauf(Deadline::In(1500ms)));
  ASSERT_TRUE(c) << c.error().message();
  const auto start = Clock::now();
  auto rows = c->Query("SELECT id FROM server", {});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "timeout expired");
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4s);
  c->Close();
  ASSERT_TRUE(holder->Exec("ROLLBACK", {}));
}

}  // namespace
}  // namespace marlox::pg
