// The Control Plane's JDBC URL against real servers: the test run's primary,
// its hot standby (which speaks TLS with a certificate nobody trusts) and
// the primary as a role whose sessions are read-only. Each session is
// checked from the server's side; each refusal happens before any
// connection is made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "pg/pg.h"
#include "support/cp_fall.h"
#include "support/netz.h"
#include "zentrale/verbindung.h"

namespace marlox::testing {
namespace {

using namespace std::chrono_literals;

const std::string kLokal = "127.0.0.1:";

std::string primaer() { return kLokal + PgServer::Get().port; }
std::string standby() { return kLokal + PgStandby::Get().port; }
std::string zertifikatDesStandby() { return PgStandby::Get().host + "/tls.crt"; }

/// A role of the primary whose sessions are read-only, as a Control Plane
/// may be given one: libpq's read-only, not a standby.
const std::string& lesenderNutzer() {
  static const std::string name = "marlox_lesend_" + std::to_string(::getpid());
  return name;
}

/// A listening port that counts the connections made to it: the kernel
/// queues each one, whether or not anyone accepts.
class ZaehlenderListener {
 public:
  ZaehlenderListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listener on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
  }
  ~ZaehlenderListener() { ::close(fd_); }
  ZaehlenderListener(const ZaehlenderListener&) = delete;
  ZaehlenderListener& operator=(const ZaehlenderListener&) = delete;

  std::string Adresse() const { return kLokal + std::to_string(port_); }
  /// The connections made since the last call.
  int Verbindungen() {
    int n = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_;
  int port_ = 0;
};

/// A form of the URL, the user it logs in as, and the session it comes to.
struct Form {
  std::string url, user, want;
  /// Read by libpq, not by the driver: its variables count.
  bool libpq = false;
};

class Jdbc : public CpFall {
 protected:
  static void SetUpTestSuite() {
    PgQuery("postgres", "CREATE ROLE " + lesenderNutzer() + " LOGIN PASSWORD '" +
                            PgServer::Get().password + "'");
    PgQuery("postgres",
            "ALTER ROLE " + lesenderNutzer() + " SET default_transaction_read_only = on");
  }
  static void TearDownTestSuite() { PgQuery("postgres", "DROP ROLE " + lesenderNutzer()); }

  void SetUp() override {
    CpFall::SetUp();
    if (IsSkipped()) return;
    // The database (made after the role) on the standby means the role is there too.
    ASSERT_TRUE(PgStandby::Get().Hat(db.name()));
    for (const char* v : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGSSLMODE",
                          "PGSSLROOTCERT", "PGTARGETSESSIONATTRS", "PGOPTIONS", "PGAPPNAME"}) {
      unsetenv(v);
    }
    // No root certificates of this machine's user: nothing is trusted.
    setenv("HOME", heim.path().c_str(), 1);
  }

  /// The forms of URL each test goes through, all of the Control Plane's servers.
  std::vector<Form> formen() const;

  std::string url(const std::string& hosts, const std::string& query = "") const {
    return "jdbc:postgresql://" + hosts + "/" + db.name() + (query.empty() ? "" : "?" + query);
  }

  TempDir heim;
};

/// The session as the server sees it: "port db user application_name
/// search_path tls".
std::string sitzung(pg::Conn& c) {
  auto r = c.QueryAll(
      "SELECT concat_ws(' | ', inet_server_port(), a.datname, a.usename, a.application_name, "
      "current_setting('search_path'), CASE WHEN s.ssl THEN 'TLS' ELSE 'ohne TLS' END) "
      "FROM pg_stat_activity a JOIN pg_stat_ssl s USING (pid) WHERE a.pid = pg_backend_pid()",
      {});
  if (!r) return "Fehler: " + r.error().message();
  if (r->Rows() != 1) return "Fehler: " + std::to_string(r->Rows()) + " Zeilen";
  std::string s;
  if (Status e = r->Scan(s); !e.ok()) return "Fehler: " + e.message();
  return s;
}

std::vector<Form> Jdbc::formen() const {
  const std::string P = PgServer::Get().port, S = PgStandby::Get().port;
  const std::string& ro = lesenderNutzer();
  const std::string pfad = "\"$user\", public";
  const std::string d = db.name();
  return {
      {url(primaer()), "marlox", P + " | " + d + " | marlox |  | " + pfad + " | ohne TLS"},
      // Translated parameters; the schema wins over a search path in the options.
      {url(primaer(),
           "ApplicationName=panel+1&currentSchema=marlox&options=-c%20search_path%3Dpublic"),
       "marlox", P + " | " + d + " | marlox | panel 1 | marlox | ohne TLS"},
      {url(primaer(), "currentSchema=%22a+b%22,public&ApplicationName=x&ApplicationName=panel"),
       "marlox", P + " | " + d + " | marlox | panel | \"a b\",public | ohne TLS"},
      {url(primaer(), "currentSchema="), "marlox", P + " | " + d + " | marlox |  |  | ohne TLS"},
      // A backslash that ends the options does not swallow the schema.
      {url(primaer(), "options=-c%20work_mem%3D5MB%5C&currentSchema=marlox"), "marlox",
       P + " | " + d + " | marlox |  | marlox | ohne TLS"},
      {url(primaer(),
           "connectTimeout=5&loginTimeout=2.5&tcpKeepAlive=true&prepareThreshold=0&"
           "loggerLevel=OFF&defaultRowFetchSize=100&loadBalanceHosts=true&user=alt&password=x"),
       "marlox", P + " | " + d + " | marlox |  | " + pfad + " | ohne TLS"},
      // TLS: what libpq and the driver both call prefer, require, disable; the
      // full check against the standby's own certificate.
      {url(standby(), "ssl=1"), "marlox", S + " | " + d + " | marlox |  | " + pfad + " | TLS"},
      {url(standby(), "sslmode=REQUIRE"), "marlox",
       S + " | " + d + " | marlox |  | " + pfad + " | TLS"},
      {url(standby(), "ssl=true&sslmode=disable"), "marlox",
       S + " | " + d + " | marlox |  | " + pfad + " | ohne TLS"},
      {url(standby(), "ssl&sslrootcert=" + zertifikatDesStandby()), "marlox",
       S + " | " + d + " | marlox |  | " + pfad + " | TLS"},
      // The kinds of server over host lists: a hot standby and a read-only
      // role are both secondaries; the prefer forms take any when none is.
      {url(standby() + "," + primaer(), "targetServerType=primary"), "marlox",
       P + " | " + d + " | marlox |  | " + pfad + " | ohne TLS"},
      {url(primaer() + "," + standby(), "targetServerType=secondary"), "marlox",
       S + " | " + d + " | marlox |  | " + pfad + " | TLS"},
      {url(primaer() + "," + standby(), "targetServerType=slave"), ro,
       P + " | " + d + " | " + ro + " |  | " + pfad + " | ohne TLS"},
      {url(primaer() + "," + standby(), "targetServerType=preferSecondary"), "marlox",
       S + " | " + d + " | marlox |  | " + pfad + " | TLS"},
      {url(standby() + "," + primaer(), "targetServerType=preferPrimary"), "marlox",
       P + " | " + d + " | marlox |  | " + pfad + " | ohne TLS"},
      {url(standby() + "," + primaer(), "targetServerType=preferPrimary"), ro,
       S + " | " + d + " | " + ro + " |  | " + pfad + " | TLS"},
      {url(kLokal + "1," + standby(), "targetServerType=preferPrimary"), "marlox",
       S + " | " + d + " | marlox |  | " + pfad + " | TLS"},
      {url(standby() + "," + primaer(), "targetServerType=any"), "marlox",
       S + " | " + d + " | marlox |  | " + pfad + " | TLS"},
      // What the driver cannot read is libpq's, as any other string.
      {"jdbc:postgresql://alt:falsch@" + primaer() + "/" + d, "marlox",
       P + " | " + d + " | marlox |  | " + pfad + " | ohne TLS", true},
  };
}

TEST_F(Jdbc, EachFormReachesTheServerTheDriverReaches) {
  for (const Form& z : formen()) {
    SCOPED_TRACE(z.url + " as " + z.user);
    zentrale::Einstellungen e;
    e.db_url = z.url;
    e.db_user = z.user;
    e.db_password = PgServer::Get().password;
    auto c = zentrale::Verbinden(e, Lauf(Deadline::In(15s)));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(sitzung(*c), z.want);
  }
}

/// The session with the settings libpq's variables might bring in besides.
std::string sitzungUndEinstellungen(pg::Conn& c) {
  auto r = c.QueryAll(
      "SELECT concat_ws(' | ', current_setting('client_encoding'), current_setting('TimeZone'), "
      "current_setting('DateStyle'), current_setting('geqo'))",
      {});
  std::string s;
  if (!r || r->Rows() != 1 || !r->Scan(s).ok()) return "Fehler";
  return sitzung(c) + " | " + s;
}

// Each of libpq's variables, as an operator's shell may export them for
// psql, and all of them at once: a URL the driver reads reaches the very
// session it reaches without them; a libpq URL hears them, as psql does.
TEST_F(Jdbc, LibpqsVariablesChangeNothing) {
  TempDir fremd;
  WriteFile(fremd / "pg_service.conf", "[marlox]\nhost=127.0.0.1\nport=1\n");
  WriteFile(fremd / "pgpass", "*:*:*:*:falsch\n", 0600);
  const std::string kaputt = fremd / "kaputt.pem";
  WriteFile(kaputt, "kein Zertifikat\n");
  const std::map<std::string, std::string> werte = {
      {"PGSERVICE", "marlox"},
      {"PGSERVICEFILE", fremd / "pg_service.conf"},
      {"PGSYSCONFDIR", fremd.path()},
      {"PGUSER", "postgres"},
      {"PGPASSWORD", "falsch"},
      {"PGPASSFILE", fremd / "pgpass"},
      {"PGCHANNELBINDING", "require"},
      {"PGCONNECT_TIMEOUT", "x"},
      {"PGDATABASE", "postgres"},
      {"PGHOST", "/nirgends"},
      {"PGHOSTADDR", "127.0.0.2"},
      {"PGPORT", "1"},
      {"PGCLIENTENCODING", "LATIN1"},
      {"PGOPTIONS", "-c search_path=fremd"},
      {"PGAPPNAME", "psql"},
      {"PGSSLMODE", "verify-full"},
      {"PGREQUIRESSL", "1"},
      {"PGSSLCOMPRESSION", "1"},
      {"PGSSLCERT", kaputt},
      {"PGSSLKEY", kaputt},
      {"PGSSLROOTCERT", kaputt},
      {"PGSSLCRL", kaputt},
      {"PGSSLCRLDIR", fremd.path()},
      {"PGSSLSNI", "0"},
      {"PGREQUIREPEER", "niemand"},
      {"PGSSLMINPROTOCOLVERSION", "TLSv9"},
      {"PGSSLMAXPROTOCOLVERSION", "TLSv1"},
      {"PGGSSENCMODE", "require"},
      {"PGKRBSRVNAME", "fremd"},
      {"PGGSSLIB", "sspi"},
      {"PGTARGETSESSIONATTRS", "read-only"},
      {"PGTZ", "Pacific/Apia"},
      {"PGDATESTYLE", "German"},
      {"PGGEQO", "off"},
  };
  // A variable that libpq learns in a later version is noticed here.
  for (const pg::Keyword& k : pg::Keywords()) {
    if (!k.envvar.empty()) {
      EXPECT_TRUE(werte.contains(k.envvar)) << k.envvar;
    }
  }
  const auto ohne = [&] {
    for (const auto& [v, w] : werte) unsetenv(v.c_str());
  };
  const auto verbinden = [&](const std::string& u, const std::string& user) {
    zentrale::Einstellungen e;
    e.db_url = u;
    e.db_user = user;
    e.db_password = PgServer::Get().password;
    auto c = zentrale::Verbinden(e, Lauf(Deadline::In(15s)));
    const std::string s = c ? sitzungUndEinstellungen(*c) : "Fehler: " + c.error().message();
    ohne();
    return s;
  };
  for (const Form& f : formen()) {
    if (f.libpq) continue;
    SCOPED_TRACE(f.url + " as " + f.user);
    ohne();
    const std::string allein = verbinden(f.url, f.user);
    ASSERT_TRUE(allein.starts_with(f.want + " | ")) << allein;
    for (const auto& [v, w] : werte) {
      setenv(v.c_str(), w.c_str(), 1);
      EXPECT_EQ(verbinden(f.url, f.user), allein) << v << "=" << w;
    }
    for (const auto& [v, w] : werte) setenv(v.c_str(), w.c_str(), 1);
    EXPECT_EQ(verbinden(f.url, f.user), allein) << "all at once";
  }
  // The same variables do reach a libpq URL.
  const std::string libpq = "postgresql://" + primaer() + "/" + db.name();
  const std::string allein = verbinden(libpq, "marlox");
  for (const char* v : {"PGOPTIONS", "PGAPPNAME", "PGSSLMODE", "PGTARGETSESSIONATTRS", "PGHOSTADDR",
                        "PGCLIENTENCODING", "PGTZ", "PGDATESTYLE", "PGGEQO", "PGGSSENCMODE",
                        "PGCHANNELBINDING", "PGREQUIRESSL", "PGSERVICE"}) {
    setenv(v, werte.at(v).c_str(), 1);
    EXPECT_NE(verbinden(libpq, "marlox"), allein) << v;
  }
}

// Where no server is of the kind, the driver gives up; so does the tool, in
// libpq's words for each host.
TEST_F(Jdbc, NoServerOfTheKind) {
  zentrale::Einstellungen e;
  e.db_url = url(standby() + "," + primaer(), "targetServerType=master");
  e.db_user = lesenderNutzer();
  e.db_password = PgServer::Get().password;
  auto c = zentrale::Verbinden(e, Lauf(Deadline::In(15s)));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "connection to server at \"127.0.0.1\", port " +
                                     PgStandby::Get().port +
                                     " failed: session is read-only\n"
                                     "connection to server at \"127.0.0.1\", port " +
                                     PgServer::Get().port + " failed: session is read-only");
}

// loginTimeout bounds the whole connecting, well within the 15 seconds;
// the statements after it keep the command's deadline.
TEST_F(Jdbc, LoginTimeoutBoundsConnecting) {
  StummerListener stumm;
  const auto t0 = std::chrono::steady_clock::now();
  const auto r =
      Run({"status"},
          {{"MARLOX_DB_URL", url(kLokal + std::to_string(stumm.port()), "loginTimeout=1.5")}});
  const double sekunden =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.err, "Datenbankzugriff nicht möglich: timeout expired\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_GE(sekunden, 1.4);
  EXPECT_LT(sekunden, 4);
  const auto ok = Run({"status"}, {{"MARLOX_DB_URL", url(primaer(), "loginTimeout=0.5")}});
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.status, 0);
}

// A parameter the tool does not honour stops the command before it
// connects anywhere, and says which one.
TEST_F(Jdbc, RefusedBeforeAnyConnection) {
  ZaehlenderListener l;
  const std::string vorn = "Datenbankzugriff nicht möglich: der JDBC-Parameter ";
  struct Zeile {
    std::string query, want;
  } zeilen[] = {
      {"foo=bar", "\"foo\" wird hier nicht unterstützt"},
      {"application_name=panel", "\"application_name\" wird hier nicht unterstützt"},
      {"target_session_attrs=read-write", "\"target_session_attrs\" wird hier nicht unterstützt"},
      {"applicationname=panel", "\"applicationname\" wird hier nicht unterstützt"},
      {"ssl=true&sslfactory=org.postgresql.ssl.NonValidatingFactory",
       "\"sslfactory\" wird hier nicht unterstützt"},
      {"connectTimeout=2.5", "\"connectTimeout\" hat den ungültigen Wert \"2.5\""},
      {"targetServerType=PRIMARY", "\"targetServerType\" hat den ungültigen Wert \"PRIMARY\""},
      {"loginTimeout=soon", "\"loginTimeout\" hat den ungültigen Wert \"soon\""},
  };
  for (const auto& z : zeilen) {
    SCOPED_TRACE(z.query);
    const auto r = Run({"status"}, {{"MARLOX_DB_URL", url(l.Adresse(), z.query)}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, vorn + z.want + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(l.Verbindungen(), 0);
  }
  // The listener does count: a URL that is read connects to it.
  (void)Run({"status"}, {{"MARLOX_DB_URL", url(l.Adresse(), "connectTimeout=2")}});
  EXPECT_EQ(l.Verbindungen(), 1);
}

// The driver's ssl is the full check of the server's certificate: against a
// server whose certificate nobody trusts the command fails, as the Control
// Plane does; TLS without the check still connects where it is asked for.
TEST_F(Jdbc, SslTrueRefusesAnUntrustedServer) {
  TempDir fremd;
  std::filesystem::create_directories(fremd / ".postgresql");
  RunSpec ca;
  ca.argv = {"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:P-256",
             "-nodes",
             "-days",
             "1",
             "-subj",
             "/CN=fremd",
             "-keyout",
             fremd / "ca.key",
             "-out",
             fremd / ".postgresql/root.crt"};
  ASSERT_EQ(RunProcess(ca).status, 0);
  const std::string vorn =
      "Datenbankzugriff nicht möglich: connection to server at \"127.0.0.1\", "
      "port " +
      PgStandby::Get().port + " failed: ";
  struct Zeile {
    std::string url, home, err;
    int status;
  } zeilen[] = {
      {url(standby(), "ssl=true"), heim.path(),
       vorn + "root certificate file \"" + heim.path() +
           "/.postgresql/root.crt\" does not exist\nEither provide the file or change sslmode "
           "to disable server certificate verification.\n",
       1},
      {url(standby(), "ssl=TRUE"), fremd.path(), vorn + "SSL error: certificate verify failed\n",
       1},
      {url(standby(), "ssl"), fremd.path(), vorn + "SSL error: certificate verify failed\n", 1},
      // Nothing after the port: the driver cannot read it, libpq can; its
      // ssl still means the full check.
      {"jdbc:postgresql://" + standby() + "?ssl=true", fremd.path(),
       vorn + "SSL error: certificate verify failed\n", 1},
      {url(standby(), "sslmode=require"), heim.path(), "", 0},
  };
  for (const auto& z : zeilen) {
    SCOPED_TRACE(z.url);
    const auto r = Run({"status"}, {{"MARLOX_DB_URL", z.url}, {"HOME", z.home}});
    EXPECT_EQ(r.err, z.err);
    EXPECT_EQ(r.status, z.status);
  }
}

}  // namespace
}  // namespace marlox::testing
