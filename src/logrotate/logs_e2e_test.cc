// `marloxctl logs` as a process. The cleanup itself runs only in a private
// mount namespace in which test directories are bound over its real fixed
// paths, so no test removes anything of the machine it runs on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "support/prozess.h"

namespace marlox::logrotate {
namespace {

namespace fs = std::filesystem;
namespace mt = marlox::testing;

TEST(LogsE2E, WrongInvocationPrintsTheUsageAndReadsNothing) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"logs"},
                                             {"logs", "--help"},
                                             {"logs", "aufräumen"},
                                             {"logs", "Aufraeumen"},
                                             {"logs", "-h", "aufraeumen"},
                                             {"logs", ""}}) {
    const mt::RunOutcome o = mt::RunMarloxctl(args);
    EXPECT_EQ(o.status, 2) << args.back();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Aufruf: marloxctl logs aufräumen\n");
  }
}

/// Test directories that appear at real paths inside the namespace. A target
/// that does not exist on this machine is reached by binding over its nearest
/// existing parent a directory that holds the rest of the path.
class Ueberlagerung {
 public:
  explicit Ueberlagerung(const mt::TempDir& t) : t_(t) {}

  /// The test directory that the process sees as `ziel`.
  std::string Hinzu(const std::string& ziel) {
    fs::path vorhanden = ziel;
    while (!fs::exists(vorhanden)) vorhanden = vorhanden.parent_path();
    const std::string quelle = t_ / ("bind" + std::to_string(binds_.size()));
    fs::create_directories(quelle);
    binds_.push_back({quelle, vorhanden.string()});
    const std::string drin = quelle + "/" + fs::relative(ziel, vorhanden).string();
    fs::create_directories(drin);
    return fs::path(drin).lexically_normal().string();
  }
  const std::vector<mt::Bind>& binds() const { return binds_; }

 private:
  const mt::TempDir& t_;
  std::vector<mt::Bind> binds_;
};

void datei(const std::string& pfad, const std::string& inhalt, int tage) {
  mt::WriteFile(pfad, inhalt);
  const std::time_t alt = std::time(nullptr) - static_cast<std::time_t>(tage) * 86400;
  const timespec ts[2] = {{alt, 0}, {alt, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, pfad.c_str(), ts, 0), 0);
}

bool da(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(LogsE2E, CleansUpAtTheRealPaths) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << "no mount namespaces";
  mt::TempDir t;
  Ueberlagerung u(t);
  const std::string zustand = u.Hinzu("/var/lib/marlox");
  const std::string wildfly = u.Hinzu("/opt/wildfly/standalone/log");
  const std::string logs = u.Hinzu("/var/log/marlox/subscriptions");
  datei(wildfly + "/server.log.2026-10-01", std::string(1536, 'x'), 40);
  datei(wildfly + "/server.log.2026-12-17", "x", 1);
  datei(wildfly + "/server.log", "live", 400);
  datei(logs + "/7/alt.example/access.log.1", "12345", 60);
  datei(logs + "/7/live.example/access.log.1", "12345", 60);
  datei(logs + "/7/fremd.example/notes.txt", "x", 60);
  for (int i = 0; i < 22; ++i)
    fs::create_directories(zustand + "/rollback/r" + std::to_string(10 + i));
  mt::WriteFile(zustand + "/protokolle.json",
                R"({"aufbewahrung": {"enabled": false, "keepDays": 30, "wildflyKeepDays": 14},
                    "verzeichnisse": ["/var/log/marlox/subscriptions/7/live.example"]})");

  const mt::RunOutcome o = mt::RunMarloxctlWithBinds(u.binds(), {"logs", "aufraeumen", "jetzt"});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "WildFly: entferne gedrehte Protokolle älter als 14 Tage.\n"
            "  entfernt: /opt/wildfly/standalone/log/server.log.2026-10-01 (1.5 KiB)\n"
            "Verwaiste Verzeichnisse: prüfe gegen 1 bekannte Verzeichnis(se).\n"
            "  entfernt: /var/log/marlox/subscriptions/7/alt.example (5 B)\n"
            "  /var/log/marlox/subscriptions/7/fremd.example bleibt: \"notes.txt\" stammt nicht "
            "von Marlox.\n"
            "Alte Staging- und Rollback-Stände beschnitten (die letzten 20 bleiben).\n"
            "Zusammen: 2 Datei(en), 1.5 KiB frei geworden.\n");
  EXPECT_FALSE(da(wildfly + "/server.log.2026-10-01"));
  EXPECT_TRUE(da(wildfly + "/server.log.2026-12-17"));
  EXPECT_TRUE(da(wildfly + "/server.log"));
  EXPECT_FALSE(da(logs + "/7/alt.example"));
  EXPECT_TRUE(da(logs + "/7/live.example/access.log.1"));
  EXPECT_TRUE(da(logs + "/7/fremd.example/notes.txt"));
  EXPECT_FALSE(da(zustand + "/rollback/r11"));
  EXPECT_TRUE(da(zustand + "/rollback/r12"));
}

TEST(LogsE2E, ARunThatRemovesNothingEndsWithTheSummaryAndStatusZero) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << "no mount namespaces";
  mt::TempDir t;
  Ueberlagerung u(t);
  const std::string zustand = u.Hinzu("/var/lib/marlox");
  const std::string logs = u.Hinzu("/var/log/marlox/subscriptions");
  datei(logs + "/7/neu.example/access.log", "x", 29);
  mt::WriteFile(zustand + "/protokolle.json", R"({"aufbewahrung": {"keepDays": 30}})");

  const mt::RunOutcome o = mt::RunMarloxctlWithBinds(u.binds(), {"logs", "aufraeumen"});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "WildFly: keine Aufbewahrung eingestellt, nichts entfernt.\n"
            "Verwaiste Verzeichnisse: prüfe gegen 0 bekannte Verzeichnis(se).\n"
            "Alte Staging- und Rollback-Stände beschnitten (die letzten 20 bleiben).\n"
            "Zusammen: 0 Datei(en), 0 B frei geworden.\n");
  EXPECT_TRUE(da(logs + "/7/neu.example/access.log"));
}

TEST(LogsE2E, WithoutRetentionFileNothingIsRemoved) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << "no mount namespaces";
  mt::TempDir t;
  Ueberlagerung u(t);
  const std::string zustand = u.Hinzu("/var/lib/marlox");
  const std::string wildfly = u.Hinzu("/opt/wildfly/standalone/log");
  datei(wildfly + "/server.log.1", "x", 4000);
  for (int i = 0; i < 22; ++i)
    fs::create_directories(zustand + "/staging/s" + std::to_string(10 + i));

  for (const std::string& inhalt :
       {std::string(), std::string("{\"aufbewahrung\": {\"keepDays\": 30.5}}")}) {
    if (!inhalt.empty()) mt::WriteFile(zustand + "/protokolle.json", inhalt);
    const mt::RunOutcome o = mt::RunMarloxctlWithBinds(u.binds(), {"logs", "aufraeumen"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "Die Aufbewahrung ist nicht bekannt: /var/lib/marlox/protokolle.json ist nicht "
              "lesbar -- " +
                  std::string(inhalt.empty() ? "open /var/lib/marlox/protokolle.json: no such "
                                               "file or directory"
                                             : "cannot decode number 30.5 into "
                                               "\"aufbewahrung.keepDays\" (64-bit integer "
                                               "expected)") +
                  "\nEs wurde nichts entfernt. Die Datei entsteht beim nächsten Rollout, sobald "
                  "die Rotation eingeschaltet ist.\n");
    EXPECT_TRUE(da(wildfly + "/server.log.1"));
    EXPECT_TRUE(da(zustand + "/staging/s10"));
  }
}

}  // namespace
}  // namespace marlox::logrotate
