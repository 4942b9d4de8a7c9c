// The Control Plane's JDBC URL, read as its driver reads it: what libpq is
// given, and which parameters are refused before any connection.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>

#include "zentrale/verbindung.h"

namespace marlox::zentrale {
namespace {

using namespace std::chrono_literals;
using Paare = std::map<std::string, std::string>;

// Goes through Verbindungsdaten rather than JdbcLesen, so the tests see the finished target, in
// which the URL is already merged with the other settings. Only the URL and the password are set
// here; the user "marlox" that the tables expect therefore comes from a default, as does the
// database "marlox" where the URL names none.
Expected<Verbindungsziel> lesen(const std::string& url) {
  Einstellungen e;
  e.db_url = url;
  // Differs from the passwords written in the URLs ("altpw"), so a case that still expects "pw"
  // shows that the settings win over the URL.
  e.db_password = "pw";
  return Verbindungsdaten(e);
}

TEST(Jdbc, Translation) {
  const Paare anmeldung = {{"user", "marlox"}, {"password", "pw"}};
  const auto mit = [&](Paare p) {
    p.insert(anmeldung.begin(), anmeldung.end());
    return p;
  };
  struct Case {
    std::string url;
    Paare want;
    bool prefer = false;
    Clock::duration login{};
  } cases[] = {
      // The short forms are localhost, port 5432, over TCP; no database is the user's.
      {"jdbc:postgresql:cp", mit({{"host", "localhost"}, {"port", "5432"}, {"dbname", "cp"}})},
      {"jdbc:postgresql:///cp", mit({{"host", "localhost"}, {"port", "5432"}, {"dbname", "cp"}})},
      {"jdbc:postgresql://", mit({{"host", "localhost"}, {"port", "5432"}, {"dbname", "marlox"}})},
      {"jdbc:postgresql:", mit({{"host", "localhost"}, {"port", "5432"}, {"dbname", "marlox"}})},
      {"jdbc:postgresql://db:6432/", mit({{"host", "db"}, {"port", "6432"}, {"dbname", "marlox"}})},
      // Host lists: a port each or 5432, an empty host is localhost, brackets go.
      {"jdbc:postgresql://a:1,:7,[::1],[::2]:9,b,/d%2Fe+f%C3%A4",
       mit({{"host", "a,localhost,::1,::2,b"}, {"port", "1,7,5432,9,5432"}, {"dbname", "d/e fä"}})},
      {"jdbc:postgresql://db:05/x", mit({{"host", "db"}, {"port", "5"}, {"dbname", "x"}})},
      // Translated parameters; a repeated one counts with its last value.
      {"jdbc:postgresql://db/cp?ApplicationName=panel+1&ApplicationName=panel%202",
       mit({{"host", "db"}, {"port", "5432"}, {"dbname", "cp"}, {"application_name", "panel 2"}})},
      {"jdbc:postgresql://db/cp?currentSchema=%22a+b%22,c%5Cd",
       mit({{"host", "db"},
            {"port", "5432"},
            {"dbname", "cp"},
            {"options", "-c search_path=\"a\\ b\",c\\\\d"}})},
      {"jdbc:postgresql://db/cp?options=-c%20search_path%3Dpublic&currentSchema=marlox",
       mit({{"host", "db"},
            {"port", "5432"},
            {"dbname", "cp"},
            {"options", "-c search_path=public -c search_path=marlox"}})},
      {"jdbc:postgresql://db/cp?options=-c%20work_mem%3D8MB&currentSchema",
       mit({{"host", "db"},
            {"port", "5432"},
            {"dbname", "cp"},
            {"options", "-c work_mem=8MB -c search_path="}})},
      // A backslash that ends the options escapes nothing: it goes, so that
      // the blank before the schema stays a blank; an escaped one stays.
      {"jdbc:postgresql://db/cp?options=-c%20work_mem%3D8MB%5C&currentSchema=s",
       mit({{"host", "db"},
            {"port", "5432"},
            {"dbname", "cp"},
            {"options", "-c work_mem=8MB -c search_path=s"}})},
      {"jdbc:postgresql://db/cp?options=-c%20x%3Da%5C%20%5C&currentSchema=s",
       mit({{"host", "db"},
            {"port", "5432"},
            {"dbname", "cp"},
            {"options", "-c x=a\\  -c search_path=s"}})},
      {"jdbc:postgresql://db/cp?options=-c%20x%3Da%5C%5C&currentSchema=s",
       mit({{"host", "db"},
            {"port", "5432"},
            {"dbname", "cp"},
            {"options", "-c x=a\\\\ -c search_path=s"}})},
      {"jdbc:postgresql://db/cp?options=-c%20x%3Da%5C",
       mit({{"host", "db"}, {"port", "5432"}, {"dbname", "cp"}, {"options", "-c x=a\\"}})},
      {"jdbc:postgresql://db/cp?connectTimeout=%2B07&tcpKeepAlive=TRUE",
       mit({{"host", "db"},
            {"port", "5432"},
            {"dbname", "cp"},
            {"connect_timeout", "7"},
            {"keepalives", "1"}})},
      {"jdbc:postgresql://db/cp?tcpKeepAlive=yes",
       mit({{"host", "db"}, {"port", "5432"}, {"dbname", "cp"}, {"keepalives", "0"}})},
      {"jdbc:postgresql://db/cp?loginTimeout=2.5",
       mit({{"host", "db"}, {"port", "5432"}, {"dbname", "cp"}}), false, 2500ms},
      {"jdbc:postgresql://db/cp?loginTimeout=1e1",
       mit({{"host", "db"}, {"port", "5432"}, {"dbname", "cp"}}), false, 10s},
      {"jdbc:postgresql://db/cp?loginTimeout=-1&loginTimeout=0.0001",
       mit({{"host", "db"}, {"port", "5432"}, {"dbname", "cp"}})},
      // TLS: ssl is the full check unless sslmode says otherwise.
      {"jdbc:postgresql://db/cp?ssl=TRUE",
       mit({{"host", "db"}, {"port", "5432"}, {"dbname", "cp"}, {"sslmode", "verify-full"}})},
      {"jdbc:postgresql://db/cp?ssl",
       mit({{"host", "db"}, {"port", "5432"}, {"dbname", "cp"}, {"sslmode", "verify-full"}})},
      {"jdbc:postgresql://db/cp?ssl=",
       mit({{"host", "db"}, {"port", "5432"}, {"dbname", "cp"}, {"sslmode", "verify-full"}})},
      {"jdbc:postgresql://db/cp?ssl=1&ssl=yes",
       mit({{"host", "db"}, {"port", "5432"}, {"dbname", "cp"}})},
      {"jdbc:postgresql://db/cp?ssl=true&sslmode=Require",
       mit({{"host", "db"}, {"port", "5432"}, {"dbname", "cp"}, {"sslmode", "require"}})},
      {"jdbc:postgresql://db/cp?sslrootcert=%2Fetc%2Fca.pem&sslcert=c&sslkey=k&sslpassword=s%26p",
       mit({{"host", "db"},
            {"port", "5432"},
            {"dbname", "cp"},
            {"sslrootcert", "/etc/ca.pem"},
            {"sslcert", "c"},
            {"sslkey", "k"},
            {"sslpassword", "s&p"}})},
      // The kinds of server.
      {"jdbc:postgresql://db/cp?targetServerType=any",
       mit({{"host", "db"}, {"port", "5432"}, {"dbname", "cp"}, {"target_session_attrs", "any"}})},
      {"jdbc:postgresql://db/cp?targetServerType=master",
       mit({{"host", "db"},
            {"port", "5432"},
            {"dbname", "cp"},
            {"target_session_attrs", "read-write"}})},
      {"jdbc:postgresql://db/cp?targetServerType=slave",
       mit({{"host", "db"},
            {"port", "5432"},
            {"dbname", "cp"},
            {"target_session_attrs", "read-only"}})},
      {"jdbc:postgresql://db/cp?targetServerType=preferSecondary",
       mit({{"host", "db"},
            {"port", "5432"},
            {"dbname", "cp"},
            {"target_session_attrs", "read-only"}}),
       true},
      {"jdbc:postgresql://db/cp?targetServerType=preferPrimary",
       mit({{"host", "db"},
            {"port", "5432"},
            {"dbname", "cp"},
            {"target_session_attrs", "read-write"}}),
       true},
      // Read and replaced; dropped tuning; empty parts of the query.
      {"jdbc:postgresql://db/cp?user=alt&password=altpw&&prepareThreshold=0&"
       "preparedStatementCacheQueries=0&defaultRowFetchSize=100&socketTimeout=30&"
       "loggerLevel=OFF&reWriteBatchedInserts=true&binaryTransfer=false&autosave=Conservative&"
       "stringtype=unspecified&assumeMinServerVersion=15&hostRecheckSeconds=x&loadBalanceHosts="
       "true",
       mit({{"host", "db"}, {"port", "5432"}, {"dbname", "cp"}})},
      // What the driver cannot read goes to libpq as it is.
      {"jdbc:postgresql://alt:altpw@db:6432/cp",
       mit({{"host", "db"}, {"port", "6432"}, {"dbname", "cp"}})},
      {"jdbc:postgresql://db:6432", mit({{"host", "db"}, {"port", "6432"}})},
      {"jdbc:postgresql://db/a/b", mit({{"host", "db"}, {"dbname", "a/b"}})},
      // ... but its "ssl" is the driver's full check, not libpq's bare TLS.
      {"jdbc:postgresql://db:6432?ssl=true",
       mit({{"host", "db"}, {"port", "6432"}, {"sslmode", "verify-full"}})},
      {"jdbc:postgresql://db:6432?sslmode=require&ssl=true",
       mit({{"host", "db"}, {"port", "6432"}, {"sslmode", "require"}})},
  };
  for (const auto& c : cases) {
    auto got = lesen(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().message();
    EXPECT_EQ(Paare(got->optionen.begin(), got->optionen.end()), c.want) << c.url;
    EXPECT_EQ(got->optionen.size(), c.want.size()) << c.url;
    EXPECT_EQ(got->regeln.prefer, c.prefer) << c.url;
    EXPECT_EQ(got->regeln.login_timeout, c.login) << c.url;
  }
}

TEST(Jdbc, RefusedParameters) {
  const std::string ungueltig = "der JDBC-Parameter ";
  struct Case {
    std::string query, want;
  } cases[] = {
      // Names the driver does not know, libpq's spellings, names of another case.
      {"foo=bar", "\"foo\" wird hier nicht unterstützt"},
      {"applicationname=panel", "\"applicationname\" wird hier nicht unterstützt"},
      {"application_name=panel", "\"application_name\" wird hier nicht unterstützt"},
      {"target_session_attrs=read-write", "\"target_session_attrs\" wird hier nicht unterstützt"},
      {"SSLMODE=require", "\"SSLMODE\" wird hier nicht unterstützt"},
      {"%73slmode=disable", "\"%73slmode\" wird hier nicht unterstützt"},
      {"=x", "\"\" wird hier nicht unterstützt"},
      // What would weaken TLS or authentication or reach another server.
      {"ssl=true&sslfactory=org.postgresql.ssl.NonValidatingFactory",
       "\"sslfactory\" wird hier nicht unterstützt"},
      {"sslhostnameverifier=x", "\"sslhostnameverifier\" wird hier nicht unterstützt"},
      {"socketFactory=x", "\"socketFactory\" wird hier nicht unterstützt"},
      {"service=cp", "\"service\" wird hier nicht unterstützt"},
      {"host=other", "\"host\" wird hier nicht unterstützt"},
      {"PGHOST=other", "\"PGHOST\" wird hier nicht unterstützt"},
      {"readOnly=true", "\"readOnly\" wird hier nicht unterstützt"},
      {"gssEncMode=disable", "\"gssEncMode\" wird hier nicht unterstützt"},
      // Values the driver refuses or that have no equivalent; the last one counts.
      {"connectTimeout=2.5", "\"connectTimeout\" hat den ungültigen Wert \"2.5\""},
      {"connectTimeout=-1", "\"connectTimeout\" hat den ungültigen Wert \"-1\""},
      {"connectTimeout=+3", "\"connectTimeout\" hat den ungültigen Wert \" 3\""},
      {"connectTimeout=5&connectTimeout=", "\"connectTimeout\" hat den ungültigen Wert \"\""},
      {"connectTimeout=2147484", "\"connectTimeout\" hat den ungültigen Wert \"2147484\""},
      {"loginTimeout=soon", "\"loginTimeout\" hat den ungültigen Wert \"soon\""},
      {"loginTimeout=NaN", "\"loginTimeout\" hat den ungültigen Wert \"NaN\""},
      {"targetServerType=PRIMARY", "\"targetServerType\" hat den ungültigen Wert \"PRIMARY\""},
      {"targetServerType=preferMaster",
       "\"targetServerType\" hat den ungültigen Wert \"preferMaster\""},
      {"targetServerType", "\"targetServerType\" hat den ungültigen Wert \"\""},
      {"sslmode=verify_full", "\"sslmode\" hat den ungültigen Wert \"verify_full\""},
      {"prepareThreshold=x", "\"prepareThreshold\" hat den ungültigen Wert \"x\""},
      {"defaultRowFetchSize=-1", "\"defaultRowFetchSize\" hat den ungültigen Wert \"-1\""},
      {"socketTimeout=3000000", "\"socketTimeout\" hat den ungültigen Wert \"3000000\""},
      {"autosave=sometimes", "\"autosave\" hat den ungültigen Wert \"sometimes\""},
      {"stringtype=", "\"stringtype\" hat den ungültigen Wert \"\""},
      // A lone backslash is a word the server refuses; before the schema it
      // cannot stay one.
      {"options=-c%20x%3D1%20%5C&currentSchema=s",
       "\"options\" hat den ungültigen Wert \"-c x=1 \\\\\""},
      // Values that would reach libpq cut short or as other bytes.
      {"currentSchema=a%00b", "\"currentSchema\" hat den ungültigen Wert \"a\\x00b\""},
      {"ApplicationName=%FF", "\"ApplicationName\" hat den ungültigen Wert \"\\xff\""},
      {"sslpassword=geheim%00", "\"sslpassword\" hat den ungültigen Wert \"xxxxx\""},
  };
  for (const auto& c : cases) {
    const std::string url = "jdbc:postgresql://db/cp?ApplicationName=x&" + c.query;
    auto got = lesen(url);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().message(), ungueltig + c.want) << url;
  }
  auto got = lesen("jdbc:postgresql://db/a%00b");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), ungueltig + "\"PGDBNAME\" hat den ungültigen Wert \"a\\x00b\"");
  // A value the driver cannot decode leaves the whole URL to libpq, which
  // refuses it in its own words.
  got = lesen("jdbc:postgresql://db/cp?foo=%zz");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid percent-encoded token: \"%zz\"");
}

// A refusal names the parameter, never a password written beside it; what
// libpq parses keeps its blacking-out.
TEST(Jdbc, RefusalsShowNoSecret) {
  // Covers both ways a URL can go, refused here or handed to libpq, as with the unclosed bracket
  // and the port without a slash after it. An unencoded "&" inside a password splits it, so that
  // its rest arrives as a parameter name, as "geheim-7" does in the second URL.
  for (const char* url :
       {"jdbc:postgresql://db/cp?password=geheim-7&foo=geheim-7",
        "jdbc:postgresql://db/cp?sslpassword=geheim&7&geheim-7",
        "jdbc:postgresql://db/cp?password=a&geheim-7=x",
        "jdbc:postgresql://db/cp?sslpassword=geheim-7%00", "jdbc:postgresql://u:geheim-7@[::1/cp",
        "jdbc:postgresql://db:1?password=geheim-7&x=1"}) {
    auto got = lesen(url);
    ASSERT_FALSE(got) << url;
    // Looks for "geheim" rather than "geheim-7", so that a password shown only in part is found
    // too.
    EXPECT_EQ(got.error().message().find("geheim"), std::string::npos) << got.error().message();
  }
  auto got = lesen("jdbc:postgresql://db/cp?password=geheim&7");
  ASSERT_FALSE(got);
  // The password "geheim&7" is cut at the "&", and its tail "7" becomes the unknown name. The
  // search in the loop above would miss a lone "7", so the exact text is compared here.
  EXPECT_EQ(got.error().message(), "der JDBC-Parameter \"xxxxx\" wird hier nicht unterstützt");
}

}  // namespace
}  // namespace marlox::zentrale
